/*
 * Runs a small D-Bus service on a thread of its own, so that a client can store, find and delete
 * secrets against it. start() connects and registers the objects; GDBus then delivers method calls
 * to on_call, which passes them to answer(), and property reads to on_property. The test's calls
 * that touch the bus go through run(), which executes them on that same thread and waits. Both
 * sides share the recorded state under mu_, and changed_ wakes a test waiting on it. start() has
 * to succeed before a prompt or a held write can exist.
 */
#pragma once
// A Secret Service of our own on the test's private bus, enough of it for libsecret:
// plain sessions, items found by attributes, their secrets, deletion, and a keyring
// that asks for a password first: the first CreateItem answers with a prompt that
// completes only when the test says, or is dismissed. It records what it was asked.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testing {

class FakeSecretService {
 public:
  struct Item {
    std::map<std::string, std::string> attributes;
    // Raw bytes with an explicit length, so a key containing zero bytes is kept whole.
    std::string secret;
  };

  FakeSecretService() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] {
      // GDBus dispatches an object's calls to the context that was the thread default when it was
      // registered. This push is what brings them to this thread.
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~FakeSecretService() {
    // Waiting for this call also proves that the loop is running. A quit sent before
    // g_main_loop_run has started would be lost, and the join below would hang.
    run([this] {
      // A reply consumes its invocation, so writes still parked are answered with an error here,
      // while the connection exists; their callers get a failure rather than waiting for a
      // timeout.
      for (auto& w : held_) g_dbus_method_invocation_return_dbus_error(w.inv, "org.freedesktop.DBus.Error.Failed", "gone");
      held_.clear();
      // Ids exist only after conn_ was set, so after a failed connect this loop has nothing to do.
      for (guint id : registrations_) g_dbus_connection_unregister_object(conn_, id);
      if (conn_) g_object_unref(conn_);
    });
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    if (nodes_) g_dbus_node_info_unref(nodes_);
  }

  // Empty on success: connected to the session bus of DBUS_SESSION_BUS_ADDRESS, the
  // service's name owned and its objects served.
  std::string start() {
    std::string why;
    // Capturing why by reference works because run() returns only after the closure has finished.
    // On failure, whatever was already created stays in conn_ and nodes_ for the destructor to
    // release.
    run([&] {
      GError* err = nullptr;
      // A connection of its own, not the process-wide one that g_bus_get_sync shares. The message
      // bus flag makes GDBus send the Hello a bus requires before other calls.
      conn_ = g_dbus_connection_new_for_address_sync(
          g_getenv("DBUS_SESSION_BUS_ADDRESS"),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      if (!conn_) {
        why = err->message;
        g_error_free(err);
        return;
      }
      nodes_ = g_dbus_node_info_new_for_xml(XML, &err);
      if (!nodes_) {
        why = err->message;
        g_error_free(err);
        return;
      }
      GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (!r) {
        why = err->message;
        g_error_free(err);
        return;
      }
      g_variant_unref(r);
      serve("/org/freedesktop/secrets", "org.freedesktop.Secret.Service");
      serve("/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection");
      serve(PROMPT, "org.freedesktop.Secret.Prompt");
    });
    return why;
  }

  // What the test reads and decides, under the lock.
  template <class F>
  auto with(F f) {
    // mu_ is not recursive, so f must not call with(), wait_for(), complete_prompt() or
    // release_writes(): each needs mu_ again, here or on the service thread. The plain auto return
    // type copies the result out before the lock goes.
    std::lock_guard lock(mu_);
    return f(*this);
  }
  // Waits up to 10 s for pred over the recorded state.
  bool wait_for(const std::function<bool(FakeSecretService&)>& pred) {
    std::unique_lock lock(mu_);
    // pred runs under the lock, once at the start and again after each notification. A change to
    // the state that does not notify changed_ may go unseen until the time is up; the result is
    // pred's last answer.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return pred(*this); });
  }
  // Completes the pending prompt as if the person chose a password: the item is made.
  void complete_prompt() {
    run([this] {
      std::string path;
      {
        std::lock_guard lock(mu_);
        // After a dismissal nothing is pending: no item is made and no signal is sent, and the
        // call simply returns.
        if (!pending_) return;
        path = add_item_locked(std::move(*pending_));
        pending_.reset();
        // From now on CreateItem writes directly. Dismiss leaves this false, so the next write
        // after a dismissal prompts again.
        keyring_made = true;
        prompt_open = false;
      }
      changed_.notify_all();
      // Sent after the lock is released. The false means not dismissed, and the path tells the
      // client which item its CreateItem produced.
      emit_completed(false, g_variant_new_object_path(path.c_str()));
    });
  }

  // Answers the writes that hold_writes kept waiting, in order: each item is made then.
  void release_writes() {
    run([this] {
      std::vector<Held> waiting;
      {
        std::lock_guard lock(mu_);
        // Taken out under the lock but written after it, since write_item locks mu_ itself. Two
        // held writes with the same attributes leave one item, the later.
        waiting.swap(held_);
        hold_writes = false;
      }
      for (auto& w : waiting) write_item(std::move(w.item), w.inv);
    });
  }

  // Recorded, and read or set by the test under the lock.
  std::map<std::string, Item> items;  // by object path
  bool hold_writes = false;           // a write once the keyring exists waits for release_writes
  // A running total: releasing the writes does not lower it.
  int writes_held = 0;
  bool keyring_made = false;          // until then, the first CreateItem prompts
  bool prompt_open = false;
  // Counts of the Prompt, Dismiss and Delete calls received. An item replaced by a newer write
  // does not add to deletes.
  int prompts = 0, dismissed = 0, deletes = 0;

 private:
  // GDBus checks incoming calls against this description and rejects unknown methods and wrong
  // argument types itself, so answer() can take arguments by index without checking them. A new
  // method needs an entry here and a branch there.
  static constexpr const char* XML = R"xml(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
    <method name="SearchItems"><arg direction="in" type="a{ss}"/>
      <arg direction="out" type="ao"/><arg direction="out" type="ao"/></method>
    <method name="Unlock"><arg direction="in" type="ao"/><arg direction="out" type="ao"/><arg direction="out" type="o"/></method>
    <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/></method>
    <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
      <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
    <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/></method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg direction="out" type="o"/></method>
    <method name="GetSecret"><arg direction="in" type="o"/><arg direction="out" type="(oayays)"/></method>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";
  // Given to each client that opens a session; plain sessions carry no key that would tell them
  // apart.
  static constexpr const char* SESSION = "/org/freedesktop/secrets/session/1";
  // One path for all prompts, matching the single pending_ slot: another CreateItem before the
  // answer replaces the item that waits.
  static constexpr const char* PROMPT = "/org/freedesktop/secrets/prompt/1";

  // Executes fn on the service thread and blocks until it is done. The context is not the calling
  // test thread's default, so GLib queues the call, even if the loop has yet to start. Do not call
  // it with mu_ held: the closures of complete_prompt and release_writes lock it.
  void run(const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    struct Call {
      const std::function<void()>* fn;
      std::mutex* m;
      std::condition_variable* cv;
      bool* done;
      // GLib hands the call over through locks ThreadSanitizer cannot see: this makes
      // the order it already gives visible.
      std::atomic<bool> handed{false};
    } call{&fn, &m, &cv, &done};
    call.handed.store(true, std::memory_order_release);
    g_main_context_invoke(ctx_, [](gpointer p) -> gboolean {
      auto* c = static_cast<Call*>(p);
      if (c->handed.load(std::memory_order_acquire)) (*c->fn)();
      std::lock_guard lock(*c->m);
      *c->done = true;
      // Notified with the lock held: m and cv live on the waiter's stack, and it cannot leave
      // wait() and destroy them until it has the lock back.
      c->cv->notify_all();
      return G_SOURCE_REMOVE;
    }, &call);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

  // Has to run on the service thread, whose default context then receives the object's calls.
  // GDBus returns 0 when registration fails, for instance for a path and interface already served,
  // and such an id is not recorded.
  guint serve(const std::string& path, const char* iface) {
    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(nodes_, iface);
    const guint id = g_dbus_connection_register_object(conn_, path.c_str(), info, &vtable, this, nullptr, nullptr);
    if (id) registrations_.push_back(id);
    return id;
  }

  // On the service's thread.
  std::string add_item_locked(Item item) {
    // The counter only rises, so the path of a removed item is not used again: the first item is
    // login/1, and after its deletion the next is login/2.
    const std::string path = "/org/freedesktop/secrets/collection/login/" + std::to_string(++next_item_);
    items.emplace(path, std::move(item));
    item_objects_[path] = serve(path, "org.freedesktop.Secret.Item");
    return path;
  }
  void remove_item_locked(const std::string& path) {
    items.erase(path);
    if (auto it = item_objects_.find(path); it != item_objects_.end()) {
      g_dbus_connection_unregister_object(conn_, it->second);
      // Dropped here too, or the destructor would unregister the same id a second time.
      std::erase(registrations_, it->second);
      item_objects_.erase(it);
    }
  }

  // On the service's thread, without the lock: the item replaces any of the same attributes.
  void write_item(Item item, GDBusMethodInvocation* inv) {
    std::unique_lock lock(mu_);
    // Paths are copied first, because removing an item inside the loop would invalidate the
    // iterator and the key it refers to.
    std::vector<std::string> replaced;
    for (const auto& [p, old] : items)
      if (matches(old, item.attributes)) replaced.push_back(p);
    for (const auto& p : replaced) remove_item_locked(p);
    const auto made = add_item_locked(std::move(item));
    lock.unlock();
    changed_.notify_all();
    // The "/" in the place of the prompt tells the client that none is needed.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", made.c_str(), "/"));
  }

  void emit_completed(bool dismissed_now, GVariant* result) {
    // The null destination broadcasts the signal to whoever subscribed. The floating result is
    // taken over by the tuple, so callers do not release it.
    g_dbus_connection_emit_signal(conn_, nullptr, PROMPT, "org.freedesktop.Secret.Prompt", "Completed",
                                  g_variant_new("(bv)", dismissed_now, result), nullptr);
  }

  static std::map<std::string, std::string> attributes_of(GVariant* dict) {
    std::map<std::string, std::string> out;
    GVariantIter it;
    // Both point into dict and are not freed; the map copies them, so the result outlives dict.
    const gchar *k, *v;
    g_variant_iter_init(&it, dict);
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) out[k] = v;
    return out;
  }
  // True if item has each wanted pair; extra attributes do not matter. An empty want matches any
  // item, which is how the Items property lists them all.
  static bool matches(const Item& item, const std::map<std::string, std::string>& want) {
    for (const auto& [k, v] : want) {
      auto it = item.attributes.find(k);
      if (it == item.attributes.end() || it->second != v) return false;
    }
    return true;
  }
  static GVariant* secret_of(const std::string& value) {
    // Session, parameters, value, content type. A plain session needs no parameters, hence the
    // empty array. The bytes are copied, so value may go once this returns.
    return g_variant_new("(o@ay@ays)", SESSION, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
                         "text/plain");
  }
  GVariant* paths_locked(const std::map<std::string, std::string>& want) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
    // Map order compares paths as text, so login/10 comes before login/2.
    for (const auto& [path, item] : items)
      if (matches(item, want)) g_variant_builder_add(&b, "o", path.c_str());
    return g_variant_builder_end(&b);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
                      GVariant* args, GDBusMethodInvocation* inv, gpointer data) {
    static_cast<FakeSecretService*>(data)->answer(path, iface, method, args, inv);
  }

  void answer(const std::string& path, const std::string& iface, const std::string& method, GVariant* args,
              GDBusMethodInvocation* inv) {
    // Branches read and change state under the lock, then release it before they reply. A reply
    // consumes inv, so each path must answer exactly once, or park inv in held_ to be answered
    // later.
    std::unique_lock lock(mu_);
    if (method == "OpenSession") {
      const gchar* algorithm = nullptr;
      g_variant_get_child(args, 0, "&s", &algorithm);
      // libsecret first proposes an encrypted session and falls back to plain when it gets
      // NotSupported, so this particular error name matters.
      if (std::string(algorithm) != "plain") {
        lock.unlock();
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.NotSupported", "plain only");
        return;
      }
      lock.unlock();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(vo)", g_variant_new_string(""), SESSION));
    } else if (method == "SearchItems") {
      GVariant* dict = g_variant_get_child_value(args, 0);
      auto want = attributes_of(dict);
      g_variant_unref(dict);
      GVariant* found = paths_locked(want);
      lock.unlock();
      // The service's reply has two lists, unlocked and locked, and the second is empty since
      // nothing here is locked. The collection's reply has one list.
      if (iface == "org.freedesktop.Secret.Service")
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao@ao)", found, g_variant_new("ao", nullptr)));
      else
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@ao)", found));
    } else if (method == "Unlock") {
      // Whatever was asked for is reported as unlocked at once, without a prompt.
      GVariant* objects = g_variant_get_child_value(args, 0);
      lock.unlock();
      GVariant* reply = g_variant_new("(@aoo)", objects, "/");  // takes a reference of its own
      g_variant_unref(objects);
      g_dbus_method_invocation_return_value(inv, reply);
    } else if (method == "GetSecrets") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
      GVariantIter it;
      const gchar* p = nullptr;
      GVariant* wanted = g_variant_get_child_value(args, 0);
      g_variant_iter_init(&it, wanted);
      // p points into wanted, which is therefore released after the loop. Paths with no item are
      // left out of the reply rather than failing it.
      while (g_variant_iter_next(&it, "&o", &p))
        if (auto found = items.find(p); found != items.end())
          g_variant_builder_add(&b, "{o@(oayays)}", p, secret_of(found->second.secret));
      g_variant_unref(wanted);
      lock.unlock();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
    } else if (method == "ReadAlias") {
      lock.unlock();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/org/freedesktop/secrets/aliases/default"));
    } else if (method == "CreateItem") {
      Item item;
      GVariant* props = g_variant_get_child_value(args, 0);
      // Null when the property is missing or of another type; the item then keeps an empty
      // attribute map.
      GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
      if (attrs) {
        item.attributes = attributes_of(attrs);
        g_variant_unref(attrs);
      }
      g_variant_unref(props);
      GVariant* secret = g_variant_get_child_value(args, 1);
      // Child 2 of (oayays) is the secret itself, after the session and the parameters.
      GVariant* value = g_variant_get_child_value(secret, 2);
      gsize n = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
      // bytes belongs to value, so the copy has to come before the unref.
      item.secret.assign(bytes, n);
      g_variant_unref(value);
      g_variant_unref(secret);
      if (!keyring_made) {
        // The item is not in items yet. The client gets "/" for the item plus the prompt's path,
        // and must call Prompt there before prompt_open turns true.
        pending_ = std::move(item);
        lock.unlock();
        g_dbus_method_invocation_return_value(inv, g_variant_new("(oo)", "/", PROMPT));
        return;
      }
      if (hold_writes) {
        held_.push_back({std::move(item), inv});
        ++writes_held;
        lock.unlock();
        changed_.notify_all();
        return;
      }
      lock.unlock();
      write_item(std::move(item), inv);
    } else if (method == "Delete") {
      // This unregisters the very object being called; the reply below still works because the
      // invocation holds its own reference to the connection.
      remove_item_locked(path);
      ++deletes;
      lock.unlock();
      changed_.notify_all();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", "/"));
    } else if (method == "GetSecret") {
      auto found = items.find(path);
      GVariant* s = found == items.end() ? nullptr : secret_of(found->second.secret);
      lock.unlock();
      if (!s)
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Secret.Error.NoSuchObject", "no such item");
      else
        g_dbus_method_invocation_return_value(inv, g_variant_new("(@(oayays))", s));
    } else if (method == "Prompt") {
      ++prompts;
      prompt_open = true;
      lock.unlock();
      changed_.notify_all();
      g_dbus_method_invocation_return_value(inv, nullptr);  // answered later, or dismissed
    } else if (method == "Dismiss") {
      ++dismissed;
      prompt_open = false;
      // With this empty, a complete_prompt that comes too late finds nothing to write.
      pending_.reset();
      lock.unlock();
      changed_.notify_all();
      g_dbus_method_invocation_return_value(inv, nullptr);
      emit_completed(true, g_variant_new_object_path("/"));
    } else {
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method.c_str());
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<FakeSecretService*>(data);
    // Held until the value is built. GDBus sends the reply after the return, so there is no early
    // unlock as in answer().
    std::lock_guard lock(self->mu_);
    const std::string p(path), n(name);
    if (n == "Collections") {
      const gchar* one[] = {"/org/freedesktop/secrets/aliases/default"};
      return g_variant_new_objv(one, 1);
    }
    if (n == "Items") return self->paths_locked({});
    if (n == "Label") return g_variant_new_string("Login");
    if (n == "Locked") return g_variant_new_boolean(FALSE);
    if (n == "Created" || n == "Modified") return g_variant_new_uint64(0);
    if (n == "Attributes") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
      if (auto it = self->items.find(p); it != self->items.end())
        for (const auto& [k, v] : it->second.attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
      return g_variant_builder_end(&b);
    }
    return nullptr;
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* nodes_ = nullptr;
  std::vector<guint> registrations_;
  std::map<std::string, guint> item_objects_;
  // Guards the public state, pending_, held_, next_item_ and item_objects_ between the two
  // threads. The connection, the node description and the registrations are handled on the service
  // thread.
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Item> pending_;
  // A CreateItem without its reply. The entry owns inv until release_writes or the destructor
  // answers it.
  struct Held {
    Item item;
    GDBusMethodInvocation* inv;
  };
  std::vector<Held> held_;
  int next_item_ = 0;
};

}  // namespace vantor::testing
