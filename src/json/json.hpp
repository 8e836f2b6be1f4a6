#pragma once
// The strict JSON reader and the writing helpers: one set of rules for backend replies, the reply
// envelope, command arguments, signaling messages and data-channel messages.
//
// READING
//   json::read<T>(text)          -> Result<T>  the text holds one value, only white space around it
//   json::read_value<T>(value)   -> Result<T>  a json::Value kept from an earlier read (positions kept)
//   json::parse(text)            -> Result<json::Value>  (value.hpp)
// Errors are AgentError::Json; the JsonError carries the line and column where the fault was found.
//
// Types read and written without any declaration:
//   bool ("a boolean"); std::string ("a string"); integers of every width (u8 ... u64, i8 ... i64):
//   JSON integers only, in range (30.0 and 1e3 are rejected as the wrong type, -1 for an unsigned
//   and 256 for a u8 as invalid values; -0 reads as 0); float and double: any JSON number, to the
//   nearest value, a magnitude beyond the range giving an infinity of its sign; std::optional<U>:
//   null gives none; std::vector<U> ("a sequence"); json::Value: any value, kept as it is (read it
//   later with read_value); nlohmann::json / nlohmann::ordered_json: any value (a key given twice
//   keeps the last).
//
// Other types get a shape, declared once in a function `json_shape(json::Tag<T>)` next to the type
// (found by argument-dependent lookup). A shape is one of:
//
//   RECORD: fields in their fixed order (the order of the array form, of the "missing field" test
//   and of writing). A plain member is required; a std::optional member is optional (absent or
//   null: none); `.or_default(v)` gives a default when absent (null is still an error).
//
//     struct IceCandidatePayload {
//       std::string candidate;
//       std::optional<std::string> sdp_mid;
//       std::optional<std::uint16_t> sdp_mline_index;
//       std::optional<std::string> username_fragment;
//     };
//     inline auto json_shape(json::Tag<IceCandidatePayload>) {
//       using T = IceCandidatePayload;
//       return json::record<T>("IceCandidatePayload",
//           json::field("candidate", &T::candidate),
//           json::field("sdpMid", &T::sdp_mid),
//           json::field("sdpMLineIndex", &T::sdp_mline_index),
//           json::field("usernameFragment", &T::username_fragment).omit_if_none());
//     }
//
//   Object form: keys exact and case-sensitive; unknown keys skipped whatever their value; a field
//   key given twice fails ("duplicate field `k`", also when the first was null); each value is
//   converted when met, so the first faulty member in document order is reported; then the first
//   absent required field in field order fails ("missing field `k`").
//   Array form: the elements are the fields in order. Fields with a default, and optional fields,
//   may be left out at the end; `.require_all_elements()` on the record makes every optional element
//   needed (null still gives none). Too few: "invalid length 1, expected struct X with 3 elements";
//   too many: "invalid length 5, expected 3 elements in sequence".
//   Any other value: "invalid type: string \"x\", expected struct X".
//   A record type must be default-constructible. Templates work the same way:
//     template <class T> auto json_shape(json::Tag<ApiOk<T>>) {
//       return json::record<ApiOk<T>>("ApiOk", json::field("success", &ApiOk<T>::success),
//                                              json::field("data", &ApiOk<T>::data));
//     }
//
//   ENUMERATION: the wire names of the values 0, 1, 2, ... in order.
//     inline auto json_shape(json::Tag<PeerRole>) { return json::enumeration<PeerRole>("device", "viewer"); }
//   Read from a string with the exact name, or from a one-member object {"name": null} / {"name": {}}.
//   "unknown variant `x`, expected `device` or `viewer`" (three or more: "expected one of `a`, `b`,
//   `c`"); an object of zero or several members: "invalid value: map, expected map with a single
//   key"; other values: "invalid type: ..., expected string or map". Written as the name.
//   json::enum_name(value) gives the wire name.
//
//   TAGGED UNION over a std::variant whose alternatives are records, listed in variant order:
//     using SignalingInbound = std::variant<PeerReady, Bye, ...>;
//     inline auto json_shape(json::Tag<SignalingInbound>) {
//       return json::tagged_union<SignalingInbound>("SignalingInbound", "type",
//           json::kind("peer_ready", json::record<PeerReady>("PeerReady",
//               json::field("sessionId", &PeerReady::session_id), json::field("peer", &PeerReady::peer))),
//           json::kind<Bye>("bye"),  // a record type with a json_shape of its own
//           ...);
//     }
//   Object form: the tag member is matched when met, wherever it stands; a second one is "duplicate
//   field `type`", none is "missing field `type`", a tag that is not a string is "invalid type: ...,
//   expected variant identifier", an unknown one "unknown variant `x`, expected one of" all tags.
//   The other members are the kind's fields by the record rules. Array form: the first element is
//   the tag ([] is "missing field `type`"), the rest the kind's fields; length errors name
//   "struct variant SignalingInbound::Bye". Any other value: "expected internally tagged enum X".
//   Written as an object with the tag member first, then the kind's fields.
//
//   CUSTOM scalar: json::text_form<T>("UUID", parse, format) for a value written as a JSON string
//   (parse: std::optional<T>(std::string_view); a failure is "invalid value: string \"x\", expected
//   UUID"), or json::custom<T>("...", read, write) with your own functions
//   (Fault read(const json::Value&, T&), void write(std::string& out, const T&)); the error helpers
//   below give the standard texts, and read_into<U> reads a part by the standard rules.
//
// Names, keys, tags and wire names are kept as string_views: pass string literals. Shapes are built
// once per type, on first use.
//
// The nesting limit is 128 levels (the outer value counts as one; 127 are read). A syntax fault is
// reported before any fault of the value's content; content faults are reported before text after
// the value ("trailing characters").
//
// Reading from a kept value (the envelope's payload read later, for example):
//     auto ok = json::read<ApiOk<json::Value>>(body);          // envelope only
//     if (ok) auto reply = json::read_value<HeartbeatResponse>(ok->data);
//   Or in one step: json::read<ApiOk<HeartbeatResponse>>(body).
//
// WRITING
//   json::write(v)    -> std::string: compact JSON (no white space between tokens). Records keep
//                        their declaration order; optional fields are written as null when none
//                        unless `.omit_if_none()`; a float is written in the shortest form that reads
//                        back as the same float, a double likewise, always with a fraction or an
//                        exponent (0.0), a non-finite one as null; strings escape quotation mark,
//                        backslash, \b \f \n \r \t and other controls as \u00xx, everything else
//                        is written as UTF-8 (invalid UTF-8 becomes U+FFFD). An nlohmann::json is
//                        written with its own key order (ascending byte order), a json::Value as
//                        parsed.
//   json::to_value(v) -> nlohmann::json: a value to build bodies with; its objects, records
//                        included, hold their keys in ascending byte order; floats become doubles.
//   json::write_json(j)  compact text of any nlohmann value, never throwing.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "json/value.hpp"
#include "result.hpp"

