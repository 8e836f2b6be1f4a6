/*
 * Answers a viewer's WebRTC offer through GStreamer's webrtcbin, sends one H.264 video track and
 * exchanges data-channel messages. The upper half is text and number work: strict checks of
 * descriptions, candidates and ICE URLs, the choice of format, frame timestamps and keyframe
 * throttling. The lower half builds the pipeline; callbacks on GStreamer's threads pass events
 * through a hub into a bounded queue that the session's owner reads. Calls go create,
 * handle_offer, then candidates and frames: candidates are refused until the remote description is
 * set, and frames are silently dropped until the answer is applied locally.
 */
#include "session/peer.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "logging/log.hpp"

namespace pelmor {
namespace {

constexpr std::string_view kLogTarget = "pelmor_agent::session::peer";
constexpr const char* kStreamId = "pelmor-screen";
constexpr const char* kTrackId = "video";
// Compared character by character with the URI in an offered extmap line, and written into the
// payloader's caps under the id the viewer chose for it.
constexpr std::string_view kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// Bounds the queue the receiver reads. When it is full the hub's drain task waits, and further
// events collect in the hub's own list, which has no limit.
constexpr std::size_t kEventQueueCapacity = 64;
// Larger incoming data-channel messages are dropped whole, without an event or a log line; one of
// exactly 65535 bytes still passes.
constexpr std::size_t kMaxMessageBytes = 65535;
// Ticks per second of the RTP video clock. A frame of 16666 us is 1499.94 ticks and counts as
// 1499, because the step is truncated.
constexpr std::uint64_t kRtpClockRate = 90000;
// The shortest time between two granted keyframes; a request that comes sooner stays pending and
// is not lost.
constexpr auto kKeyframeRequestInterval = std::chrono::milliseconds(500);

AgentError step_error(std::string_view step, std::string_view message) {
  std::string text(step);
  text += ": ";
  text += message;
  return AgentError::internal(std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Small text helpers

std::vector<std::string_view> split(std::string_view text, char sep) {
  // Empty pieces are kept: "a", two blanks and "b" split at the blank give "a", "" and "b", and an
  // empty text gives one empty piece. The checks below rely on this to notice doubled separators.
  // The pieces are views into `text` and must not outlive it.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// False for an empty text, so callers need no separate test for a missing number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit check keeps out a minus sign, which from_chars would accept for a signed type, and
// from_chars reports overflow. As a 16-bit port "65535" parses and "65536" gives nothing; leading
// zeros are allowed.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view s) { return parse_number<std::uint16_t>(s); }

// The characters SDP allows in a token. Blank, ':', '/' and '=' are not among them, so a value has
// to be cut at those separators before its parts are tested.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// Changes ASCII letters only and does not depend on the process locale, unlike std::tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

std::string line_error(std::size_t line, std::string_view reason) {
  return "line " + std::to_string(line) + ": " + std::string(reason);
}

}  // namespace

std::string_view transport_mode_name(TransportMode mode) {
  return mode == TransportMode::P2p ? "P2p" : "WssFallback";
}

// ---------------------------------------------------------------------------------------------
// Session descriptions

namespace peer {
namespace {

// Checks the fields of one line whose type letter is known; returns the reason when they are wrong.
std::optional<std::string> check_fields(char type, std::string_view value) {
  // split returns at least one piece, so fields[0] exists even when the value is empty.
  auto fields = split(value, ' ');
  switch (type) {
    case 'v':
      if (value != "0") return "the version must be \"v=0\"";
      return std::nullopt;
    case 'o':
      // The session id and version are tested for digits but not for range, so an id longer than a
      // machine integer passes. The loop over the fields catches a doubled blank that still leaves
      // six pieces.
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
      // The address only has to be non-empty: it may hold ':' or '/', which are no token
      // characters.
      if (fields.size() != 3 || !is_token(fields[0]) || !is_token(fields[1]) || fields[2].empty()) {
        return "the connection data needs network type, address type and address";
      }
      return std::nullopt;
    case 'b': {
      // "AS:2500" passes. "AS:" fails, because all_digits refuses the empty text after the colon.
      auto colon = value.find(':');
      if (colon == std::string_view::npos || !is_token(value.substr(0, colon)) || !all_digits(value.substr(colon + 1))) {
        return "the bandwidth must be \"<type>:<number>\"";
      }
      return std::nullopt;
    }
    case 'm': {
      if (fields.size() < 4) return "the media line needs media, port, protocol and at least one format";
      if (!is_token(fields[0])) return "the media type is not a token";
      // The port may carry a count, as in "9/2": `port` becomes "9" and the "2" is checked below.
      // "9/" is longer than its port part but has no digits after the slash, so it is refused.
      auto port = fields[1].substr(0, fields[1].find('/'));
      if (!parse_port(port)) return "the media port is not a port number";
      if (fields[1].size() > port.size() && !all_digits(fields[1].substr(port.size() + 1))) {
        return "the media port count is not a number";
      }
      // "UDP/TLS/RTP/SAVPF" is four tokens; a doubled slash leaves an empty piece, which is no
      // token.
      for (auto part : split(fields[2], '/')) {
        if (!is_token(part)) return "the media protocol is not a token";
      }
      for (std::size_t i = 3; i < fields.size(); ++i) {
        if (!is_token(fields[i])) return "a media format is not a token";
      }
      return std::nullopt;
    }
    case 'a': {
      // A flag such as "sendonly" has no colon; find then returns npos and the whole value is
      // taken as the name.
      auto name = value.substr(0, value.find(':'));
      if (!is_token(name)) return "the attribute name is not a token";
      return std::nullopt;
    }
    default:
      // This covers the session name too: "s=-" passes and "s=" is refused.
      if (value.empty()) return "the value is empty";
      return std::nullopt;
  }
}

// The order of the session-level lines; 'r' repeats inside each 't' group.
int session_rank(char type) {
  // The rank is the position in this string, and lines must come in rising rank: 'v' is 0, 't' is
  // 9, 'r' is 10 and 'a' is 13. A letter that is not listed gives -1 and may not stand at session
  // level.
  static constexpr std::string_view order = "vosiuepcbtrzka";
  auto at = order.find(type);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The same scheme inside a media section, where 'm' is 0 and 'a' is 5. A "b=" line after an "a="
// line therefore goes from 5 back to 3 and is out of order.
int media_rank(char type) {
  static constexpr std::string_view order = "micbka";
  auto at = order.find(type);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The types that may directly follow one of their own kind. 'm' is not listed, because a media
// line restarts the ranking before this question is asked.
bool repeatable(char type) { return std::string_view("epbtrca").find(type) != std::string_view::npos; }

// Cuts at the first colon only, so later colons stay in the value: "rtpmap:96 H264/90000" becomes
// "rtpmap" and "96 H264/90000". A flag without a colon gets an empty value.
SdpAttribute attribute_of(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return {std::string(value), {}};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
}

}  // namespace

// Reads line by line as a small state machine: `media` is the section being read, null at session
// level, and last_rank and last_type describe the line before. The first broken rule ends the
// parse with its line number and reason, so a session is returned only when the whole text has
// passed.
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
    // A last line without a newline runs to the end of the text. A final newline does not produce
    // an extra empty line, because the loop stops once pos reaches the end.
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    // One carriage return belongs to the line ending; a second one stays in the line and is
    // refused below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // The length is tested first so that line[0] and line[1] exist. An empty line fails here, also
    // between two sections.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return AgentError::internal(line_error(number, "not a \"<type>=<value>\" line"));
    }
    // The explicit length keeps the NUL in the search set, which a plain literal would lose. A NUL
    // let through would end the text early when handle_offer passes it to GStreamer as a C string,
    // and less would be read there than was checked here.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return AgentError::internal(line_error(number, "a control character inside the line"));
    }
    char type = line[0];
    std::string_view value = line.substr(2);

    if (number == 1 && type != 'v') return AgentError::internal(line_error(number, "the description must start with \"v=0\""));

    if (type == 'm') {
      // Once a section has begun, the missing lines could not follow any more: 'o', 's' and 't'
      // have no rank inside a media section.
      if (!seen_origin || !seen_name || !seen_timing) {
        return AgentError::internal(line_error(number, "a media section before the origin, name and timing lines"));
      }
      session.media.emplace_back();
      // Taken anew for each section, because growing the vector can move its elements and leave
      // the earlier pointer dangling.
      media = &session.media.back();
      last_rank = media_rank('m');
      last_type = 'm';
    } else {
      int rank = media ? media_rank(type) : session_rank(type);
      if (rank < 0) {
        return AgentError::internal(line_error(number, std::string("\"") + type + "=\" does not belong " +
                                                           (media ? "in a media section" : "at session level")));
      }
      // A new timing group after a repeat line looks like a step back: in "t, r, t" the ranks are
      // 9, 10, 9. These two flags exempt the timing and repeat lines from the order test below.
      bool back_to_timing = !media && type == 't' && last_type == 'r';
      bool timing_repeat = !media && type == 'r' && (last_type == 't' || last_type == 'r');
      if (!media && type == 'r' && !timing_repeat) {
        return AgentError::internal(line_error(number, "a repeat line must follow a timing line"));
      }
      if (!back_to_timing && !timing_repeat) {
        // Equal ranks are fine for repeatable types only: two "a=" lines pass, two "i=" lines do
        // not. last_rank starts at -1, so the first line passes this test.
        if (rank < last_rank || (rank == last_rank && !repeatable(type))) {
          return AgentError::internal(line_error(number, std::string("\"") + type + "=\" is out of order"));
        }
      }
      last_rank = rank;
      last_type = type;
    }
    // Rising ranks alone would accept gaps, such as "v=" directly followed by "s=", so the second
    // and third lines are also fixed by their number.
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
        // check_fields has parsed the same port text before this point, so the optional holds a
        // value.
        media->port = *parse_port(fields[1].substr(0, fields[1].find('/')));
        media->proto = std::string(fields[2]);
        for (std::size_t i = 3; i < fields.size(); ++i) media->formats.emplace_back(fields[i]);
        break;
      }
      // Attributes before the first media line belong to the session, later ones to the section
      // they stand in.
      case 'a':
        (media ? media->attributes : session.attributes).push_back(attribute_of(value));
        break;
      default:
        break;
    }
  }
  // The loop notices a missing line only when another line follows it, so a text that stops early,
  // for example after "v=0", is caught here.
  if (!seen_origin || !seen_name || !seen_timing) {
    return AgentError::internal("the description lacks its origin, session name or timing line");
  }
  return session;
}

namespace {

// Values are kept as written. An absent parameter stays nullopt, which is different from one that
// is present but empty.
struct H264Params {
  std::optional<std::string> packetization_mode;
  std::optional<std::string> profile_level_id;
};

// Gathers the values from the fmtp lines of one payload type; if a key is repeated, the last one
// counts. For "96", the value "96 packetization-mode=1;profile-level-id=42e01f" gives "1" and
// "42e01f". The payload type is compared as whole text up to the blank, so "9" does not match
// "96".
H264Params h264_params(const SdpMedia& media, std::string_view pt) {
  H264Params params;
  for (const auto& attr : media.attributes) {
    if (attr.key != "fmtp") continue;
    auto space = attr.value.find(' ');
    if (space == std::string::npos || std::string_view(attr.value).substr(0, space) != pt) continue;
    for (auto item : split(std::string_view(attr.value).substr(space + 1), ';')) {
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      // Items without '=' are skipped. The key is lowered before comparing, while the value keeps
      // its case.
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = lower(item.substr(0, eq));
      auto val = std::string(item.substr(eq + 1));
      if (key == "packetization-mode") params.packetization_mode = val;
      if (key == "profile-level-id") params.profile_level_id = val;
    }
  }
  return params;
}

// The first rtpmap line of the payload type decides; if there is none, the format does not count
// as H.264.
bool is_h264(const SdpMedia& media, std::string_view pt) {
  for (const auto& attr : media.attributes) {
    if (attr.key != "rtpmap") continue;
    auto space = attr.value.find(' ');
    if (space == std::string::npos || std::string_view(attr.value).substr(0, space) != pt) continue;
    auto encoding = std::string_view(attr.value).substr(space + 1);
    // "h264/90000" splits into name and clock and matches. Without a slash, find gives npos and
    // npos + 1 wraps to 0, so the name itself is compared with "90000" and the format is refused.
    return iequals(encoding.substr(0, encoding.find('/')), "H264") &&
           encoding.substr(encoding.find('/') + 1).substr(0, 5) == "90000";
  }
  return false;
}

// The first two bytes of profile-level-id (profile and constraint flags), the level left out.
std::optional<std::string> profile_of(const std::optional<std::string>& profile_level_id) {
  // Anything but six hexadecimal digits counts as no profile. "42E01F" gives "42e0", in lower case
  // because the registered profiles are compared as text.
  if (!profile_level_id || profile_level_id->size() != 6) return std::nullopt;
  if (!std::all_of(profile_level_id->begin(), profile_level_id->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return lower(std::string_view(*profile_level_id).substr(0, 4));
}

// The id may carry a direction, as in "3/sendonly", which is cut off at the slash. An id outside 1
// to 255 is passed over and the search goes on.
std::optional<int> twcc_extension(const SdpMedia& media) {
  for (const auto& attr : media.attributes) {
    if (attr.key != "extmap") continue;
    auto parts = split(attr.value, ' ');
    if (parts.size() < 2 || parts[1] != kTwccUri) continue;
    if (auto id = parse_number<int>(parts[0].substr(0, parts[0].find('/'))); id && *id >= 1 && *id <= 255) return id;
  }
  return std::nullopt;
}

}  // namespace

// Looks at the video sections in the offer's order. Within a section a registered profile wins
// over an earlier unregistered one: if 102 has "4d001f" and 106 has "42e01f", both with
// packetization-mode 1, then 102 is remembered and 106 returned. Only without such a match does
// the remembered first format count.
std::optional<VideoFormat> choose_h264_format(const SdpSession& offer) {
  // The profiles of the agent's registered H.264 formats: baseline, constrained baseline, high.
  static const std::vector<std::string> registered = {"4200", "42e0", "6400"};
  for (const auto& media : offer.media) {
    // Port 0 marks a section the viewer has switched off.
    if (media.media != "video" || media.port == 0) continue;
    std::optional<VideoFormat> by_name;
    for (const auto& pt : media.formats) {
      if (!is_h264(media, pt)) continue;
      auto params = h264_params(media, pt);
      // An absent packetization-mode differs from "1" as well, so formats that leave it out are
      // skipped.
      if (params.packetization_mode != "1") continue;
      VideoFormat format{*parse_number<int>(pt), params.profile_level_id.value_or(""), twcc_extension(media)};
      auto profile = profile_of(params.profile_level_id);
      if (profile && std::find(registered.begin(), registered.end(), *profile) != registered.end()) return format;
      if (!by_name) by_name = format;
    }
    // The first section with a usable format settles the choice, even if a later one offers a
    // registered profile.
    if (by_name) return by_name;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Candidates

namespace {

constexpr std::string_view kCandidatePrefix = "candidate:";

// The members are views into the parsed text, so that text has to outlive the struct.
struct CandidateFields {
  std::string_view foundation, component, transport, priority, address, port, type;
  std::optional<std::string_view> raddr, rport, tcptype;
};

// Parses a candidate attribute value (without "candidate:"); returns the reason when it is wrong.
std::variant<CandidateFields, std::string> parse_candidate_fields(std::string_view value) {
  auto fields = split(value, ' ');
  for (auto f : fields) {
    if (f.empty()) return std::string("a field is empty (fields are separated by single blanks)");
  }
  // The shortest accepted form has eight fields, for example "1 1 udp 2130706431 ADDR 50000 typ
  // host" with a real address for ADDR.
  if (fields.size() < 8) return std::string("a candidate needs foundation, component, transport, priority, address, port, \"typ\" and type");
  CandidateFields c;
  c.foundation = fields[0];
  if (c.foundation.size() > 32 || !std::all_of(c.foundation.begin(), c.foundation.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/';
      })) {
    return std::string("the foundation must be 1 to 32 letters, digits, '+' or '/'");
  }
  c.component = fields[1];
  auto component = parse_number<unsigned>(c.component);
  if (!component || *component < 1 || *component > 256) return std::string("the component id must be a number from 1 to 256");
  c.transport = fields[2];
  if (!is_token(c.transport)) return std::string("the transport is not a token");
  c.priority = fields[3];
  if (!parse_number<std::uint32_t>(c.priority)) return std::string("the priority must be a number of at most 32 bits");
  // The address is taken as it stands, so a host name is accepted as well as a numeric address.
  c.address = fields[4];
  c.port = fields[5];
  if (!parse_port(c.port)) return std::string("the port is not a port number");
  if (fields[6] != "typ") return std::string("\"typ\" must follow the port");
  c.type = fields[7];
  if (!is_token(c.type)) return std::string("the candidate type is not a token");
  // Name and value pairs follow the eight fixed fields. With raddr and rport there are 12 fields,
  // and 12 - 8 is even; an odd rest would make the loop below read past the last field.
  if ((fields.size() - 8) % 2 != 0) return std::string("an extension name lacks its value");
  // Names not listed here are skipped without an error, and a repeated name keeps its last value.
  for (std::size_t i = 8; i < fields.size(); i += 2) {
    auto name = fields[i], val = fields[i + 1];
    if (name == "raddr") {
      c.raddr = val;
    } else if (name == "rport") {
      if (!parse_port(val)) return std::string("the related port is not a port number");
      c.rport = val;
    } else if (name == "tcptype") {
      c.tcptype = val;
    }
  }
  return c;
}

}  // namespace

// The prefix is optional. An empty rest is a success with an empty string, which
// add_remote_candidate takes as the end of candidates. Otherwise the text comes back unchanged,
// unknown extensions included, since the parsed fields serve as a check only.
Result<std::string> parse_remote_candidate(std::string_view text) {
  if (text.substr(0, kCandidatePrefix.size()) == kCandidatePrefix) text.remove_prefix(kCandidatePrefix.size());
  if (text.empty()) return std::string();
  auto parsed = parse_candidate_fields(text);
  if (auto* reason = std::get_if<std::string>(&parsed)) return AgentError::internal(std::move(*reason));
  return std::string(text);
}

// Rewrites webrtcbin's candidate in one fixed form: transport in lower case, tcptype before the
// related address, other extensions left out. "a=candidate:1 1 UDP 2015363327 ADDR 50000 typ host"
// becomes "candidate:1 1 udp 2015363327 ADDR 50000 typ host". Text that does not parse gives
// nullopt, and on_ice_candidate then skips it.
std::optional<std::string> format_local_candidate(std::string_view stack_candidate) {
  if (stack_candidate.substr(0, 2) == "a=") stack_candidate.remove_prefix(2);
  if (stack_candidate.substr(0, kCandidatePrefix.size()) != kCandidatePrefix) return std::nullopt;
  auto parsed = parse_candidate_fields(stack_candidate.substr(kCandidatePrefix.size()));
  auto* c = std::get_if<CandidateFields>(&parsed);
  if (!c) return std::nullopt;
  // Kept in a named string because the list below holds just a view of it.
  std::string transport = lower(c->transport);
  std::string out(kCandidatePrefix);
  for (auto part : {c->foundation, c->component, std::string_view(transport), c->priority, c->address, c->port}) {
    out.append(part);
    out += ' ';
  }
  out += "typ ";
  out.append(c->type);
  if (transport == "tcp" && c->tcptype) {
    out += " tcptype ";
    out.append(*c->tcptype);
  }
  // Related address and port are written as a pair; if one of them is missing, neither appears.
  if (c->raddr && c->rport) {
    out += " raddr ";
    out.append(*c->raddr);
    out += " rport ";
    out.append(*c->rport);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ICE servers

namespace {

struct IceUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // as written, IPv6 in brackets
  std::uint16_t port = 0;
  std::string transport;  // turn only: "udp" or "tcp"; empty when not given
};

// Returns the parts, or the reason as a string. The scheme is compared with its case, so "TURN:"
// is unknown. "turns:relay:443?transport=tcp" gives scheme turns, host relay, port 443 and
// transport tcp.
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
  // The query is cut off first so that it cannot end up in the host or port. For the STUN schemes
  // the question mark alone is an error; for TURN an empty query counts as none.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (out.scheme == "stun" || out.scheme == "stuns") return std::string("queries not supported in stun address");
  }
  std::string_view host, port;
  // An IPv6 address contains colons of its own, so it must stand in brackets and the port is
  // looked for only behind the closing one.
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
    auto inner = host.substr(1, host.size() - 2);
    // This checks which characters occur, not whether they form a valid IPv6 address.
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return std::string("invalid hostname");
    }
  } else {
    // Without a colon rfind gives npos, and the whole rest is the host. An IPv6 address without
    // brackets keeps a colon in its host part and fails the character check below.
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
    // The standard ports: 5349 for the TLS schemes, 3478 for the others.
    out.port = secure ? 5349 : 3478;
  } else {
    auto p = parse_port(port);
    // A port that was left out gets its default, but a written 0 is an error.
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

// ':' and '@' separate the parts of the URL these texts go into, so they have to be
// percent-encoded: "a:b" becomes "a%3Ab". The FALSE has bytes outside ASCII encoded too.
std::string uri_escape(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

// One bad URL fails the whole list, even behind good ones. Only the first stun URL is kept, since
// webrtcbin has a single stun-server property, while TURN URLs are all kept in order. A stuns URL
// is checked like the rest but adds no entry.
Result<IceConfig> map_ice_servers(const std::vector<IceServerEntry>& servers) {
  IceConfig config;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      if (auto* reason = std::get_if<std::string>(&parsed)) return AgentError::internal(std::move(*reason));
      auto& u = std::get<IceUrl>(parsed);
      if (u.scheme == "stun") {
        if (!config.stun_server) config.stun_server = "stun://" + u.host + ":" + std::to_string(u.port);
      } else if (u.scheme == "turn" || u.scheme == "turns") {
        if (!server.username || server.username->empty() || !server.credential || server.credential->empty()) {
          return AgentError::internal("turn server credentials required");
        }
        std::string turn = u.scheme + "://" + uri_escape(*server.username) + ":" + uri_escape(*server.credential) + "@" +
                           u.host + ":" + std::to_string(u.port);
        if (!u.transport.empty()) turn += "?transport=" + u.transport;
        config.turn_servers.push_back(std::move(turn));
      }
    }
  }
  return config;
}

// ---------------------------------------------------------------------------------------------
// Timing and keyframes

std::uint32_t rtp_timestamp_step(std::uint64_t frame_duration_us) {
  // Seconds times the clock rate, truncated toward zero, as a 32-bit count.
  return static_cast<std::uint32_t>(static_cast<unsigned __int128>(frame_duration_us) * kRtpClockRate / 1000000u);
}

// Counts in 90 kHz ticks. The first call starts the count at now_ns; later calls ignore it and add
// up frame durations, so jitter in the calling time does not reach the timestamps. Starting at 1 s
// the first frame gets tick 90000 and, after 16666 us, the next one 91499.
std::uint64_t FrameClock::next_pts(std::uint64_t frame_duration_us, std::uint64_t now_ns) {
  // The product needs 128 bits: nanoseconds times 90000 pass the 64-bit range after about 57 hours
  // of running time.
  if (!next_ticks_) next_ticks_ = static_cast<std::uint64_t>(static_cast<unsigned __int128>(now_ns) * kRtpClockRate / GST_SECOND);
  // The frame is stamped with the count before its own duration is added, so that duration moves
  // the next frame and not this one.
  std::uint64_t ticks = *next_ticks_;
  *next_ticks_ += rtp_timestamp_step(frame_duration_us);
  // Rounded up, so that the payloader's floor(pts * 90000 / 1e9) gives back exactly `ticks`.
  auto ns = static_cast<unsigned __int128>(ticks) * GST_SECOND;
  // Tick 1 lies at 11111.1 ns. Rounded down to 11111 ns it would be turned back into tick 0;
  // rounded up to 11112 ns it gives tick 1.
  return static_cast<std::uint64_t>((ns + kRtpClockRate - 1) / kRtpClockRate);
}

// Grants at most one keyframe per interval, and raises in between merge into one request. With 500
// ms, a request at 1000 ms is granted, one at 1200 ms stays pending, and the first call at 1500 ms
// or later grants it.
bool KeyframeRequests::take(Clock::time_point now) noexcept {
  // One taker (the capture loop); raisers on any thread. A raise after the exchange below stays
  // pending for the next grant.
  if (!pending_.load(std::memory_order_acquire)) return false;
  auto last = last_granted_.load(std::memory_order_relaxed);
  auto now_count = now.time_since_epoch().count();
  // The smallest time point stands for "nothing granted yet". It is tested first because
  // subtracting it from the current time would overflow.
  if (last != Clock::time_point::min().time_since_epoch().count() && now_count - last < min_interval_.count()) {
    return false;
  }
  // Clearing the flag and reading it are one step, so a raise from another thread cannot fall
  // between the two and be wiped out unseen.
  if (!pending_.exchange(false, std::memory_order_acq_rel)) return false;
  last_granted_.store(now_count, std::memory_order_relaxed);
  return true;
}

}  // namespace peer
}  // namespace pelmor

// ---------------------------------------------------------------------------------------------
// GStreamer side

namespace pelmor {
namespace {

// These deleters tie GLib objects to a scope, so the early returns further down release what they
// hold.
struct GstObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
struct StructureFree {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Takes over `error` and frees it. A null error is fine: the fallback becomes the text, and
// g_clear_error does nothing.
std::string take_error_message(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  g_clear_error(&error);
  return text;
}

// Runs the initialisation once per process. Concurrent callers wait in call_once until it is
// finished, so `failure` can then be read without a lock. A failure is kept and returned to later
// callers without a second try.
Result<void> ensure_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = take_error_message(error, "GStreamer could not be initialised");
      return;
    }
    // Done only after gst_init_check has succeeded.
    log::bridge_gstreamer();
  });
  if (!failure.empty()) return AgentError::internal(failure);
  return ok();
}

