// The secret-store client against a real gnome-keyring on a private bus.

#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "eventually.h"
#include "session_bus.h"

namespace launcher::secret_store {
namespace {

using launcher::testing::ChildBus;
using launcher::testing::command_output;
using launcher::testing::in_child_run;
using launcher::testing::expect_child_run_passes;
using launcher::testing::shell_quote;

std::string lookup_command(const std::string& service, const std::string& account) {
  return "secret-tool lookup service " + shell_quote(service) + " username " + shell_quote(account) +
         " target default";
}

Entry entry(const std::string& service, const std::string& account) {
  auto e = Entry::open(service, account);
  EXPECT_TRUE(e.ok());
  return std::move(e).value();
}

// Locks the session keyring's login collection (its default) from another
// process, as a desktop's screen lock does; this process's cached view of
// the items is not told.
void lock_login_collection() {
  int status = -1;
  command_output("gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets "
                 "-m org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null",
                 &status);
  ASSERT_EQ(status, 0);
}

TEST(SecretStore, SetGetReplaceRemove) {
  Entry e = entry("test.secret-store.round-trip", "user");
  auto missing = e.get();
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(e.set("first \"value\" \xc3\xa9").ok());
  ASSERT_TRUE(e.set("second").ok());
  auto got = e.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->value_or("<none>"), "second");
  // Replacing kept one item, which another client sees as well.
  EXPECT_EQ(command_output(lookup_command("test.secret-store.round-trip", "user")), "second");
  EXPECT_EQ(command_output("secret-tool search --all service test.secret-store.round-trip 2>&1 | grep -c '^\\[/'"),
            "1\n");

  auto removed = e.remove();
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto again = e.remove();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  auto gone = e.get();
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
}

TEST(SecretStore, ItemIsPlainTextWithLabelAndApplication) {
  Entry e = entry("test.secret-store.item", "user");
  ASSERT_TRUE(e.set("text").ok());

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("test.secret-store.item"));
  GList* items = secret_service_search_sync(service, nullptr, attributes,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(g_list_length(items), 1u);
  SecretItem* item = SECRET_ITEM(items->data);
  SecretValue* value = secret_item_get_secret(item);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(secret_value_get_content_type(value), "text/plain");
  secret_value_unref(value);
  gchar* label = secret_item_get_label(item);
  EXPECT_STRNE(label, "");
  g_free(label);
  GHashTable* stored = secret_item_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(stored, "username")), "user");
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(stored, "target")), "default");
  EXPECT_NE(g_hash_table_lookup(stored, "application"), nullptr);
  g_hash_table_unref(stored);
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  EXPECT_TRUE(e.remove().ok());
}

TEST(SecretStore, EmptyNamesCannotBeOpened) {
  EXPECT_EQ(Entry::open("", "user").error().message, "Platform secure storage failure: the service name is empty");
  EXPECT_EQ(Entry::open("svc", "").error().message, "Platform secure storage failure: the account name is empty");
}

TEST(SecretStore, ItemsOfOtherClientsAreFoundByTheirAttributes) {
  int status = -1;
  command_output("printf 'from-elsewhere' | secret-tool store --label=other service test.secret-store.other "
                 "username user target default",
                 &status);
  ASSERT_EQ(status, 0);
  Entry e = entry("test.secret-store.other", "user");
  auto got = e.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->value_or("<none>"), "from-elsewhere");
  ASSERT_TRUE(e.set("replaced").ok());
  EXPECT_EQ(command_output(lookup_command("test.secret-store.other", "user")), "replaced");
  EXPECT_TRUE(e.remove().ok());
  // An item with another target is a different entry.
  command_output("printf x | secret-tool store --label=other service test.secret-store.other username user target other");
  auto none = e.get();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(SecretStore, SecretThatIsNotTextIsReported) {
  command_output("printf 'a\\377b' | secret-tool store --label=bad service test.secret-store.binary username user "
                 "target default");
  auto got = entry("test.secret-store.binary", "user").get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Data is not UTF-8 encoded");
}

// --- Runs in a child with a bus of its own -------------------------------

TEST(SecretStoreChild, NoSecretServiceOnTheBus) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside NoSecretService.Child";
  Entry e = entry("test.secret-store.none", "user");
  auto got = e.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message,
            "Platform secure storage failure: The name org.freedesktop.secrets was not provided by any .service files");
  EXPECT_EQ(e.set("x").error().message, got.error().message);
  EXPECT_EQ(e.remove().error().message, got.error().message);
}

