#pragma once
// Process-wide structured logging: one line per event on standard output, filtered by PELMOR_LOG.
//
//   log::info("pelmor_agent::autostart", "autostart registered");
//   log::warn(kTarget, "autostart registration failed (non-fatal)", {log::display("error", e.display())});

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace pelmor::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  enum class Kind : std::uint8_t { Text, Display, Int, Uint, Float, Bool };
  std::string_view name;
  Kind kind = Kind::Text;
  std::string text;  // Text and Display
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
};

// A value recorded as text: written in double quotes with escapes.
Field text(std::string_view name, std::string value);
// A value recorded for display (errors and the like): written bare, control characters escaped.
Field display(std::string_view name, std::string value);
Field num(std::string_view name, std::int64_t value);
Field unum(std::string_view name, std::uint64_t value);
Field real(std::string_view name, double value);
Field flag(std::string_view name, bool value);

// Installs the logger from PELMOR_LOG and NO_COLOR. Only the first call has an effect.
void install();

// Sends GStreamer's debug output through the same filter and format (targets
// "gstreamer::<category>"). Call once GStreamer is initialised.
void bridge_gstreamer();

// The text with the user and password of every turn:// or turns:// URL replaced by "<redacted>".
std::string redact_turn_credentials(std::string_view text);

// The secret mask: every registered value, wherever it occurs in a line the logger writes (our own
// events and bridged library records alike), is written as "<redacted>". Values shorter than
// kMinSecretLength bytes are ignored (they would mask ordinary words). Each line of a multi-line
// value (a PEM key) of at least kMinSecretLineLength bytes is masked as well (kMaxSecretLines at most).
// The mask holds three kinds of values, each bounded on its own so that none can push out another:
// - long-lived ones (pin_secret): kept per kind, the kPinnedPerKind newest of each;
// - a session's or a call's own (SecretScope): kept until the scope ends, kMaxScopedSecrets in all;
// - anything else (register_secret): the kMaxSecrets newest.
// Registering a value again moves it to the newest end of its kind.
inline constexpr std::size_t kMinSecretLength = 4;
inline constexpr std::size_t kMinSecretLineLength = 16;
inline constexpr std::size_t kMaxSecretLines = 64;
inline constexpr std::size_t kMaxSecrets = 256;
inline constexpr std::size_t kPinnedPerKind = 4;
inline constexpr std::size_t kMaxScopedSecrets = 4096;

// A value that is not tied to a session: a token or a credential from a library. Nothing is added
// when the value is already held as long-lived or by a live scope (that holder decides how long).
void register_secret(std::string_view value);

// Secrets that stay valid across sessions and calls. A new value of a kind does not replace the
// older ones at once (the old certificate key may still be in use until the new pair is stored).
enum class LongLived : std::uint8_t { IdentityKey, CertificateKey, LoginPassword, DeviceJwt, UnattendedPassword };
void pin_secret(LongLived kind, std::string_view value);

// Values that belong to one owner (a session, a call): masked from add() until the scope is
// destroyed or released. Move-only; an owner holds it for exactly as long as its values live.
class SecretScope {
 public:
  SecretScope() = default;
  SecretScope(SecretScope&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SecretScope& operator=(SecretScope&& other) noexcept;
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;
  ~SecretScope() { release(); }

  void add(std::string_view value);
  void release() noexcept;

 private:
  std::uint64_t id_ = 0;  // 0: holds nothing
};

// How many values (lines included) the mask holds now.
std::size_t secret_count();

// The text with every registered secret replaced by "<redacted>".
std::string mask_secrets(std::string_view text);

// Whether an event of this level and target passes the filter (false before install()).
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one event if the filter admits it.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Error, target)) event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Warn, target)) event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Info, target)) event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Debug, target)) event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  if (enabled(Level::Trace, target)) event(Level::Trace, target, message, fields);
}

}  // namespace pelmor::log
