#pragma once
// An in-memory SecretStore for tests of the store's users (never of the store itself).

#include <map>
#include <optional>
#include <string>

#include "secure_store.hpp"

namespace pelmor::testing {

class MemoryStore final : public SecretStore {
 public:
  std::map<SecretSlot, std::string> entries;
  std::optional<std::string> failure;  // when set, every operation fails with this KeyStore text
  int reads = 0;

  void put(SecretSlot slot, std::string value) { entries[slot] = std::move(value); }

  Result<void> set_secret(SecretSlot slot, SecretBytes value) override {
    if (failure) return AgentError::key_store(*failure);
    entries[slot] = std::string(value.view());
    return ok();
  }
  Result<std::optional<SecretBytes>> get_secret(SecretSlot slot) override {
    ++reads;
    if (failure) return AgentError::key_store(*failure);
    const auto it = entries.find(slot);
    if (it == entries.end()) return std::optional<SecretBytes>();
    return std::optional<SecretBytes>(std::in_place, it->second);
  }
  Result<void> delete_secret(SecretSlot slot) override {
    if (failure) return AgentError::key_store(*failure);
    entries.erase(slot);
    return ok();
  }
};

}  // namespace pelmor::testing
