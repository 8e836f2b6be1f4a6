#pragma once
// Small text helpers shared by every module: UTF-8 checks and the ASCII rules that wire formats
// use. Every comparison here is ASCII only and ignores the process locale (GTK sets one).

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelmor {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the valid UTF-8 sequence that starts at bytes[i], or 0 when none does (overlongs,
// surrogates and values above U+10FFFF are invalid). `i` must be inside the bytes.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t i) noexcept;

// At most `max_bytes` of the text, cut on a character boundary, invalid UTF-8 replaced by U+FFFD, with
// "…" appended when anything was cut: for text from a peer or a backend quoted inside an error or a
// log line.
std::string clip_for_display(std::string_view text, std::size_t max_bytes = 256);

// Length of the longest prefix of the bytes that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Why the bytes are not valid UTF-8 ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete
// utf-8 byte sequence from index 5"), or empty when they are valid.
std::string utf8_error(std::string_view bytes);

// The text without leading and trailing blanks and tabs.
constexpr std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z turned into a-z; every other byte as it is.
std::string ascii_lower(std::string_view s);

// Case-insensitive equality for A-Z only ("Content-Type" equals "content-type"; bytes above 0x7f
// compare as they are).
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// An HTTP token (RFC 9110 tchar): letters, digits and !#$%&'*+-.^_`|~, at least one.
bool is_token(std::string_view s) noexcept;

// A token of the session-description grammar (RFC 4566 token-char): wider than HTTP's, it also
// takes '{' and '}'.
bool is_sdp_token(std::string_view s) noexcept;

// Only the digits 0-9, at least one.
constexpr bool all_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

enum class LeadingZeros { Allowed, Rejected };

// An unsigned decimal number in T: digits only (no sign, no blanks), in range. With
// LeadingZeros::Rejected "0" is the only number that may start with 0.
template <class T>
std::optional<T> parse_decimal(std::string_view s, LeadingZeros zeros = LeadingZeros::Allowed) noexcept {
  if (!all_digits(s)) return std::nullopt;
  if (zeros == LeadingZeros::Rejected && s.size() > 1 && s[0] == '0') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The text without the slashes at its end ("https://h/api//" -> "https://h/api").
constexpr std::string_view strip_trailing_slashes(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The texts between the separators: "a,,b" gives "a", "", "b"; "" gives one empty text.
std::vector<std::string_view> split(std::string_view text, char sep);

}  // namespace pelmor
