#include "logging/log.hpp"

#include <glib.h>
#include <gst/gst.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "text.hpp"

namespace pelmor::log {

namespace {

struct Logger {
  Filter filter;
  bool colour = true;
};

std::atomic<const Logger*> g_logger{nullptr};
std::mutex g_stdout_lock;

bool colour_from_env() {
  const char* raw = std::getenv("NO_COLOR");
  if (raw == nullptr || *raw == '\0') return true;
  return !is_valid_utf8(raw);
}

void write_line(const std::string& line) {
  std::lock_guard lock(g_stdout_lock);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Drop the line, say why on stderr, and keep logging.
      const int err = n < 0 ? errno : EIO;
      char notice[160];
      const int len = std::snprintf(notice, sizeof notice, "pelmor-agent: dropped a log line: %s\n", std::strerror(err));
      if (len > 0) [[maybe_unused]] auto r = ::write(STDERR_FILENO, notice, static_cast<std::size_t>(len));
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// One registered value: the value itself, then its long lines.
using Pieces = std::vector<std::string>;

Pieces pieces_of(std::string_view value) {
  Pieces out{std::string(value)};
  // A key in PEM form may be printed a line at a time: its long lines are secrets of their own.
  if (value.find('\n') == std::string_view::npos) return out;
  std::size_t start = 0;
  while (start < value.size() && out.size() <= kMaxSecretLines) {
    std::size_t end = value.find('\n', start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view line = value.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= kMinSecretLineLength && !line.starts_with("-----")) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

std::size_t piece_count(const std::deque<Pieces>& values) {
  std::size_t n = 0;
  for (const Pieces& p : values) n += p.size();
  return n;
}

// Moves `value` to the newest end of `values` if it is there; false when it is not.
bool bump(std::deque<Pieces>& values, std::string_view value) {
  const auto it = std::find_if(values.begin(), values.end(), [&](const Pieces& p) { return p.front() == value; });
  if (it == values.end()) return false;
  if (std::next(it) != values.end()) {
    Pieces moved = std::move(*it);
    values.erase(it);
    values.push_back(std::move(moved));
  }
  return true;
}

constexpr std::size_t kLongLivedKinds = static_cast<std::size_t>(LongLived::UnattendedPassword) + 1;

struct SecretRegistry {
  std::shared_mutex lock;
  std::array<std::deque<Pieces>, kLongLivedKinds> pinned;  // each oldest first
  std::map<std::uint64_t, std::deque<Pieces>> scopes;      // by id: the oldest scope first
  std::size_t scoped_pieces = 0;
  std::uint64_t next_scope = 1;
  std::deque<Pieces> recent;  // oldest first
  std::size_t recent_pieces = 0;
  // Every value once, longest first (a secret that contains another is masked whole). Rebuilt by the
  // first line written after a change; a line being written keeps the one it took.
  std::shared_ptr<const std::vector<std::string>> snapshot = std::make_shared<const std::vector<std::string>>();
  bool stale = false;
  std::atomic<bool> any{false};

  // Called with the lock held for writing, after every change.
  void changed() {
    stale = true;
    any.store(true, std::memory_order_release);
  }

  bool held_elsewhere(std::string_view value) const {
    const auto in = [&](const std::deque<Pieces>& values) {
      return std::any_of(values.begin(), values.end(), [&](const Pieces& p) { return p.front() == value; });
    };
    return std::any_of(pinned.begin(), pinned.end(), in) ||
           std::any_of(scopes.begin(), scopes.end(), [&](const auto& s) { return in(s.second); });
  }

  // Called with the lock held for writing.
  void rebuild() {
    stale = false;
    std::vector<std::string> all;
    const auto take = [&all](const std::deque<Pieces>& values) {
      for (const Pieces& p : values) all.insert(all.end(), p.begin(), p.end());
    };
    for (const auto& kind : pinned) take(kind);
    for (const auto& [id, values] : scopes) take(values);
    take(recent);
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    all.erase(std::unique(all.begin(), all.end()), all.end());
    any.store(!all.empty(), std::memory_order_release);
    snapshot = std::make_shared<const std::vector<std::string>>(std::move(all));
  }
};

SecretRegistry& secrets() {
  static auto* registry = new SecretRegistry;  // outlives every thread that may still log at exit
  return *registry;
}

constexpr std::string_view kRedacted = "<redacted>";

std::shared_ptr<const std::vector<std::string>> current_secrets() {
  SecretRegistry& reg = secrets();
  {
    std::shared_lock lock(reg.lock);
    if (!reg.stale) return reg.snapshot;
  }
  std::unique_lock lock(reg.lock);
  if (reg.stale) reg.rebuild();
  return reg.snapshot;
}

// Replaces every registered value in `text`; false when none occurs (text untouched).
bool mask_in_place(std::string& text, const std::vector<std::string>& values) {
  bool changed = false;
  for (const std::string& secret : values) {
    std::size_t at = text.find(secret);
    while (at != std::string::npos) {
      text.replace(at, secret.size(), kRedacted);
      changed = true;
      at = text.find(secret, at + kRedacted.size());
    }
  }
  return changed;
}

void emit(const Logger& logger, Level level, std::string_view message, std::initializer_list<Field> fields) {
  thread_local std::string buffer;
  buffer.clear();
  std::timespec now{};
  const bool have_time = ::clock_gettime(CLOCK_REALTIME, &now) == 0;
  if (secrets().any.load(std::memory_order_acquire)) {
    // Mask before escaping, so a secret is found however the line would quote it.
    const auto values = current_secrets();
    std::string masked_message(message);
    mask_in_place(masked_message, *values);
    std::vector<Field> masked(fields.begin(), fields.end());
    for (Field& f : masked) {
      if (f.kind == Field::Kind::Text || f.kind == Field::Kind::Display) mask_in_place(f.text, *values);
    }
    format_line(buffer, have_time ? &now : nullptr, level, masked_message, masked, logger.colour);
  } else {
    format_line(buffer, have_time ? &now : nullptr, level, message, fields, logger.colour);
  }
  write_line(buffer);
  if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
}

// GLib's log records, bridged: the log domain is the target.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return G_LOG_WRITER_UNHANDLED;
  Level level = Level::Debug;
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) level = Level::Error;
  else if (flags & G_LOG_LEVEL_WARNING) level = Level::Warn;
  else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) level = Level::Info;
  std::string_view domain = "glib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    const char* key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const auto len = fields[i].length < 0 ? std::strlen(static_cast<const char*>(fields[i].value))
                                          : static_cast<std::size_t>(fields[i].length);
    const std::string_view value(static_cast<const char*>(fields[i].value), len);
    if (std::strcmp(key, "GLIB_DOMAIN") == 0) domain = value;
    else if (std::strcmp(key, "MESSAGE") == 0) message = value;
  }
  if (logger->filter.admits(level, domain)) emit(*logger, level, message, {});
  return G_LOG_WRITER_HANDLED;
}

// GStreamer's INFO is developer detail about element internals; it sits at DEBUG here so an
// "info" filter shows only what matters to someone running the agent.
Level gst_level(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return Level::Error;
    case GST_LEVEL_WARNING: return Level::Warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO: return Level::Debug;
    default: return Level::Trace;
  }
}

