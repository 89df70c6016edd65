/*
 * Plays the panel's part against a StatusNotifier on a private session bus: a client reads the
 * item's properties and menu layout, sends it Event and Activate calls, and records its signals.
 * Most tests start an item, give it a menu model or an engine snapshot, and compare what comes
 * back over the bus as plain strings; render turns a menu tree into such lines. The item's
 * callbacks run on its own thread, so whatever they share with a test sits behind a mutex. The
 * last test reads the panel's theme from a stand-alone portal instead.
 */
#include "tray/dbus/status_notifier.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "bus_services.hpp"
#include "fake_tray.hpp"
#include "fake_tray_app.hpp"
#include "snapshots.hpp"

namespace brindlex::tray {
namespace {
using namespace brindlex::testing;
using Lines = std::vector<std::string>;

// Reads a dbusmenu layout back as lines: "id kind label", children indented.
void render(GVariant* node, Lines& out, const std::string& indent, std::map<std::string, std::int32_t>* ids) {
  // The "@" format hands over a new reference to the property dictionary, and "av" a new iterator.
  // Both belong to this call and are released at its end, after the children have been walked.
  gint32 id;
  GVariant* props;
  GVariantIter* kids;
  g_variant_get(node, "(i@a{sv}av)", &id, &props, &kids);
  // Id 0 is the root. It draws no line of its own, and its children keep the caller's indent, so
  // top-level entries start at column zero.
  if (id != 0) {
    // These values stand in for properties the item leaves out: g_variant_lookup does not touch
    // its output when the key is absent, so an entry without "enabled" reads as "item".
    const gchar* type = "standard";
    const gchar* label = "";
    const gchar* toggle = "";
    gboolean enabled = TRUE;
    gint32 state = 0;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "toggle-type", "&s", &toggle);
    g_variant_lookup(props, "toggle-state", "i", &state);
    std::string line = indent;
    // The order decides the kind: separator first, then checkmark, then enabled or not. A
    // checkmark line therefore shows its state but not whether it is enabled.
    if (std::string(type) == "separator") line += "---";
    else if (std::string(toggle) == "checkmark") line += state ? "[x] " : "[ ] ";
    else line += enabled ? "item " : "off ";
    line += label;
    out.push_back(line);
    // The key includes the indent, so "  item Alpha" in a submenu differs from "item Alpha" at the
    // top. Lines that are equal, such as several "---", leave only the id of the last one.
    if (ids) (*ids)[line] = id;
  }
  GVariant* child;
  // Each round yields a new reference to the child inside its variant, hence the unref in the
  // loop. A parent's line is written before this loop, so the output reads from top to bottom like
  // the menu.
  while (g_variant_iter_next(kids, "v", &child)) {
    render(child, out, id == 0 ? indent : indent + "  ", ids);
    g_variant_unref(child);
  }
  g_variant_iter_free(kids);
  g_variant_unref(props);
}

// Needs a session bus of its own; where none can be had, the skip in SetUp keeps the test body
// from running. gtest builds a new fixture for each test, so no records carry over.
struct StatusNotifierTest : ::testing::Test {
  void SetUp() override {
    if (private_bus().empty()) GTEST_SKIP() << "no private session bus (dbus-daemon)";
  }

  // What the item's callbacks have reported so far. They write on the item's thread while the test
  // reads, so m guards all the records.
  struct Clicks {
    std::mutex m;
    Lines menu;
    int activations = 0;
    std::vector<bool> registrations;
    std::condition_variable cv;
    // Looks at the latest report only. An empty list matches neither value, so waiting for false
    // means waiting for a report of false, not for the lack of one. Returns false after ten
    // seconds.
    bool wait_registered(bool on) {
      std::unique_lock l(m);
      return cv.wait_for(l, std::chrono::seconds(10),
                         [&] { return !registrations.empty() && registrations.back() == on; });
    }
  };
  // The callbacks each keep a reference of their own, so a late report still finds the records
  // alive.
  std::shared_ptr<Clicks> clicks = std::make_shared<Clicks>();
  FixedTheme theme;

