/*
 * Makes a random text key and compares keys. make_invoke_key draws 16 bytes from the kernel
 * through os_random, and z85_encode writes them as 20 printable characters; a failed draw returns
 * the error and no key.
 */
#include "shell/invoke_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace pelmor::shell {

Result<void> os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // getrandom may deliver less than asked, so the loop carries on from filled; an interrupting
    // signal just means another try.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AgentError::io(IoError::from_errno(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return ok();
}

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // Bytes 0, 0, 0, 86 make 86, which is 1 * 85 + 1, and come out as "00011".
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char digits[5];
    for (int d = 4; d >= 0; --d) {
      digits[d] = kAlphabet[value % 85];
      value /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

Result<std::string> make_invoke_key() {
  std::array<std::uint8_t, 16> raw{};
  PELMOR_TRY(os_random(raw));
  std::string key = z85_encode(raw);
  raw.fill(0);
  return key;
}

// Gathers the differences of all characters before deciding, so the loop does not stop at the
// first mismatch.
bool keys_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace pelmor::shell
