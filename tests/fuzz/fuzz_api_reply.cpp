// Backend replies: the envelope, the error body and the texts made from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api_client.hpp"
#include "json/value.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto ok = json::read<ApiOk<json::Value>>(body); ok.ok()) {
    (void)json::read_value<ApiErrBody>(ok->data);
  }
  (void)json::read<ApiErr>(body);
  // Whatever the backend sends, the error shown to the page is valid text.
  const AgentError rejected = http_detail::rejected(size == 0 ? 500 : static_cast<std::uint16_t>(400 + data[0] % 200), body);
  if (!is_valid_utf8(rejected.display())) std::abort();
  return 0;
}
