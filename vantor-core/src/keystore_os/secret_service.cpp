// The platform credential store: the Secret Service of the user's session, through
// libsecret. One item per secret, found by the attributes "service" and "username".
#include <libsecret/secret.h>
#include <sodium.h>

#include "keystore_os/os_store.hpp"

namespace vantor::keystore_os {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "me.brindlex.Key";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

struct Attrs {
  explicit Attrs(const CredentialEntry& e) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(e.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(e.user.c_str()));
  }
  ~Attrs() { g_hash_table_unref(table); }
  Attrs(const Attrs&) = delete;
  Attrs& operator=(const Attrs&) = delete;
  GHashTable* table;
};

PlatformError from_gerror(GError* err) {
  PlatformError e;
  // No bus or no service answering: the store cannot be reached at all.
  e.kind = (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR) ? PlatformError::Kind::no_storage
                                                                       : PlatformError::Kind::failure;
  e.text = err->message ? err->message : "unknown error";
  g_error_free(err);
  return e;
}

class SecretService final : public CredentialStore {
 public:
  Result<std::optional<SecretBytes>, PlatformError> read(const CredentialEntry& e) override {
    Attrs attrs(e);
    GError* err = nullptr;
    GList* items = secret_password_searchv_sync(
        schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err);
    if (err) return unexpected(from_gerror(err));
    const guint count = g_list_length(items);
    if (count == 0) return std::optional<SecretBytes>();
    Result<std::optional<SecretBytes>, PlatformError> out = std::optional<SecretBytes>();
    if (count > 1) {
      out = unexpected(PlatformError{PlatformError::Kind::malformed, "several items match"});
    } else {
      SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(items->data), nullptr, &err);
      if (err) {
        out = unexpected(from_gerror(err));
      } else if (!value) {
        out = unexpected(PlatformError{PlatformError::Kind::malformed, "item without a value"});
      } else {
        gsize len = 0;
        const gchar* p = secret_value_get(value, &len);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
        if (!g_utf8_validate(p, static_cast<gssize>(len), nullptr))
          out = unexpected(PlatformError{PlatformError::Kind::malformed, "value is not text"});
        else
          out = std::optional<SecretBytes>(SecretBytes(ByteView(bytes, len)));
        // The value object is ours alone; clear its copy of the text before release.
        sodium_memzero(const_cast<gchar*>(p), len);
        secret_value_unref(value);
      }
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  Result<void, PlatformError> write(const CredentialEntry& e, std::string_view value) override {
    Attrs attrs(e);
    std::string text(value);  // needs a terminator
    GError* err = nullptr;
    secret_password_storev_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, e.target.c_str(), text.c_str(),
                                nullptr, &err);
    wipe(text);
    if (err) return unexpected(from_gerror(err));
    return {};
  }

  Result<void, PlatformError> remove(const CredentialEntry& e) override {
    Attrs attrs(e);
    GError* err = nullptr;
    secret_password_clearv_sync(schema(), attrs.table, nullptr, &err);  // false: nothing there
    if (err) return unexpected(from_gerror(err));
    return {};
  }
};

}  // namespace

CredentialStorePtr open_secret_service() { return std::make_shared<SecretService>(); }

}  // namespace vantor::keystore_os