  // A failed start is recorded here with its error and gives null; callers then stop with
  // ASSERT_TRUE before they use the item.
  std::shared_ptr<dbus::StatusNotifier> start_item() {
    dbus::TrayCallbacks cb;
    cb.on_menu = [c = clicks](const std::string& id) {
      std::lock_guard l(c->m);
      c->menu.push_back(id);
    };
    cb.on_activate = [c = clicks] {
      std::lock_guard l(c->m);
      ++c->activations;
    };
    cb.on_registered = [c = clicks](bool on) {
      {
        std::lock_guard l(c->m);
        c->registrations.push_back(on);
      }
      // Notifies after the inner block has released the lock, so the woken waiter can take it at
      // once.
      c->cv.notify_all();
    };
    auto item = dbus::StatusNotifier::start({private_bus(), true}, cb);
    EXPECT_TRUE(item) << (item ? "" : item.error());
    return item ? *item : nullptr;
  }

  // Asks for the tree from the root (0) at full depth (-1) and renders it. The reply pairs a
  // revision with the root node; ids and revision are filled only if the caller passes them. A
  // failed call is recorded as a test failure and gives no lines.
  Lines layout(BusThread& client, const std::string& name, std::map<std::string, std::int32_t>* ids = nullptr,
               guint32* revision = nullptr) {
    // A lone terminator makes an empty list of property names, which asks for all properties.
    const gchar* none[] = {nullptr};
    GVariant* r = client.call(name.c_str(), dbus::MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    Lines out;
    if (!r) {
      ADD_FAILURE() << client.last_error;
      return out;
    }
    // This is a reference besides the reply's own, so both are released below.
    GVariant* root = g_variant_get_child_value(r, 1);
    if (revision) g_variant_get_child(r, 0, "u", revision);
    render(root, out, "", ids);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
};

// The item starts on a bus without a watcher, and that is no error: it stays unregistered until a
// watcher turns up. The inner scope is the watcher's lifetime.
TEST_F(StatusNotifierTest, NoWatcherNoTrayUntilOneAppears) {
  auto item = start_item();
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->registered());
  {
    TestWatcher watcher;
    ASSERT_TRUE(watcher.owned);
    // Registration has two steps. This wait sees the request reach the watcher; wait_registered
    // below sees the answer reach the item, and only then is registered() sure to be true.
    ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }));
    EXPECT_EQ(watcher.snapshot(watcher.items), Lines{item->bus_name()});
    EXPECT_TRUE(clicks->wait_registered(true));
    EXPECT_TRUE(item->registered());
  }
  // The watcher left with its connection: no panel shows us any more.
  EXPECT_TRUE(clicks->wait_registered(false));
  EXPECT_FALSE(item->registered());
  // Taken only after the last wait_registered, which locks the same mutex; std::mutex cannot be
  // locked twice by one thread.
  std::lock_guard l(clicks->m);
  EXPECT_EQ(clicks->registrations, (std::vector<bool>{true, false}));
}

TEST_F(StatusNotifierTest, AWatcherLeavingBeforeItAnswersEndsTheTray) {
  auto item = start_item();
  ASSERT_TRUE(item);
  {
    TestWatcher watcher(false);
    ASSERT_TRUE(watcher.owned);
    ASSERT_TRUE(watcher.wait_for([&] { return !watcher.items.empty(); }));
  }
  EXPECT_TRUE(clicks->wait_registered(false));
  EXPECT_FALSE(item->registered());
  std::lock_guard l(clicks->m);
  // Exactly one false with no true before it: a request that was sent but not answered does not
  // count as registered.
  EXPECT_EQ(clicks->registrations, std::vector<bool>{false});
}