GstDebugLevel gst_threshold(std::uint8_t max_level) {
  switch (max_level) {
    case 0: return GST_LEVEL_NONE;
    case 1: return GST_LEVEL_ERROR;
    case 2:
    case 3: return GST_LEVEL_WARNING;
    case 4: return GST_LEVEL_INFO;
    default: return GST_LEVEL_MEMDUMP;
  }
}

}  // namespace

// Element debug output can print TURN server URLs with their user and password
// ("turn://user:pass@host"): the user-info part of every turn/turns URL is replaced.
std::string redact_turn_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto scheme = text.find("turn", i);
    if (scheme == std::string_view::npos) break;
    std::size_t after = scheme + 4;
    if (after < text.size() && text[after] == 's') ++after;
    if (text.substr(after, 3) != "://") {
      out.append(text.substr(i, after - i));
      i = after;
      continue;
    }
    const std::size_t host_start = after + 3;
    std::size_t end = host_start;
    while (end < text.size() && text[end] != '@' && text[end] != ' ' && text[end] != '\n' && text[end] != '"' &&
           text[end] != '\'' && text[end] != ',' && text[end] != ';')
      ++end;
    out.append(text.substr(i, host_start - i));
    if (end < text.size() && text[end] == '@') {
      out += "<redacted>";
    } else {
      out.append(text.substr(host_start, end - host_start));
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

namespace {

// webrtcbin's transport bin distributes a latency of zero when it starts, while it still holds its
// DTLS encoder locked and flushing until the handshake; the encoder refuses the event and the bin
// warns once a session. Nothing waits on that latency (the sending path does not sync), nothing is
// lost, and no setting of ours reaches that bin before it starts: the known line goes to DEBUG.
bool is_harmless_transport_latency_warning(GstDebugLevel level, const GstDebugCategory* category, const gchar* text) {
  return level == GST_LEVEL_WARNING && text != nullptr &&
         std::strcmp(gst_debug_category_get_name(const_cast<GstDebugCategory*>(category)), "webrtctransportsendbin") == 0 &&
         std::strcmp(text, "did not really configure latency of 0:00:00.000000000") == 0;
}

void gst_log_function(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                      GstDebugMessage* message, gpointer) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const gchar* text = level == GST_LEVEL_WARNING ? gst_debug_message_get(message) : nullptr;
  const Level ours = is_harmless_transport_latency_warning(level, category, text) ? Level::Debug : gst_level(level);
  thread_local std::string target;
  target = "gstreamer::";
  target += gst_debug_category_get_name(category);
  if (!logger->filter.admits(ours, target)) return;
  if (text == nullptr) text = gst_debug_message_get(message);
  emit(*logger, ours, redact_turn_credentials(text != nullptr ? text : ""), {});
}

}  // namespace

