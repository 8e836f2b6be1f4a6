// Registers the autostart entry for this very executable and exits: what the agent does at start.
#include "autostart.hpp"
#include "logging/log.hpp"

int main() {
  pelmor::log::install();
  pelmor::register_autostart();
  return 0;
}