// The memory a signal hands over is valid just during the callback, while the event is read later
// on another thread, hence the copy. The size test keeps a null pointer away from memcpy when the
// message is empty.
SharedBytes copy_bytes(const void* data, std::size_t size) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
  if (size != 0) std::memcpy(bytes->data(), data, size);
  return bytes;
}

// ---- event hub: the only way from GStreamer threads into the PeerEvent queue -------------------

// A channel handed to its slot, in order with the events around it.
struct SlotStore {
  // Shared with the session, so a store still queued when the session goes away has somewhere to
  // write.
  DataChannelSlot slot;
  DataChannel channel;
};

// Callbacks post here without waiting; one drain task at a time moves the items, in order, into the
// bounded queue and waits there for room. Nothing is lost while the receiver lives; once it is gone
// events are dropped (slot stores still happen).
class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  using Item = std::variant<PeerEvent, SlotStore>;

  EventHub(rt::Executor executor, rt::Sender<PeerEvent> sender)
      : executor_(std::move(executor)), sender_(std::move(sender)) {}

  // A sealed hub drops the item without a word. push_locked returns true just for the item that
  // finds no drain task, so of two threads posting at the same moment one starts it and the other
  // relies on it.
  void post(Item item) {
    bool start;
    {
      std::lock_guard lock(mutex_);
      if (sealed_) return;
      start = push_locked(std::move(item));
    }
    if (start) start_drain();
  }

  // From now on callbacks are ignored (the pipeline is being torn down).
  void seal() {
    // Items queued before this stay in the list and are still delivered.
    std::lock_guard lock(mutex_);
    sealed_ = true;
  }

  // Seals, queues `last` (if any) and ends the queue once everything before it has been delivered.
  void finish(std::optional<PeerEvent> last) {
    // `last` goes past the seal, straight into the list. The sender is then released by the drain
    // that empties the list or, with no event and no drain running, right here. A second call,
    // such as the one ~Impl makes after close(), does no harm.
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      sealed_ = true;
      release_when_drained_ = true;
      if (last) {
        start = push_locked(std::move(*last));
      } else if (!draining_) {
        sender_.reset();
      }
    }
    if (start) start_drain();
  }

 private:
  // Whether a drain task has to be started (outside the lock: the task takes it).
  bool push_locked(Item item) {
    items_.push_back(std::move(item));
    if (draining_) return false;
    // Set here, under the mutex, and not by the task itself: until the task gets to run, another
    // post would otherwise start a second drain and the order would be lost.
    draining_ = true;
    return true;
  }

  // The task holds a reference to the hub, so events already queued are delivered even if the
  // session is destroyed meanwhile.
  void start_drain() { rt::spawn(executor_, drain(shared_from_this()), "peer events"); }

  static rt::awaitable<void> drain(std::shared_ptr<EventHub> self) {
    for (;;) {
      std::optional<Item> item;
      {
        std::lock_guard lock(self->mutex_);
        // Finding the list empty and clearing draining_ happen under one lock. An item posted
        // before is seen here, one posted after starts a new drain, and none is left lying between
        // the two.
        if (self->items_.empty()) {
          self->draining_ = false;
          if (self->release_when_drained_) self->sender_.reset();
          co_return;
        }
        // The item is moved out so that the mutex is free before the co_await below. Held across a
        // suspension, it would block the callbacks and might be unlocked on another thread.
        item.emplace(std::move(self->items_.front()));
        self->items_.pop_front();
      }
      if (auto* store = std::get_if<SlotStore>(&*item)) {
        // Waits for a send in progress on this slot, so a channel is not replaced in the middle of
        // a send.
        auto guard = co_await store->slot->lock();
        *guard = std::move(store->channel);
      } else if (self->sender_ && !self->receiver_gone_) {
        // (Not inside the condition: g++ 12 destroys a co_await temporary there twice.)
        bool delivered = co_await self->sender_->send(std::move(std::get<PeerEvent>(*item)));
        if (!delivered) self->receiver_gone_ = true;
      }
    }
  }

  rt::Executor executor_;
  std::mutex mutex_;
  std::deque<Item> items_;
  bool draining_ = false;
  bool sealed_ = false;
  bool release_when_drained_ = false;
  // Used only by the running drain task (or under the mutex while none runs).
  std::optional<rt::Sender<PeerEvent>> sender_;
  bool receiver_gone_ = false;
};

