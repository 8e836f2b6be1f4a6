#pragma once
// Settings read from the environment, afresh at every call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

struct AgentConfig {
  std::string api_base_url;
  std::string site_url;
  std::string agent_version;
  std::uint64_t heartbeat_secs = 30;
  std::uint64_t session_poll_secs = 3;
};

AgentConfig load_agent_config();

// An optional "+" then ASCII digits only, fitting in 64 bits; anything else is none.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace pelmor
