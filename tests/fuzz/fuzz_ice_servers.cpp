// ICE server entries: URLs and TURN credentials. The input is split into entries by 0x1e, an entry
// into URLs, user and credential by 0x1f (the last two fields, when present).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/peer/ice.hpp"

namespace {
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmor;
  std::vector<IceServerEntry> servers;
  for (auto entry : split_on(std::string_view(reinterpret_cast<const char*>(data), size), '\x1e')) {
    auto fields = split_on(entry, '\x1f');
    IceServerEntry server;
    if (fields.size() >= 3) {
      server.credential = std::string(fields.back());
      fields.pop_back();
      server.username = std::string(fields.back());
      fields.pop_back();
    }
    for (auto url : fields) server.urls.emplace_back(url);
    servers.push_back(std::move(server));
  }
  auto config = peer::map_ice_servers(servers);
  if (!config.ok()) return 0;
  // The stack takes these as C strings: none may hide a NUL.
  for (const auto& turn : config->turn_servers) {
    if (turn.find('\0') != std::string::npos) std::abort();
  }
  if (config->stun_server && config->stun_server->find('\0') != std::string::npos) std::abort();
  return 0;
}
