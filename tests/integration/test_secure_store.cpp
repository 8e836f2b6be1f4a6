// The secure store against a real gnome-keyring (started for this test on a private bus and HOME).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "secure_store.hpp"
#include "support/process.hpp"

namespace pelmor {
namespace {

constexpr SecretSlot kAllSlots[] = {SecretSlot::IdentityPrivate, SecretSlot::IdentityPublic, SecretSlot::AgentCert,
                                    SecretSlot::AgentCertKey,    SecretSlot::DeviceId,       SecretSlot::SavedEmail,
                                    SecretSlot::SavedPassword,   SecretSlot::PelmorId};

std::string probe() {
  const char* p = std::getenv("PELMOR_SECRET_PROBE");
  EXPECT_NE(p, nullptr);
  return p != nullptr ? p : "";
}

std::string run_probe(std::vector<std::string> args, std::vector<std::string> env_changes = {}) {
  args.insert(args.begin(), probe());
  testing::ProcessOptions options;
  options.env = testing::environment_with(env_changes);
  const auto r = testing::run_process(args, options);
  EXPECT_FALSE(r.timed_out) << "the store must answer, not hang";
  EXPECT_EQ(r.exit_code, 0);
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

std::string read_back(SystemSecretStore& store, SecretSlot slot) {
  auto got = store.get_secret(slot);
  if (!got) return "error " + got.error().display();
  return got->has_value() ? "value:" + std::string((*got)->view()) : "none";
}

// The attributes of every item the keyring holds for the service (asked over a connection of its own,
// whichever daemon serves the bus now).
std::vector<std::map<std::string, std::string>> stored_items() {
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_NE(service, nullptr);
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>("pelmor-agent"));
  GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  std::vector<std::map<std::string, std::string>> out;
  for (GList* l = items; l != nullptr; l = l->next) {
    GHashTable* attrs = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
    std::map<std::string, std::string> named;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &key, &value)) named[static_cast<const char*>(key)] = static_cast<const char*>(value);
    g_hash_table_unref(attrs);
    out.push_back(named);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(service);
  return out;
}

// gnome-keyring keeps an item's type in its file as a number and, each time it reads the file again,
// reports that type as an "xdg:schema" attribute: the generic type for an item written without a
// schema, as ours are. Our writes send service and account only; the type is the keyring's own.
constexpr const char* kKeyringGenericType = "org.freedesktop.Secret.Generic";

std::set<std::string> names_we_wrote(std::map<std::string, std::string> item) {
  if (const auto type = item.find("xdg:schema"); type != item.end()) {
    EXPECT_EQ(type->second, kKeyringGenericType) << "no schema of ours";
    item.erase(type);
  }
  std::set<std::string> names;
  for (const auto& [name, value] : item) names.insert(name);
  return names;
}

// The keyring reads its file again at a search when its folder and the file carry other mtimes (in
// whole seconds) than at its last read, as after its own save in a later second. Back-dating both to
// a stamp of their own makes that happen now.
void make_keyring_read_its_file_again() {
  static long stamp = 1'000'000'000;  // 2001: no real read carries it
  stamp += 7;
  const std::string dir = std::string(std::getenv("XDG_DATA_HOME")) + "/keyrings";
  const timespec times[2] = {{stamp, 0}, {stamp, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/login.keyring").c_str(), times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// The session bus, as the test's own connection sees it.
GVariant* ask_bus(const char* method, GVariant* args, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

bool keyring_on_bus() {
  GVariant* reply = ask_bus("NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Ends the test bus's keyring daemon and starts another on the same HOME, unlocked with the same
// password (as with-services does): what the desktop does when the daemon dies and is started again.
void restart_keyring_daemon() {
  GVariant* reply = ask_bus("GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), "(u)");
  ASSERT_NE(reply, nullptr) << "no keyring daemon on the bus";
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(wait_for([] { return !keyring_on_bus(); }, std::chrono::seconds(10))) << "the daemon stays";

  testing::ProcessOptions options;
  options.env = testing::environment_with({"DISPLAY"});  // an unlock prompt would block forever
  options.input = "pelmor-test";
  const auto started = testing::run_process(
      {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"}, options);
  ASSERT_EQ(started.exit_code, 0) << started.out;
  ASSERT_TRUE(wait_for(keyring_on_bus, std::chrono::seconds(10))) << "no new daemon on the bus";
}

class SecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto slot : kAllSlots) ASSERT_TRUE(store.delete_secret(slot).ok());
  }
  SystemSecretStore store;
};

TEST_F(SecureStoreTest, EverySlotKeepsArbitraryBytes) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::string values[] = {
      all_bytes,
      std::string("\0\0\0", 3),
      std::string(32, '\xa5'),                       // like the 32-byte identity key
      std::string(64 * 1024, 'k') + "\n-----END-----\n",  // a long PEM-ish value
      "İstanbul ğüşöç \xf0\x9f\x94\x91",
  };
  for (const auto& value : values) {
    for (const auto slot : kAllSlots) {
      ASSERT_TRUE(store.set_secret(slot, SecretBytes(value)).ok()) << slot_entry_name(slot);
    }
    for (const auto slot : kAllSlots) EXPECT_EQ(read_back(store, slot), "value:" + value) << slot_entry_name(slot);
  }
}

// One item per slot, named by service and account alone, and a second write replaces the first: as
// the keyring holds the items it was just given, and after it has read them back from its file.
TEST_F(SecureStoreTest, OneEntryPerSlotWithOnlyServiceAndAccount) {
  for (const bool read_again : {false, true}) {
    SCOPED_TRACE(read_again ? "the keyring read its file again between the writes" : "as written");
    ASSERT_TRUE(store.set_string(SecretSlot::DeviceId, "dev-1").ok());
    if (read_again) make_keyring_read_its_file_again();
    ASSERT_TRUE(store.set_string(SecretSlot::DeviceId, "dev-2").ok());
    ASSERT_TRUE(store.set_string(SecretSlot::PelmorId, "123456789").ok());
    if (read_again) make_keyring_read_its_file_again();
    EXPECT_EQ(read_back(store, SecretSlot::DeviceId), "value:dev-2");
    const auto items = stored_items();
    ASSERT_EQ(items.size(), 2u) << "a second write replaces the first";
    std::set<std::string> accounts;
    for (const auto& item : items) {
      EXPECT_EQ(names_we_wrote(item), (std::set<std::string>{"service", "account"}));
      EXPECT_EQ(item.at("service"), "pelmor-agent");
      accounts.insert(item.at("account"));
      // Proves the read really happened: only a read of the file gives the item its type.
      if (read_again) {
        EXPECT_EQ(item.count("xdg:schema"), 1u);
      }
    }
    EXPECT_EQ(accounts, (std::set<std::string>{"device_id", "pelmor_id"}));
  }
}

TEST_F(SecureStoreTest, AbsentEntriesAndDeletes) {
  EXPECT_EQ(read_back(store, SecretSlot::SavedEmail), "none");
  auto text = store.get_string(SecretSlot::SavedEmail);
  ASSERT_TRUE(text.ok());
  EXPECT_FALSE(text->has_value());

  ASSERT_TRUE(store.set_string(SecretSlot::SavedEmail, "user@example.test").ok());
  EXPECT_TRUE(store.delete_secret(SecretSlot::SavedEmail).ok());
  EXPECT_EQ(read_back(store, SecretSlot::SavedEmail), "none");
  EXPECT_TRUE(store.delete_secret(SecretSlot::SavedEmail).ok()) << "deleting a missing entry succeeds";
  EXPECT_TRUE(store.delete_secret(SecretSlot::SavedEmail).ok());
}

TEST_F(SecureStoreTest, TextsAndBytesAreTheSameEntry) {
  ASSERT_TRUE(store.set_string(SecretSlot::SavedPassword, "şifre 1").ok());
  EXPECT_EQ(read_back(store, SecretSlot::SavedPassword), "value:şifre 1");
  ASSERT_TRUE(store.set_secret(SecretSlot::DeviceId, SecretBytes(std::string_view("dev-77"))).ok());
  auto text = store.get_string(SecretSlot::DeviceId);
  ASSERT_TRUE(text.ok() && text->has_value());
  EXPECT_EQ(**text, "dev-77");

  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"\xff\xfe", "key store error: non-utf8 in slot saved_email: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok \xc3", "key store error: non-utf8 in slot saved_email: incomplete utf-8 byte sequence from index 3"},
      {"a\xed\xa0\x80z", "key store error: non-utf8 in slot saved_email: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.set_secret(SecretSlot::SavedEmail, SecretBytes(c.bytes)).ok());
    auto bad = store.get_string(SecretSlot::SavedEmail);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), c.text);
    EXPECT_EQ(read_back(store, SecretSlot::SavedEmail), "value:" + c.bytes) << "the bytes themselves stay readable";
  }
}

TEST_F(SecureStoreTest, WhatOneProcessWritesTheNextReads) {
  EXPECT_EQ(run_probe({"set", "agent_cert_key", "00ff2d2d0a"}), "ok");
  EXPECT_EQ(read_back(store, SecretSlot::AgentCertKey), "value:" + std::string("\x00\xff--\n", 5));

  ASSERT_TRUE(store.set_string(SecretSlot::PelmorId, "987654321").ok());
  EXPECT_EQ(run_probe({"get-string", "pelmor_id"}), "string 987654321");
  EXPECT_EQ(run_probe({"delete", "pelmor_id"}), "ok");
  EXPECT_EQ(read_back(store, SecretSlot::PelmorId), "none");
  EXPECT_EQ(run_probe({"get", "pelmor_id"}), "none");
}

TEST_F(SecureStoreTest, OperationsFromManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      SystemSecretStore own;  // every user makes its own handle
      const SecretSlot slot = kAllSlots[t];
      for (int i = 0; i < 5; ++i) {
        const std::string value = "thread " + std::to_string(t) + " pass " + std::to_string(i);
        if (!own.set_string(slot, value).ok()) ++failures;
        auto back = own.get_string(slot);
        if (!back.ok() || !back->has_value() || **back != value) ++failures;
        // Everyone also reads the one entry that all of them share.
        if (!own.get_secret(SecretSlot::DeviceId).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A bus that is not there: every operation fails at once with a KeyStore error, never "none".
TEST_F(SecureStoreTest, UnreachableStoreFailsFast) {
  const std::string dir = ::testing::TempDir();
  const std::string dead = dir + "/pelmor-dead-bus-" + std::to_string(getpid());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
  unlink(dead.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the socket file stays, nobody listens

  const std::string prefix = "error key store error: keyring entry: ";
  for (const std::string& bus : {"unix:path=" + dead, std::string("unix:path=/nonexistent/pelmor/bus")}) {
    for (const char* op : {"get", "get-string", "delete"}) {
      const std::string got = run_probe({op, "device_id"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus, "DISPLAY"});
      EXPECT_EQ(got.rfind(prefix, 0), 0u) << op << " over " << bus << ": " << got;
    }
    const std::string got = run_probe({"set", "device_id", "6869"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus, "DISPLAY"});
    EXPECT_EQ(got.rfind(prefix, 0), 0u) << got;
  }
  unlink(dead.c_str());
}

std::string outcome(const Result<void>& result) { return result ? "ok" : "error " + result.error().display(); }

// The process keeps one session with the keyring daemon. When that daemon is gone and another one
// has started, whichever operation comes next opens a new session with it and finds the entries the
// first one saved.
TEST_F(SecureStoreTest, TheNextOperationMeetsARestartedKeyringDaemon) {
  ASSERT_TRUE(store.set_string(SecretSlot::DeviceId, "dev-before").ok());
  ASSERT_TRUE(store.set_string(SecretSlot::SavedEmail, "user@example.test").ok());
  struct Case {
    const char* first;
    std::function<std::string()> run;
    std::string expected;
  } cases[] = {
      {"a read", [&] { return read_back(store, SecretSlot::DeviceId); }, "value:dev-before"},
      {"a read of a missing entry", [&] { return read_back(store, SecretSlot::PelmorId); }, "none"},
      {"a write", [&] { return outcome(store.set_string(SecretSlot::PelmorId, "after the restart")); }, "ok"},
      {"a delete", [&] { return outcome(store.delete_secret(SecretSlot::SavedEmail)); }, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("first after the restart: ") + c.first);
    restart_keyring_daemon();
    if (HasFatalFailure()) return;
    EXPECT_EQ(c.run(), c.expected);
  }
  EXPECT_EQ(read_back(store, SecretSlot::DeviceId), "value:dev-before");
  EXPECT_EQ(read_back(store, SecretSlot::PelmorId), "value:after the restart");
  EXPECT_EQ(read_back(store, SecretSlot::SavedEmail), "none");
  EXPECT_EQ(run_probe({"get-string", "device_id"}), "string dev-before") << "another process meets it too";
  const auto items = stored_items();
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) EXPECT_EQ(names_we_wrote(item), (std::set<std::string>{"service", "account"}));
}

}  // namespace
}  // namespace pelmor
