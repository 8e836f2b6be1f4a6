/*
 * Builds the agent's settings from environment variables, with build-time values or fixed numbers
 * where a variable is unset or unusable. The parser reports bad text as none, which leaves the
 * choice of fallback to the loader.
 */
#include "config.hpp"

#include <cstdlib>
#include <limits>

#include "pelmor/build_config.hpp"
#include "text.hpp"

namespace pelmor {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that the value cannot wrap: at 1844674407370955161 a
    // next digit of 5 passes and 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

AgentConfig load_agent_config() {
  AgentConfig config;
  config.api_base_url = env_text("PELMOR_API_BASE_URL").value_or(build::kDefaultApiOrigin);
  config.site_url = env_text("PELMOR_SITE_URL").value_or(build::kDefaultSiteOrigin);
  config.agent_version = build::kVersion;

  config.heartbeat_secs = 30;
  if (auto text = env_text("PELMOR_HEARTBEAT_SECS")) {
    config.heartbeat_secs = parse_decimal_u64(*text).value_or(30);
  }
  config.session_poll_secs = 3;
  if (auto text = env_text("PELMOR_SESSION_POLL_SECS")) {
    // An explicit 0 is raised to 1; text that does not parse leaves the 3.
    if (auto secs = parse_decimal_u64(*text)) config.session_poll_secs = *secs == 0 ? 1 : *secs;
  }
  return config;
}

}  // namespace pelmor
