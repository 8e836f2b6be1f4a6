#pragma once
// Random bytes from the operating system and the per-run key that every bridge call must carry.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace pelmor::shell {

// Fills `out` from the kernel's random source (getrandom).
Result<void> os_random(std::span<std::uint8_t> out);

// Z85 (ZeroMQ RFC 32): every 4 bytes, read big-endian, become five base-85 digits, most significant
// first. The input length must be a multiple of 4.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// 16 random bytes as 20 Z85 characters. Never stored, shown or logged.
Result<std::string> make_invoke_key();

// Compares two keys in time that does not depend on where they differ.
bool keys_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace pelmor::shell