// ---- callbacks --------------------------------------------------------------------------------

enum class ChannelKind { Input, Control, Clipboard };

// State shared by the signal handlers of one data channel; it goes away with the last of them.
struct ChannelBinding {
  std::shared_ptr<EventHub> hub;
  ChannelKind kind;
  std::atomic<bool> open_reported{false};
};

// What the callbacks on webrtcbin need. It shares parts of the session and has no pointer to the
// session itself, so a late callback does not touch a destroyed Impl.
struct SessionBinding {
  std::shared_ptr<EventHub> hub;
  DataChannelSlot control_channel;
  DataChannelSlot clipboard_channel;
  std::shared_ptr<peer::KeyframeRequests> keyframes;
};

// Frees the shared_ptr copy that connect() made. GLib calls it when the handler is disconnected or
// its object is finalised.
template <class T>
void delete_shared(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

// The same for pad probes, whose destroy function takes no closure.
template <class T>
void delete_shared_notify(gpointer data) {
  delete static_cast<std::shared_ptr<T>*>(data);
}

// A gpointer carries no type, so T must be the type whose shared_ptr was registered; another one
// is undefined behaviour.
template <class T>
T& binding(gpointer data) {
  return **static_cast<std::shared_ptr<T>*>(data);
}

// Each connection gets a heap copy of the shared_ptr of its own, so `data` lives as long as a
// handler uses it. G_CALLBACK switches off the signature check: the callback's parameters have to
// match the signal by hand.
template <class T, class Callback>
void connect(gpointer instance, const char* signal, Callback callback, const std::shared_ptr<T>& data) {
  g_signal_connect_data(instance, signal, G_CALLBACK(callback), new std::shared_ptr<T>(data), delete_shared<T>,
                        GConnectFlags(0));
}

// Text and binary messages end in the same event, so the receiver cannot tell which of the two the
// viewer sent.
void post_message(ChannelBinding& b, SharedBytes bytes) {
  switch (b.kind) {
    case ChannelKind::Input: b.hub->post(PeerEvent{PeerEvent::InputData{std::move(bytes)}}); break;
    case ChannelKind::Control: b.hub->post(PeerEvent{PeerEvent::ControlData{std::move(bytes)}}); break;
    case ChannelKind::Clipboard: b.hub->post(PeerEvent{PeerEvent::ClipboardData{std::move(bytes)}}); break;
  }
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  // A null text becomes an empty message and is still posted.
  std::size_t size = text ? std::strlen(text) : 0;
  if (size > kMaxMessageBytes) return;
  post_message(binding<ChannelBinding>(data), copy_bytes(text, size));
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  gsize size = 0;
  // An empty binary message can arrive as a null GBytes; it is posted with size 0.
  const void* raw = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
  if (size > kMaxMessageBytes) return;
  post_message(binding<ChannelBinding>(data), copy_bytes(raw, size));
}

// webrtcbin hands over a channel that is already open and then fires on-open as well: report once.
void report_open(ChannelBinding& b) {
  // Test and mark are one step, so the on-open handler and the direct call in on_data_channel may
  // run at the same time and still post one event. An input channel posts none.
  if (b.open_reported.exchange(true)) return;
  if (b.kind == ChannelKind::Control) b.hub->post(PeerEvent{PeerEvent::ControlOpen{}});
  if (b.kind == ChannelKind::Clipboard) b.hub->post(PeerEvent{PeerEvent::ClipboardOpen{}});
}

void on_channel_open(GstWebRTCDataChannel*, gpointer data) { report_open(binding<ChannelBinding>(data)); }

// The label decides where a channel goes. "input" has no slot, as nothing is sent on it; a channel
// with an unknown label gets no handlers and its messages are ignored. A later channel with a
// known label replaces the earlier one in its slot.
void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& session = binding<SessionBinding>(data);
  // Takes a reference of its own, because the signal's reference lasts only for the callback; the
  // copy in the slot store keeps the channel afterwards.
  DataChannel handle(channel);
  std::string label = handle.label();
  ChannelKind kind;
  DataChannelSlot slot;
  if (label == "input") {
    kind = ChannelKind::Input;
  } else if (label == "control") {
    kind = ChannelKind::Control;
    slot = session.control_channel;
  } else if (label == "clipboard") {
    kind = ChannelKind::Clipboard;
    slot = session.clipboard_channel;
  } else {
    return;
  }
  auto b = std::make_shared<ChannelBinding>();
  b->hub = session.hub;
  b->kind = kind;
  // The slot is filled before the open event is queued, so a send after ControlOpen finds it.
  if (slot) session.hub->post(SlotStore{slot, handle});
  if (kind != ChannelKind::Input) connect(channel, "on-open", on_channel_open, b);
  connect(channel, "on-message-string", on_message_string, b);
  connect(channel, "on-message-data", on_message_data, b);
  // Asked after the handlers are connected. A channel that opened before is caught here and one
  // that opens later by on-open; if both happen, open_reported lets one through.
  if (kind != ChannelKind::Input && handle.is_open()) report_open(*b);
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  if (!candidate || !*candidate) return;  // the end of gathering is not reported
  auto text = peer::format_local_candidate(candidate);
  // A candidate that does not parse is left out without an event.
  if (!text) return;
  // The line index in the signal is ignored and 0 is reported, since with max-bundle the media
  // sections share one transport.
  IceCandidatePayload payload{std::move(*text), std::string(), std::uint16_t{0}, std::nullopt};
  binding<SessionBinding>(data).hub->post(PeerEvent{PeerEvent::LocalCandidate{std::move(payload)}});
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  auto& session = binding<SessionBinding>(data);
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  // The notification carries no value, so the state is read back; it may already be newer than the
  // change that caused this call.
  g_object_get(webrtc, "connection-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      // Whatever was sent before the viewer could decode it is gone: start it with a keyframe.
      session.keyframes->raise();
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      // A lost connection counts as failed at once; there is no waiting for webrtcbin to recover
      // from the disconnected state.
      session.hub->post(PeerEvent{PeerEvent::ConnectionFailed{}});
      break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      // close() seals the hub before it stops the pipeline, so this event gets through only when
      // the connection closes by itself.
      session.hub->post(PeerEvent{PeerEvent::Closed{}});
      break;
    default:
      break;
  }
}

