#pragma once
// The agent's secrets and identifiers in the desktop's credential store (Secret Service), one entry
// per slot under the service "pelmor-agent".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace pelmor {

enum class SecretSlot : std::uint8_t {
  IdentityPrivate = 0,
  IdentityPublic = 1,
  AgentCert = 2,
  AgentCertKey = 3,
  DeviceId = 4,
  SavedEmail = 5,
  SavedPassword = 6,
  PelmorId = 7,
};

inline constexpr std::string_view kSecretServiceName = "pelmor-agent";

// The entry's account name in the credential store ("identity_private", ...).
std::string_view slot_entry_name(SecretSlot slot) noexcept;

// An owned byte buffer for secrets. Every byte it ever held, spare capacity included, is zeroed
// before its memory goes back: on release, on growth and on clear().
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const void* data, std::size_t size);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  const unsigned char* data() const noexcept { return data_; }
  unsigned char* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  void reserve(std::size_t capacity);
  void append(std::string_view bytes);
  void push_back(unsigned char byte);
  // Zeroes the contents and sets the length to 0; keeps the (zeroed) capacity.
  void clear() noexcept;

 private:
  void release() noexcept;

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Stores the bytes as the entry's value, creating or replacing it. The buffer is wiped on every path.
  virtual Result<void> set_secret(SecretSlot slot, SecretBytes value) = 0;
  // The entry's value, or none when the entry does not exist.
  virtual Result<std::optional<SecretBytes>> get_secret(SecretSlot slot) = 0;
  // Removes the entry; a missing entry is success.
  virtual Result<void> delete_secret(SecretSlot slot) = 0;

  // The text's UTF-8 bytes through set_secret; the caller's text is left as it is.
  virtual Result<void> set_string(SecretSlot slot, std::string_view text);
  // get_secret as text; bytes that are not UTF-8 are a KeyStore error naming the entry.
  virtual Result<std::optional<std::string>> get_string(SecretSlot slot);
};

// The desktop's Secret Service over D-Bus, in its default collection. A handle holds nothing: every
// operation addresses its entry afresh (a search in the default collection, then the item itself),
// makes its requests and lets go; nothing of the values is kept. Only the transport is shared by the
// whole process: one bus connection and one encrypted session, opened again when the service's name
// on the bus changes hands or a call finds its daemon gone (a restarted keyring daemon). Never
// prompts: a locked or missing default collection is an error, not an empty answer.
class SystemSecretStore final : public SecretStore {
 public:
  Result<void> set_secret(SecretSlot slot, SecretBytes value) override;
  Result<std::optional<SecretBytes>> get_secret(SecretSlot slot) override;
  Result<void> delete_secret(SecretSlot slot) override;
};

}  // namespace pelmor
