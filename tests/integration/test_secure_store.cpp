// The secure store against a real gnome-keyring (started for this test on a private bus and HOME).
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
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

// The attribute names of every item the keyring holds for the service.
std::vector<std::set<std::string>> stored_attribute_sets() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_NE(service, nullptr);
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>("pelmor-agent"));
  GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  std::vector<std::set<std::string>> out;
  for (GList* l = items; l != nullptr; l = l->next) {
    GHashTable* attrs = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
    std::set<std::string> names;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &key, &value)) names.insert(static_cast<const char*>(key));
    g_hash_table_unref(attrs);
    out.push_back(names);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(service);
  return out;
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

TEST_F(SecureStoreTest, OneEntryPerSlotWithOnlyServiceAndAccount) {
  ASSERT_TRUE(store.set_string(SecretSlot::DeviceId, "dev-1").ok());
  ASSERT_TRUE(store.set_string(SecretSlot::DeviceId, "dev-2").ok());
  ASSERT_TRUE(store.set_string(SecretSlot::PelmorId, "123456789").ok());
  EXPECT_EQ(read_back(store, SecretSlot::DeviceId), "value:dev-2");
  const auto sets = stored_attribute_sets();
  ASSERT_EQ(sets.size(), 2u) << "a second write replaces the first";
  for (const auto& names : sets) EXPECT_EQ(names, (std::set<std::string>{"service", "account"}));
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

}  // namespace
}  // namespace pelmor
