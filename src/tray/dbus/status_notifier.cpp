/*
 * Puts an icon with a menu into the desktop panel over D-Bus: it exports an item object and a menu
 * object, owns a bus name and registers that name with the watcher whenever one appears. Once
 * started, the shown state in Impl belongs to one GMainContext, either the default one or one run
 * by a thread of its own. The setters queue changes through post(), and a queued change updates
 * the state and emits the signals that make the panel read it again. Calls from the panel go the
 * other way, through on_item_call() and on_menu_call() to the callbacks.
 */
#include "tray/dbus/status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "tray/dbus/dbusmenu_layout.hpp"
#include "tray/texts.hpp"
#include "util/log.hpp"

namespace brindlex::tray::dbus {

namespace {

constexpr std::string_view LOG = "brindlex_desktop::tray";
// How long a start waits for the panel's answer before it counts as no panel for now.
constexpr std::chrono::milliseconds REGISTER_WAIT{5000};
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";

// The order of the two interfaces matters: start() exports interfaces[0] as the item and
// interfaces[1] as the menu. GDBus checks the arguments of incoming calls against these
// signatures, so the formats used to unpack them must match what stands here.
constexpr const char* INTROSPECTION = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// Keeps the bus names of several notifiers in one process apart; the first one gets 1.
std::atomic<unsigned> next_instance{0};

// GLib hands a call over to the context's thread through its own futex-based locks,
// which ThreadSanitizer does not see: passing through this mutex on both sides makes
// the order it already has visible.
std::mutex hand_over;

// Runs fn on ctx and waits; directly when this thread already runs ctx. Only for the
// start and the end, which the owner calls where no callback of ctx waits for it.
void run_on(GMainContext* ctx, const std::function<void()>& fn) {
  if (g_main_context_is_owner(ctx)) {
    fn();
    return;
  }
  struct Call {
    const std::function<void()>* fn = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.fn = &fn;
  { std::lock_guard handed(hand_over); }
  // GLib may also run the callback right here, when ctx is this thread's default context and no
  // other thread runs it. In that case done is already set when the wait below begins.
  g_main_context_invoke(
      ctx,
      [](gpointer p) -> gboolean {
        { std::lock_guard taken(hand_over); }
        auto* c = static_cast<Call*>(p);
        (*c->fn)();
        // Set and signalled under the lock, because call lives on the waiting thread's stack:
        // without it the waiter could return and destroy the condition variable while it is still
        // being notified.
        std::lock_guard lock(c->m);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.m);
  call.cv.wait(lock, [&] { return call.done; });
}

// Draws the icon once for each size as (width, height, bytes). The result is a full reference, not
// a floating one, so the caller has to release it.
GVariant* pixmaps(TrayIconState state, bool light) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : PIXMAP_SIZES) {
    const auto argb = rgba_to_argb_be(draw_icon(state, light, size));
    // The bytes are copied into the variant, so the drawn buffer may go at the end of each round.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", size, size, bytes);
  }
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

}  // namespace

// D-Bus callbacks get a raw pointer to this struct, so ~StatusNotifier has to take them down
// before it lets go. Queued changes hold a shared reference instead, and can therefore keep the
// struct alive a little longer than the notifier.
struct StatusNotifier::Impl : std::enable_shared_from_this<Impl> {
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;  // only with a thread of our own
  std::thread thread;
  // Null until start() has connected and again after the teardown; post() uses that to tell
  // whether a change still matters.
  GDBusConnection* conn = nullptr;
  GDBusNodeInfo* node = nullptr;
  GCancellable* cancel = g_cancellable_new();
  guint item_reg = 0, menu_reg = 0, watch = 0;
  // Written once during start(), while the owner waits, and not changed afterwards, which is why
  // bus_name() can hand out a reference without a lock.
  std::string name;
  TrayCallbacks cb;
  // Atomic because registered() may read it from a thread other than the one that runs ctx.
  std::atomic<bool> is_registered{false};

  // Touched only on ctx.
  TrayIconState state = TrayIconState::Idle;
  bool light = false;
  bool passive = false;
  // An owned reference, set before the objects are exported, so a property read does not find it
  // null.
  GVariant* icon = nullptr;
  std::string tooltip;
  MenuLayout menu;
  // Goes up by one with each menu that really differs, and travels with every layout so that the
  // panel can tell which one it holds.
  std::uint32_t revision = 1;
  // A registration is under way: the owner counts on a tray until told otherwise.
  bool attempted = false;
  // Ends the owner's wait for a watcher that takes its time to answer.
  GSource* answer_wait = nullptr;

