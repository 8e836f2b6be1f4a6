#include "secure_store.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "logging/log.hpp"
#include "text.hpp"

namespace pelmor {

// ---- SecretBytes ----

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.data(), bytes.size()) {}

SecretBytes::SecretBytes(const void* data, std::size_t size) {
  reserve(size);
  if (size != 0) std::memcpy(data_, data, size);
  size_ = size;
}

SecretBytes::~SecretBytes() { release(); }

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

void SecretBytes::release() noexcept {
  if (data_ != nullptr) {
    OPENSSL_cleanse(data_, capacity_);
    ::operator delete(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<unsigned char*>(::operator new(capacity));
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  std::memset(fresh + size_, 0, capacity - size_);
  const std::size_t keep = size_;
  release();
  data_ = fresh;
  size_ = keep;
  capacity_ = capacity;
}

void SecretBytes::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) reserve(std::max(size_ + bytes.size(), capacity_ * 2));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBytes::push_back(unsigned char byte) {
  append(std::string_view(reinterpret_cast<const char*>(&byte), 1));
}

void SecretBytes::clear() noexcept {
  if (data_ != nullptr) OPENSSL_cleanse(data_, capacity_);
  size_ = 0;
}

// ---- slots ----

std::string_view slot_entry_name(SecretSlot slot) noexcept {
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

template <class T>
struct GObjectUnref {
  void operator()(T* p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

struct HashTableUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};

std::string describe(GError* error) {
  if (error == nullptr || error->message == nullptr) return "unknown failure";
  return error->message;
}

AgentError store_error(std::string_view step, GError* error) {
  GErrorPtr owned(error);
  return AgentError::key_store(std::string(step) + describe(error));
}

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// A bound on each of the link's own bus calls; libsecret's calls keep their own.
constexpr int kOwnerQueryTimeoutMs = 5000;

// Who owns the Secret Service's name on the bus right now, or "" when nobody does.
std::string secrets_owner(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kOwnerQueryTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return {};
  }
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  return out;
}

// The process's one connection to the Secret Service and its encrypted session (a key exchange that
// costs more than all else an operation does). Transport only: no entry, value or collection state
// is kept here, every operation still addresses its entry afresh. When the service's name has
// another owner (the keyring daemon restarted) or none, the next operation opens a new session.
class ServiceLink {
 public:
  Result<GPtr<SecretService>> acquire(std::string_view step) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (service_) {
      GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()));
      if (!g_dbus_connection_is_closed(bus) && secrets_owner(bus) == owner_) return shared();
      service_.reset();
    }
    GError* error = nullptr;
    GPtr<SecretService> fresh(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!fresh) return store_error(step, error);
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(fresh.get()));
    owner_ = owner != nullptr ? owner : "";
    g_free(owner);
    service_ = std::move(fresh);
    return shared();
  }

 private:
  GPtr<SecretService> shared() { return GPtr<SecretService>(static_cast<SecretService*>(g_object_ref(service_.get()))); }

  std::mutex mutex_;
  GPtr<SecretService> service_;
  std::string owner_;  // the unique bus name that holds our session
};

ServiceLink& service_link() {
  static ServiceLink* link = new ServiceLink();  // never destroyed: operations may run during exit
  return *link;
}

// One entry addressed in the default collection, over the process's shared link.
struct Entry {
  GPtr<SecretService> service;
  GPtr<SecretCollection> collection;
  std::unique_ptr<GHashTable, HashTableUnref> attributes;
  std::string label;
};