// The viewer's picture-loss and full-intra requests come up from the RTP session as force-key-unit
// events.
GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // The probe sits on appsrc's source pad, where upstream events end up. It only sets the flag and
  // lets the event pass; take_keyframe_request collects it later.
  if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
    binding<peer::KeyframeRequests>(data).raise();
  }
  return GST_PAD_PROBE_OK;
}

// The payloader announces its own profile-level-id and sprop-parameter-sets; webrtcbin intersects
// what it receives with the viewer's format, and on a later offer these fields can leave nothing in
// common. The parameter sets travel in-band with every keyframe anyway.
GstPadProbeReturn on_payloader_caps(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  // The probe sees every downstream event on this pad, and segments, tags and the rest go through
  // untouched.
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  if (!gst_structure_has_field(s, "sprop-parameter-sets") && !gst_structure_has_field(s, "profile-level-id")) {
    return GST_PAD_PROBE_OK;
  }
  // The caps inside an event may be shared with others and must not be changed, so the fields are
  // removed from a copy.
  CapsPtr stripped(gst_caps_copy(caps));
  gst_structure_remove_fields(gst_caps_get_structure(stripped.get(), 0), "sprop-parameter-sets", "profile-level-id", nullptr);
  // The probe owns the event it was given. The new one takes its place in the probe info and is
  // passed on, while the old one has to be released here or it would leak.
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(stripped.get());
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

struct BusContext {
  rt::Executor executor;
  GstElement* pipeline;  // the bus's own pipeline: alive whenever the bus calls
};

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  // Nobody pops this bus: drop everything so nothing piles up. Elements that webrtcbin links late
  // ask for the latency to be distributed again; that is done on the runtime, not here.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    // The task may run after the session is gone, so it takes a pipeline reference of its own and
    // releases it when done.
    auto* pipeline = GST_ELEMENT(gst_object_ref(static_cast<BusContext*>(data)->pipeline));
    boost::asio::post(static_cast<BusContext*>(data)->executor, [pipeline] {
      gst_bin_recalculate_latency(GST_BIN(pipeline));
      gst_object_unref(pipeline);
    });
  }
  // The level is tested first, so the message is taken apart only when the text is really logged.
  // An element's error has no other effect here: the session hears of trouble through the
  // connection state.
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && log::enabled(log::Level::Debug, kLogTarget)) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    log::debug(kLogTarget, "pipeline error",
               {log::text("element", GST_MESSAGE_SRC_NAME(message) ? GST_MESSAGE_SRC_NAME(message) : ""),
                log::display("error", take_error_message(error, "unknown"))});
  }
  return GST_BUS_DROP;
}

