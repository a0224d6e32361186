#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

#include "platform/glib_ptr.h"

namespace launcher::secret_store {

namespace {

constexpr const char* kApplication = "launcher";

void unref_value(SecretValue* value) { secret_value_unref(value); }
void item_list_free(GList* items) { g_list_free_full(items, g_object_unref); }

using ServicePtr = GObjectPtr<SecretService>;
using ValuePtr = UniqueHandle<SecretValue, unref_value>;
using ItemList = UniqueHandle<GList, item_list_free>;

// Matches on the attributes alone, whatever schema name another client used.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error platform_failure(std::string_view cause) {
  return make_error("Platform secure storage failure: " + std::string(cause));
}
Error no_access(std::string_view cause) {
  return make_error("Couldn't access platform secure storage: " + std::string(cause));
}

// A refused access (locked, dismissed prompt, no collection to write to) is
// told apart from a store that cannot be reached or misbehaves.
Error from_gerror(const GError* error) {
  const std::string cause = error->message != nullptr ? error->message : "unknown error";
  if (error->domain == SECRET_ERROR &&
      (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT))
    return no_access(cause);
  // gnome-keyring answers a missing default collection with UnknownMethod
  // ("Object does not exist at path ...").
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
       error->code == G_DBUS_ERROR_ACCESS_DENIED))
    return no_access(cause);
  return platform_failure(cause);
}

Result<ServicePtr> connect() {
  GErrorSlot error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (service == nullptr) return from_gerror(error.get());
  return ServicePtr(service);
}

GHashTablePtr lookup_attributes(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, g_strdup("username"), g_strdup(account.c_str()));
  g_hash_table_insert(table, g_strdup("target"), g_strdup("default"));
  return GHashTablePtr(table);
}

// Every item with the entry's three attributes, unlocked: an item that stays
// locked (the unlock prompt was dismissed or cannot be shown) is a failure.
Result<ItemList> find_items(SecretService* service, const std::string& name, const std::string& account) {
  GHashTablePtr attributes = lookup_attributes(name, account);
  GErrorSlot error;
  GList* found = secret_service_search_sync(service, schema(), attributes.get(), SECRET_SEARCH_ALL,
                                            nullptr, error.out());
  if (error) return from_gerror(error.get());
  ItemList items(found);

  GList* locked = nullptr;
  for (GList* l = items.get(); l != nullptr; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_append(locked, l->data);
  if (locked != nullptr) {
    // Unlocking may prompt the user; an unlock that was refused or could not
    // prompt leaves the items locked.
    const guint wanted = g_list_length(locked);
    GList* unlocked = nullptr;
    GErrorSlot unlock_error;
    secret_service_unlock_sync(service, locked, nullptr, &unlocked, unlock_error.out());
    g_list_free(locked);
    const guint got = g_list_length(unlocked);
    item_list_free(unlocked);
    if (unlock_error) return from_gerror(unlock_error.get());
    if (got < wanted) return no_access("the collection is locked");
  }
  return items;
}

Result<std::string> text_of(SecretValue* value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (bytes == nullptr) length = 0;
  if (length > 0 && !g_utf8_validate_len(bytes, length, nullptr))
    return make_error("Data is not UTF-8 encoded");
  return std::string(bytes == nullptr ? "" : bytes, length);
}

}  // namespace

Result<Entry> Entry::open(std::string service, std::string account) {
  if (service.empty()) return platform_failure("the service name is empty");
  if (account.empty()) return platform_failure("the account name is empty");
  return Entry(std::move(service), std::move(account));
}

Result<std::optional<std::string>> Entry::get() const {
  auto service = connect();
  if (!service) return std::move(service).error();
  auto items = find_items(service->get(), service_, account_);
  if (!items) return std::move(items).error();
  if (items->get() == nullptr) return std::optional<std::string>();

  auto* item = SECRET_ITEM(items->get()->data);
  GErrorSlot error;
  if (!secret_item_load_secret_sync(item, nullptr, error.out())) {
    return error ? from_gerror(error.get()) : platform_failure("the secret could not be loaded");
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return no_access("the item is locked");
  auto text = text_of(value.get());
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

Result<void> Entry::set(std::string_view secret) const {
  auto service = connect();
  if (!service) return std::move(service).error();
  auto items = find_items(service->get(), service_, account_);
  if (!items) return std::move(items).error();

  const std::string text(secret);
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  GErrorSlot error;
  if (items->get() != nullptr) {
    secret_item_set_secret_sync(SECRET_ITEM(items->get()->data), value.get(), nullptr, error.out());
  } else {
    GHashTablePtr attributes = lookup_attributes(service_, account_);
    g_hash_table_insert(attributes.get(), g_strdup("application"), g_strdup(kApplication));
    const std::string label = "Password for '" + account_ + "' on '" + service_ + "'";
    secret_service_store_sync(service->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                              label.c_str(), value.get(), nullptr, error.out());
  }
  if (error) return from_gerror(error.get());
  return success();
}

Result<bool> Entry::remove() const {
  auto service = connect();
  if (!service) return std::move(service).error();
  auto items = find_items(service->get(), service_, account_);
  if (!items) return std::move(items).error();
  if (items->get() == nullptr) return false;
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    GErrorSlot error;
    secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, error.out());
    if (error) return from_gerror(error.get());
  }
  return true;
}

}  // namespace launcher::secret_store
