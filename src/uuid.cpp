/*
 * Converts identifiers between text and 16 bytes: parse picks the form by length alone, strips
 * what surrounds the digits and leaves the rest to parse_digits, while to_string writes the
 * hyphenated form that parse reads back to the same bytes.
 */
#include "uuid.hpp"

namespace pelmor {

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) noexcept {
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // i counts bytes of two digits, so bytes 4, 6, 8 and 10 are the ones that follow digits 8, 12,
    // 16 and 20.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (pos >= s.size() || s[pos] != '-') return std::nullopt;
      ++pos;
    }
    if (pos + 2 > s.size()) return std::nullopt;
    const int hi = hex_digit(s[pos]);
    const int lo = hex_digit(s[pos + 1]);
    // A misplaced hyphen or brace ends here too, since hex_digit gives -1 for it.
    if (hi < 0 || lo < 0) return std::nullopt;
    // "67" gives 6 * 16 + 7 = 103, which is 0x67.
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  if (pos != s.size()) return std::nullopt;
  return u;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with("urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace pelmor