// Takes one item through idle, transferring and attention. The properties are read right after
// each refresh with no wait, so the first read must already give the new values.
TEST_F(StatusNotifierTest, PropertiesFollowTheState) {
  TestWatcher watcher;
  auto item = start_item();
  ASSERT_TRUE(item);
  TrayState tray{running()};
  ASSERT_TRUE(create_icon(tray, theme, item));
  BusThread client;
  const auto name = item->bus_name();
  // An unreadable property becomes "?", which fails the comparison with a clear text. The string
  // is copied out before the variant that holds it is released.
  auto text_property = [&](const char* prop) {
    GVariant* v = client.property(name.c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", prop);
    std::string out = v ? g_variant_get_string(v, nullptr) : "?";
    if (v) g_variant_unref(v);
    return out;
  };
  // The tooltip is a tuple whose title is child 2, after the icon name and the icon pixmaps. "&s"
  // points into v, so the title is copied before the unref.
  auto tooltip_title = [&] {
    GVariant* v = client.property(name.c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "ToolTip");
    const gchar* title = "?";
    std::string out = "?";
    if (v) {
      g_variant_get_child(v, 2, "&s", &title);
      out = title;
      g_variant_unref(v);
    }
    return out;
  };
  // Compares each pixmap byte for byte with draw_icon at that size, converted to big-endian ARGB,
  // and expects the six sizes in ascending order. The ASSERT leaves only this lambda; the test
  // goes on after it.
  auto check_pixmaps = [&](TrayIconState state, bool light) {
    GVariant* v = client.property(name.c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "IconPixmap");
    ASSERT_TRUE(v);
    std::vector<int> sizes;
    for (gsize i = 0; i < g_variant_n_children(v); ++i) {
      gint32 w, h;
      GVariant* bytes;
      g_variant_get_child(v, i, "(ii@ay)", &w, &h, &bytes);
      EXPECT_EQ(w, h);
      sizes.push_back(w);
      gsize n = 0;
      // The array points into the variant's own memory, so the copy is compared before bytes is
      // released.
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
      EXPECT_EQ(std::vector<std::uint8_t>(data, data + n), rgba_to_argb_be(draw_icon(state, light, w))) << "size " << w;
      g_variant_unref(bytes);
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));
    g_variant_unref(v);
  };

  EXPECT_EQ(text_property("Status"), "Active");
  EXPECT_EQ(tooltip_title(), "brindlex \u00b7 0 devices online");
  check_pixmaps(TrayIconState::Idle, false);

  auto busy = running({peer('a', "A")});
  busy.active_transfers = 3;
  // A dark panel takes the light icon. The new theme shows through the refresh below, where
  // check_pixmaps expects light to be true.
  theme.panel = PanelTheme::dark;
  refresh(tray, theme, busy);
  EXPECT_EQ(tooltip_title(), "brindlex \u00b7 1 device online \u00b7 3 transfers");
  check_pixmaps(TrayIconState::Transferring, true);

  // The three transfers are still active here: a condition that needs attention outranks them in
  // the choice of icon.
  busy.conditions = {ev::Condition::key_store_unreachable};
  refresh(tray, theme, busy);
  EXPECT_EQ(text_property("Status"), "NeedsAttention");
  check_pixmaps(TrayIconState::NeedsAttention, true);
  GVariant* menu = client.property(name.c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "Menu");
  ASSERT_TRUE(menu);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), dbus::MENU_PATH);
  g_variant_unref(menu);
}

