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

// Registers a value that must never appear in a log line: a token, a password, a TURN credential, a
// key. From then on every occurrence in every line the logger writes, our own events and bridged
// library records alike, is written as "<redacted>". Values shorter than kMinSecretLength bytes are
// ignored (they would mask ordinary words); the registry keeps the kMaxSecrets newest values. Each line
// of a multi-line value (a PEM key) of at least kMinSecretLineLength bytes is registered as well.
inline constexpr std::size_t kMinSecretLength = 4;
inline constexpr std::size_t kMinSecretLineLength = 16;
inline constexpr std::size_t kMaxSecrets = 256;
void register_secret(std::string_view value);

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