namespace pelmor::json {

template <class T>
struct Tag {};

// A reading fault; empty when the value was read.
using Fault = std::optional<JsonError>;

// ---------------------------------------------------------------------------------------------
// Error texts, for custom readers. Each carries the position of the value (or member) concerned.

// What was found: "null", "boolean `true`", "integer `5`", "floating point `5000.0`",
// "string \"x\"", "sequence" or "map".
std::string unexpected(const Value& v);
JsonError error_at(const Value& v, std::string message);
JsonError error_at(const Member& m, std::string message);
JsonError invalid_type(const Value& v, std::string_view expected);   // "invalid type: X, expected Y"
JsonError invalid_value(const Value& v, std::string_view expected);  // "invalid value: X, expected Y"
JsonError invalid_length(const Value& v, std::size_t length, std::string_view expected);
JsonError missing_field(const Value& record, std::string_view key);
JsonError duplicate_field(const Member& m);
// "unknown variant `x`, expected ..." naming every one of `names`.
std::string unknown_variant_text(std::string_view name, std::span<const std::string_view> names);

// ---------------------------------------------------------------------------------------------
// Shapes.

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

namespace detail {
template <class U>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class U>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <class U>
struct is_variant : std::false_type {};
template <class... U>
struct is_variant<std::variant<U...>> : std::true_type {};
template <class U>
inline constexpr bool is_nlohmann_v =
    std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>;
template <class U>
inline constexpr bool is_integer_v = std::is_integral_v<U> && !std::is_same_v<U, bool> &&
                                     !std::is_same_v<U, char> && !std::is_same_v<U, char8_t> &&
                                     !std::is_same_v<U, char16_t> && !std::is_same_v<U, char32_t> &&
                                     !std::is_same_v<U, wchar_t>;
template <class>
inline constexpr bool always_false = false;
}  // namespace detail

template <class T, class M>
struct FieldShape {
  using owner_type = T;
  using member_type = M;