// ---- promises ---------------------------------------------------------------------------------

struct PromiseOutcome {
  // False when the promise was interrupted, expired or dropped. When it is true, `reply` can still
  // be null, since an operation may answer without data.
  bool replied = false;
  StructurePtr reply;
};

// Starts an operation that answers through a GstPromise and resumes the awaiting coroutine on its
// own executor once the promise is settled. The change callback runs on webrtcbin's thread and only
// posts; nothing ever waits for the promise.
template <class Start>
rt::awaitable<PromiseOutcome> run_promise(Start start) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(PromiseOutcome)>(
      [](auto handler, Start start) {
        using Handler = decltype(handler);
        // Holds the coroutine's handler until the promise settles. Both the change function and
        // the destroy notify call finish; `done` lets the first one through, because a completion
        // handler may be invoked only once. In the normal case the notify finds it set and just
        // frees the Waiter.
        struct Waiter {
          explicit Waiter(Handler h) : handler(std::move(h)) {}
          Handler handler;
          std::atomic<bool> done{false};
          void finish(PromiseOutcome outcome) {
            if (done.exchange(true)) return;
            // Fetched before the handler is moved into the lambda, after which it could no longer
            // be asked.
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [h = std::move(handler), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
          }
        };
        auto* waiter = new Waiter(std::move(handler));
        GstPromise* promise = gst_promise_new_with_change_func(
            [](GstPromise* p, gpointer data) {
              PromiseOutcome outcome;
              // The promise is settled when this runs, so this returns at once.
              outcome.replied = gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED;
              if (outcome.replied) {
                // The reply belongs to the promise and dies with it, so a copy travels to the
                // coroutine.
                if (const GstStructure* reply = gst_promise_get_reply(p)) outcome.reply.reset(gst_structure_copy(reply));
              }
              static_cast<Waiter*>(data)->finish(std::move(outcome));
            },
            waiter,
            [](gpointer data) {
              auto* w = static_cast<Waiter*>(data);
              w->finish(PromiseOutcome{});  // never settled: the element dropped it
              delete w;
            });
        start(promise);
        // webrtcbin keeps its own reference while it works. Ours has to go, or the destroy notify
        // would not run and the Waiter would leak.
        gst_promise_unref(promise);
      },
      boost::asio::use_awaitable, std::move(start));
}