  // Changes handed over from any thread, applied on ctx in the order they were made.
  std::mutex changes_mu;
  std::deque<std::function<void()>> changes;

  // Releases what does not need ctx, since the last reference may be that of a queued change. The
  // connection and the other handles are released by ~StatusNotifier.
  ~Impl() {
    if (icon) g_variant_unref(icon);
    g_object_unref(cancel);
  }

  // Queues a change for ctx and returns at once, also on ctx itself: a caller may hold
  // locks that ctx's callbacks take, and a change made there must not overtake the ones
  // queued before it.
  void post(std::function<void()> change) {
    {
      std::lock_guard lock(changes_mu);
      // Queued before its source is attached, so a source that fires at once finds something to
      // run.
      changes.push_back(std::move(change));
    }
    GSource* src = g_idle_source_new();
    // The priority of incoming D-Bus calls: a caller that asks after a change sees it.
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    // The source owns a shared reference on the heap, and GLib calls the second function to delete
    // it whether or not the change ever ran.
    g_source_set_callback(
        src,
        [](gpointer p) -> gboolean {
          { std::lock_guard taken(hand_over); }
          auto& self = **static_cast<std::shared_ptr<Impl>*>(p);
          std::function<void()> next;
          {
            std::lock_guard lock(self.changes_mu);
            if (self.changes.empty()) return G_SOURCE_REMOVE;
            // A source takes the oldest change, not necessarily the one it was made for: with
            // three posts there are three sources and three changes, and the order holds whichever
            // source fires first. The change is moved out and run without the lock, so it may
            // itself call post().
            next = std::move(self.changes.front());
            self.changes.pop_front();
          }
          if (self.conn) next();  // none after the end: nothing is shown any more
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Impl>(shared_from_this()), [](gpointer p) {
          { std::lock_guard taken(hand_over); }
          delete static_cast<std::shared_ptr<Impl>*>(p);
        });
    { std::lock_guard handed(hand_over); }
    g_source_attach(src, ctx);
    // The context holds its own reference once the source is attached.
    g_source_unref(src);
  }

  const char* status() const {
    // Passive wins over the state: an icon that needs attention while passive still reports
    // "Passive".
    if (passive) return "Passive";
    return state == TrayIconState::NeedsAttention ? "NeedsAttention" : "Active";
  }

  // Broadcasts a signal and takes over floating args. It needs a live connection, which holds for
  // changes run by post().
  void emit(const char* path, const char* iface, const char* signal, GVariant* args = nullptr) {
    g_dbus_connection_emit_signal(conn, nullptr, path, iface, signal, args, nullptr);
  }

  GVariant* item_property(const char* prop) {
    const std::string p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id" || p == "Title") return g_variant_new_string("brindlex");
    if (p == "Status") return g_variant_new_string(status());
    if (p == "WindowId") return g_variant_new_int32(0);
    // GDBus releases the value it is given, so the shared icon needs an extra reference; without
    // it one property read would use up ours. Both names return the same picture, as it is already
    // drawn for the current state.
    if (p == "IconPixmap" || p == "AttentionIconPixmap") return g_variant_ref(icon);
    if (p == "OverlayIconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") {
      // The text goes into the title field; the icon name, the pixmaps and the longer description
      // stay empty.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    }
    // With false, a panel sends Activate on a left click instead of opening the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(false);
    if (p == "Menu") return g_variant_new_object_path(MENU_PATH);
    return g_variant_new_string("");  // the icon and movie names: we draw pixmaps instead
  }

  GVariant* menu_property(const char* prop) {
    const std::string p = prop;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // Reached for IconThemePath, the one property left in the interface, which is a list of
    // strings.
    return g_variant_new_strv(nullptr, 0);
  }

  void on_menu_call(const gchar* method, GVariant* params, GDBusMethodInvocation* inv) {
    const std::string m = method;
    if (m == "GetLayout") {
      gint32 parent, depth;
      const gchar** names = nullptr;
      // This format allocates the array but borrows the strings from params, so the array alone is
      // freed, with g_free, and only after the layout has been built from it.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
      GVariant* layout = menu.layout(parent, depth, names);
      g_free(names);
      if (!layout) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.UnknownId", "no such item");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision, layout));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = g_variant_get_child_value(params, 0);
      const gchar** names = nullptr;
      g_variant_get_child(params, 1, "^a&s", &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gsize n = 0;
      // The pointer looks into ids, which must therefore stay referenced until the loop is done.
      const gint32* id = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
      // Ids we do not have are left out of the answer instead of failing the whole call.
      for (gsize i = 0; i < n; ++i)
        if (GVariant* props = menu.properties(id[i], names)) g_variant_builder_add(&b, "(i@a{sv})", id[i], props);
      g_free(names);
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint32 id;
      const gchar* name;
      g_variant_get(params, "(i&s)", &id, &name);
      // Asks for this one property. A known id that does not carry it, such as the root asked for
      // "label", gives an empty dictionary and so ends in the same error as an unknown id.
      const gchar* only[] = {name, nullptr};
      GVariant* props = menu.properties(id, only);
      GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      // The dictionary is still floating: it is sunk first so that the release frees it. The value
      // looked up has a reference of its own.
      if (props) g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.UnknownId", "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id;
      const gchar* event;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      clicked(id, event);  // the handlers only decide and spawn: the reply is not held up
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else if (m == "EventGroup") {
      GVariantIter* it;
      g_variant_get(params, "(a(isvu))", &it);
      // The event names are copied because the reply below uses up the invocation, and with it the
      // params they point into.
      std::vector<std::pair<gint32, std::string>> events;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id;
      const gchar* event;
      while (g_variant_iter_next(it, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (menu.contains(id)) events.emplace_back(id, event);
        else g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(it);
      // The answer lists the ids we do not have, and goes out before any click is handled: events
      // for a known 3 and an unknown 99 answer with 99, then 3 is clicked.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
      for (const auto& [i, e] : events) clicked(i, e);
    } else if (m == "AboutToShow") {
      // Opening the menu needs no refresh, since changes are announced by signals as they are
      // applied.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                               g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  // Acts on "clicked" and ignores other events, such as hovering or opening. Entries without a
  // menu id, and ids that are gone by now, do nothing.
  void clicked(gint32 id, const std::string& event) {
    if (event != "clicked") return;
    auto menu_id = menu.menu_id(id);
    if (menu_id && cb.on_menu) cb.on_menu(*menu_id);
  }

  // ContextMenu, SecondaryActivate and Scroll get an empty reply and have no other effect.
  void on_item_call(const gchar* method, GDBusMethodInvocation* inv) {
    // A left click; the menu opens on its own through the dbusmenu object.
    if (std::string(method) == "Activate" && cb.on_activate) cb.on_activate();
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  // A watcher that leaves or fails before it answers also ends the tray: whoever saw it
  // appear expects one, and would otherwise keep its window hidden with no way back.
  void set_registered(bool on) {
    // Reading the attempt also ends it, so a failure is told once. Without a watcher at the start
    // this is called with false, no attempt and no change, and stays silent; with an attempt open,
    // the same false is reported.
    const bool was_attempted = std::exchange(attempted, false);
    const bool changed = is_registered.exchange(on) != on;
    if ((changed || (!on && was_attempted)) && cb.on_registered) cb.on_registered(on);
  }

  void stop_answer_wait() {
    if (!answer_wait) return;
    // Destroying the source takes it off the context; the reference we kept is dropped separately.
    // Clearing the pointer makes a second call harmless.
    g_source_destroy(answer_wait);
    g_source_unref(answer_wait);
    answer_wait = nullptr;
  }

  void register_with_watcher() {
    attempted = true;
    // A panel that has not answered within REGISTER_WAIT counts as none for now, so that
    // a start that stays in the tray shows its window; its answer, whenever it comes,
    // still makes the tray available. The call itself waits as long as the panel takes.
    stop_answer_wait();
    answer_wait = g_timeout_source_new(static_cast<guint>(REGISTER_WAIT.count()));
    g_source_set_callback(
        answer_wait,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          // Drops our reference without destroying the source, because returning G_SOURCE_REMOVE
          // does that.
          g_source_unref(self->answer_wait);
          self->answer_wait = nullptr;
          if (self->attempted && !self->is_registered.load()) {
            vantor::log::info(LOG, "the tray watcher has not answered yet");
            // This uses up the attempt: a refusal that comes later is not reported again, while a
            // late acceptance still changes false to true and is.
            self->set_registered(false);
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(answer_wait, ctx);
    g_dbus_connection_call(
        conn, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, cancel,
        [](GObject* src, GAsyncResult* res, gpointer self) {
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
          if (reply) g_variant_unref(reply);
          if (err) {
            const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            if (!cancelled) vantor::log::warn(LOG, "the tray watcher refused the icon", {{"error", err->message}});
            g_error_free(err);
            if (cancelled) return;  // we are being destroyed: self is gone
            static_cast<Impl*>(self)->stop_answer_wait();
            static_cast<Impl*>(self)->set_registered(false);
            return;
          }
          static_cast<Impl*>(self)->stop_answer_wait();
          static_cast<Impl*>(self)->set_registered(true);
        },
        this);
  }

  // Replaces the menu and tells the panel, as a change run on ctx. An equal layout leaves the
  // revision alone and sends nothing, so setting the same menu again costs the panel no reload.
  void apply_menu(MenuLayout next) {
    auto diff = menu.diff(next);
    if (!diff.changed) return;
    // Swapped in before the signals go out, so a panel that answers them with GetLayout reads the
    // new entries and revision.
    menu = std::move(next);
    ++revision;
    if (diff.updated_props) emit(MENU_PATH, MENU_IFACE, "ItemsPropertiesUpdated", diff.updated_props);
    // Parent 0 names the root, so the panel is told to read the whole tree again.
    emit(MENU_PATH, MENU_IFACE, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  }
};

StatusNotifier::StatusNotifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sets everything up on the context and waits for it. Success means that the objects and the name
// are on the bus, not that a panel shows the icon: on_registered tells that later. On failure the
// error text comes back and nothing stays running.
vantor::Result<std::shared_ptr<StatusNotifier>, std::string> StatusNotifier::start(Options opts, TrayCallbacks cb) {
  auto impl = std::make_shared<Impl>();
  impl->cb = std::move(cb);
  impl->icon = pixmaps(TrayIconState::Idle, false);
  if (opts.own_main_loop) {
    impl->ctx = g_main_context_new();
    impl->loop = g_main_loop_new(impl->ctx, FALSE);
    // The thread gets the two pointers and not impl; the destructor joins it before it releases
    // them.
    impl->thread = std::thread([ctx = impl->ctx, loop = impl->loop] {
      // GDBus delivers method calls, name changes and async replies on the context that was the
      // thread default when they were set up. Without this push they would go to the global
      // default context, which this thread does not run.
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(ctx);
    });
  } else {
    // Takes a reference so that the unref in the destructor fits both cases.
    impl->ctx = g_main_context_ref(g_main_context_default());
  }
  std::string failure;
  Impl* self = impl.get();
  run_on(self->ctx, [&] {
    GError* err = nullptr;
    if (opts.bus_address.empty())
      self->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    else
      self->conn = g_dbus_connection_new_for_address_sync(
          opts.bus_address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    if (!self->conn) {
      failure = err ? err->message : "no session bus";
      if (err) g_error_free(err);
      return;
    }
    self->node = g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr);
    static const GDBusInterfaceVTable item_vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* inv, gpointer p) { static_cast<Impl*>(p)->on_item_call(method, inv); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer p) {
          return static_cast<Impl*>(p)->item_property(prop);
        },
        nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* inv, gpointer p) { static_cast<Impl*>(p)->on_menu_call(method, params, inv); },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**, gpointer p) {
          return static_cast<Impl*>(p)->menu_property(prop);
        },
        nullptr, {}};
    self->item_reg = g_dbus_connection_register_object(self->conn, ITEM_PATH, self->node->interfaces[0], &item_vtable,
                                                       self, nullptr, &err);
    if (self->item_reg)
      self->menu_reg = g_dbus_connection_register_object(self->conn, MENU_PATH, self->node->interfaces[1],
                                                         &menu_vtable, self, nullptr, &err);
    // Covers both objects: if the item could not be exported, the menu is not tried and its id is
    // still 0.
    if (!self->menu_reg) {
      failure = err ? err->message : "the tray objects could not be registered";
      if (err) g_error_free(err);
      return;
    }
    // Process id and counter make the name unique, for example org.kde.StatusNotifierItem-4321-1
    // for the first notifier of process 4321.
    self->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++next_instance);
    GVariant* owned = g_dbus_connection_call_sync(self->conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", self->name.c_str(), 4u /* do not queue */),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    // Stays 0 when the call itself fails, so the check below catches that as well as a name owned
    // by someone else.
    guint32 answer = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &answer);
      g_variant_unref(owned);
    }
    if (answer != 1) {  // primary owner
      failure = err ? err->message : "the tray name is taken";
      if (err) g_error_free(err);
      return;
    }
    // Registered now if a watcher runs, and again whenever one (re)appears.
    self->watch = g_bus_watch_name_on_connection(
        self->conn, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<Impl*>(p)->register_with_watcher(); },
        [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Impl*>(p)->set_registered(false); }, self,
        nullptr);
  });
  // Built even after a failure: dropping it on the error return runs the destructor, which stops
  // the thread and releases whatever part of the setup was done.
  std::shared_ptr<StatusNotifier> out(new StatusNotifier(std::move(impl)));
  if (!failure.empty()) return vantor::unexpected(std::move(failure));
  return out;
}

// Takes everything down on ctx first, then stops the thread. With a loop of our own, the owner
// must not drop the notifier from one of its callbacks, because that thread cannot join itself.
StatusNotifier::~StatusNotifier() {
  Impl* self = impl_.get();
  run_on(self->ctx, [self] {
    self->stop_answer_wait();
    // A registration still waiting for its answer now ends as cancelled, and its callback then
    // returns without using the pointer to Impl.
    g_cancellable_cancel(self->cancel);
    if (self->watch) g_bus_unwatch_name(self->watch);
    if (self->conn) {
      if (self->item_reg) g_dbus_connection_unregister_object(self->conn, self->item_reg);
      if (self->menu_reg) g_dbus_connection_unregister_object(self->conn, self->menu_reg);
      g_object_unref(self->conn);
      // Changes still queued see the null connection and are dropped without running.
      self->conn = nullptr;
    }
    if (self->node) g_dbus_node_info_unref(self->node);
  });
  if (self->loop) {
    // start() has already run its setup through this loop, so the quit cannot come before the loop
    // is running.
    g_main_loop_quit(self->loop);
    self->thread.join();
    g_main_loop_unref(self->loop);
  }
  // Callbacks already queued (a cancelled call's) run here and find nothing of ours.
  while (g_main_context_pending(self->ctx) && self->loop) g_main_context_iteration(self->ctx, FALSE);
  g_main_context_unref(self->ctx);
}

void StatusNotifier::set_icon(TrayIconState state, bool light) {
  // Drawn here, off the main loop; the queued change owns the pixmaps until it runs.
  std::shared_ptr<GVariant> next(pixmaps(state, light), g_variant_unref);
  // The raw pointer is enough, because the source that runs a change holds a shared reference to
  // Impl meanwhile.
  impl_->post([self = impl_.get(), state, light, next] {
    // Worked out before the state is overwritten. Going from Idle to NeedsAttention sends
    // NewStatus; while passive the reported status stays "Passive", so nothing is sent.
    const bool status_changed = !self->passive && (state == TrayIconState::NeedsAttention) !=
                                                      (self->state == TrayIconState::NeedsAttention);
    g_variant_unref(self->icon);
    self->icon = g_variant_ref(next.get());
    self->state = state;
    self->light = light;
    self->emit(ITEM_PATH, ITEM_IFACE, "NewIcon");
    // The attention picture is the same variant as the icon, so the panel has to fetch both again.
    self->emit(ITEM_PATH, ITEM_IFACE, "NewAttentionIcon");
    if (status_changed) self->emit(ITEM_PATH, ITEM_IFACE, "NewStatus", g_variant_new("(s)", self->status()));
  });
}

// Leaves the icon state alone, so a tray that needed attention before it became passive reports
// that again afterwards.
void StatusNotifier::set_passive(bool passive) {
  impl_->post([self = impl_.get(), passive] {
    if (self->passive == passive) return;
    self->passive = passive;
    self->emit(ITEM_PATH, ITEM_IFACE, "NewStatus", g_variant_new("(s)", self->status()));
  });
}

vantor::Result<void, MenuFailure> StatusNotifier::set_menu(const std::vector<TrayNode>& model) {
  // Whether a model can be laid out does not depend on the layout before it: refused
  // here, at once; laid out again on the context, where the ids of the last one are.
  if (!MenuLayout::build(model, MenuLayout{})) return vantor::unexpected(MenuFailure::build);
  // The model is copied, as the caller's may be gone when the change runs. Of two menus set in a
  // row, the second is laid out against the ids of the first.
  impl_->post([self = impl_.get(), model] {
    if (auto layout = MenuLayout::build(model, self->menu)) self->apply_menu(std::move(*layout));
  });
  // Means accepted and queued; the panel learns of the menu once the change has run.
  return {};
}

void StatusNotifier::set_tooltip(const std::string& text) {
  impl_->post([self = impl_.get(), text] {
    // The same text again sends no signal.
    if (self->tooltip == text) return;
    self->tooltip = text;
    self->emit(ITEM_PATH, ITEM_IFACE, "NewToolTip");
  });
}

// False until a watcher has accepted the icon, and again once that watcher leaves.
bool StatusNotifier::registered() const { return impl_->is_registered.load(); }
const std::string& StatusNotifier::bus_name() const { return impl_->name; }

}  // namespace brindlex::tray::dbus