  std::string_view key;
  M T::*member = nullptr;
  Presence presence = Presence::Required;
  M fallback{};
  bool omit_none = false;

  // Absent from an object, or left out at the end of an array: takes `value`.
  FieldShape or_default(M value) const {
    static_assert(!detail::is_optional<M>::value, "an optional field is none when absent");
    FieldShape f = *this;
    f.presence = Presence::Defaulted;
    f.fallback = std::move(value);
    return f;
  }
  // Written only when it holds a value (otherwise none is written as null).
  FieldShape omit_if_none() const {
    static_assert(detail::is_optional<M>::value, "only an optional field can be left out");
    FieldShape f = *this;
    f.omit_none = true;
    return f;
  }
};

// `key` must outlive the shape (a string literal).
template <class T, class M>
FieldShape<T, M> field(std::string_view key, M T::*member) {
  return {key, member, detail::is_optional<M>::value ? Presence::Optional : Presence::Required};
}

template <class T, class... F>
struct RecordShape {
  using record_type = T;
  std::string_view name;
  std::tuple<F...> fields;
  bool omit_trailing_optionals = true;

  // In the array form every element must be there; optional ones may be null.
  RecordShape require_all_elements() const {
    RecordShape r = *this;
    r.omit_trailing_optionals = false;
    return r;
  }
};

template <class T, class... F>
RecordShape<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_base_of_v<typename F::owner_type, T> && ...), "a field of another record");
  static_assert(std::is_default_constructible_v<T>, "a record is read into a default-constructed value");
  return {name, std::tuple<F...>(std::move(fields)...)};
}

template <class R>
struct KindShape {
  using record_type = typename R::record_type;
  std::string_view tag;
  R record;
};

template <class R>
KindShape<R> kind(std::string_view tag, R record_shape) {
  return {tag, std::move(record_shape)};
}
// A kind whose record has a json_shape of its own.
template <class T>
auto kind(std::string_view tag) {
  return kind(tag, json_shape(Tag<T>{}));
}

template <class V, class... K>
struct UnionShape {
  std::string_view name;
  std::string_view tag_key;
  std::tuple<K...> kinds;
  std::array<std::string_view, sizeof...(K)> tags;
};

template <class V, class... K>
UnionShape<V, K...> tagged_union(std::string_view name, std::string_view tag_key, K... kinds) {
  static_assert(detail::is_variant<V>::value, "a tagged union is read into a std::variant");
  static_assert(std::variant_size_v<V> == sizeof...(K), "one kind per alternative");
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    static_assert((std::is_same_v<std::variant_alternative_t<I, V>,
                                  typename std::tuple_element_t<I, std::tuple<K...>>::record_type> &&
                   ...),
                  "kinds must be listed in the order of the variant's alternatives");
  }(std::index_sequence_for<K...>{});
  std::array<std::string_view, sizeof...(K)> tags{kinds.tag...};
  return {name, tag_key, std::tuple<K...>(std::move(kinds)...), tags};
}

template <class E, std::size_t N>
struct EnumShape {
  std::array<std::string_view, N> names;  // names[i] is the wire name of static_cast<E>(i)
};

