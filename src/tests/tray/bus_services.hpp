/*
 * Runs a D-Bus client connection on its own main loop thread and builds three fake desktop
 * services on top of it. Test code hands work to that thread with run(), which blocks until the
 * work is finished. Each service registers its object in its constructor and only then asks for
 * its well-known name, so a client that sees the name finds the object ready. Incoming calls reach
 * on_call() on the bus thread; there record() stores data under mu_ and wakes wait_for(). Each
 * service's destructor closes the bus before its own members go away.
 */
#pragma once
// D-Bus test services on the process's private session bus: a connection on a thread of
// its own (so signals and calls to our services are served while the test waits), a
// StatusNotifierWatcher, a notification server and a settings portal. Each records what
// it was told; tests wait for a record with a bound, never for a fixed time.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_bus.hpp"

namespace brindlex::testing {

// One private bus for the whole test process: GLib and libnotify keep the session bus
// they first found, so it must outlive every test.
inline const std::string& private_bus() {
  static vantor::testing::PrivateSessionBus bus;
  static const std::string why = bus.start();
  static const std::string address = why.empty() ? bus.address() : std::string();
  return address;
}

class BusThread {
 public:
  // address: another bus than the shared private one.
  explicit BusThread(const std::string& address = {}) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // The thread starts in the constructor body, when the members declared after thread_, such as
    // mu_ and changed_, are already constructed. GDBus delivers signals and method calls to the
    // context that is thread-default where they are registered, hence the push before the loop
    // runs.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    // run() blocks until the closure has finished, so the reference to address stays valid. It
    // also ensures that the loop is running before the destructor can quit it. No error is asked
    // for, so a failed connection shows only as a null conn.
    run([this, &address] {
      conn = g_dbus_connection_new_for_address_sync(
          (address.empty() ? private_bus() : address).c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    });
  }
  virtual ~BusThread() {
    // The order matters: close_bus() needs the loop to be running, the join needs it to have quit,
    // and the loop and context may be released only when the thread no longer uses them.
    close_bus();
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  void run(const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    struct Call {
      const std::function<void()>* fn;
      std::mutex* m;
      std::condition_variable* cv;
      bool* done;
    } call{&fn, &m, &cv, &done};
    // GLib hands the call over through its own futex-based locks, which ThreadSanitizer
    // does not see: the call is passed through a mutex of ours instead.
    {
      std::lock_guard lock(calls_mu_);
      calls_.push_back(&call);
    }
    // Each invocation queues one source and takes one entry off calls_, so entries and sources
    // stay matched. The lambda captures nothing because GLib takes a plain function pointer; the
    // object travels as the user data.
    g_main_context_invoke(ctx_, [](gpointer p) -> gboolean {
      auto* self = static_cast<BusThread*>(p);
      Call* c;
      {
        std::lock_guard lock(self->calls_mu_);
        c = static_cast<Call*>(self->calls_.front());
        self->calls_.pop_front();
      }
      (*c->fn)();
      std::lock_guard lock(*c->m);
      *c->done = true;
      // Notified with the lock still held: cv lives on the waiter's stack, and the waiter could
      // otherwise see done, return and destroy cv before this call.
      c->cv->notify_all();
      return G_SOURCE_REMOVE;
    }, this);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

  // Waits until pred holds for what was recorded; false after the bound.
  bool wait_for(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(10)) {
    // pred runs with mu_ held, so it can read the recorded lists directly, but it must not call
    // snapshot() or record(): they lock the same non-recursive mutex and would deadlock.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, pred);
  }

  // Makes a blocking call with a limit of 5000 ms. A floating args is consumed; the caller owns
  // the result and must unref it. On failure the result is null and the message goes to
  // last_error, which a later success does not clear.
  GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply_type = nullptr) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, dest, path, iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
      last_error = err->message;
      g_error_free(err);
    }
    return r;
  }
  // Get answers with a value boxed in a variant inside a tuple, so two layers come off: (<0>,)
  // gives <0>, then the plain 0. Each step returns a new reference, which is why the outer ones
  // are released here; the caller owns the inner value.
  GVariant* property(const char* dest, const char* path, const char* iface, const char* name) {
    GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!r) return nullptr;
    GVariant* v = g_variant_get_child_value(r, 0);
    g_variant_unref(r);
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    return inner;
  }

  // In the D-Bus protocol flag 4 means do not queue, and answer 1 means primary owner. If the name
  // is taken, this returns false instead of waiting in line for it; a failed call leaves answer at
  // 0 and is false too.
  bool own(const char* name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                       g_variant_new("(su)", name, 4u), "(u)");
    guint32 answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    return answer == 1;
  }

  // Records every signal of iface from anyone as "Member args".
  void watch_signals(const char* iface) {
    run([&] {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          conn, nullptr, iface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* args,
             gpointer self) {
            // Printed without type annotations: a signal Changed with the single string a is
            // recorded as Changed ('a',).
            gchar* text = g_variant_print(args, FALSE);
            auto* bus = static_cast<BusThread*>(self);
            bus->record(bus->signals, std::string(member) + " " + text);
            g_free(text);
          },
          this, nullptr));
    });
  }

  template <class T>
  void record(std::vector<T>& list, T value) {
    {
      std::lock_guard lock(mu_);
      list.push_back(std::move(value));
    }
    changed_.notify_all();
  }
  std::vector<std::string> snapshot(const std::vector<std::string>& list) {
    std::lock_guard lock(mu_);
    return list;
  }

  GDBusConnection* conn = nullptr;
  std::string last_error;
  std::vector<std::string> signals;

 protected:
  // Ends every registration and the connection, on the bus thread. A class that
  // serves calls does this first in its destructor: a call dispatched later would
  // reach a half-destroyed object.
  void close_bus() {
    run([this] {
      // A service's destructor and ~BusThread() both come here; the second time conn is null and
      // nothing is done.
      if (!conn) return;
      for (auto id : subscriptions_) g_dbus_connection_signal_unsubscribe(conn, id);
      for (auto id : objects_) g_dbus_connection_unregister_object(conn, id);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      conn = nullptr;
      if (node_) g_dbus_node_info_unref(node_);
      node_ = nullptr;
    });
  }

  // Registers an object on the thread; method calls go to on_call.
  void serve(const char* xml, const char* path) {
    run([&] {
      node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer self) { static_cast<BusThread*>(self)->on_call(method, params, inv); },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer self) {
            return static_cast<BusThread*>(self)->on_property(prop);
          },
          nullptr, {}};
      objects_.push_back(g_dbus_connection_register_object(conn, path, node_->interfaces[0], &vtable, this, nullptr, nullptr));
    });
  }
  virtual void on_call(const gchar*, GVariant*, GDBusMethodInvocation* inv) {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  virtual GVariant* on_property(const gchar*) { return nullptr; }

 private:
  GMainContext* ctx_;
  std::mutex calls_mu_;
  std::deque<void*> calls_;  // run()'s calls, in the order they were invoked
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<guint> subscriptions_, objects_;
  GDBusNodeInfo* node_ = nullptr;
};

