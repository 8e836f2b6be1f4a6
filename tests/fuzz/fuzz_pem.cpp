// Client identities in PEM form, as the store hands them to the client-certificate client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api_client.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  auto checked = http_detail::check_client_identity(std::string_view(reinterpret_cast<const char*>(data), size));
  // The error reaches the page: it is valid text and small, whatever labels the input had.
  if (!checked.ok() && (!is_valid_utf8(checked.error().display()) || checked.error().display().size() > 1024)) std::abort();
  return 0;
}
