#include "logging/format.hpp"

#include <charconv>
#include <cstdio>

#include "error.hpp"
#include "text.hpp"

namespace pelmor::log {

namespace {

constexpr std::string_view kLevelText[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

void append_2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_hex_escape(std::string& out, const char* format, unsigned v) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, format, v);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void format_time(std::string& out, const std::timespec& now) {
  const long long secs = now.tv_sec;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long long year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[32];
  int n;
  if (year > 9999) {
    n = std::snprintf(buf, sizeof buf, "+%lld", year);
  } else if (year < 0) {
    n = std::snprintf(buf, sizeof buf, "-%04lld", -year);
  } else {
    n = std::snprintf(buf, sizeof buf, "%04lld", year);
  }
  out.append(buf, static_cast<std::size_t>(n));
  out.push_back('-');
  append_2(out, month);
  out.push_back('-');
  append_2(out, day);
  out.push_back('T');
  append_2(out, static_cast<unsigned>(rem / 3600));
  out.push_back(':');
  append_2(out, static_cast<unsigned>(rem / 60 % 60));
  out.push_back(':');
  append_2(out, static_cast<unsigned>(rem % 60));
  n = std::snprintf(buf, sizeof buf, ".%06ldZ", static_cast<long>(now.tv_nsec / 1000));
  out.append(buf, static_cast<std::size_t>(n));
}

void append_escaped(std::string& out, std::string_view text, bool field) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t' && !field) out.push_back('\t');
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7f) append_hex_escape(out, "\\x%02x", c);
      else out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_at(text, i);
    if (n == 0) {
      append_hex_escape(out, "\\x%02x", c);
      ++i;
    } else if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_hex_escape(out, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
}

void format_line(std::string& out, const std::timespec* now, Level level, std::string_view message,
                 std::span<const Field> fields, bool colour) {
  if (colour) out += kDim;
  if (now != nullptr) {
    format_time(out, *now);
  } else {
    out += "<unknown time>";
  }
  if (colour) out += kReset;
  out.push_back(' ');
  const auto lv = static_cast<std::size_t>(level);
  if (colour) out += kLevelColour[lv];
  out += kLevelText[lv];
  if (colour) out += kReset;
  out.push_back(' ');
  append_escaped(out, message, false);

  for (const Field& f : fields) {
    if (f.name.substr(0, 4) == "log.") continue;
    out.push_back(' ');
    if (colour) out += kItalic;
    out += f.name;
    if (colour) {
      out += kReset;
      out += kDim;
    }
    out.push_back('=');
    if (colour) out += kReset;
    switch (f.kind) {
      case Field::Kind::Text: out += debug_quote(f.text); break;
      case Field::Kind::Display: append_escaped(out, f.text, true); break;
      case Field::Kind::Int: out += std::to_string(f.i); break;
      case Field::Kind::Uint: out += std::to_string(f.u); break;
      case Field::Kind::Bool: out += f.b ? "true" : "false"; break;
      case Field::Kind::Float: {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f.f);
        std::string_view s(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
        out += s;
        if (s.find_first_of(".eEn") == std::string_view::npos) out += ".0";
        break;
      }
    }
  }
  out.push_back('\n');
}

}  // namespace pelmor::log
