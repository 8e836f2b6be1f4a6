/*
 * Holds the non-template half of the JSON layer: error texts with positions, checked reads from a
 * parsed Value, and writers. A Value keeps a number as its source text, and the readers convert it
 * only when the wanted type and range are known. Readers return an empty Fault on success or a
 * JsonError that says what was found and expected. Writers append to a string the caller owns, so
 * nested values build one text without joining pieces. Nothing here keeps state between calls.
 */
#include "json/json.hpp"

#include <cmath>
#include <system_error>

#include "text.hpp"

namespace pelmor::json {

namespace {

JsonError positioned(std::uint32_t line, std::uint32_t column, std::string message) {
  JsonError e{std::move(message), std::nullopt, std::nullopt};
  if (line != 0) {
    e.line = line;
    e.column = column;
  }
  return e;
}

// Whether a number whose value lies outside a floating type's range is large (an overflow) rather
// than tiny (an underflow): the decimal exponent of its first significant digit is not negative.
bool is_large_magnitude(std::string_view text) {
  // Only the size matters here; number_value puts the sign back.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);

  long long exp10 = 0;
  if (const std::size_t k = whole.find_first_not_of('0'); k != std::string_view::npos) {
    // The power of ten of the first non-zero digit: "250" gives 2, and leading zeros do not count.
    exp10 = static_cast<long long>(whole.size() - k) - 1;
  } else if (const std::size_t j = fraction.find_first_not_of('0'); j != std::string_view::npos) {
    // "0.004" has its first non-zero digit at index 2 of the fraction, which gives -3.
    exp10 = -static_cast<long long>(j) - 1;
  } else {
    return false;  // zero
  }
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // The exponent saturates: anything beyond a billion is decisive on its own.
    long long exponent = 0;
    for (char c : digits) {
      // The cap is applied at each digit, so a very long exponent cannot overflow the
      // multiplication.
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    }
    // "0.001e5" gives -3 + 5 = 2 and so counts as large, although its mantissa is below 1.
    exp10 += negative ? -exponent : exponent;
  }
  return exp10 >= 0;
}

// The nearest value of F to a JSON number's text; out of range gives an infinity or a zero.
template <class F>
F number_value(std::string_view text) {
  // from_chars leaves value untouched when the number is out of range and reports overflow and
  // underflow with the same code, so the text has to decide between them.
  F value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    const bool negative = !text.empty() && text.front() == '-';
    value = is_large_magnitude(text) ? std::numeric_limits<F>::infinity() : F(0);
    // Applies to zero too: "-1e400" becomes minus infinity and "-1e-400" becomes -0.0.
    if (negative) value = -value;
  }
  return value;
}

// Accepts any number, written as an integer or not. A number out of range is no fault here: it
// arrives as an infinity or a zero. On a type fault out is left alone.
template <class F>
Fault read_floating(const Value& v, std::string_view expected, F& out) {
  if (!v.is_number()) return invalid_type(v, expected);
  out = number_value<F>(v.number_text());
  return {};
}

// Returns names.size() when nothing matches, so callers must compare before using the index. The
// match is exact, including case.
std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return names.size();
}

template <class F>
void write_floating(std::string& out, F v) {
  // JSON has no form for infinities or NaN, so they are written as null and do not read back as
  // numbers.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back as v
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // Keeps the number recognisable as floating point: 1 is written as 1.0, while 1e+30 already
  // shows it and stays as it is.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Copies unescaped stretches whole; plain marks where the current one starts. For a"b it appends
// a, then the escaped quote, then b after the loop.
void write_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass through unchanged, so the input must already be valid UTF-8;
    // write_string sees to that.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  // The stretch after the last escape, or the whole text when nothing was escaped.
  out.append(text.substr(plain));
  out.push_back('"');
}

}  // namespace

// Describes the value found, for the first half of a type or value error. Strings are cut before
// they are quoted, so the cut cannot split an escape.
std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number:
      return (v.is_integer() ? "integer `" : "floating point `") + clip_for_display(v.number_text()) + "`";
    // What a peer sent is quoted cut short: an error text stays small whatever the input.
    case Value::Kind::String: return "string " + debug_quote(clip_for_display(v.as_string()));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

JsonError error_at(const Value& v, std::string message) {
  return positioned(v.line(), v.column(), std::move(message));
}

// Uses the member's own position, not that of m.value.
JsonError error_at(const Member& m, std::string message) {
  return positioned(m.line, m.column, std::move(message));
}

