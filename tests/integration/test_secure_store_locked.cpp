// A locked keyring is a failure, never an empty answer, and never a prompt. (Its own executable:
// once locked, this test's keyring stays locked.)
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "secure_store.hpp"

namespace pelmor {
namespace {

void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList objects = {collection, nullptr, nullptr};
  GList* locked = nullptr;
  EXPECT_EQ(secret_service_lock_sync(service, &objects, nullptr, &locked, &error), 1);
  g_list_free_full(locked, g_object_unref);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(SecureStoreLocked, EveryOperationFailsWithKeyStore) {
  SystemSecretStore store;
  ASSERT_TRUE(store.set_string(SecretSlot::DeviceId, "dev-locked").ok());
  lock_default_collection();

  const std::string text = "key store error: keyring entry: the default collection is locked";
  auto got = store.get_secret(SecretSlot::DeviceId);
  ASSERT_FALSE(got.ok()) << "an entry behind a lock is not a missing entry";
  EXPECT_EQ(got.error().display(), text);
  auto never_written = store.get_string(SecretSlot::SavedEmail);
  ASSERT_FALSE(never_written.ok());
  EXPECT_EQ(never_written.error().display(), text);
  auto set = store.set_string(SecretSlot::SavedEmail, "user@example.test");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().display(), text);
  auto removed = store.delete_secret(SecretSlot::DeviceId);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().display(), text);
}

}  // namespace
}  // namespace pelmor