// The failure a settled promise carries, if any.
std::optional<std::string> promise_failure(const PromiseOutcome& outcome) {
  if (!outcome.replied) return std::string("the peer connection is closed");
  // A reply without an "error" field means success, and so does an answer without any reply
  // structure.
  if (!outcome.reply || !gst_structure_has_field_typed(outcome.reply.get(), "error", G_TYPE_ERROR)) return std::nullopt;
  GError* error = nullptr;
  // This hands out a copy of the error, which take_error_message frees.
  gst_structure_get(outcome.reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
  return take_error_message(error, "unknown error");
}

// webrtcbin names the track after its transceiver object ("msid:<stream> webrtctransceiver0"), and a
// parented object cannot be renamed: give the track its id in the answer instead.
void name_track(GstSDPMessage* sdp, const char* transceiver_name) {
  // Only the name at the end of an ssrc line changes: "1234 msid:pelmor-screen webrtctransceiver0"
  // becomes "1234 msid:pelmor-screen video".
  const std::string from = std::string("msid:") + kStreamId + " " + transceiver_name;
  const std::string to = std::string("msid:") + kStreamId + " " + kTrackId;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (!attr->value || std::strcmp(attr->key, "ssrc") != 0) continue;
      std::string value = attr->value;
      auto at = value.find(from);
      // The match must reach the end of the value; otherwise "webrtctransceiver1" would also match
      // the front part of "webrtctransceiver10".
      if (at == std::string::npos || at + from.size() != value.size()) continue;
      value.replace(at, from.size(), to);
      GstSDPAttribute renamed;
      // Makes copies of both strings. The replace call below takes them over together with the
      // struct, so `renamed` must not be cleared afterwards.
      gst_sdp_attribute_set(&renamed, "ssrc", value.c_str());
      gst_sdp_media_replace_attribute(media, a, &renamed);
    }
  }
}

// The clock rate is cast to int because the variable arguments are read by their declared GType; a
// 64-bit value under G_TYPE_INT would not match what is read.
CapsPtr rtp_h264_caps(int payload_type) {
  return CapsPtr(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                     G_TYPE_STRING, "H264", "clock-rate", G_TYPE_INT, static_cast<int>(kRtpClockRate),
                                     "payload", G_TYPE_INT, payload_type, nullptr));
}

std::string missing_element(const char* factory) {
  return std::string("GStreamer element \"") + factory + "\" is not installed";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The video source

namespace peer {

// Elements go into the bin as soon as they are made, so the bin owns them and an error return
// leaks nothing. The returned pointers are borrowed and valid while the bin keeps its elements.
Result<VideoSource> add_video_source(GstBin* bin) {
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  if (!appsrc) return AgentError::internal(missing_element("appsrc"));
  gst_bin_add(bin, appsrc);
  GstElement* payloader = gst_element_factory_make("rtph264pay", nullptr);
  if (!payloader) return AgentError::internal(missing_element("rtph264pay"));
  gst_bin_add(bin, payloader);

  // This states what push_access_unit has to deliver: start-code separated H.264 with one whole
  // access unit per buffer.
  CapsPtr caps(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                   G_TYPE_STRING, "au", nullptr));
  auto* src = GST_APP_SRC(appsrc);
  gst_app_src_set_caps(src, caps.get());
  // The timestamps come from FrameClock, so appsrc must not put its own on the buffers.
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
  // Bounded: while the transport is not yet up the oldest frames go; the viewer asks for a keyframe.
  gst_app_src_set_max_bytes(src, 0);
  // The byte limit is switched off with 0, so this count alone bounds the queue: 60 frames are one
  // second at 60 fps.
  gst_app_src_set_max_buffers(src, 60);
  gst_app_src_set_leaky_type(src, GST_APP_LEAKY_TYPE_DOWNSTREAM);

  g_object_set(payloader, "config-interval", -1, nullptr);  // parameter sets with every keyframe
  // The enum type lives in the payloader's plugin, so the value is set by its name.
  gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  if (!gst_element_link(appsrc, payloader)) return AgentError::internal("the video elements could not be linked");
  return VideoSource{appsrc, payloader};
}

Result<void> push_access_unit(GstElement* appsrc, const SharedBytes& access_unit, std::uint64_t pts_ns,
                              std::uint64_t frame_duration_us) {
  // The buffer wraps the frame's bytes and keeps them alive; nothing is copied.
  auto* keep = new SharedBytes(access_unit);
  // The bytes are shared with other holders of the frame; the read-only flag makes an element that
  // wants to write take a copy. The notify deletes `keep` when the memory is last released, which
  // can happen on a GStreamer thread.
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(access_unit->data()), access_unit->size(), 0,
      access_unit->size(), keep, [](gpointer data) { delete static_cast<SharedBytes*>(data); });
  GST_BUFFER_PTS(buffer) = pts_ns;
  // The duration arrives in microseconds and the buffer wants nanoseconds.
  GST_BUFFER_DURATION(buffer) = frame_duration_us * GST_USECOND;
  // Takes over the buffer even when it fails, so the error path must not unref it. A stopping
  // pipeline gives, for example, "write_sample: flushing".
  GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  if (flow != GST_FLOW_OK) return step_error("write_sample", gst_flow_get_name(flow));
  return ok();
}

}  // namespace peer

// ---------------------------------------------------------------------------------------------
// DataChannel

DataChannel::DataChannel(GstWebRTCDataChannel* channel)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))) {}
namespace {
// Null stays null, so a handle that was moved from can still be copied.
GstWebRTCDataChannel* ref_channel(GstWebRTCDataChannel* channel) {
  return channel ? static_cast<GstWebRTCDataChannel*>(g_object_ref(channel)) : nullptr;
}
}  // namespace

