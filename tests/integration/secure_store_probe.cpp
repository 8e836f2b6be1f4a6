// A separate process that uses the secure store: `probe get SLOT`, `probe set SLOT HEX`,
// `probe delete SLOT`, `probe get-string SLOT`. Prints one line: "none", "value HEX", "string TEXT",
// "ok" or "error TEXT".
#include <cstdio>
#include <cstring>
#include <string>

#include "secure_store.hpp"

namespace {

std::optional<pelmor::SecretSlot> slot_named(const char* name) {
  // Inverts slot_entry_name by trying the values 0 to 7; a slot numbered 8 or above would not be
  // found.
  for (int i = 0; i < 8; ++i) {
    const auto slot = static_cast<pelmor::SecretSlot>(i);
    if (pelmor::slot_entry_name(slot) == name) return slot;
  }
  return std::nullopt;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // Without the unsigned cast, a byte from 0x80 up could index negatively where char is signed;
    // 0xaf gives digits 10 and 15, "af".
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

std::string unhex(const char* text) {
  std::string out;
  // The first test stops the second from reading past the terminator; an unpaired last digit is
  // left out, so "0aff1" gives 0x0a and 0xff.
  for (std::size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // The argc test comes first so that argv[2] exists, and resolving the name here makes the
  // dereference below valid.
  if (argc < 3 || !slot_named(argv[2])) {
    std::fprintf(stderr, "usage: %s get|set|delete|get-string SLOT [HEX]\n", argv[0]);
    return 2;
  }
  const auto slot = *slot_named(argv[2]);
  pelmor::SystemSecretStore store;
  const std::string op = argv[1];
  std::string line;
  if (op == "get") {
    auto r = store.get_secret(slot);
    // A failed result is an error; a successful one holding no value means "none".
    line = !r ? "error " + r.error().display() : !r->has_value() ? "none" : "value " + hex((*r)->view());
  } else if (op == "get-string") {
    auto r = store.get_string(slot);
    line = !r ? "error " + r.error().display() : !r->has_value() ? "none" : "string " + **r;
  } else if (op == "set" && argc == 4) {
    auto r = store.set_secret(slot, pelmor::SecretBytes(unhex(argv[3])));
    line = r ? "ok" : "error " + r.error().display();
  } else if (op == "delete") {
    auto r = store.delete_secret(slot);
    line = r ? "ok" : "error " + r.error().display();
  } else {
    return 2;
  }
  // A store error still exits with 0, so the caller must read this line.
  std::printf("%s\n", line.c_str());
  return 0;
}
