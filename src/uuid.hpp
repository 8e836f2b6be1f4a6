#pragma once
// 128-bit identifiers (recording ids). Written everywhere in the hyphenated lower-case form of 36
// characters; read from any standard text form.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace pelmor {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in curly braces, or
  // behind "urn:uuid:" (the prefix in lower case); digits in either case. Nothing else.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  // "67e55044-10b1-426f-9247-bb680e5fe0c8"
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Read from a JSON string in any accepted form ("invalid value: string \"x\", expected UUID"
// otherwise); written as the hyphenated lower-case string.
inline auto json_shape(json::Tag<Uuid>) {
  return json::text_form<Uuid>(
      "UUID", &Uuid::parse, +[](const Uuid& u) { return u.to_string(); });
}

}  // namespace pelmor

template <>
struct std::hash<pelmor::Uuid> {
  std::size_t operator()(const pelmor::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (std::uint8_t b : u.bytes) h = h * 131 + b;
    return h;
  }
};