DataChannel::DataChannel(const DataChannel& other) : channel_(ref_channel(other.channel_)) {}
DataChannel& DataChannel::operator=(const DataChannel& other) {
  if (this != &other) {
    // The new reference is taken before the old one is dropped, so the channel survives when both
    // handles refer to the same one.
    auto* old = channel_;
    channel_ = ref_channel(other.channel_);
    if (old) g_object_unref(old);
  }
  return *this;
}
// The source is left with null. It may then be destroyed, copied or assigned, but label, is_open
// and send_text need a real channel.
DataChannel::DataChannel(DataChannel&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
DataChannel& DataChannel::operator=(DataChannel&& other) noexcept {
  if (this != &other) {
    if (channel_) g_object_unref(channel_);
    channel_ = std::exchange(other.channel_, nullptr);
  }
  return *this;
}
DataChannel::~DataChannel() {
  if (channel_) g_object_unref(channel_);
}

std::string DataChannel::label() const {
  gchar* label = nullptr;
  // g_object_get returns a copy of the string that has to be freed; a channel without a label
  // gives an empty text.
  g_object_get(channel_, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

bool DataChannel::is_open() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  // Read anew on each call. The channel can close right afterwards, so a true result does not
  // guarantee that the next send succeeds.
  g_object_get(channel_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

Result<void> DataChannel::send_text(const std::string& text) const {
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error)) {
    return AgentError::internal(take_error_message(error, "the message was not accepted"));
  }
  return ok();
}

// ---------------------------------------------------------------------------------------------
// PeerSession

struct PeerSession::Impl {
  rt::Executor executor;
  ElementPtr pipeline;
  GstElement* webrtc = nullptr;      // owned by the pipeline
  GstElement* appsrc = nullptr;      // owned by the pipeline
  GstElement* capsfilter = nullptr;  // owned by the pipeline
  // Holds a reference of its own, next to the one webrtcbin has.
  std::unique_ptr<GstWebRTCRTPTransceiver, GstObjectUnref> transceiver;
  // Drawn once in create and put into the caps for each offer, so a renegotiation keeps the same
  // RTP stream.
  std::uint32_t ssrc = 0;

  std::shared_ptr<EventHub> hub;
  DataChannelSlot control_channel = std::make_shared<rt::AsyncMutex<std::optional<DataChannel>>>();
  DataChannelSlot clipboard_channel = std::make_shared<rt::AsyncMutex<std::optional<DataChannel>>>();
  std::shared_ptr<peer::KeyframeRequests> keyframes = std::make_shared<peer::KeyframeRequests>(kKeyframeRequestInterval);

  // Set by the first accepted offer and not cleared again; until then add_remote_candidate refuses
  // candidates.
  std::atomic<bool> remote_description_set{false};
  // Set once an answer has been applied locally; before that write_access_unit drops frames.
  std::atomic<bool> bound{false};
  // Set by whichever of close() and the destructor comes first, which then stops the pipeline.
  std::atomic<bool> closed{false};

  // Guards frame_clock, so that reading the running time and taking the next timestamp are one
  // step.
  std::mutex clock_mutex;
  peer::FrameClock frame_clock;

  ~Impl() {
    // Covers a session that was dropped without close(), and one that create gave up half-built,
    // where the hub may still be null. The pipeline is then stopped on the current thread, which
    // blocks until GStreamer's threads are done. The queue ends without a Closed event in that
    // case.
    if (pipeline && !closed.exchange(true)) {
      if (hub) hub->seal();
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    if (hub) hub->finish(std::nullopt);
  }

  // The payloader's output and the transceiver's codec preference for the chosen offered format.
  void configure_video(const peer::VideoFormat& format) {
    // `filter` fixes what the payloader puts out: payload type, ssrc and the transport-wide
    // extension. `preference` is what webrtcbin matches against the offer, and it alone carries
    // the profile-level-id, exactly as the viewer wrote it.
    CapsPtr filter = rtp_h264_caps(format.payload_type);
    gst_caps_set_simple(filter.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
    if (format.twcc_extension_id) {
      // With id 3 the field is "extmap-3"; without an id in the offer no such field is set.
      std::string field = "extmap-" + std::to_string(*format.twcc_extension_id);
      gst_caps_set_simple(filter.get(), field.c_str(), G_TYPE_STRING, std::string(kTwccUri).c_str(), nullptr);
    }
    g_object_set(capsfilter, "caps", filter.get(), nullptr);

    CapsPtr preference = rtp_h264_caps(format.payload_type);
    if (!format.profile_level_id.empty()) {
      gst_caps_set_simple(preference.get(), "profile-level-id", G_TYPE_STRING, format.profile_level_id.c_str(), nullptr);
    }
    g_object_set(transceiver.get(), "codec-preferences", preference.get(), nullptr);
  }
};

PeerSession::PeerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerSession::~PeerSession() = default;

// Elements, links, probes and handlers are in place before the pipeline starts, so no early event
// is missed. A failure returns through Impl's destructor, which stops what exists, and its text
// begins with the step that failed. `ice_servers` is a reference and must stay alive while the
// caller awaits.
rt::awaitable<Result<PeerSession::Created>> PeerSession::create(const std::vector<IceServerEntry>& ice_servers) {
  if (auto r = ensure_gstreamer(); !r) co_return step_error("new_peer_connection", r.error().text());
  auto ice = peer::map_ice_servers(ice_servers);
  if (!ice) co_return step_error("new_peer_connection", ice.error().text());

  auto impl = std::make_unique<Impl>();
  impl->executor = co_await boost::asio::this_coro::executor;
  // A new pipeline has a floating reference; sinking it gives the smart pointer one it really
  // owns.
  impl->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("pelmor-peer"))));
  auto* bin = GST_BIN(impl->pipeline.get());
  {
    std::unique_ptr<GstBus, GstObjectUnref> bus(gst_element_get_bus(impl->pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), on_bus_message, new BusContext{impl->executor, impl->pipeline.get()},
                             [](gpointer data) { delete static_cast<BusContext*>(data); });
  }

  // The bin takes over the element, so the returned pointer is borrowed; null means the factory is
  // not installed.
  auto add = [bin](const char* factory) -> GstElement* {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element) gst_bin_add(bin, element);
    return element;
  };

  impl->webrtc = add("webrtcbin");
  if (!impl->webrtc) co_return step_error("new_peer_connection", missing_element("webrtcbin"));
  // One transport for all media sections is what allows line index 0 for candidates in both
  // directions.
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (ice->stun_server) g_object_set(impl->webrtc, "stun-server", ice->stun_server->c_str(), nullptr);
  for (const auto& turn : ice->turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &added);
    // The URL holds the credentials: it stays out of the error.
    if (!added) co_return step_error("new_peer_connection", "webrtcbin refused a TURN server");
  }

  // The track: access units -> RTP H.264 -> the webrtcbin sink whose stream id is "pelmor-screen".
  auto source = peer::add_video_source(bin);
  if (!source) co_return step_error("add_track", source.error().text());
  impl->appsrc = source->appsrc;
  GstElement* payloader = source->payloader;
  impl->capsfilter = add("capsfilter");
  if (!impl->capsfilter) co_return step_error("add_track", missing_element("capsfilter"));
  do {
    // 0 is the field's initial value, so it is not accepted as a drawn number.
    impl->ssrc = g_random_int();
  } while (impl->ssrc == 0);
  // The offer is not known yet. This provisional format lets the pads link and webrtcbin create
  // its transceiver; configure_video replaces it with the offered payload type.
  g_object_set(impl->capsfilter, "caps", rtp_h264_caps(96).get(), nullptr);
  if (!gst_element_link(payloader, impl->capsfilter)) {
    co_return step_error("add_track", "the video elements could not be linked");
  }
  PadPtr sink(gst_element_request_pad_simple(impl->webrtc, "sink_%u"));
  if (!sink) co_return step_error("add_track", "webrtcbin gave no sink pad");
  // name_track looks for this stream id in the answer, so both must use the same constant.
  g_object_set(sink.get(), "msid", kStreamId, nullptr);
  {
    PadPtr filter_src(gst_element_get_static_pad(impl->capsfilter, "src"));
    if (GST_PAD_LINK_FAILED(gst_pad_link(filter_src.get(), sink.get()))) {
      co_return step_error("add_track", "the video track could not be linked to webrtcbin");
    }
  }
  {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    // g_object_get returns a new reference, which the member takes over.
    g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
    if (!transceiver) co_return step_error("add_track", "webrtcbin gave no transceiver");
    impl->transceiver.reset(transceiver);
  }
  // Send-only, NACK answered by retransmission.
  g_object_set(impl->transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "do-nack", TRUE,
               nullptr);

  // (No structured binding here: g++ 12 destroys one twice inside a coroutine.)
  auto queue = rt::channel<PeerEvent>(kEventQueueCapacity);
  // The hub gets the sending end; the receiving end goes to the caller together with the session.
  impl->hub = std::make_shared<EventHub>(impl->executor, std::move(queue.first));

  {
    PadPtr appsrc_pad(gst_element_get_static_pad(impl->appsrc, "src"));
    gst_pad_add_probe(appsrc_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                      new std::shared_ptr<peer::KeyframeRequests>(impl->keyframes),
                      delete_shared_notify<peer::KeyframeRequests>);
    PadPtr payloader_pad(gst_element_get_static_pad(payloader, "src"));
    gst_pad_add_probe(payloader_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_payloader_caps, nullptr, nullptr);
  }

  auto session_binding = std::make_shared<SessionBinding>();
  session_binding->hub = impl->hub;
  session_binding->control_channel = impl->control_channel;
  session_binding->clipboard_channel = impl->clipboard_channel;
  session_binding->keyframes = impl->keyframes;
  connect(impl->webrtc, "on-ice-candidate", on_ice_candidate, session_binding);
  connect(impl->webrtc, "on-data-channel", on_data_channel, session_binding);
  connect(impl->webrtc, "notify::connection-state", on_connection_state, session_binding);

  // Only an outright failure counts. A pipeline with a live source may report that it is still
  // changing state or has no preroll, and both are fine.
  if (gst_element_set_state(impl->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    co_return step_error("new_peer_connection", "the pipeline did not start");
  }
  std::shared_ptr<PeerSession> session(new PeerSession(std::move(impl)));
  co_return Created{std::move(session), std::move(queue.second)};
}

