#pragma once
// A parsed JSON text, as the strict reader (json.hpp) needs it: every value knows the line and column
// where it starts, objects keep their members in document order with repeated keys left in place (so
// a reader can reject them), and numbers keep the text they were written with, so integer ranges and
// "5000.0 is not an integer" are decided exactly.
//
// The syntax is RFC 8259 and nothing more: no comments, trailing commas, single quotes, byte order
// mark, NaN or leading "+"; raw control characters, invalid UTF-8 and lone surrogate escapes in
// strings are faults; arrays and objects nested 128 deep are rejected (127 are read).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "result.hpp"

namespace pelmor::json {

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Null, with no position.
  Value() = default;

  // Values built to be written (json::write), with no position. Objects keep their members in the
  // order given; sorted_object below builds one with its keys in ascending byte order.
  static Value boolean(bool b);
  static Value string(std::string text);
  static Value integer(std::int64_t n);
  static Value unsigned_integer(std::uint64_t n);
  static Value array(Array items);
  static Value object(Object members);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Each accessor requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }  // unescaped UTF-8
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  // A number exactly as written ("-0", "1e3", "18446744073709551616").
  std::string_view number_text() const { return std::get<Number>(data_).text; }
  // True when the number was written without fraction or exponent.
  bool is_integer() const { return std::get<Number>(data_).integer; }

  // The first member with this key, or null when there is none (or this is not an object).
  const Value* find(std::string_view key) const;

  // Where the value starts in the text, one-based; 0 for a value that was not parsed from text.
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }
  // Where reading the value stopped: the closing bracket of an array or an object; for any other
  // value, where it starts.
  std::uint32_t end_line() const noexcept { return end_line_ != 0 ? end_line_ : line_; }
  std::uint32_t end_column() const noexcept { return end_line_ != 0 ? end_column_ : column_; }

 private:
  friend class Parser;
  struct Number {
    std::string text;
    bool integer = true;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
  std::uint32_t end_line_ = 0;
  std::uint32_t end_column_ = 0;
};

struct Member {
  std::string key;  // unescaped UTF-8
  Value value;
  std::uint32_t line = 0;    // where the key starts
  std::uint32_t column = 0;
};

// An object "built as a JSON value": its members in ascending byte order of their keys, whatever
// order they are given in; of a key given twice the last value stays. This is the one way to build
// such an object; records are written in their field order by json::write instead.
Value sorted_object(std::vector<std::pair<std::string, Value>> members);

// Whether every string of the value, keys included, is valid UTF-8 (json::write would replace the
// invalid bytes).
bool all_strings_utf8(const Value& value);

// The one JSON value the text holds, with only white space (space, tab, line feed, carriage return)
// around it. Errors are AgentError::Json with line and column; columns count characters.
Result<Value> parse(std::string_view text);

namespace detail {

// The value at the start of `text` (after white space). A syntax fault in it is returned. When
// anything but white space follows the value, `trailing` is set to that fault, so a caller can first
// report what is wrong with the value itself.
std::optional<JsonError> parse_prefix(std::string_view text, Value& out, std::optional<JsonError>& trailing);

}  // namespace detail
}  // namespace pelmor::json