// For a value of the wrong JSON type: the string x read as a float gives: invalid type: string
// "x", expected f32.
JsonError invalid_type(const Value& v, std::string_view expected) {
  return error_at(v, "invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

// For the right JSON type with an unacceptable content, such as a number beyond the target's
// range.
JsonError invalid_value(const Value& v, std::string_view expected) {
  return error_at(v, "invalid value: " + unexpected(v) + ", expected " + std::string(expected));
}

// Both are found once the whole array or object is read: they point at its closing bracket.
JsonError invalid_length(const Value& v, std::size_t length, std::string_view expected) {
  return positioned(v.end_line(), v.end_column(),
                    "invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

JsonError missing_field(const Value& record, std::string_view key) {
  return positioned(record.end_line(), record.end_column(), "missing field `" + std::string(key) + "`");
}

JsonError duplicate_field(const Member& m) {
  // The key comes from the input and may be long, so it is cut like other quoted input.
  return error_at(m, "duplicate field `" + clip_for_display(m.key) + "`");
}

// The wording follows the number of names. Three names give: unknown variant `x`, expected one of
// `a`, `b`, `c`. Only the name found is cut; the accepted ones are listed in full.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + clip_for_display(name) + "`, ";
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  switch (names.size()) {
    case 0: return out + "there are no variants";
    case 1: return out + "expected " + quoted(names[0]);
    case 2: return out + "expected " + quoted(names[0]) + " or " + quoted(names[1]);
    default: break;
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

namespace detail {

// Reads at full 64-bit width and then applies the caller's max, so a caller can narrow the result
// without loss. With a max of 255, 256 is an invalid value. On a fault out keeps its old content.
Fault read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  if (!v.is_number() || !v.is_integer()) return invalid_type(v, expected);
  const std::string_view text = v.number_text();
  // An integer zero with a sign. It needs its own case because from_chars takes no minus for an
  // unsigned type and the next test would reject it.
  if (text == "-0") {
    out = 0;
    return {};
  }
  // A negative integer has the right type but is out of range, so it is a value fault, not a type
  // fault.
  if (text.front() == '-') return invalid_value(v, expected);
  std::uint64_t x = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (r.ec != std::errc() || x > max) return invalid_value(v, expected);
  out = x;
  return {};
}

Fault read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected,
                  std::int64_t& out) {
  if (!v.is_number() || !v.is_integer()) return invalid_type(v, expected);
  const std::string_view text = v.number_text();
  std::int64_t x = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  // Catches both what 64 bits cannot hold and what the narrower target cannot: -129 fails for a
  // min of -128. "-0" needs no special case, as from_chars reads it as 0.
  if (r.ec != std::errc() || x < min || x > max) return invalid_value(v, expected);
  out = x;
  return {};
}

// Converts the text straight to float; going through double would round twice and could miss the
// nearest float.
Fault read_float(const Value& v, float& out) { return read_floating(v, "f32", out); }

Fault read_double(const Value& v, double& out) { return read_floating(v, "f64", out); }

// Accepts two spellings of a variant without data: the bare name as a string, or an object with
// that name as its single key and null or {} as its value.
Fault read_enum(const Value& v, std::span<const std::string_view> names, std::size_t& index) {
  if (v.is_string()) {
    // index is set before the check, so after a fault it may equal names.size() and must not be
    // used.
    index = find_name(names, v.as_string());
    if (index == names.size()) return error_at(v, unknown_variant_text(v.as_string(), names));
    return {};
  }
  if (!v.is_object()) return invalid_type(v, "string or map");
  const auto& members = v.as_object();
  if (members.size() != 1) return invalid_value(v, "map with a single key");
  const Member& m = members.front();
  index = find_name(names, m.key);
  // Points at the member, since the key is what failed to match.
  if (index == names.size()) return error_at(m, unknown_variant_text(m.key, names));
  const bool empty = m.value.is_null() || (m.value.is_object() && m.value.as_object().empty());
  if (!empty) return invalid_type(m.value, "null or an empty object");
  return {};
}

// Unlike read_enum this takes only a string; the object spelling is a type fault.
Fault read_tag(const Value& v, std::span<const std::string_view> tags, std::size_t& index) {
  if (!v.is_string()) return invalid_type(v, "variant identifier");
  index = find_name(tags, v.as_string());
  if (index == tags.size()) return error_at(v, unknown_variant_text(v.as_string(), tags));
  return {};
}

// Checks first because write_escaped copies high bytes as they are. A repaired copy is made only
// for text that is not valid UTF-8.
void write_string(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    write_escaped(out, text);
  } else {
    write_escaped(out, lossy_utf8(text));
  }
}

// Kept apart from the double form: as a float 0.1 is written 0.1, whereas widened to double it
// would come out as 0.10000000149011612.
void write_float(std::string& out, float v) { write_floating(out, v); }

void write_double(std::string& out, double v) { write_floating(out, v); }

// Writes compact JSON and calls itself for nested values, so the stack use grows with their depth.
// Members keep their stored order, and repeated keys are all written.
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    // The source text goes out unchanged, so large integers and long fractions lose no digits.
    case Value::Kind::Number: out += v.number_text(); return;
    case Value::Kind::String: write_string(out, v.as_string()); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, m.key);
        out.push_back(':');
        write_value(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

// Builds a separate tree by recursion. Unlike write_value it converts numbers, so digits beyond
// the chosen type's precision are lost.
nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Number: {
      const std::string_view text = v.number_text();
      const char* end = text.data() + text.size();
      if (v.is_integer()) {
        // Non-negative integers become unsigned and negative ones signed. One that does not fit,
        // such as 18446744073709551616, falls through to the double below.
        if (text.front() != '-') {
          std::uint64_t u = 0;
          if (std::from_chars(text.data(), end, u).ec == std::errc()) return u;
        } else {
          std::int64_t i = 0;
          if (std::from_chars(text.data(), end, i).ec == std::errc()) return i;
        }
      }
      return number_value<double>(text);
    }
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Array: {
      nlohmann::json arr = nlohmann::json::array();
      for (const Value& item : v.as_array()) arr.push_back(to_nlohmann(item));
      return arr;
    }
    case Value::Kind::Object: {
      nlohmann::json obj = nlohmann::json::object();
      // Assigning by key means the last of several equal keys wins. nlohmann::json sorts object
      // keys by default, so the input order is not kept.
      for (const Member& m : v.as_object()) obj[m.key] = to_nlohmann(m.value);
      return obj;
    }
  }
  return nullptr;
}

}  // namespace detail
}  // namespace pelmor::json
