#pragma once
// Small UTF-8 helpers shared by every module.

#include <string>
#include <string_view>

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

}  // namespace pelmor