// Works in a fixed order: check the offer, choose the format, set the remote description, create
// the answer, set it locally. Each step waits for its promise, and an error leaves the earlier
// ones in effect: if create-answer fails, candidates are already accepted. A later offer runs
// through the same steps on the same pipeline.
rt::awaitable<Result<SessionDescription>> PeerSession::handle_offer(std::string offer_sdp) {
  Impl& s = *impl_;
  // The offer is parsed twice: this strict pass checks it and feeds the choice of format, and
  // GStreamer's parser builds the message webrtcbin takes.
  auto parsed = peer::parse_sdp(offer_sdp);
  if (!parsed) co_return step_error("parse offer", parsed.error().text());
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &message) != GST_SDP_OK) {
    // A failed parse can still leave an allocated message.
    if (message) gst_sdp_message_free(message);
    co_return step_error("parse offer", "not a session description");
  }
  // Takes over `message`, which must not be freed separately from here on.
  DescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message));
  auto format = peer::choose_h264_format(*parsed);
  if (!format) co_return step_error("create_answer", "the offer has no H.264 format with packetization-mode=1");
  // Before the remote description: webrtcbin matches the offer against these.
  s.configure_video(*format);

  auto applied = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(s.webrtc, "set-remote-description", offer.get(), promise); });
  if (auto failure = promise_failure(applied)) co_return step_error("set_remote_description", *failure);
  s.remote_description_set = true;

  auto created = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(s.webrtc, "create-answer", nullptr, promise); });
  if (auto failure = promise_failure(created)) co_return step_error("create_answer", *failure);
  GstWebRTCSessionDescription* raw_answer = nullptr;
  if (created.reply) {
    // The structure keeps its own description and hands out a copy, which `answer` then frees.
    gst_structure_get(created.reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
  }
  if (!raw_answer) co_return step_error("create_answer", "webrtcbin produced no answer");
  DescriptionPtr answer(raw_answer);
  // Done before the text is made and before the answer is set locally, so the viewer and webrtcbin
  // get the same track id.
  name_track(answer->sdp, GST_OBJECT_NAME(s.transceiver.get()));
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  SessionDescription result{SessionDescription::Type::Answer, text ? text : ""};
  g_free(text);

  auto set = co_await run_promise(
      [&](GstPromise* promise) { g_signal_emit_by_name(s.webrtc, "set-local-description", answer.get(), promise); });
  if (auto failure = promise_failure(set)) co_return step_error("set_local_description", *failure);
  // Set last, after webrtcbin has accepted the answer; from now on frames enter the pipeline.
  s.bound = true;
  co_return result;
}

rt::awaitable<Result<void>> PeerSession::add_remote_candidate(IceCandidatePayload candidate) {
  // webrtcbin would queue a candidate without a remote description and never say so.
  if (!impl_->remote_description_set) co_return step_error("add_ice_candidate", "remote description is not set");
  auto value = peer::parse_remote_candidate(candidate.candidate);
  if (!value) co_return step_error("add_ice_candidate", value.error().text());
  if (value->empty()) co_return ok();  // the viewer's end of candidates
  // Every media section shares the one bundled transport, so the line index is always 0.
  std::string attribute = "candidate:" + *value;
  // The signal reports nothing back, so ok() means that the candidate was well-formed and handed
  // over, not that it can be reached.
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", 0u, attribute.c_str());
  co_return ok();
}

namespace {

// The lock is held for the whole send: sends on one channel go out one at a time.
rt::awaitable<Result<void>> send_on_slot(DataChannelSlot slot, std::string text, std::string_view step, bool closed,
                                         std::optional<std::string_view> when_empty) {
  // `slot` is a copy of the shared pointer, so the mutex stays alive while this call waits, even
  // if the session is destroyed.
  auto guard = co_await slot->lock();
  // A channel the viewer has not opened yet is no error: the text is dropped and the call
  // succeeds. A channel that exists but is not open gives an error.
  if (!*guard) {
    if (when_empty) log::debug(kLogTarget, *when_empty);
    co_return ok();
  }
  if (closed || !(*guard)->is_open()) co_return step_error(step, "DataChannel is not opened");
  if (auto sent = (*guard)->send_text(text); !sent) co_return step_error(step, sent.error().text());
  co_return ok();
}

}  // namespace

rt::awaitable<Result<void>> PeerSession::send_control(std::string text) {
  co_return co_await send_on_slot(impl_->control_channel, std::move(text), "control send", impl_->closed,
                                  "send_control: no control channel open yet; dropping");
}

// Without a clipboard channel the text is dropped with no log line, unlike in send_control.
rt::awaitable<Result<void>> PeerSession::send_clipboard(std::string text) {
  co_return co_await send_on_slot(impl_->clipboard_channel, std::move(text), "clipboard send", impl_->closed,
                                  std::nullopt);
}

// Frames before the answer is set, after close, or without bytes are dropped and count as success,
// so the caller need not know the state. They leave the clock alone: it starts with the first
// frame that is really pushed.
Result<void> PeerSession::write_access_unit(const SharedBytes& access_unit, std::uint64_t frame_duration_us) {
  Impl& s = *impl_;
  if (!s.bound || s.closed || !access_unit || access_unit->empty()) return ok();
  std::uint64_t pts;
  {
    std::lock_guard lock(s.clock_mutex);
    // The running time is invalid while the pipeline has no clock or base time yet; 0 is used
    // then.
    GstClockTime now = gst_element_get_current_running_time(s.pipeline.get());
    pts = s.frame_clock.next_pts(frame_duration_us, GST_CLOCK_TIME_IS_VALID(now) ? now : 0);
  }
  return peer::push_access_unit(s.appsrc, access_unit, pts, frame_duration_us);
}

std::size_t PeerSession::max_message_size() const {
  constexpr std::size_t kDefault = 65536;  // what SCTP data channels assume when nothing was said
  GstWebRTCSCTPTransport* sctp = nullptr;
  g_object_get(impl_->webrtc, "sctp-transport", &sctp, nullptr);
  // There is no SCTP transport before data channels are negotiated, so the answer can change after
  // an offer has been handled.
  if (!sctp) return kDefault;
  guint64 size = 0;
  g_object_get(sctp, "max-message-size", &size, nullptr);
  gst_object_unref(sctp);
  // A size of 0 is treated as no stated limit and gives the default as well.
  return size == 0 ? kDefault : static_cast<std::size_t>(size);
}

// A true result uses up the request, so the caller must then really produce a keyframe.
bool PeerSession::take_keyframe_request() { return impl_->keyframes->take(peer::KeyframeRequests::Clock::now()); }

// Only the first call does the work; a second one returns ok at once, even while the first is
// still stopping the pipeline.
rt::awaitable<Result<void>> PeerSession::close() {
  Impl& s = *impl_;
  if (s.closed.exchange(true)) co_return ok();
  // Nothing the teardown makes webrtcbin report reaches the queue; Closed is ours to deliver.
  s.hub->seal();
  // A borrowed pointer goes to the blocking thread, so the session must stay alive until this call
  // has finished.
  GstElement* pipeline = s.pipeline.get();
  // Stopping joins GStreamer's threads: not on a runtime worker, never on a GStreamer thread.
  auto change = co_await rt::spawn_blocking([pipeline] { return gst_element_set_state(pipeline, GST_STATE_NULL); });
  // Sent even when the pipeline did not stop properly. It lines up behind the events already
  // queued, so the receiver sees Closed last and then the end of the queue.
  s.hub->finish(PeerEvent{PeerEvent::Closed{}});
  if (change == GST_STATE_CHANGE_FAILURE) co_return step_error("pc close", "the pipeline did not stop");
  co_return ok();
}

}  // namespace pelmor