Result<Entry> open_entry(SecretSlot slot) {
  static constexpr std::string_view kStep = "keyring entry: ";
  Entry entry;
  GError* error = nullptr;
  auto service = service_link().acquire(kStep);
  if (!service) return std::move(service).error();
  entry.service = std::move(*service);

  entry.collection.reset(secret_collection_for_alias_sync(entry.service.get(), SECRET_COLLECTION_DEFAULT,
                                                          SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) return store_error(kStep, error);
  if (!entry.collection) {
    return AgentError::key_store(std::string(kStep) + "the secret service has no default collection");
  }
  // A locked collection answers searches with nothing; unlocking it would prompt the user.
  if (secret_collection_get_locked(entry.collection.get())) {
    return AgentError::key_store(std::string(kStep) + "the default collection is locked");
  }

  entry.attributes.reset(g_hash_table_new(g_str_hash, g_str_equal));
  // The keys and values are string literals that outlive the table.
  g_hash_table_insert(entry.attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(kSecretServiceName.data()));
  g_hash_table_insert(entry.attributes.get(), const_cast<char*>("account"),
                      const_cast<char*>(slot_entry_name(slot).data()));
  entry.label = std::string(kSecretServiceName) + "/" + std::string(slot_entry_name(slot));
  return entry;
}

Result<ItemList> find_items(Entry& entry, std::string_view step, bool load_secrets) {
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  ItemList found;
  found.items = secret_collection_search_sync(entry.collection.get(), nullptr, entry.attributes.get(), flags,
                                              nullptr, &error);
  if (error != nullptr) return store_error(step, error);
  return found;
}

}  // namespace

namespace {

// Keys and the remembered password must never reach a log line, whoever prints them, however many
// session values come and go.
void guard_in_logs(SecretSlot slot, std::string_view value) {
  if (slot == SecretSlot::IdentityPrivate) log::pin_secret(log::LongLived::IdentityKey, value);
  if (slot == SecretSlot::AgentCertKey) log::pin_secret(log::LongLived::CertificateKey, value);
  if (slot == SecretSlot::SavedPassword) log::pin_secret(log::LongLived::LoginPassword, value);
}

}  // namespace

Result<void> SystemSecretStore::set_secret(SecretSlot slot, SecretBytes value) {
  static constexpr std::string_view kStep = "set_secret: ";
  guard_in_logs(slot, value.view());
  // `value` is wiped when it goes out of scope, on every return below.
  auto entry = open_entry(slot);
  if (!entry) return std::move(entry).error();

  // libsecret keeps its copy in its own wiped memory and drops it with the last reference.
  SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), "application/octet-stream");
  value.clear();
  GError* error = nullptr;
  GPtr<SecretItem> item(secret_item_create_sync(entry->collection.get(), nullptr, entry->attributes.get(),
                                                entry->label.c_str(), secret, SECRET_ITEM_CREATE_REPLACE,
                                                nullptr, &error));
  secret_value_unref(secret);
  if (!item) return store_error(kStep, error);
  return ok();
}

Result<std::optional<SecretBytes>> SystemSecretStore::get_secret(SecretSlot slot) {
  static constexpr std::string_view kStep = "get_secret: ";
  auto entry = open_entry(slot);
  if (!entry) return std::move(entry).error();
  auto found = find_items(*entry, kStep, true);
  if (!found) return std::move(found).error();
  if (found->items == nullptr) return std::optional<SecretBytes>();

  auto* item = static_cast<SecretItem*>(found->items->data);
  if (secret_item_get_locked(item)) {
    return AgentError::key_store(std::string(kStep) + "the entry is locked");
  }
  SecretValue* secret = secret_item_get_secret(item);
  if (secret == nullptr) return AgentError::key_store(std::string(kStep) + "the store returned no secret");
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret, &length);
  std::optional<SecretBytes> out(std::in_place, bytes, length);
  secret_value_unref(secret);
  guard_in_logs(slot, out->view());
  return out;
}

Result<void> SystemSecretStore::delete_secret(SecretSlot slot) {
  static constexpr std::string_view kStep = "delete: ";
  auto entry = open_entry(slot);
  if (!entry) return std::move(entry).error();
  auto found = find_items(*entry, kStep, false);
  if (!found) return std::move(found).error();
  for (GList* l = found->items; l != nullptr; l = l->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &error)) {
      return store_error(kStep, error);
    }
  }
  return ok();
}

}  // namespace pelmor
