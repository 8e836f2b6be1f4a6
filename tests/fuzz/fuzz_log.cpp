// The log filter variable, and the line format fed with whatever a library or a peer may put in a
// message or a field: always exactly one line of valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string value(text);
  const log::Filter filter = log::Filter::from_env_value(value.c_str());
  (void)filter.admits(log::Level::Info, text);

  const std::timespec now{0, 0};
  const log::Field fields[] = {log::display("error", value), log::text("body", value)};
  for (const bool colour : {false, true}) {
    std::string line;
    log::format_line(line, &now, log::Level::Warn, text, fields, colour);
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos ||
        !is_valid_utf8(line)) {
      std::abort();
    }
  }
  return 0;
}