template <class E, class... S>
EnumShape<E, sizeof...(S)> enumeration(S... names) {
  static_assert(std::is_enum_v<E>);
  return {{std::string_view(names)...}};
}

template <class T>
struct CustomShape {
  std::string_view expected;
  Fault (*read)(const Value&, T&);
  void (*write)(std::string&, const T&);
};

template <class T>
CustomShape<T> custom(std::string_view expected, Fault (*read)(const Value&, T&),
                      void (*write)(std::string&, const T&)) {
  return {expected, read, write};
}

template <class T>
struct TextShape {
  std::string_view expected;
  std::optional<T> (*parse)(std::string_view);
  std::string (*format)(const T&);
};

template <class T>
TextShape<T> text_form(std::string_view expected, std::optional<T> (*parse)(std::string_view),
                       std::string (*format)(const T&)) {
  return {expected, parse, format};
}

// ---------------------------------------------------------------------------------------------
// Reading and writing primitives (json.cpp).

namespace detail {

Fault read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
Fault read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected,
                  std::int64_t& out);
Fault read_float(const Value& v, float& out);
Fault read_double(const Value& v, double& out);
// Index of the enumeration value named by `v`.
Fault read_enum(const Value& v, std::span<const std::string_view> names, std::size_t& index);
// Index of the kind that the tag value names.
Fault read_tag(const Value& v, std::span<const std::string_view> tags, std::size_t& index);

void write_string(std::string& out, std::string_view text);
void write_float(std::string& out, float v);
void write_double(std::string& out, double v);
void write_value(std::string& out, const Value& v);
nlohmann::json to_nlohmann(const Value& v);

