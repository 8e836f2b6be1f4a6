#include "secure_store.hpp"

// The session's wire form of a secret (encode/decode) is in the part of libsecret it calls unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "text.hpp"

namespace pelmor {

// ---- SecretBytes ----

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.data(), bytes.size()) {}

SecretBytes::SecretBytes(const void* data, std::size_t size) {
  reserve(size);
  // A size of zero leaves data_ without a buffer, so the copy is skipped rather than passing
  // memcpy a null pointer.
  if (size != 0) std::memcpy(data_, data, size);
  size_ = size;
}

SecretBytes::~SecretBytes() { release(); }

// The source is left null and empty, so its destructor has nothing to wipe or free and the buffer
// keeps a single owner.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// Wipes the whole capacity, not just size_, because bytes beyond the current size may be left from
// earlier content. Resetting the fields makes a second call harmless.
void SecretBytes::release() noexcept {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// Grows only; a smaller request returns at once. The new block is allocated before the old one is
// touched, so a throwing allocation leaves the contents intact. A plain realloc could leave an
// unwiped copy behind, hence the copy followed by release().
void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<unsigned char*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  std::memset(fresh + size_, 0, capacity - size_);
  // release() zeroes size_, so it is saved first and restored afterwards.
  const std::size_t keep = size_;
  release();
  data_ = fresh;
  size_ = keep;
  capacity_ = capacity;
}