// While another brindlex shows its own item (a new version on trial), this one is
// passive, whatever its icon says meanwhile; then its status is its icon's again.
TEST_F(StatusNotifierTest, APassiveItemStepsAsideAndComesBack) {
  TestWatcher watcher;
  auto item = start_item();
  ASSERT_TRUE(item);
  TrayState tray{running()};
  ASSERT_TRUE(create_icon(tray, theme, item));
  BusThread client;
  // Subscribes before the first set_passive, since a signal sent earlier would not be recorded.
  client.watch_signals("org.kde.StatusNotifierItem");
  const auto name = item->bus_name();
  auto status = [&] {
    GVariant* v = client.property(name.c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "Status");
    std::string out = v ? g_variant_get_string(v, nullptr) : "?";
    if (v) g_variant_unref(v);
    return out;
  };
  // Of what was recorded; wait_for's predicate runs with the records' lock held.
  auto statuses_in = [](const std::vector<std::string>& signals) {
    std::vector<std::string> out;
    for (const auto& s : signals)
      if (s.starts_with("NewStatus")) out.push_back(s);
    return out;
  };
  item->set_passive(true);
  EXPECT_EQ(status(), "Passive");
  auto attention = running();
  attention.conditions = {ev::Condition::key_store_unreachable};
  // Changes the icon's state while the item is passive. The status must stay "Passive" now, but
  // the new state must be kept for when the item comes back.
  refresh(tray, theme, attention);
  EXPECT_EQ(status(), "Passive");
  item->set_passive(false);
  EXPECT_EQ(status(), "NeedsAttention");
  ASSERT_TRUE(client.wait_for([&] { return statuses_in(client.signals).size() >= 2; }));
  // Two entries and no third: the refresh made while passive announced no status of its own.
  EXPECT_EQ(statuses_in(client.snapshot(client.signals)),
            (std::vector<std::string>{"NewStatus ('Passive',)", "NewStatus ('NeedsAttention',)"}));
}