class TestWatcher : public BusThread {
 public:
  // A watcher that does not answer holds the registrations until answer_held().
  explicit TestWatcher(bool answers = true, const std::string& address = {}) : BusThread(address), answers_(answers) {
    serve(R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      </interface></node>)XML",
          "/StatusNotifierWatcher");
    owned = own("org.kde.StatusNotifierWatcher");
  }
  ~TestWatcher() override {
    close_bus();
    run([this] {
      for (auto* inv : held_) g_object_unref(inv);
      held_.clear();
    });
  }
  // Answers the registrations held so far; how many there were.
  std::size_t answer_held() {
    std::size_t n = 0;
    run([&] {
      n = held_.size();
      // Returning a value also gives up the reference to the invocation, so the list is cleared
      // without an unref.
      for (auto* inv : held_) g_dbus_method_invocation_return_value(inv, nullptr);
      held_.clear();
    });
    return n;
  }
  std::vector<std::string> items;
  bool owned = false;

 private:
  const bool answers_;
  std::vector<GDBusMethodInvocation*> held_;  // bus thread only

 protected:
  void on_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) override {
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service;
      g_variant_get(params, "(&s)", &service);
      if (!answers_) {
        held_.push_back(inv);
        record(items, std::string(service));
        return;
      }
      // Recorded before the reply, so by the time the client has its answer the item is listed.
      record(items, std::string(service));
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  GVariant* on_property(const gchar* prop) override {
    const std::string p = prop;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // RegisteredStatusNotifierItems ends up here and is reported as an empty array, whatever items
    // holds; with length 0 the null pointer is not read.
    return g_variant_new_strv(nullptr, 0);
  }
};

class TestNotificationServer : public BusThread {
 public:
  // `capabilities`: what GetCapabilities answers (read and changed on the bus thread).
  explicit TestNotificationServer(std::vector<std::string> capabilities = {"body"})
      : capabilities_(std::move(capabilities)) {
    serve(R"XML(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify">
        <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
      </method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation">
        <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      </method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      </interface></node>)XML",
          "/org/freedesktop/Notifications");
    owned = own("org.freedesktop.Notifications");
  }
  ~TestNotificationServer() override { close_bus(); }
  void set_capabilities(std::vector<std::string> caps) {
    run([&] { capabilities_ = std::move(caps); });
  }
  std::vector<std::string> shown;  // "app|title|body"
  bool owned = false;

 protected:
  void on_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) override {
    const std::string m = method;
    if (m == "Notify") {
      const gchar *app, *summary, *body;
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      record(shown, std::string(app) + "|" + summary + "|" + body);
      // The size is read after the record, so the first notification gets id 2 and the second 3.
      // It is read without mu_ because the appending happens on this same thread.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u + static_cast<guint32>(shown.size())));
    } else if (m == "GetCapabilities") {
      std::vector<const gchar*> caps;
      for (const auto& c : capabilities_) caps.push_back(c.c_str());
      // The ^as format needs a null-terminated array and copies the strings, so the borrowed
      // pointers need to last only for this call.
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps.data()));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "brindlex", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

 private:
  std::vector<std::string> capabilities_;
};

class TestPortal : public BusThread {
 public:
  explicit TestPortal(GVariant* color_scheme) : value_(g_variant_ref_sink(color_scheme)) {
    serve(R"XML(<node><interface name="org.freedesktop.portal.Settings">
      <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
      </interface></node>)XML",
          "/org/freedesktop/portal/desktop");
    owned = own("org.freedesktop.portal.Desktop");
  }
  ~TestPortal() override {
    // A Read served during destruction would still use value_, so the bus is closed before the
    // reference is dropped.
    close_bus();
    g_variant_unref(value_);
  }
  bool owned = false;

 protected:
  void on_call(const gchar*, GVariant*, GDBusMethodInvocation* inv) override {
    // Whatever namespace and key were asked for, the answer is value_ boxed in one variant. value_
    // is not floating, so g_variant_new() takes its own reference and the same value can be sent
    // again.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value_));
  }

 private:
  GVariant* value_;
};

}  // namespace brindlex::testing
