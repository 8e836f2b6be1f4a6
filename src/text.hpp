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

}  // namespace pelmor