// Capacity at least doubles on growth, which keeps the number of copy-and-wipe rounds low: with 10
// of 10 bytes used, adding 1 reserves max(11, 20) = 20. The argument must not view this object's
// own buffer, since growing frees that buffer before the copy.
void SecretBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBytes::push_back(unsigned char byte) {
  append(std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

// Wipes the full capacity but keeps the allocation for reuse.
void SecretBytes::clear() noexcept {
  if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
  size_ = 0;
}

// ---- slots ----

std::string_view slot_entry_name(SecretSlot slot) noexcept {
  // These strings are the "account" attribute of stored items, so renaming one makes entries saved
  // under the old name unreachable. They must stay null-terminated literals, because open_entry
  // passes their data() to C code.
  switch (slot) {
    case SecretSlot::IdentityPrivate: return "identity_private";
    case SecretSlot::IdentityPublic: return "identity_public";
    case SecretSlot::AgentCert: return "agent_cert";
    case SecretSlot::AgentCertKey: return "agent_cert_key";
    case SecretSlot::DeviceId: return "device_id";
    case SecretSlot::SavedEmail: return "saved_email";
    case SecretSlot::SavedPassword: return "saved_password";
    case SecretSlot::PelmorId: return "pelmor_id";
  }
  return "identity_private";
}

// ---- text on top of bytes ----

Result<void> SecretStore::set_string(SecretSlot slot, std::string_view text) {
  return set_secret(slot, SecretBytes(text));
}

// An absent entry yields an empty optional, while a failed read or bytes that are not valid UTF-8
// yield an error.
Result<std::optional<std::string>> SecretStore::get_string(SecretSlot slot) {
  auto got = get_secret(slot);
  if (!got) return std::move(got).error();
  if (!got->has_value()) return std::optional<std::string>();
  const SecretBytes bytes = std::move(**got);
  if (const std::string why = utf8_error(bytes.view()); !why.empty()) {
    return AgentError::key_store("non-utf8 in slot " + std::string(slot_entry_name(slot)) + ": " + why);
  }
  return std::optional<std::string>(std::string(bytes.view()));
}

// ---- Secret Service ----

namespace {

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct VariantUnref {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kDefaultCollectionPath = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kNoPrompt = "/";
// The bound on each call to the daemon (GDBus's own default, which libsecret's calls used).
constexpr int kCallTimeoutMs = 25000;
// What the bus tells when the keyring's name changes hands.
constexpr const char* kOwnerChangeRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.freedesktop.secrets'";

constexpr std::string_view kEntryStep = "keyring entry: ";

std::string describe(GError* error) {
  if (error == nullptr || error->message == nullptr) return "unknown failure";
  // "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: Cannot ..." -> "Cannot ..."
  std::string_view text = error->message;
  constexpr std::string_view kRemote = "GDBus.Error:";
  if (text.starts_with(kRemote)) {
    if (const auto colon = text.find(": ", kRemote.size()); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

AgentError store_error(std::string_view step, GError* error) {
  return AgentError::key_store(std::string(step) + describe(error));
}

bool remote_error_is(GError* error, const char* name) {
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) return false;
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool same = g_strcmp0(remote, name) == 0;
  g_free(remote);
  return same;
}

bool is_locked(GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
         remote_error_is(error, "org.freedesktop.Secret.Error.IsLocked");
}

// The object the call was addressed to does not exist (the daemon answers for a path it does not
// serve as for an unknown method).
bool no_such_object(GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         remote_error_is(error, "org.freedesktop.Secret.Error.NoSuchObject");
}

// The daemon that holds the session is no longer there (or no longer knows the session).
bool daemon_gone(GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
         remote_error_is(error, "org.freedesktop.Secret.Error.NoSession");
}

AgentError locked_error() { return AgentError::key_store(std::string(kEntryStep) + "the default collection is locked"); }

// A failure of a call on the default collection: its absence and its lock are the entry's failures.
AgentError collection_error(std::string_view step, GError* error) {
  if (no_such_object(error)) {
    return AgentError::key_store(std::string(kEntryStep) + "the secret service has no default collection");
  }
  if (is_locked(error)) return locked_error();
  return store_error(step, error);
}

// The process's encrypted session with one keyring daemon (a key exchange that costs more than all
// else an operation does). Transport only: no entry, value or collection state is kept here.
struct Session {
  explicit Session(SecretService* opened) : service(opened) {}
  ~Session() { g_object_unref(service); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service)); }

  SecretService* service;  // holds the session's key and path
  std::string owner;       // the unique bus name of the daemon that holds the session
};

// The one session of the process. It is opened again when the keyring's name on the bus changes
// hands (watched, no call per operation) or when a call finds its daemon gone.
class ServiceLink {
 public:
  Result<std::shared_ptr<const Session>> acquire() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (current_ && !owner_changed_.load() && !g_dbus_connection_is_closed(current_->bus())) return current_;
    current_.reset();
    owner_changed_.store(false);
    GError* error = nullptr;
    SecretService* opened =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (opened == nullptr) {
      GErrorPtr owned(error);
      return store_error(kEntryStep, error);
    }
    auto fresh = std::make_shared<Session>(opened);
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(opened));
    if (owner == nullptr) return AgentError::key_store(std::string(kEntryStep) + "the secret service left the bus");
    fresh->owner = owner;
    g_free(owner);
    watch(fresh->bus());
    current_ = fresh;
    return std::shared_ptr<const Session>(std::move(fresh));
  }

  // The session's daemon is gone: the next operation opens a new one.
  void drop(const Session& session) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (current_.get() == &session) current_.reset();
  }

 private:
  // A filter sees the bus's messages on GDBus's own thread, which needs no main loop of ours.
  void watch(GDBusConnection* bus) {
    if (bus == watched_) return;
    if (watched_ != nullptr) {
      g_dbus_connection_remove_filter(watched_, filter_);
      g_object_unref(watched_);
    }
    watched_ = G_DBUS_CONNECTION(g_object_ref(bus));
    filter_ = g_dbus_connection_add_filter(bus, &ServiceLink::on_message, this, nullptr);
    // Without the rule the bus does not send the signal; a call to a gone daemon still tells.
    GVariant* added = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", kOwnerChangeRule),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (added != nullptr) g_variant_unref(added);
  }

  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0 &&
        g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") == 0) {
      GVariant* body = g_dbus_message_get_body(message);
      if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
        const gchar* name = nullptr;
        g_variant_get_child(body, 0, "&s", &name);
        if (g_strcmp0(name, kSecretsBusName) == 0) static_cast<ServiceLink*>(self)->owner_changed_.store(true);
      }
    }
    return message;
  }

  std::mutex mutex_;
  std::shared_ptr<const Session> current_;
  std::atomic<bool> owner_changed_{false};
  GDBusConnection* watched_ = nullptr;  // our reference
  guint filter_ = 0;
};

ServiceLink& service_link() {
  static ServiceLink* link = new ServiceLink();  // never destroyed: operations may run during exit
  return *link;
}

// One operation's calls, all to the daemon that holds the session. A call that finds that daemon
// gone marks the exchange lost.
class Exchange {
 public:
  explicit Exchange(std::shared_ptr<const Session> session) : session_(std::move(session)) {}

