/*
 * Checks and converts ICE text on its way to and from the stack: candidates in both directions and
 * the configured server URLs. Both directions share parse_candidate_fields, but a remote candidate
 * that passes is returned as it was written, while a local one is rebuilt in a fixed field order.
 * map_ice_servers puts each URL through parse_ice_url and writes it anew for IceConfig. The
 * parsers return either a value or a reason as a string; the callers make an error or an empty
 * result of that reason.
 */
#include "session/peer/ice.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <variant>

#include "logging/log.hpp"
#include "text.hpp"

namespace pelmor::peer {

namespace {

constexpr std::string_view kCandidatePrefix = "candidate:";

// The views point into the text being parsed, so the fields must not outlive it.
struct CandidateFields {
  std::string_view foundation, component, transport, priority, address, port, type;
  std::optional<std::string_view> raddr, rport, tcptype;
};

// Parses a candidate attribute value (without "candidate:"); returns the reason when it is wrong.
std::variant<CandidateFields, std::string> parse_candidate_fields(std::string_view value) {
  // The text goes to the stack as a C string and into logs: no NUL, line break or other control.
  if (std::any_of(value.begin(), value.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; })) {
    return std::string("a candidate must not contain control characters");
  }
  auto fields = split(value, ' ');
  for (auto f : fields) {
    if (f.empty()) return std::string("a field is empty (fields are separated by single blanks)");
  }
  // Eight fields are the shortest form, as in "1 1 udp 2130706431 <address> 5000 typ host";
  // whatever follows comes in pairs of name and value.
  if (fields.size() < 8) return std::string("a candidate needs foundation, component, transport, priority, address, port, \"typ\" and type");
  CandidateFields c;
  c.foundation = fields[0];
  if (c.foundation.size() > 32 || !std::all_of(c.foundation.begin(), c.foundation.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/';
      })) {
    return std::string("the foundation must be 1 to 32 letters, digits, '+' or '/'");
  }
  c.component = fields[1];
  // Numbers are parsed only to test their range. The field keeps the original text, so a rebuilt
  // candidate repeats the digits as they came.
  auto component = parse_decimal<unsigned>(c.component);
  if (!component || *component < 1 || *component > 256) return std::string("the component id must be a number from 1 to 256");
  c.transport = fields[2];
  if (!is_sdp_token(c.transport)) return std::string("the transport is not a token");
  c.priority = fields[3];
  if (!parse_decimal<std::uint32_t>(c.priority)) return std::string("the priority must be a number of at most 32 bits");
  c.address = fields[4];
  c.port = fields[5];
  if (!parse_decimal<std::uint16_t>(c.port)) return std::string("the port is not a port number");
  if (fields[6] != "typ") return std::string("\"typ\" must follow the port");
  c.type = fields[7];
  if (!is_sdp_token(c.type)) return std::string("the candidate type is not a token");
  // Ten fields leave one complete pair, nine leave a name alone. This test also keeps fields[i +
  // 1] in the loop within range.
  if ((fields.size() - 8) % 2 != 0) return std::string("an extension name lacks its value");
  // Other extension names are accepted without being stored: they stay in a remote candidate,
  // which is returned whole, but are missing from a rebuilt local one.
  for (std::size_t i = 8; i < fields.size(); i += 2) {
    auto name = fields[i], val = fields[i + 1];
    if (name == "raddr") {
      c.raddr = val;
    } else if (name == "rport") {
      if (!parse_decimal<std::uint16_t>(val)) return std::string("the related port is not a port number");
      c.rport = val;
    } else if (name == "tcptype") {
      c.tcptype = val;
    }
  }
  return c;
}

}  // namespace

Result<std::string> parse_remote_candidate(std::string_view text) {
  if (text.substr(0, kCandidatePrefix.size()) == kCandidatePrefix) text.remove_prefix(kCandidatePrefix.size());
  // An empty candidate, with or without the prefix, is valid: browsers use it to mark the end of
  // the candidates.
  if (text.empty()) return std::string();
  auto parsed = parse_candidate_fields(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) return AgentError::internal(std::move(*reason));
  return std::string(text);
}

std::optional<std::string> format_local_candidate(std::string_view stack_candidate) {
  if (stack_candidate.substr(0, 2) == "a=") stack_candidate.remove_prefix(2);
  if (stack_candidate.substr(0, kCandidatePrefix.size()) != kCandidatePrefix) return std::nullopt;
  auto parsed = parse_candidate_fields(stack_candidate.substr(kCandidatePrefix.size()));
  auto* c = std::get_if<CandidateFields>(&parsed);
  if (!c) return std::nullopt;
  // The loop below takes a view of this string, so it has to be a named variable and not a
  // temporary.
  std::string transport = ascii_lower(c->transport);
  std::string out(kCandidatePrefix);
  for (auto part : {c->foundation, c->component, std::string_view(transport), c->priority, c->address, c->port}) {
    out.append(part);
    out += ' ';
  }
  out += "typ ";
  out.append(c->type);
  // The output order is fixed: tcptype comes before raddr and rport, wherever the stack had put
  // it.
  if (transport == "tcp" && c->tcptype) {
    out += " tcptype ";
    out.append(*c->tcptype);
  }
  // The related address and port are written as a pair or not at all.
  if (c->raddr && c->rport) {
    out += " raddr ";
    out.append(*c->raddr);
    out += " rport ";
    out.append(*c->rport);
  }
  return out;
}