// One item shows each menu in turn, so every layout must also be free of entries from the case
// before. No watcher is needed, as the client calls the item by its bus name.
TEST_F(StatusNotifierTest, LayoutForASetOfStates) {
  auto item = start_item();
  ASSERT_TRUE(item);
  BusThread client;
  struct Case {
    const char* name;
    ev::EngineSnapshot snap;
    send_flow::SendTrayView view;
    Lines want;
  };
  // Two things show in the expected lines. The underscore comes back doubled, since a single one
  // marks a mnemonic in a dbusmenu label. Beta, the offline default target, is listed first in
  // both submenus but is disabled under "Send to".
  auto several = running({peer('a', "Al_pha"), peer('b', "Beta", ev::Link::offline)});
  // With settings present the menu gains a "Clipboard sync" line, unticked for false. The cases
  // without settings have no such line.
  several.settings = ev::Settings{false};
  auto attention = running();
  attention.pairings = {{"h9", ev::PairingState::sas, "Phone"}};
  // Both devices are called "vm", so each entry that names one adds the first eight digits of its
  // fingerprint in capitals: 0123abcd… becomes 0123ABCD.
  auto twins = running({peer('a', "vm"), peer('b', "vm")});
  twins.peers[0].fingerprint = "0123abcd" + std::string(24, '0');
  twins.peers[1].fingerprint = "ffee0011" + std::string(24, '0');
  twins.pending_offers = {{pid('b'), {}}};
  const Case cases[] = {
      {"no peers", running(), {}, {"item Open brindlex", "---", "off 0 devices online", "---", "item Quit brindlex"}},
      {"one online", running({peer('a', "Alpha")}), {},
       {"item Open brindlex", "---", "item Send file to Alpha\u2026", "off Send clipboard now", "item Send to",
        "  item Alpha", "item Default target", "  [ ] Alpha", "---", "off 1 device online", "---",
        "item Quit brindlex"}},
      {"several with a default target", several, {pid('b'), std::nullopt, std::nullopt},
       {"item Open brindlex", "---", "item Send file\u2026", "off Send clipboard now", "item Send to",
        "  off Beta (default, offline)", "  item Al__pha", "item Default target", "  [x] Beta", "  [ ] Al__pha",
        "---", "off 1 device online", "[ ] Clipboard sync", "---", "item Quit brindlex"}},
      {"attention", attention, {},
       {"item Open brindlex", "---", "off 0 devices online", "---", "item Compare digits with Phone\u2026", "---",
        "item Quit brindlex"}},
      {"two devices of one name, one offering a file", twins, {pid('a'), std::nullopt, std::nullopt},
       {"item Open brindlex", "---", "item Send file to vm \u00b7 0123ABCD\u2026", "off Send clipboard now",
        "item Send to", "  item vm \u00b7 0123ABCD (default)", "  item vm \u00b7 FFEE0011", "item Default target",
        "  [x] vm \u00b7 0123ABCD", "  [ ] vm \u00b7 FFEE0011", "---", "off 2 devices online", "---",
        "item Incoming file from vm \u00b7 FFEE0011\u2026", "---", "item Quit brindlex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(item->set_menu(menu_model(c.snap, attention_items(c.snap), false, c.view)));
    EXPECT_EQ(layout(client, item->bus_name()), c.want);
  }
}

// Clicks each line of the layout from top to bottom and compares the ids that reach on_menu.
// Separators and the parents of submenus bring none, while the disabled status line still reports
// "status".
TEST_F(StatusNotifierTest, ClicksAndActivateReachTheHandlers) {
  auto item = start_item();
  ASSERT_TRUE(item);
  BusThread client;
  auto snap = running({peer('a', "Alpha")});
  snap.settings = ev::Settings{true};
  snap.pending_offers = {{pid('a'), {}}};
  // The true here adds the restart-to-update entry expected below.
  ASSERT_TRUE(item->set_menu(menu_model(snap, attention_items(snap), true, {})));
  std::map<std::string, std::int32_t> ids;
  const auto lines = layout(client, item->bus_name(), &ids);
  for (const auto& line : lines) {
    // Nothing waits after these calls, so the checks at the end rely on the handler having run by
    // the time its call returns.
    GVariant* r = client.call(item->bus_name().c_str(), dbus::MENU_PATH, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", ids[line], "clicked", g_variant_new_int32(0), 0u));
    ASSERT_TRUE(r) << client.last_error;
    g_variant_unref(r);
  }
  GVariant* r = client.call(item->bus_name().c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "Activate",
                            g_variant_new("(ii)", 10, 10));
  ASSERT_TRUE(r) << client.last_error;
  g_variant_unref(r);
  // A hover is not a click.
  r = client.call(item->bus_name().c_str(), dbus::MENU_PATH, "com.canonical.dbusmenu", "Event",
                  g_variant_new("(isvu)", ids["item Open brindlex"], "hovered", g_variant_new_int32(0), 0u));
  g_variant_unref(r);
  std::lock_guard l(clicks->m);
  EXPECT_EQ(clicks->menu, (Lines{"open", "send-file", "send-clipboard", "send-to:" + pid('a'),
                                 "default-target:" + pid('a'), "status", "clipboard-sync",
                                 "attention:offer:00000000000000000000000000000000", "restart-to-update", "quit"}));
  // Activate goes to its own callback, so it adds nothing to the menu list.
  EXPECT_EQ(clicks->activations, 1);
}

// The panel's clicks reach the tray's actions: the whole road from a D-Bus Event to
// what the entry does.
TEST_F(StatusNotifierTest, ClickedEntriesPerformTheirActions) {
  // Filled in further down: the item needs its callbacks at the start, while the app behind them
  // needs the item. Both are set before the first click, as calling an empty std::function throws.
  std::function<void(const std::string&)> on_menu;
  std::function<void()> on_activate;
  // The app is used on the item's thread (the clicks) and on this one (the checks), in
  // turns that the D-Bus round trip orders; ThreadSanitizer sees that order only through
  // a lock of ours, which each side passes at its turn.
  std::mutex turns;
  auto pass_turn = [&] { std::lock_guard lock(turns); };
  dbus::TrayCallbacks cb;
  cb.on_menu = [&](const std::string& id) {
    std::lock_guard lock(turns);
    on_menu(id);
  };
  cb.on_activate = [&] {
    std::lock_guard lock(turns);
    on_activate();
  };
  auto started = dbus::StatusNotifier::start({private_bus(), true}, cb);
  ASSERT_TRUE(started);
  auto item = *started;
  FakeTrayApp app(item);
  on_menu = [&](const std::string& id) { on_menu_event(app, id); };
  on_activate = [&] { on_icon_event(app, {}); };
  auto snap = running({peer('a', "Alpha")});
  snap.pending_offers = {{pid('a'), {}}};
  app.set_engine(snap);

  BusThread client;
  // One layout serves all the clicks below, which works as long as the engine snapshot stays as it
  // is.
  std::map<std::string, std::int32_t> ids;
  layout(client, item->bus_name(), &ids);
  auto click = [&](const std::string& line) {
    // Without this check ids[line] would add an unknown line with id 0, and the click would go to
    // the root.
    ASSERT_TRUE(ids.count(line)) << line;
    // The first pass hands the test's last changes to the item's thread; the one after the call
    // takes over what the handler wrote, before the checks read it.
    pass_turn();
    GVariant* r = client.call(item->bus_name().c_str(), dbus::MENU_PATH, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", ids[line], "clicked", g_variant_new_int32(0), 0u));
    pass_turn();
    ASSERT_TRUE(r) << client.last_error;
    g_variant_unref(r);
    app.pump();
  };
  click("item Open brindlex");
  EXPECT_EQ(app.shown, 1);
  click("item Incoming file from Alpha\u2026");
  EXPECT_EQ(app.shown, 2);
  EXPECT_EQ(app.take_events(), Lines{"tray-attention \"offer:00000000000000000000000000000000\""});
  click("item Send file to Alpha\u2026");
  EXPECT_EQ(app.dialogs, 1);
  app.close_dialog({});
  click("item Quit brindlex");
  EXPECT_EQ(app.exit_code, 0);
  pass_turn();
  GVariant* r = client.call(item->bus_name().c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "Activate",
                            g_variant_new("(ii)", 0, 0));
  pass_turn();
  ASSERT_TRUE(r) << client.last_error;
  g_variant_unref(r);
  // Open, the offer and Activate each raise this count by one. The send dialog and Quit do not, so
  // it runs 1, 2, 3.
  EXPECT_EQ(app.shown, 3);
  item.reset();
}

TEST_F(StatusNotifierTest, StateChangeUpdatesOnlyTheChangedItems) {
  auto item = start_item();
  ASSERT_TRUE(item);
  TrayState tray{running({peer('a', "Alpha"), peer('b', "Beta", ev::Link::offline)})};
  ASSERT_TRUE(create_icon(tray, theme, item));
  BusThread client;
  // Watching begins after the icon is made and before the first refresh, so that refresh's signals
  // are caught.
  client.watch_signals("com.canonical.dbusmenu");
  std::map<std::string, std::int32_t> before, after;
  guint32 rev_before = 0, rev_after = 0;
  const auto old_lines = layout(client, item->bus_name(), &before, &rev_before);

  refresh(tray, theme, running({peer('a', "Alpha"), peer('b', "Beta")}));
  // One change of state brings at least two signals: the changed properties first, then the
  // layout's new revision.
  ASSERT_TRUE(client.wait_for([&] { return client.signals.size() >= 2; }));
  const auto new_lines = layout(client, item->bus_name(), &after, &rev_after);
  EXPECT_GT(rev_after, rev_before);
  const auto signals = client.snapshot(client.signals);
  // The signal carries the same revision GetLayout now returns, and parent 0, which stands for the
  // whole tree.
  EXPECT_EQ(signals.back(), "LayoutUpdated (" + std::to_string(rev_after) + ", 0)");

  // Beta came online: its "Send to" entry, and the status line, changed; nothing else.
  Lines changed;
  for (const auto& [line, id] : after)
    if (!before.count(line)) changed.push_back(line);
  // The order is that of the map's sorted keys, not of the menu: a leading space sorts before "o".
  EXPECT_EQ(changed, (Lines{"  item Beta", "off 2 devices online"}));
  EXPECT_EQ(after["  item Beta"], before["  off Beta (offline)"]) << "the entry kept its id";
  EXPECT_EQ(after["off 2 devices online"], before["off 1 device online"]);
  EXPECT_NE(signals[0].find("ItemsPropertiesUpdated"), std::string::npos);

  // Nothing tray-relevant: no signal at all.
  const auto count = client.snapshot(client.signals).size();
  refresh(tray, theme, running({peer('a', "Alpha"), peer('b', "Beta")}));
  // The lines are not needed. The round trip acts as a fence: the bus keeps one sender's messages
  // in order, so a signal from the refresh would arrive before this reply.
  layout(client, item->bus_name());
  EXPECT_EQ(client.snapshot(client.signals).size(), count);
}

// A worker's refresh hands a new icon over while it holds the tray's locks, and the
// panel's answer reaches the item's loop at that moment, which rebuilds the tray there.
// The worker is held inside set_icon until the loop is in panel_changed: both must end.
TEST_F(StatusNotifierTest, PanelAnswerWhileAWorkerSetsTheIconEndsBothSides) {
  using namespace std::chrono_literals;
  // Passes every call on to the real item, but stops one chosen thread once inside set_icon. The
  // mutex m guards the fields that the worker, the item's loop and the test share.
  struct Gate final : NativeTray {
    std::shared_ptr<dbus::StatusNotifier> real;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::thread::id> held;  // the worker to hold, once
    bool inside = false, loop_in_panel_changed = false, panel_done = false, worker_done = false;
    TrayState* tray = nullptr;
    ThemeSource* theme = nullptr;

    void set_icon(TrayIconState s, bool light) override {
      std::unique_lock l(m);
      // An empty optional equals no thread id, so calls from the test's thread and the loop go
      // straight through. Clearing it lets the worker's later calls pass too.
      if (held == std::this_thread::get_id()) {
        held.reset();
        inside = true;
        cv.notify_all();
        // Waiting releases m, which the loop needs to set its flag. The time limit lets the worker
        // go on with a recorded failure if no answer comes.
        if (!cv.wait_for(l, 10s, [&] { return loop_in_panel_changed; })) ADD_FAILURE() << "no panel answer came";
      }
      // The real call runs without m. The loop takes m as well, so holding it here could cause a
      // deadlock of the gate's own making.
      l.unlock();
      real->set_icon(s, light);
    }
    vantor::Result<void, MenuFailure> set_menu(const std::vector<TrayNode>& model) override {
      return real->set_menu(model);
    }
    void set_tooltip(const std::string& text) override { real->set_tooltip(text); }
    // The predicate runs with m held and may read the flags directly; the caller must not hold m
    // already.
    bool wait(const std::function<bool()>& pred, std::chrono::seconds bound) {
      std::unique_lock l(m);
      return cv.wait_for(l, bound, pred);
    }
  };
  auto gate = std::make_shared<Gate>();
  dbus::TrayCallbacks cb;
  // Runs on the item's loop. The pointers are copied under the lock, which is dropped before
  // panel_changed, since that can come back into set_icon, where the same thread would lock m
  // again.
  cb.on_registered = [gate](bool on) {
    TrayState* tray;
    ThemeSource* theme;
    {
      std::lock_guard l(gate->m);
      gate->loop_in_panel_changed = true;
      tray = gate->tray;
      theme = gate->theme;
    }
    gate->cv.notify_all();
    panel_changed(*tray, *theme, on);
    {
      std::lock_guard l(gate->m);
      gate->panel_done = true;
    }
    gate->cv.notify_all();
  };
  auto started = dbus::StatusNotifier::start({private_bus(), true}, cb);
  ASSERT_TRUE(started) << started.error();
  TrayState tray{running()};
  {
    // Must be done before a watcher appears, because the callback uses both pointers without a
    // null check.
    std::lock_guard l(gate->m);
    gate->real = *started;
    gate->tray = &tray;
    gate->theme = &theme;
  }
  ASSERT_TRUE(create_icon(tray, theme, gate));

  auto failed = running();
  // Moves the icon from idle to attention, so the refresh has a new icon to set and reaches the
  // gate.
  failed.conditions = {ev::Condition::key_store_unreachable};
  std::thread worker([&] {
    {
      std::lock_guard l(gate->m);
      gate->held = std::this_thread::get_id();
    }
    refresh(tray, theme, failed);
    {
      std::lock_guard l(gate->m);
      gate->worker_done = true;
    }
    gate->cv.notify_all();
  });
  // The watcher is created only once the worker is known to be inside set_icon, so the two sides
  // overlap every time and not by luck.
  ASSERT_TRUE(gate->wait([&] { return gate->inside; }, 10s));
  TestWatcher watcher;  // appears now: the item registers, the answer runs panel_changed
  ASSERT_TRUE(watcher.owned);
  // Twice the gate's own ten seconds, so a worker that gives up waiting still has time to finish.
  if (!gate->wait([&] { return gate->worker_done && gate->panel_done; }, 20s)) {
    // Each side waits for the other: neither thread can be joined, so the test ends here.
    std::fprintf(stderr, "FAILED: the worker's set_icon and the loop's panel_changed wait for each other\n");
    // _Exit is not bound to flush streams, so the message is pushed out by hand first.
    std::fflush(stderr);
    std::_Exit(1);
  }
  worker.join();
  EXPECT_EQ(watcher.snapshot(watcher.items), Lines{(*started)->bus_name()});
  BusThread client;
  GVariant* status = client.property((*started)->bus_name().c_str(), dbus::ITEM_PATH, "org.kde.StatusNotifierItem", "Status");
  ASSERT_TRUE(status) << client.last_error;
  EXPECT_STREQ(g_variant_get_string(status, nullptr), "NeedsAttention") << "the worker's change is shown";
  g_variant_unref(status);
  std::lock_guard l(gate->m);
  gate->real.reset();  // the item's callbacks hold the gate: without this the item would outlive the test
}

TEST_F(StatusNotifierTest, PanelThemeFromThePortal) {
  {
    // No portal is on the bus yet, so the panel's theme is unknown, while the main window's theme
    // comes from the function passed in.
    dbus::PortalTheme none(private_bus(), [] { return std::optional<WindowTheme>(WindowTheme::dark); });
    EXPECT_EQ(none.panel_theme(), PanelTheme::unknown);
    EXPECT_EQ(none.main_window_theme(), WindowTheme::dark);
  }
  // The portal's colour scheme is a number: 1 is dark, 2 is light, and 0, no preference, stays
  // unknown. Each round has its own portal, gone before the next one starts.
  for (auto [scheme, want] : {std::pair{1u, PanelTheme::dark}, std::pair{2u, PanelTheme::light},
                              std::pair{0u, PanelTheme::unknown}}) {
    TestPortal portal(g_variant_new_variant(g_variant_new_uint32(scheme)));
    ASSERT_TRUE(portal.owned);
    dbus::PortalTheme theme_source(private_bus());
    EXPECT_EQ(theme_source.panel_theme(), want) << scheme;
  }
  // A string where a number belongs must read as unknown, even though its text is a theme's name.
  TestPortal odd(g_variant_new_string("dark"));
  dbus::PortalTheme theme_source(private_bus());
  EXPECT_EQ(theme_source.panel_theme(), PanelTheme::unknown);
}

}  // namespace
}  // namespace brindlex::tray
