#pragma once
// What a session starts from: the `params` argument of start_session, or the record the session poll
// loop builds. Read by the strict reader; nothing is range-checked here (the session task decides
// what an empty id or a frame rate of 0 means).
//
// The record holds the device token and the resume token: never log it whole, and never put the
// signaling URL's query into a text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "result.hpp"
#include "session/peer.hpp"

namespace pelmor {

struct SessionParams {
  std::string session_id;
  std::string signaling_url;
  std::string device_jwt;                    // added to the URL only when not empty
  std::optional<std::string> connect_token;  // added when present, also when empty
  std::vector<IceServerEntry> ice_servers;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Reads a `params` value by the strict rules; the error is the reader's (Json). Short arrays are
// refused as a whole ("invalid length N, expected struct SessionParams with 9 elements", likewise
// "struct IceServerEntry with 3 elements").
Result<SessionParams> read_session_params(const json::Value& value);

}  // namespace pelmor