namespace {

struct IceUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // as written, IPv6 in brackets
  std::uint16_t port = 0;
  std::string transport;  // turn only: "udp" or "tcp"; empty when not given
};

// "turns:<host>?transport=tcp" gives scheme "turns", port 5349 and transport "tcp". The scheme is
// compared as written, so an upper-case one is refused.
std::variant<IceUrl, std::string> parse_ice_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::string("unknown scheme type");
  IceUrl out;
  out.scheme = std::string(url.substr(0, colon));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns") {
    return std::string("unknown scheme type");
  }
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // Even a bare '?' is refused here, whereas an empty query passes for turn and turns.
    if (out.scheme == "stun" || out.scheme == "stuns") return std::string("queries not supported in stun address");
  }
  std::string_view host, port;
  // The brackets tell the colons of an IPv6 address from the one before the port.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::string("invalid hostname");
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("invalid hostname");
      port = after.substr(1);
      if (port.empty()) return std::string("invalid port");
    }
    // host holds at least both brackets at this point, so size() - 2 cannot wrap; "[]" leaves
    // nothing inside and is refused.
    auto inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return std::string("invalid hostname");
    }
  } else {
    // Without a colon pc is npos and host becomes the whole rest. With several, the split is at
    // the last one and a colon stays in the host, which fails the character test below; an IPv6
    // address therefore needs its brackets.
    auto pc = rest.rfind(':');
    host = rest.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = rest.substr(pc + 1);
      if (port.empty()) return std::string("invalid port");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
        })) {
      return std::string("invalid hostname");
    }
  }
  out.host = std::string(host);
  bool secure = out.scheme == "stuns" || out.scheme == "turns";
  if (port.empty()) {
    // The standard ports: 5349 for the TLS schemes, 3478 for the plain ones.
    out.port = secure ? 5349 : 3478;
  } else {
    auto p = parse_decimal<std::uint16_t>(port);
    if (!p || *p == 0) return std::string("invalid port");
    out.port = *p;
  }
  if (!query.empty()) {
    if (query == "transport=udp") out.transport = "udp";
    else if (query == "transport=tcp") out.transport = "tcp";
    else if (query.substr(0, 10) == "transport=") return std::string("unknown transport type");
    else return std::string("invalid query");
  }
  return out;
}

std::string uri_escape(const std::string& text) {
  // With no further characters allowed, everything but letters, digits, '-', '.', '_' and '~' is
  // percent-encoded. "a:b@c" becomes "a%3Ab%40c", so a credential cannot be mistaken for the
  // separators of the URL it is put into.
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

Result<IceConfig> map_ice_servers(const std::vector<IceServerEntry>& servers) {
  IceConfig config;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      // One malformed URL fails the whole list, and what was collected before it is discarded.
      if (auto* reason = std::get_if<std::string>(&parsed)) return AgentError::internal(std::move(*reason));
      auto& u = std::get<IceUrl>(parsed);
      if (u.scheme == "stun") {
        // The first stun URL is the one kept; later ones are still checked by the parser. A stuns
        // URL adds nothing to the config.
        if (!config.stun_server) config.stun_server = "stun://" + u.host + ":" + std::to_string(u.port);
      } else if (u.scheme == "turn" || u.scheme == "turns") {
        if (!server.username || server.username->empty() || !server.credential || server.credential->empty()) {
          return AgentError::internal("turn server credentials required");
        }
        // The stack takes C strings: a NUL would cut the credential short and log in as someone else.
        if (server.username->find('\0') != std::string::npos || server.credential->find('\0') != std::string::npos) {
          return AgentError::internal("turn server credentials must not contain NUL");
        }
        log::register_secret(*server.username);
        log::register_secret(*server.credential);
        std::string turn = u.scheme + "://" + uri_escape(*server.username) + ":" + uri_escape(*server.credential) + "@" +
                           u.host + ":" + std::to_string(u.port);
        // Without a transport in the configured URL none is added, which leaves the choice to the
        // stack.
        if (!u.transport.empty()) turn += "?transport=" + u.transport;
        config.turn_servers.push_back(std::move(turn));
      }
    }
  }
  return config;
}

}  // namespace pelmor::peer
