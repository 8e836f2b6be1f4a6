/*
 * Turns JSON text into a tree of Value objects, and builds such trees in code. parse() goes
 * through detail::parse_prefix, which runs a Parser: value() looks at the first character and
 * hands over to object, array, string, number or literal, and the containers call value() again
 * one level deeper. These methods share one cursor, i_, and the line and column state, and the
 * first fault is passed straight up. Parser::value has to run before Parser::rest, which looks at
 * what is left.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cstring>

#include "text.hpp"

namespace pelmor::json {

// A linear scan. The later values of a repeated key cannot be reached through it; walk as_object()
// to see them. The pointer leads into this value and must not be used once the value is changed or
// destroyed.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

// The message's own object or array is level 1; this level is refused.
constexpr int kDepthLimit = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Precondition: cp is at most 0x10ffff and no surrogate; escape() sees to that. The first byte
// carries the length mark and the top bits, each later byte six bits under 0x80. For 0x20ac the
// third case gives 0xe2, 0x82, 0xac.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace

// Recursive descent over the text; the recursion is bounded by the depth limit.
class Parser {
 public:
  // The view is not copied, so the text must outlive the Parser; parsed values hold their own
  // strings and do not refer to it.
  explicit Parser(std::string_view text) : s_(text) {}

  using Fault = std::optional<JsonError>;

  // On success i_ is left just behind the value. depth is the level this value has if it is a
  // container; scalars ignore it. out should be freshly made, because null writes nothing into
  // data_.
  Fault value(Value& out, int depth) {
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing a value");
    set_position(out, i_);
    switch (s_[i_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (auto f = string(text)) return f;
        out.data_ = std::move(text);
        return {};
      }
      case 't': return literal(out, "true", Value::Kind::Bool);
      case 'f': return literal(out, "false", Value::Kind::Bool);
      case 'n': return literal(out, "null", Value::Kind::Null);
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) return number(out);
        return error_here("expected value");
    }
  }

  // After the value: only white space may follow.
  Fault rest() {
    skip_white_space();
    if (!at_end()) return error_here("trailing characters");
    return {};
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  // The one place where line_ grows: strings refuse a raw line feed and no other token takes one
  // in. A carriage return is passed over like a space, so CR LF counts as one line break.
  void skip_white_space() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\n') {
        ++line_;
        line_start_ = i_ + 1;
        col_pos_ = line_start_;
        col_ = 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++i_;
    }
  }

  // One-based column of `pos` on the current line, counted in characters; moves forward from the
  // last position asked for, so a long line is scanned once.
  std::uint32_t column_of(std::size_t pos) {
    // A position behind the cursor needs a recount from the start of the line. pos must lie on the
    // current line, since nothing before line_start_ is looked at.
    if (pos < col_pos_) {
      col_pos_ = line_start_;
      col_ = 1;
    }
    for (; col_pos_ < pos && col_pos_ < s_.size(); ++col_pos_) {
      // Bytes of the form 10xxxxxx continue a character and add nothing. With a two-byte letter at
      // the start of a line, the byte at offset 2 is in column 2.
      if ((static_cast<unsigned char>(s_[col_pos_]) & 0xc0) != 0x80) ++col_;
    }
    return col_;
  }

  void set_position(Value& v, std::size_t pos) {
    v.line_ = line_;
    v.column_ = column_of(pos);
  }
  // At the closing bracket, before stepping over it.
  void set_end(Value& v) {
    v.end_line_ = line_;
    v.end_column_ = column_of(i_);
  }

  JsonError error_at(std::size_t pos, std::string message) {
    return JsonError{std::move(message), line_, column_of(pos)};
  }
  JsonError error_here(std::string message) { return error_at(i_, std::move(message)); }

  // Stops at the first wrong character: trux fails on the x. Text running on after the word is not
  // looked at here; in truex the caller meets the x next.
  Fault literal(Value& out, std::string_view word, Value::Kind kind) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (at_end()) return error_here("EOF while parsing a value");
      if (s_[i_] != word[k]) return error_here("expected `" + std::string(word) + "`");
    }
    if (kind == Value::Kind::Bool) out.data_ = word == "true";
    return {};
  }

  Fault digits() {
    if (at_end()) return error_here("EOF while parsing a value");
    if (!is_digit(s_[i_])) return error_here("invalid number");
    while (!at_end() && is_digit(s_[i_])) ++i_;
    return {};
  }

  // Checks the grammar and keeps the text; nothing is converted, so no number is too large here.
  // -12.5e3 is stored as written with integer false, -0 with integer true.
  Fault number(Value& out) {
    const std::size_t start = i_;
    bool integer = true;
    if (s_[i_] == '-') ++i_;
    if (!at_end() && s_[i_] == '0') {
      ++i_;
      // A leading zero stands alone: 01 is refused, with the fault on the 1.
      if (!at_end() && is_digit(s_[i_])) return error_here("invalid number");
    } else if (auto f = digits()) {
      return f;
    }
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      integer = false;
      if (auto f = digits()) return f;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integer = false;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto f = digits()) return f;
    }
    out.data_ = Value::Number{std::string(s_.substr(start, i_ - start)), integer};
    return {};
  }

  // Four hex digits after "\u"; i_ stands on the first.
  Fault hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (at_end()) return error_here("EOF while parsing a string");
      const int d = hex_digit(s_[i_]);
      if (d < 0) return error_here("invalid escape");
      // Each digit moves the earlier ones up four bits: 20ac gives 0x2, 0x20, 0x20a, 0x20ac.
      cp = cp << 4 | static_cast<std::uint32_t>(d);
    }
    return {};
  }

  // i_ stands on the character after the backslash.
  Fault escape(std::string& out) {
    if (at_end()) return error_here("EOF while parsing a string");
    // The backslash; surrogate faults point here rather than to where reading stopped.
    const std::size_t at = i_ - 1;
    switch (s_[i_++]) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': break;
      // The switch has already stepped past the character; going back puts the fault on it.
      default: --i_; return error_here("invalid escape");
    }
    std::uint32_t cp = 0;
    if (auto f = hex4(cp)) return f;
    if (cp >= 0xdc00 && cp <= 0xdfff) return error_at(at, "lone trailing surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      // The high half must be followed at once by an escaped low half.
      if (at_end()) return error_here("EOF while parsing a string");
      if (s_[i_] != '\\') return error_at(at, "lone leading surrogate in hex escape");
      if (i_ + 1 >= s_.size()) return error_at(s_.size(), "EOF while parsing a string");
      if (s_[i_ + 1] != 'u') return error_at(at, "lone leading surrogate in hex escape");
      i_ += 2;
      std::uint32_t low = 0;
      if (auto f = hex4(low)) return f;
      if (low < 0xdc00 || low > 0xdfff) return error_at(at, "lone leading surrogate in hex escape");
      // Each half carries ten bits. For d83d and de00 this is 0x10000 + 0xf400 + 0x200 = 0x1f600.
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, cp);
    return {};
  }

  // i_ stands on the opening quotation mark.
  Fault string(std::string& out) {
    ++i_;
    // Each turn appends one run of plain characters to out, then handles what ended it: the
    // closing quote, an escape or a fault. out is not cleared first, so callers pass an empty
    // string.
    for (;;) {
      std::size_t run = i_;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      const std::string_view plain = s_.substr(i_, run - i_);
      // The bytes that end a run are ASCII and never part of a longer UTF-8 sequence, so checking
      // run by run splits no character. i_ still stands at the start of the run, hence the sum in
      // the fault's position.
      const std::size_t valid = valid_utf8_prefix(plain);
      if (valid < plain.size()) return error_at(i_ + valid, "invalid UTF-8 in string");
      out.append(plain);
      i_ = run;
      if (at_end()) return error_here("EOF while parsing a string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      ++i_;
      if (auto f = escape(out)) return f;
    }
  }

  // Members gather in a local and move into out at the closing brace, so after a fault out holds
  // no half-read object. Repeated keys are kept.
  Fault object(Value& out, int depth) {
    // Tested before the bracket is passed, so the fault points at it.
    if (depth >= kDepthLimit) return error_here("recursion limit exceeded");
    ++i_;
    Value::Object members;
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing an object");
    if (s_[i_] == '}') {
      set_end(out);
      ++i_;
      out.data_ = std::move(members);
      return {};
    }
    for (;;) {
      // i_ is within the text here on each turn: that is checked before the loop and again after
      // each comma.
      if (s_[i_] != '"') return error_here("key must be a string");
      // The reference stays good while the value is read, since nested members go into vectors of
      // their own; the next turn may move this element.
      Member& m = members.emplace_back();
      m.line = line_;
      m.column = column_of(i_);
      if (auto f = string(m.key)) return f;
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (s_[i_] != ':') return error_here("expected `:`");
      ++i_;
      if (auto f = value(m.value, depth + 1)) return f;
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (s_[i_] == '}') {
        set_end(out);
        ++i_;
        break;
      }
      if (s_[i_] != ',') return error_here("expected `,` or `}`");
      ++i_;
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing an object");
      if (s_[i_] == '}') return error_here("trailing comma");
    }
    out.data_ = std::move(members);
    return {};
  }

  Fault array(Value& out, int depth) {
    if (depth >= kDepthLimit) return error_here("recursion limit exceeded");
    ++i_;
    Value::Array items;
    skip_white_space();
    if (at_end()) return error_here("EOF while parsing a list");
    if (s_[i_] == ']') {
      set_end(out);
      ++i_;
      out.data_ = std::move(items);
      return {};
    }
    for (;;) {
      // The new element is filled in place; nothing else is added to items until value() returns,
      // so the reference holds.
      if (auto f = value(items.emplace_back(), depth + 1)) return f;
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing a list");
      if (s_[i_] == ']') {
        set_end(out);
        ++i_;
        break;
      }
      if (s_[i_] != ',') return error_here("expected `,` or `]`");
      ++i_;
      skip_white_space();
      if (at_end()) return error_here("EOF while parsing a list");
      if (s_[i_] == ']') return error_here("trailing comma");
    }
    out.data_ = std::move(items);
    return {};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t col_pos_ = 0;  // column_of's cursor: col_ is the column of col_pos_
  std::uint32_t col_ = 1;
};

namespace detail {

std::optional<JsonError> parse_prefix(std::string_view text, Value& out, std::optional<JsonError>& trailing) {
  Parser parser(text);
  // Level 1 is the outermost value. On a fault, trailing is left as the caller passed it.
  if (auto f = parser.value(out, 1)) return f;
  trailing = parser.rest();
  return {};
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
  Value value;
  std::optional<JsonError> trailing;
  if (auto f = detail::parse_prefix(text, value, trailing)) return AgentError(std::move(*f));
  if (trailing) return AgentError(std::move(*trailing));
  return value;
}

// The type assigned to data_ decides what kind() reports. The builders below work alike and leave
// the positions at 0.
Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.data_ = std::move(text);
  return v;
}

Value Value::integer(std::int64_t n) {
  Value v;
  v.data_ = Number{std::to_string(n), true};
  return v;
}

// Covers the range above the signed maximum: 18446744073709551615 keeps its digits, where a signed
// 64-bit integer could not hold it.
Value Value::unsigned_integer(std::uint64_t n) {
  Value v;
  v.data_ = Number{std::to_string(n), true};
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

// Sorts this object's own members; objects nested in the values stay as they are. Given b=1, a=2,
// b=3 the sort yields a=2, b=1, b=3, and merging leaves a=2, b=3.
Value sorted_object(std::vector<std::pair<std::string, Value>> members) {
  // Stable, so that of equal keys the one given last is the last of its run.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value::Object out;
  for (auto& [key, value] : members) {
    // Compared with the key in out, as the key of an earlier pair has been moved away.
    if (!out.empty() && out.back().key == key) {
      out.back().value = std::move(value);
    } else {
      out.push_back(Member{std::move(key), std::move(value)});
    }
  }
  return Value::object(std::move(out));
}

bool all_strings_utf8(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String: return is_valid_utf8(value.as_string());
    case Value::Kind::Array:
      for (const Value& item : value.as_array()) {
        if (!all_strings_utf8(item)) return false;
      }
      return true;
    case Value::Kind::Object:
      for (const Member& m : value.as_object()) {
        if (!is_valid_utf8(m.key) || !all_strings_utf8(m.value)) return false;
      }
      return true;
    // Numbers are ASCII by the way they are made; null and booleans hold no text.
    default: return true;
  }
}

}  // namespace pelmor::json
