/*
 * Maps the three credential-manager calls onto libsecret's synchronous password calls, using one
 * schema. Items are keyed by a "target" attribute, and writes also tag them with "user". Reads and
 * deletes match on target alone. A GError becomes an E_FAIL platform error and an absent item
 * becomes the not-found HRESULT, so the base class's error sorting applies unchanged.
 */
#include "platform/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "base/scoped_handle.hpp"
#include "platform/common/glib_ptr.hpp"

namespace pordavix::platform::credentials {
namespace {

// Items of this schema carry the generic credential's target name (the key) and user name.
const SecretSchema* credential_schema() {
  // Built once, on first use; as a static it gives libsecret a schema pointer that stays valid for
  // the rest of the program. Attribute slots past the two stay zeroed, which ends the list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.pordavix.GenericCredential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

using SecretValuePtr = std::unique_ptr<SecretValue, base::ReleaseWith<secret_value_unref>>;
using Table = GHashTablePtr;

// Attribute tables borrow the texts they are given.
Table attributes_of(const std::string& target, const std::string* user = nullptr) {
  // No destroy functions are given, so the table frees neither keys nor values; the caller's
  // strings must outlive the table.
  Table t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  // The user attribute is added only by writes, so a lookup or clear by target finds the item
  // whatever user it was stored with.
  if (user) g_hash_table_insert(t.get(), const_cast<char*>("user"), const_cast<char*>(user->c_str()));
  return t;
}

// Takes ownership of the GError and frees it. A null error or a null message falls back to a fixed
// text, and every failure gets E_FAIL_HR.
PlatformError failure(GError* raw) {
  const GErrorPtr e(raw);
  return PlatformError{E_FAIL_HR, e && e->message ? e->message : "Secret Service request failed"};
}

}  // namespace

PlatformResult<GenericCredential> SecretServiceStore::cred_read(std::string_view target_name) {
  GenericCredential c;
  // Stored in c before the table is built, because the table borrows this string's characters.
  c.target_name = std::string(target_name);
  auto attributes = attributes_of(c.target_name);
  GError* error = nullptr;
  SecretValuePtr value(
      secret_password_lookupv_binary_sync(credential_schema(), attributes.get(), nullptr, &error));
  // The error is checked first. A null value with no error means no item matched.
  if (error) return std::unexpected(failure(error));
  if (!value) return std::unexpected(hresult_error(kNotFoundHr));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // Copies exactly length bytes, so embedded zero bytes survive. The user name and comment are not
  // read back.
  c.blob.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  return c;
}

PlatformResult<void> SecretServiceStore::cred_write(const GenericCredential& credential) {
  // Enforces the same limits as CredWriteW before any bus call.
  if (!within_limits(credential)) return std::unexpected(hresult_error(kInvalidParameterHr));
  auto attributes = attributes_of(credential.target_name, &credential.user_name);
  SecretValuePtr value(
      secret_value_new(reinterpret_cast<const gchar*>(credential.blob.data()),
                       static_cast<gssize>(credential.blob.size()), "application/octet-stream"));
  // Only Session goes to the session collection; LocalMachine and Enterprise both go to the
  // default collection.
  const char* collection =
      credential.persist == Persist::Session ? SECRET_COLLECTION_SESSION : SECRET_COLLECTION_DEFAULT;
  // An empty comment labels the item with its target name instead.
  const std::string& label = credential.comment.empty() ? credential.target_name : credential.comment;
  // Storing replaces the item with the same attributes, as writing a credential replaces it.
  GError* error = nullptr;
  if (!secret_password_storev_binary_sync(credential_schema(), attributes.get(), collection, label.c_str(),
                                          value.get(), nullptr, &error))
    return std::unexpected(failure(error));
  return {};
}

PlatformResult<void> SecretServiceStore::cred_delete(std::string_view target_name) {
  // Copied into an owned string, because the attribute table borrows its characters for the call.
  const std::string target(target_name);
  auto attributes = attributes_of(target);
  GError* error = nullptr;
  const gboolean removed = secret_password_clearv_sync(credential_schema(), attributes.get(), nullptr, &error);
  if (error) return std::unexpected(failure(error));
  // Without an error, FALSE means no item matched, which is reported as not found.
  if (!removed) return std::unexpected(hresult_error(kNotFoundHr));
  return {};
}

std::shared_ptr<CredentialStore> system_credential_store() {
  // One store for the whole program, created on the first call and shared by every caller.
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace pordavix::platform::credentials