TEST(SecretStoreChild, LockedCollectionIsNotAMissingEntry) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside LockedCollection.Child";
  Entry e = entry("test.secret-store.locked", "user");
  ASSERT_TRUE(e.set("kept").ok());
  lock_login_collection();
  if (::testing::Test::HasFatalFailure()) return;

  auto got = e.get();
  ASSERT_FALSE(got.ok()) << "a locked collection passed for " << (got->has_value() ? "a value" : "a missing entry");
  EXPECT_TRUE(got.error().message.starts_with("Couldn't access platform secure storage: ")) << got.error().message;
  auto set = e.set("new");
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().message.starts_with("Couldn't access platform secure storage: ")) << set.error().message;
  ASSERT_FALSE(e.remove().ok());
}

// Whether the keyring's unlock prompt is shown on the display.
bool unlock_prompt_shown() {
  return !command_output("xdotool search --onlyvisible --name '^Unlock Login Keyring$' 2>/dev/null").empty();
}

std::string secret_service_owner() {
  return command_output("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus "
                        "-m org.freedesktop.DBus.GetNameOwner org.freedesktop.secrets 2>&1");
}

// The keyring's real prompter shows its unlock prompt on the session's
// display, and nobody answers it: each operation that needs the collection
// ends once the bound has passed (8 s here, time enough for the prompter to
// start on a busy machine), as if the prompt had been dismissed. Without the
// bound the first call would wait for the player for ever. The prompt is not
// taken down (gnome-keyring aborts on a prompt dismissed by its client): it
// stays up, the keyring goes on, and once the player answers it the next
// operation finds the collection unlocked.
TEST(SecretStoreChild, UnansweredUnlockPromptCountsAsDismissed) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside UnansweredPrompt.Child";
  Entry e = entry("test.secret-store.prompt", "user");
  ASSERT_TRUE(e.set("kept").ok());
  lock_login_collection();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string keyring = secret_service_owner();
  ASSERT_FALSE(unlock_prompt_shown());

  const std::string dismissed = "Couldn't access platform secure storage: the collection is locked";
  auto text = [](const auto& r, const char* done) { return r.ok() ? std::string(done) : r.error().message; };
  struct Case {
    const char* name;
    std::function<std::string()> call;
  } cases[] = {
      {"get", [&] { return text(e.get(), "answered"); }},
      {"set", [&] { return text(e.set("new"), "stored"); }},
      {"remove", [&] { return text(e.remove(), "removed"); }},
      // No item yet: the default collection itself is unlocked first.
      {"set of a new item", [&] { return text(entry("test.secret-store.prompt-new", "user").set("x"), "stored"); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), dismissed) << c.name;
  EXPECT_TRUE(unlock_prompt_shown()) << "no prompt was shown";
  EXPECT_EQ(secret_service_owner(), keyring) << "the keyring did not go on";

  // The player answers at last.
  command_output("xdotool search --onlyvisible --name '^Unlock Login Keyring$' windowfocus --sync "
                 "type --delay 20 test-password; xdotool key Return");
  EXPECT_TRUE(launcher::testing::eventually([] { return !unlock_prompt_shown(); })) << "the prompt stayed";
  auto got = e.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->value_or("<none>"), "kept");
}

TEST(SecretStoreChild, NoSessionBus) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside NoSessionBus.Child";
  auto got = entry("test.secret-store.none", "user").get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Platform secure storage failure: Cannot autolaunch D-Bus without X11 $DISPLAY");
}

TEST(NoSessionBus, Child) { expect_child_run_passes("SecretStoreChild.NoSessionBus", ChildBus::none, 1); }

TEST(SecretStoreChild, NoDefaultCollection) {
  if (!in_child_run()) GTEST_SKIP() << "runs inside NoDefaultCollection.Child";
  Entry e = entry("test.secret-store.fresh", "user");
  auto got = e.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_FALSE(got->has_value());
  auto set = e.set("x");
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().message.starts_with("Couldn't access platform secure storage: Object does not exist at path"))
      << set.error().message;
}

TEST(NoDefaultCollection, Child) {
  expect_child_run_passes("SecretStoreChild.NoDefaultCollection", ChildBus::activated, 1);
}

TEST(NoSecretService, Child) {
  expect_child_run_passes("SecretStoreChild.NoSecretServiceOnTheBus", ChildBus::bare, 1);
}

// Needs a display for the prompt: the session's harness run with one gives
// it (platform_secret_store_prompt_test).
TEST(UnansweredPrompt, Child) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "the keyring's prompt needs a display";
  setenv("LAUNCHER_TEST_SECRET_PROMPT_SECONDS", "8", 1);
  expect_child_run_passes("SecretStoreChild.UnansweredUnlockPromptCountsAsDismissed", ChildBus::keyring, 1);
}

TEST(LockedCollection, Child) {
  expect_child_run_passes("SecretStoreChild.LockedCollectionIsNotAMissingEntry", ChildBus::keyring, 1);
}

}  // namespace
}  // namespace launcher::secret_store
