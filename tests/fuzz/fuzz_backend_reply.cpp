// Every reply record the backend link reads, inside the reply envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api_client.hpp"
#include "cert_refresh.hpp"
#include "heartbeat.hpp"
#include "pairing.hpp"
#include "session/params.hpp"
#include "session_poll.hpp"
#include "text.hpp"
#include "update_check.hpp"

namespace {

// Aborts, which the fuzzer counts as a finding, only when a refused body yields error text over
// 4096 bytes or invalid UTF-8; a body that reads as T needs no further check.
template <class T>
void read_as(std::string_view body) {
  auto reply = pelmor::json::read<pelmor::ApiOk<T>>(body);
  if (!reply.ok()) {
    const std::string shown = reply.error().display();
    if (shown.size() > 4096 || !pelmor::is_valid_utf8(shown)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  read_as<EnrollResponse>(body);
  read_as<PendingConsentResponse>(body);
  read_as<CertRefreshResponse>(body);
  read_as<HeartbeatResponse>(body);
  read_as<LoginResponse>(body);
  read_as<PairResponse>(body);
  read_as<QuickSupportCodeResponse>(body);
  read_as<SessionPollResponse>(body);
  read_as<UpdateCheckResponse>(body);
  // These parameters are read from an already parsed JSON value, not through ApiOk, so the body
  // must parse first; the result is dropped because only a crash matters here.
  if (auto value = json::parse(body); value.ok()) (void)read_session_params(*value);
  return 0;
}