  const Session& session() const { return *session_; }
  bool lost() const { return lost_; }

  // The reply, or null with `error` set. Consumes a floating `args`.
  VariantPtr call(const char* path, const char* interface, const char* method, GVariant* args,
                  const char* reply_type, GErrorPtr& error) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(session_->bus(), session_->owner.c_str(), path, interface, method,
                                                  args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kCallTimeoutMs, nullptr, &raw);
    error.reset(raw);
    if (reply == nullptr && daemon_gone(raw)) lost_ = true;
    return VariantPtr(reply);
  }

  // A prompt the service made instead of acting: the store never prompts, so it is dismissed.
  void dismiss(const char* prompt) {
    GErrorPtr ignored;
    call(prompt, "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, "()", ignored);
  }

 private:
  std::shared_ptr<const Session> session_;
  bool lost_ = false;
};

// Runs the operation on the process's session; when its daemon turned out to be gone, once more on
// a new session (every operation here may be repeated: reads, a replacing write, a delete).
template <class Run>
auto over_session(Run run) -> decltype(run(std::declval<Exchange&>())) {
  for (int attempt = 0;; ++attempt) {
    auto session = service_link().acquire();
    if (!session) return std::move(session).error();
    Exchange exchange(std::move(*session));
    auto outcome = run(exchange);
    if (!exchange.lost() || attempt == 1) return outcome;
    service_link().drop(exchange.session());
  }
}

// The entry's attributes: the service and the slot's account, nothing else. The names are literals.
GVariant* entry_attributes(SecretSlot slot) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", kSecretServiceName.data());
  g_variant_builder_add(&attributes, "{ss}", "account", slot_entry_name(slot).data());
  return g_variant_builder_end(&attributes);
}

// Whether the default collection is locked, asked now.
Result<bool> collection_locked(Exchange& exchange, std::string_view step) {
  GErrorPtr error;
  VariantPtr reply = exchange.call(kDefaultCollectionPath, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", kCollectionInterface, "Locked"), "(v)", error);
  if (!reply) return collection_error(step, error.get());
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  VariantPtr owned(value);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    return AgentError::key_store(std::string(step) + "the store's Locked property is not a boolean");
  }
  return g_variant_get_boolean(value) != FALSE;
}

// An empty answer from a collection that may hide its items behind a lock: success only when unlocked.
Result<void> unless_locked(Exchange& exchange, std::string_view step) {
  auto locked = collection_locked(exchange, step);
  if (!locked) return std::move(locked).error();
  if (*locked) return locked_error();
  return ok();
}

// The object paths of the entry's items in the default collection (a search, no property reads).
Result<std::vector<std::string>> search_entry(Exchange& exchange, SecretSlot slot, std::string_view step) {
  GErrorPtr error;
  VariantPtr reply = exchange.call(kDefaultCollectionPath, kCollectionInterface, "SearchItems",
                                   g_variant_new("(@a{ss})", entry_attributes(slot)), "(ao)", error);
  if (!reply) return collection_error(step, error.get());
  std::vector<std::string> paths;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(ao)", &iter);
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "&o", &path)) paths.emplace_back(path);
  g_variant_iter_free(iter);
  return paths;
}

// A search, then the first item's secret over the session: two calls for an entry that exists.
Result<std::optional<SecretBytes>> read_entry(Exchange& exchange, SecretSlot slot) {
  static constexpr std::string_view kStep = "get_secret: ";
  auto found = search_entry(exchange, slot, kStep);
  if (!found) return std::move(found).error();
  if (found->empty()) {
    auto open = unless_locked(exchange, kStep);
    if (!open) return std::move(open).error();
    return std::optional<SecretBytes>();
  }
  GErrorPtr error;
  const gchar* session_path = secret_service_get_session_dbus_path(exchange.session().service);
  if (session_path == nullptr) return AgentError::key_store(std::string(kEntryStep) + "no session with the secret service");
  VariantPtr reply = exchange.call(found->front().c_str(), kItemInterface, "GetSecret",
                                   g_variant_new("(o)", session_path), "((oayays))", error);
  if (!reply) {
    if (no_such_object(error.get())) return std::optional<SecretBytes>();  // deleted since the search
    if (!is_locked(error.get())) return store_error(kStep, error.get());
    auto open = unless_locked(exchange, kStep);
    if (!open) return std::move(open).error();
    return AgentError::key_store(std::string(kStep) + "the entry is locked");
  }
  VariantPtr encoded(g_variant_get_child_value(reply.get(), 0));
  SecretValue* secret = secret_service_decode_dbus_secret(exchange.session().service, encoded.get());
  if (secret == nullptr) return AgentError::key_store(std::string(kStep) + "the store returned no secret");
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  std::optional<SecretBytes> out(std::in_place, bytes, length);
  secret_value_unref(secret);
  return out;
}