template <class U>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<U>;
  switch (sizeof(U)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class U>
concept Described = requires { json_shape(Tag<U>{}); };

// Each type's shape is built once.
template <class U>
const auto& shape_of() {
  static const auto shape = json_shape(Tag<U>{});
  return shape;
}

template <class Tuple, class Fn>
void for_each_indexed(const Tuple& t, Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// How a record is named in error texts: "struct X" or "struct variant Union::X".
struct RecordName {
  std::string_view owner;  // the union, or empty
  std::string_view name;
  std::string text() const {
    if (owner.empty()) return "struct " + std::string(name);
    return "struct variant " + std::string(owner) + "::" + std::string(name);
  }
};

}  // namespace detail

// Compact text of any nlohmann value; invalid UTF-8 in its strings becomes U+FFFD.
template <class J>
  requires detail::is_nlohmann_v<J>
std::string write_json(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------------------------
// Reading.

template <class U>
Fault read_into(const Value& v, U& out);

namespace detail {

template <class T, class M>
Fault read_field(const FieldShape<T, M>& f, const Value& v, T& out) {
  return read_into(v, out.*(f.member));
}

template <class T, class M>
void set_absent(const FieldShape<T, M>& f, T& out) {
  if (f.presence == Presence::Defaulted) out.*(f.member) = f.fallback;
}

// Object form. Members with the key `skip` (a union's tag) are not fields.
template <class T, class... F>
Fault read_members(const RecordShape<T, F...>& r, const Value& v, std::string_view skip, T& out) {
  std::array<bool, sizeof...(F)> seen{};
  for (const Member& m : v.as_object()) {
    if (!skip.empty() && m.key == skip) continue;
    Fault fault;
    bool matched = false;
    for_each_indexed(r.fields, [&](auto i, const auto& f) {
      if (matched || m.key != f.key) return;
      matched = true;
      if (seen[i]) {
        fault = duplicate_field(m);
        return;
      }
      seen[i] = true;
      fault = read_field(f, m.value, out);
    });
    if (fault) return fault;
  }
  Fault fault;
  for_each_indexed(r.fields, [&](auto i, const auto& f) {
    if (fault || seen[i]) return;
    if (f.presence == Presence::Required) {
      fault = missing_field(v, f.key);
    } else {
      set_absent(f, out);
    }
  });
  return fault;
}

// Array form: `items` are the record's elements (after a union's tag).
template <class T, class... F>
Fault read_elements(const RecordShape<T, F...>& r, RecordName name, const Value& v,
                    std::span<const Value> items, T& out) {
  constexpr std::size_t n_fields = sizeof...(F);
  Fault fault;
  for_each_indexed(r.fields, [&](auto i, const auto& f) {
    if (fault) return;
    if (i < items.size()) {
      fault = read_field(f, items[i], out);
      return;
    }
    const bool may_leave_out = f.presence == Presence::Defaulted ||
                               (f.presence == Presence::Optional && r.omit_trailing_optionals);
    if (!may_leave_out) {
      fault = invalid_length(v, items.size(), name.text() + " with " + std::to_string(n_fields) + " elements");
      return;
    }
    set_absent(f, out);
  });
  if (fault) return fault;
  if (items.size() > n_fields) {
    return invalid_length(v, items.size(), std::to_string(n_fields) + " elements in sequence");
  }
  return {};
}

template <class T, class... F>
Fault read_shape(const RecordShape<T, F...>& r, const Value& v, T& out) {
  if (v.is_object()) return read_members(r, v, {}, out);
  if (v.is_array()) return read_elements(r, RecordName{{}, r.name}, v, std::span(v.as_array()), out);
  return invalid_type(v, RecordName{{}, r.name}.text());
}

template <class V, class... K>
Fault read_shape(const UnionShape<V, K...>& u, const Value& v, V& out) {
  std::size_t which = 0;
  if (v.is_object()) {
    const Member* tag = nullptr;
    for (const Member& m : v.as_object()) {
      if (m.key != u.tag_key) continue;
      if (tag) return duplicate_field(m);
      tag = &m;
      if (auto f = read_tag(m.value, u.tags, which)) return f;
    }
    if (!tag) return missing_field(v, u.tag_key);
  } else if (v.is_array()) {
    if (v.as_array().empty()) return missing_field(v, u.tag_key);
    if (auto f = read_tag(v.as_array().front(), u.tags, which)) return f;
  } else {
    return invalid_type(v, "internally tagged enum " + std::string(u.name));
  }
  Fault fault;
  for_each_indexed(u.kinds, [&](auto i, const auto& k) {
    if (i != which) return;
    constexpr std::size_t index = decltype(i)::value;
    std::variant_alternative_t<index, V> rec{};
    if (v.is_object()) {
      fault = read_members(k.record, v, u.tag_key, rec);
    } else {
      fault = read_elements(k.record, RecordName{u.name, k.record.name}, v,
                            std::span(v.as_array()).subspan(1), rec);
    }
    if (!fault) out.template emplace<index>(std::move(rec));
  });
  return fault;
}

template <class E, std::size_t N>
Fault read_shape(const EnumShape<E, N>& e, const Value& v, E& out) {
  std::size_t index = 0;
  if (auto f = read_enum(v, e.names, index)) return f;
  out = static_cast<E>(index);
  return {};
}

template <class T>
Fault read_shape(const CustomShape<T>& c, const Value& v, T& out) {
  return c.read(v, out);
}

template <class T>
Fault read_shape(const TextShape<T>& t, const Value& v, T& out) {
  if (!v.is_string()) return invalid_type(v, t.expected);
  auto parsed = t.parse(v.as_string());
  if (!parsed) return invalid_value(v, t.expected);
  out = std::move(*parsed);
  return {};
}

}  // namespace detail

// Reads `v` into `out` by the rules of U; the building block of custom readers.
template <class U>
Fault read_into(const Value& v, U& out) {
  if constexpr (std::is_same_v<U, bool>) {
    if (!v.is_bool()) return invalid_type(v, "a boolean");
    out = v.as_bool();
    return {};
  } else if constexpr (detail::is_integer_v<U>) {
    constexpr auto name = detail::integer_name<U>();
    if constexpr (std::is_signed_v<U>) {
      std::int64_t x = 0;
      if (auto f = detail::read_signed(v, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(), name, x)) {
        return f;
      }
      out = static_cast<U>(x);
    } else {
      std::uint64_t x = 0;
      if (auto f = detail::read_unsigned(v, std::numeric_limits<U>::max(), name, x)) return f;
      out = static_cast<U>(x);
    }
    return {};
  } else if constexpr (std::is_same_v<U, float>) {
    return detail::read_float(v, out);
  } else if constexpr (std::is_same_v<U, double>) {
    return detail::read_double(v, out);
  } else if constexpr (std::is_same_v<U, std::string>) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.as_string();
    return {};
  } else if constexpr (detail::is_optional<U>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename U::value_type inner{};
    if (auto f = read_into(v, inner)) return f;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::is_vector<U>::value) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    U items;
    items.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
      typename U::value_type x{};
      if (auto f = read_into(item, x)) return f;
      items.push_back(std::move(x));
    }
    out = std::move(items);
    return {};
  } else if constexpr (std::is_same_v<U, Value>) {
    out = v;
    return {};
  } else if constexpr (detail::is_nlohmann_v<U>) {
    if constexpr (std::is_same_v<U, nlohmann::json>) {
      out = detail::to_nlohmann(v);
    } else {
      out = U::parse(write_json(detail::to_nlohmann(v)));
    }
    return {};
  } else if constexpr (detail::Described<U>) {
    return detail::read_shape(detail::shape_of<U>(), v, out);
  } else {
    static_assert(detail::always_false<U>, "no JSON form for this type: give it a json_shape");
  }
}