void register_secret(std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  SecretRegistry& reg = secrets();
  std::unique_lock lock(reg.lock);
  if (reg.held_elsewhere(value)) return;
  if (bump(reg.recent, value)) {
    reg.changed();
    return;
  }
  Pieces pieces = pieces_of(value);
  reg.recent_pieces += pieces.size();
  reg.recent.push_back(std::move(pieces));
  while (reg.recent_pieces > kMaxSecrets && reg.recent.size() > 1) {
    reg.recent_pieces -= reg.recent.front().size();
    reg.recent.pop_front();
  }
  reg.changed();
}

void pin_secret(LongLived kind, std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  SecretRegistry& reg = secrets();
  auto& values = reg.pinned[static_cast<std::size_t>(kind)];
  {
    // The current value is read back on every pass of the loops: no rebuild for it.
    std::shared_lock lock(reg.lock);
    if (!values.empty() && values.back().front() == value) return;
  }
  std::unique_lock lock(reg.lock);
  if (!bump(values, value)) {
    values.push_back(pieces_of(value));
    if (values.size() > kPinnedPerKind) values.pop_front();
  }
  reg.changed();
}

SecretScope& SecretScope::operator=(SecretScope&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void SecretScope::add(std::string_view value) {
  if (value.size() < kMinSecretLength) return;
  SecretRegistry& reg = secrets();
  std::unique_lock lock(reg.lock);
  if (id_ == 0) id_ = reg.next_scope++;
  auto& values = reg.scopes[id_];
  if (!bump(values, value)) {
    Pieces pieces = pieces_of(value);
    reg.scoped_pieces += pieces.size();
    values.push_back(std::move(pieces));
  }
  // Over the bound, the oldest scope's oldest values go first.
  while (reg.scoped_pieces > kMaxScopedSecrets) {
    auto oldest = reg.scopes.begin();
    reg.scoped_pieces -= oldest->second.front().size();
    oldest->second.pop_front();
    if (oldest->second.empty()) reg.scopes.erase(oldest);
  }
  reg.changed();
}

void SecretScope::release() noexcept {
  if (id_ == 0) return;
  SecretRegistry& reg = secrets();
  std::unique_lock lock(reg.lock);
  if (auto it = reg.scopes.find(std::exchange(id_, 0)); it != reg.scopes.end()) {
    reg.scoped_pieces -= piece_count(it->second);
    reg.scopes.erase(it);
    reg.changed();
  }
}

std::size_t secret_count() {
  const auto values = current_secrets();
  return values->size();
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  if (secrets().any.load(std::memory_order_acquire)) mask_in_place(out, *current_secrets());
  return out;
}

Field text(std::string_view name, std::string value) { return Field{name, Field::Kind::Text, std::move(value)}; }
Field display(std::string_view name, std::string value) { return Field{name, Field::Kind::Display, std::move(value)}; }
Field num(std::string_view name, std::int64_t v) {
  Field f{name, Field::Kind::Int};
  f.i = v;
  return f;
}
Field unum(std::string_view name, std::uint64_t v) {
  Field f{name, Field::Kind::Uint};
  f.u = v;
  return f;
}
Field real(std::string_view name, double v) {
  Field f{name, Field::Kind::Float};
  f.f = v;
  return f;
}
Field flag(std::string_view name, bool v) {
  Field f{name, Field::Kind::Bool};
  f.b = v;
  return f;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A closed stdout must cost a log line, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto* logger = new Logger{Filter::from_env_value(std::getenv("PELMOR_LOG")), colour_from_env()};
    g_logger.store(logger, std::memory_order_release);
    g_log_set_writer_func(glib_writer, nullptr, nullptr);
  });
}

void bridge_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Logger* logger = g_logger.load(std::memory_order_acquire);
    gst_debug_remove_log_function(gst_debug_log_default);
    if (logger == nullptr) return;
    gst_debug_add_log_function(gst_log_function, nullptr, nullptr);
    gst_debug_set_default_threshold(gst_threshold(logger->filter.max_level()));
    gst_debug_set_active(logger->filter.max_level() > 0);
  });
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.admits(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.admits(level, target)) return;
  emit(*logger, level, message, fields);
}

}  // namespace pelmor::log
