#include "session/session_task.hpp"

#include <boost/url/parse.hpp>

#include "logging/log.hpp"

namespace pelmor {

namespace {

constexpr std::string_view kTarget = "pelmor_agent::session::manager";

// The URL text as a message may show it: no user-info, query or fragment.
std::string redacted_url(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  const std::size_t authority = rest.find("//");
  if (authority == std::string_view::npos) return std::string(rest);
  const std::size_t host = authority + 2;
  const std::size_t path = rest.find('/', host);
  const std::string_view auth = rest.substr(host, path == std::string_view::npos ? rest.npos : path - host);
  const std::size_t at = auth.rfind('@');
  out.append(rest.substr(0, host));
  out.append(at == std::string_view::npos ? auth : auth.substr(at + 1));
  if (path != std::string_view::npos) out.append(rest.substr(path));
  return out;
}

void append_pair(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += form_urlencode(name);
  query += '=';
  query += form_urlencode(value);
}

}  // namespace

std::string form_urlencode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> build_signaling_url(const SessionParams& params) {
  auto parsed = boost::urls::parse_uri(params.signaling_url);
  if (!parsed) {
    return AgentError::internal("invalid signaling url: " + redacted_url(params.signaling_url) + " (" +
                                parsed.error().message() + ")");
  }
  const boost::urls::url_view& url = *parsed;
  std::string query(url.encoded_query());
  if (params.connect_token) append_pair(query, "resumeToken", *params.connect_token);
  if (!params.device_jwt.empty()) append_pair(query, "token", params.device_jwt);
  append_pair(query, "role", "device");
  append_pair(query, "sessionId", params.session_id);

  std::string out(url.scheme());
  out += ':';
  if (url.has_authority()) {
    out += "//";
    out += url.encoded_authority();
  }
  out += url.encoded_path().empty() ? std::string_view("/") : std::string_view(url.encoded_path());
  out += '?';
  out += query;
  if (url.has_fragment()) {
    out += '#';
    out += url.encoded_fragment();
  }
  return out;
}

rt::awaitable<void> session_task(SessionManager manager, SessionParams params, SharedStopFlag, SharedProfileCell,
                                 StopReceiver, std::uint64_t serial) {
  Result<void> outcome = AgentError::internal("the session task is not available yet");
  if (auto url = build_signaling_url(params); !url) outcome = std::move(url).error();
  log::warn(kTarget, "session task failed", {log::display("error", outcome.error().display())});
  auto finish = finish_session(manager, serial, SessionStatus{SessionStatus::Error{outcome.error().display()}});
  co_await std::move(finish);
}

}  // namespace pelmor