template <class T>
Result<T> read_value(const Value& value) {
  T out{};
  if (auto f = read_into(value, out)) return AgentError(std::move(*f));
  return out;
}

template <class T>
Result<T> read(std::string_view text) {
  Value value;
  std::optional<JsonError> trailing;
  if (auto f = detail::parse_prefix(text, value, trailing)) return AgentError(std::move(*f));
  T out{};
  if (auto f = read_into(value, out)) return AgentError(std::move(*f));
  if (trailing) return AgentError(std::move(*trailing));
  return out;
}

// The wire name of an enumeration value; empty for a value outside the shape.
template <class E>
  requires std::is_enum_v<E>
std::string_view enum_name(E value) {
  const auto& names = detail::shape_of<E>().names;
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : std::string_view();
}

// ---------------------------------------------------------------------------------------------
// Writing.

template <class U>
void write_to(std::string& out, const U& v);

namespace detail {

template <class T, class... F>
void write_fields(std::string& out, const RecordShape<T, F...>& r, const T& v, bool first) {
  for_each_indexed(r.fields, [&](auto, const auto& f) {
    const auto& m = v.*(f.member);
    if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
      if (f.omit_none && !m) return;
    }
    if (!first) out.push_back(',');
    first = false;
    write_string(out, f.key);
    out.push_back(':');
    write_to(out, m);
  });
}

template <class T, class... F>
void write_shape(std::string& out, const RecordShape<T, F...>& r, const T& v) {
  out.push_back('{');
  write_fields(out, r, v, true);
  out.push_back('}');
}

template <class V, class... K>
void write_shape(std::string& out, const UnionShape<V, K...>& u, const V& v) {
  for_each_indexed(u.kinds, [&](auto i, const auto& k) {
    if (i != v.index()) return;
    out.push_back('{');
    write_string(out, u.tag_key);
    out.push_back(':');
    write_string(out, k.tag);
    write_fields(out, k.record, std::get<decltype(i)::value>(v), false);
    out.push_back('}');
  });
}

template <class E, std::size_t N>
void write_shape(std::string& out, const EnumShape<E, N>& e, const E& v) {
  const auto i = static_cast<std::size_t>(v);
  if (i < N) {
    write_string(out, e.names[i]);
  } else {
    out += "null";
  }
}

template <class T>
void write_shape(std::string& out, const CustomShape<T>& c, const T& v) {
  c.write(out, v);
}

template <class T>
void write_shape(std::string& out, const TextShape<T>& t, const T& v) {
  write_string(out, t.format(v));
}

}  // namespace detail