// A change the service answered with a prompt (`prompt` is not "/") has not been made: the store never
// prompts, so the prompt is dismissed and the operation fails.
Result<void> refuse_prompt(Exchange& exchange, const gchar* prompt) {
  if (g_strcmp0(prompt, kNoPrompt) == 0) return ok();
  exchange.dismiss(prompt);
  return AgentError::key_store(std::string(kEntryStep) + "the secret service asks to prompt the user");
}

// One call: the collection creates the item or replaces the one with the same attributes.
Result<void> write_entry(Exchange& exchange, SecretSlot slot, SecretValue* secret) {
  static constexpr std::string_view kStep = "set_secret: ";
  GVariant* encoded = secret_service_encode_dbus_secret(exchange.session().service, secret);
  if (encoded == nullptr) return AgentError::key_store(std::string(kStep) + "the secret cannot be encoded");
  VariantPtr held(g_variant_ref_sink(encoded));
  const std::string label = std::string(kSecretServiceName) + "/" + std::string(slot_entry_name(slot));
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", entry_attributes(slot));
  GErrorPtr error;
  VariantPtr reply = exchange.call(kDefaultCollectionPath, kCollectionInterface, "CreateItem",
                                   g_variant_new("(a{sv}@(oayays)b)", &properties, held.get(), TRUE), "(oo)", error);
  if (!reply) return collection_error(kStep, error.get());
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(&o&o)", nullptr, &prompt);
  return refuse_prompt(exchange, prompt);
}

Result<void> remove_entry(Exchange& exchange, SecretSlot slot) {
  static constexpr std::string_view kStep = "delete: ";
  auto found = search_entry(exchange, slot, kStep);
  if (!found) return std::move(found).error();
  if (found->empty()) return unless_locked(exchange, kStep);
  for (const std::string& path : *found) {
    GErrorPtr error;
    VariantPtr reply = exchange.call(path.c_str(), kItemInterface, "Delete", nullptr, "(o)", error);
    if (!reply) {
      if (no_such_object(error.get())) continue;  // deleted since the search
      return collection_error(kStep, error.get());
    }
    const gchar* prompt = nullptr;
    g_variant_get(reply.get(), "(&o)", &prompt);
    if (auto refused = refuse_prompt(exchange, prompt); !refused) return refused;
  }
  return ok();
}

// Keys and the remembered password must never reach a log line, whoever prints them, however many
// session values come and go.
void guard_in_logs(SecretSlot slot, std::string_view value) {
  if (slot == SecretSlot::IdentityPrivate) log::pin_secret(log::LongLived::IdentityKey, value);
  if (slot == SecretSlot::AgentCertKey) log::pin_secret(log::LongLived::CertificateKey, value);
  if (slot == SecretSlot::SavedPassword) log::pin_secret(log::LongLived::LoginPassword, value);
}

}  // namespace

Result<void> SystemSecretStore::set_secret(SecretSlot slot, SecretBytes value) {
  guard_in_logs(slot, value.view());
  // libsecret keeps its copy in its own wiped memory and drops it with the last reference.
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  value.clear();
  Result<void> outcome = over_session([&](Exchange& exchange) { return write_entry(exchange, slot, secret); });
  secret_value_unref(secret);
  return outcome;
}

Result<std::optional<SecretBytes>> SystemSecretStore::get_secret(SecretSlot slot) {
  auto out = over_session([&](Exchange& exchange) { return read_entry(exchange, slot); });
  if (out && out->has_value()) guard_in_logs(slot, (*out)->view());
  return out;
}

Result<void> SystemSecretStore::delete_secret(SecretSlot slot) {
  return over_session([&](Exchange& exchange) { return remove_entry(exchange, slot); });
}

}  // namespace pelmor
