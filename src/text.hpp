#pragma once
// Small UTF-8 helpers shared by every module.

#include <string>
#include <string_view>

namespace pelmor {

bool is_valid_utf8(std::string_view bytes) noexcept;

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

}  // namespace pelmor
