#include "session/peer/sdp.hpp"

#include <optional>

#include "text.hpp"

namespace pelmor::peer {
namespace {

std::string line_error(std::size_t line, std::string_view reason) {
  return "line " + std::to_string(line) + ": " + std::string(reason);
}

// Checks the fields of one line whose type letter is known; returns the reason when they are wrong.
std::optional<std::string> check_fields(char type, std::string_view value) {
  auto fields = split(value, ' ');
  switch (type) {
    case 'v':
      if (value != "0") return "the version must be \"v=0\"";
      return std::nullopt;
    case 'o':
      if (fields.size() != 6) return "the origin needs six fields";
      if (!all_digits(fields[1]) || !all_digits(fields[2])) return "the origin's session id and version must be numbers";
      for (auto f : fields) {
        if (f.empty()) return "the origin has an empty field";
      }
      return std::nullopt;
    case 't':
      if (fields.size() != 2 || !all_digits(fields[0]) || !all_digits(fields[1])) return "the timing needs two numbers";
      return std::nullopt;
    case 'c':
      if (fields.size() != 3 || !is_sdp_token(fields[0]) || !is_sdp_token(fields[1]) || fields[2].empty()) {
        return "the connection data needs network type, address type and address";
      }
      return std::nullopt;
    case 'b': {
      auto colon = value.find(':');
      if (colon == std::string_view::npos || !is_sdp_token(value.substr(0, colon)) || !all_digits(value.substr(colon + 1))) {
        return "the bandwidth must be \"<type>:<number>\"";
      }
      return std::nullopt;
    }
    case 'm': {
      if (fields.size() < 4) return "the media line needs media, port, protocol and at least one format";
      if (!is_sdp_token(fields[0])) return "the media type is not a token";
      auto port = fields[1].substr(0, fields[1].find('/'));
      if (!parse_decimal<std::uint16_t>(port)) return "the media port is not a port number";
      if (fields[1].size() > port.size() && !all_digits(fields[1].substr(port.size() + 1))) {
        return "the media port count is not a number";
      }
      for (auto part : split(fields[2], '/')) {
        if (!is_sdp_token(part)) return "the media protocol is not a token";
      }
      for (std::size_t i = 3; i < fields.size(); ++i) {
        if (!is_sdp_token(fields[i])) return "a media format is not a token";
      }
      return std::nullopt;
    }
    case 'a': {
      auto name = value.substr(0, value.find(':'));
      if (!is_sdp_token(name)) return "the attribute name is not a token";
      return std::nullopt;
    }
    default:
      if (value.empty()) return "the value is empty";
      return std::nullopt;
  }
}

// The order of the session-level lines; 'r' repeats inside each 't' group.
int session_rank(char type) {
  static constexpr std::string_view order = "vosiuepcbtrzka";
  auto at = order.find(type);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int media_rank(char type) {
  static constexpr std::string_view order = "micbka";
  auto at = order.find(type);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool repeatable(char type) { return std::string_view("epbtrca").find(type) != std::string_view::npos; }

SdpAttribute attribute_of(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return {std::string(value), {}};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

}  // namespace

Result<SdpSession> parse_sdp(std::string_view text) {
  if (text.empty()) return AgentError::internal("the description is empty");
  SdpSession session;
  SdpMedia* media = nullptr;
  int last_rank = -1;
  char last_type = 0;
  bool seen_origin = false, seen_name = false, seen_timing = false;

  std::size_t pos = 0;
  std::size_t number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return AgentError::internal(line_error(number, "not a \"<type>=<value>\" line"));
    }
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return AgentError::internal(line_error(number, "a control character inside the line"));
    }
    char type = line[0];
    std::string_view value = line.substr(2);

    if (number == 1 && type != 'v') return AgentError::internal(line_error(number, "the description must start with \"v=0\""));

    if (type == 'm') {
      if (!seen_origin || !seen_name || !seen_timing) {
        return AgentError::internal(line_error(number, "a media section before the origin, name and timing lines"));
      }
      session.media.emplace_back();
      media = &session.media.back();
      last_rank = media_rank('m');
      last_type = 'm';
    } else {
      int rank = media ? media_rank(type) : session_rank(type);
      if (rank < 0) {
        return AgentError::internal(line_error(number, std::string("\"") + type + "=\" does not belong " +
                                                           (media ? "in a media section" : "at session level")));
      }
      bool back_to_timing = !media && type == 't' && last_type == 'r';
      bool timing_repeat = !media && type == 'r' && (last_type == 't' || last_type == 'r');
      if (!media && type == 'r' && !timing_repeat) {
        return AgentError::internal(line_error(number, "a repeat line must follow a timing line"));
      }
      if (!back_to_timing && !timing_repeat) {
        if (rank < last_rank || (rank == last_rank && !repeatable(type))) {
          return AgentError::internal(line_error(number, std::string("\"") + type + "=\" is out of order"));
        }
      }
      last_rank = rank;
      last_type = type;
    }
    if (number == 2 && type != 'o') return AgentError::internal(line_error(number, "the origin line must follow the version"));
    if (number == 3 && type != 's') return AgentError::internal(line_error(number, "the session name must follow the origin"));

    if (auto reason = check_fields(type, value)) return AgentError::internal(line_error(number, *reason));

    switch (type) {
      case 'o': seen_origin = true; break;
      case 's': seen_name = true; break;
      case 't': seen_timing = true; break;
      case 'm': {
        auto fields = split(value, ' ');
        media->media = std::string(fields[0]);
        media->port = *parse_decimal<std::uint16_t>(fields[1].substr(0, fields[1].find('/')));
        media->proto = std::string(fields[2]);
        for (std::size_t i = 3; i < fields.size(); ++i) media->formats.emplace_back(fields[i]);
        break;
      }
      case 'a':
        (media ? media->attributes : session.attributes).push_back(attribute_of(value));
        break;
      default:
        break;
    }
  }
  if (!seen_origin || !seen_name || !seen_timing) {
    return AgentError::internal("the description lacks its origin, session name or timing line");
  }
  return session;
}

}  // namespace pelmor::peer
