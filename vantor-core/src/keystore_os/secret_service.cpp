// The platform credential store: the Secret Service of the user's session, through
// libsecret. One item per secret, found by the attributes "service" and "username".
// Every call has its own cancellable, so that a start that gave up on it can stop it.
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

// The service proxy of one call. Its class tells the call's StoreCalls when libsecret
// waits on a prompt of the store (the synchronous calls run the asynchronous ones).
struct PromptingService {
  SecretService parent;
};
struct PromptingServiceClass {
  SecretServiceClass parent_class;
};

GType prompting_service_get_type();
G_DEFINE_TYPE(PromptingService, prompting_service, SECRET_TYPE_SERVICE)

constexpr const char* CALLS_KEY = "vantor-store-calls";

StoreCalls* calls_of(SecretService* self) {
  return static_cast<StoreCalls*>(g_object_get_data(G_OBJECT(self), CALLS_KEY));
}

// The prompt is run here rather than by the parent class: libsecret 0.20.5 keeps an
// extra reference to every completed prompt's result there, which is never dropped.
void prompt_performed(GObject* source, GAsyncResult* result, gpointer user_data) {
  GTask* task = G_TASK(user_data);
  GError* error = nullptr;
  GVariant* value = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
  if (value)
    g_task_return_pointer(task, value, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  else if (error)
    g_task_return_error(task, error);
  else
    g_task_return_pointer(task, nullptr, nullptr);  // dismissed: no value, no error
  g_object_unref(task);
}

void prompting_prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                            GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  if (auto* calls = calls_of(self)) calls->prompt_shown(true);
  GTask* task = g_task_new(self, cancellable, callback, user_data);
  secret_prompt_perform(prompt, nullptr, return_type, cancellable, prompt_performed, task);
}

GVariant* prompting_prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
  if (auto* calls = calls_of(self)) calls->prompt_shown(false);
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void prompting_service_class_init(PromptingServiceClass* klass) {
  auto* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_async = prompting_prompt_async;
  service->prompt_finish = prompting_prompt_finish;
}
void prompting_service_init(PromptingService*) {}

// One call: its cancellable, entered in the calls, and the service opened for it.
class Call {
 public:
  explicit Call(const StoreCallsPtr& calls) : calls_(calls), cancellable_(g_cancellable_new(), g_object_unref) {
    if (calls_ && KeepCallsRunning::active())
      id_ = calls_->begin([] {});
    else if (calls_)
      id_ = calls_->begin([c = cancellable_] { g_cancellable_cancel(c.get()); });
  }
  ~Call() {
    if (service_) g_object_unref(service_);
    if (calls_) calls_->end(id_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  // The service, or null with `err` set.
  SecretService* service(GError** err) {
    service_ = secret_service_open_sync(prompting_service_get_type(), nullptr, SECRET_SERVICE_NONE, cancellable(), err);
    if (service_ && calls_) g_object_set_data(G_OBJECT(service_), CALLS_KEY, calls_.get());
    return service_;
  }

 private:
  StoreCallsPtr calls_;
  std::shared_ptr<GCancellable> cancellable_;
  std::uint64_t id_ = 0;
  SecretService* service_ = nullptr;
};

class SessionStore final : public CredentialStore {
 public:
  explicit SessionStore(StoreCallsPtr calls) : calls_(std::move(calls)) {}

  Result<std::optional<SecretBytes>, PlatformError> read(const CredentialEntry& e) override {
    Attrs attrs(e);
    Call call(calls_);
    GError* err = nullptr;
    ::SecretService* service = call.service(&err);
    if (!service) return unexpected(from_gerror(err));
    GList* items = secret_service_search_sync(
        service, schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        call.cancellable(), &err);
    if (err) return unexpected(from_gerror(err));
    const guint count = g_list_length(items);
    if (count == 0) return std::optional<SecretBytes>();
    Result<std::optional<SecretBytes>, PlatformError> out = std::optional<SecretBytes>();
    if (count > 1) {
      out = unexpected(PlatformError{PlatformError::Kind::malformed, "several items match"});
    } else {
      SecretValue* value =
          secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(items->data), call.cancellable(), &err);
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
    Call call(calls_);
    GError* err = nullptr;
    ::SecretService* service = call.service(&err);
    if (!service) return unexpected(from_gerror(err));
    std::string text(value);  // needs a terminator
    SecretValue* secret = secret_value_new(text.c_str(), -1, "text/plain");  // wiped on release
    wipe(text);
    secret_service_store_sync(service, schema(), attrs.table, SECRET_COLLECTION_DEFAULT, e.target.c_str(), secret,
                              call.cancellable(), &err);
    secret_value_unref(secret);
    if (err) return unexpected(from_gerror(err));
    return {};
  }

  Result<void, PlatformError> remove(const CredentialEntry& e) override {
    Attrs attrs(e);
    Call call(calls_);
    GError* err = nullptr;
    ::SecretService* service = call.service(&err);
    if (!service) return unexpected(from_gerror(err));
    secret_service_clear_sync(service, schema(), attrs.table, call.cancellable(), &err);  // false: nothing there
    if (err) return unexpected(from_gerror(err));
    return {};
  }

 private:
  StoreCallsPtr calls_;
};

}  // namespace

CredentialStorePtr open_secret_service(StoreCallsPtr calls) { return std::make_shared<SessionStore>(std::move(calls)); }

}  // namespace vantor::keystore_os