// Appends the compact JSON text of `v`.
template <class U>
void write_to(std::string& out, const U& v) {
  if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (detail::is_integer_v<U>) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<U, float>) {
    detail::write_float(out, v);
  } else if constexpr (std::is_same_v<U, double>) {
    detail::write_double(out, v);
  } else if constexpr (std::is_same_v<U, Value>) {
    detail::write_value(out, v);
  } else if constexpr (detail::is_nlohmann_v<U>) {  // before the text test: it converts implicitly
    out += write_json(v);
  } else if constexpr (detail::is_optional<U>::value) {
    if (v) {
      write_to(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (detail::is_vector<U>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out.push_back(',');
      first = false;
      write_to(out, static_cast<const typename U::value_type&>(item));
    }
    out.push_back(']');
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    detail::write_string(out, std::string_view(v));
  } else if constexpr (detail::Described<U>) {
    detail::write_shape(out, detail::shape_of<U>(), v);
  } else {
    static_assert(detail::always_false<U>, "no JSON form for this type: give it a json_shape");
  }
}

template <class U>
std::string write(const U& v) {
  std::string out;
  write_to(out, v);
  return out;
}

template <class U>
nlohmann::json to_value(const U& v);

namespace detail {

template <class T, class... F>
void fields_to_value(nlohmann::json& obj, const RecordShape<T, F...>& r, const T& v) {
  for_each_indexed(r.fields, [&](auto, const auto& f) {
    const auto& m = v.*(f.member);
    if constexpr (is_optional<std::remove_cvref_t<decltype(m)>>::value) {
      if (f.omit_none && !m) return;
    }
    obj[std::string(f.key)] = to_value(m);
  });
}

template <class T, class... F>
nlohmann::json shape_to_value(const RecordShape<T, F...>& r, const T& v) {
  nlohmann::json obj = nlohmann::json::object();
  fields_to_value(obj, r, v);
  return obj;
}

template <class V, class... K>
nlohmann::json shape_to_value(const UnionShape<V, K...>& u, const V& v) {
  nlohmann::json obj = nlohmann::json::object();
  for_each_indexed(u.kinds, [&](auto i, const auto& k) {
    if (i != v.index()) return;
    fields_to_value(obj, k.record, std::get<decltype(i)::value>(v));
    obj[std::string(u.tag_key)] = std::string(k.tag);
  });
  return obj;
}

template <class E, std::size_t N>
nlohmann::json shape_to_value(const EnumShape<E, N>& e, const E& v) {
  const auto i = static_cast<std::size_t>(v);
  if (i < N) return std::string(e.names[i]);
  return nullptr;
}

template <class T>
nlohmann::json shape_to_value(const CustomShape<T>& c, const T& v) {
  std::string text;
  c.write(text, v);
  return nlohmann::json::parse(text, nullptr, false);
}

template <class T>
nlohmann::json shape_to_value(const TextShape<T>& t, const T& v) {
  return t.format(v);
}

}  // namespace detail

template <class U>
nlohmann::json to_value(const U& v) {
  if constexpr (std::is_same_v<U, bool> || detail::is_integer_v<U> || std::is_floating_point_v<U>) {
    return v;
  } else if constexpr (std::is_same_v<U, Value>) {
    return detail::to_nlohmann(v);
  } else if constexpr (std::is_same_v<U, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<U, nlohmann::ordered_json>) {
    return nlohmann::json::parse(write_json(v), nullptr, false);
  } else if constexpr (detail::is_optional<U>::value) {
    if (v) return to_value(*v);
    return nullptr;
  } else if constexpr (detail::is_vector<U>::value) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& item : v) arr.push_back(to_value(static_cast<const typename U::value_type&>(item)));
    return arr;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (detail::Described<U>) {
    return detail::shape_to_value(detail::shape_of<U>(), v);
  } else {
    static_assert(detail::always_false<U>, "no JSON form for this type: give it a json_shape");
  }
}

}  // namespace pelmor::json
