#include "desktop/program.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "commands/handler.hpp"
#include "commands/platform.hpp"
#include "desktop/app_config.hpp"
#include "desktop/paths.hpp"
#include "desktop/startup.hpp"
#include "desktop/theme_watch.hpp"
#include "engine_bridge/host.hpp"
#include "engine_bridge/update.hpp"
#include "notifications/libnotify_notifier.hpp"
#include "rt/runtime.hpp"
#include "send_flow/default_target.hpp"
#include "send_flow/flow.hpp"
#include "tray/actions.hpp"
#include "tray/dbus/status_notifier.hpp"
#include "tray/drop.hpp"
#include "tray/tray_state.hpp"
#include "update_notice/setup.hpp"
#include "util/log.hpp"
#include "version.hpp"

namespace brindlex::desktop {
namespace {

namespace asio = boost::asio;
namespace rt = vantor::rt;
using Json = nlohmann::ordered_json;

constexpr std::string_view LOG = "brindlex_desktop::main";
// How long the rest of a quit may take once the engine has stopped.
constexpr auto QUIT_GRACE = std::chrono::seconds(10);
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// Whether a panel's StatusNotifierWatcher is on the session bus now. The tray registers
// with it asynchronously; the first window decision cannot wait for that.
bool watcher_present() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", WATCHER_NAME),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  }
  if (err) g_error_free(err);
  return owned;
}

// The bridge as the send flow offers files through it.
class BridgeSender final : public send_flow::SendBridge {
 public:
  explicit BridgeSender(std::shared_ptr<engine_bridge::EngineBridge> b) : bridge_(std::move(b)) {}
  engine_view::EngineSnapshot snapshot() override { return bridge_->snapshot(); }
  asio::awaitable<vantor::Result<void, transfer_ui::TransferCommandError>> send(std::string peer_id,
                                                                              std::filesystem::path file) override {
    engine_bridge::TransferRequest request = engine_bridge::req::Send{std::move(peer_id), std::move(file)};
    auto answer = co_await bridge_->transfer_call(std::move(request));
    if (!answer) co_return vantor::unexpected(answer.error());
    co_return vantor::Result<void, transfer_ui::TransferCommandError>{};
  }

 private:
  std::shared_ptr<engine_bridge::EngineBridge> bridge_;
};

tray::SettingsCommandError tray_error(const engine_bridge::SettingsCommandError& e) {
  using K = engine_bridge::SettingsCommandError::Kind;
  using T = tray::SettingsCommandError::Kind;
  switch (e.kind) {
    case K::unavailable: return {T::unavailable, {}};
    case K::not_found: return {T::notFound, {}};
    case K::invalid: return {T::invalid, {}};
    case K::refused: return {T::refused, e.code};
    case K::disconnected: return {T::disconnected, {}};
  }
  return {T::unavailable, {}};
}

// The bridge as the tray's clipboard entries reach it.
class TrayBridgeAdapter final : public tray::TrayBridge {
 public:
  explicit TrayBridgeAdapter(std::shared_ptr<engine_bridge::EngineBridge> b) : bridge_(std::move(b)) {}

  asio::awaitable<vantor::Result<tray::ClipSendOutcome, tray::SettingsCommandError>> send_current_clipboard(
      std::vector<std::string> peers) override {
    engine_bridge::SettingsRequest request = engine_bridge::req::SendClipboardNow{std::move(peers)};
    auto answer = co_await bridge_->settings_call(std::move(request));
    if (!answer) co_return vantor::unexpected(tray_error(answer.error()));
    const auto* sent = std::get_if<vantor::protocol::api::ClipSendResult>(&*answer);
    if (!sent) co_return vantor::unexpected(tray::SettingsCommandError{tray::SettingsCommandError::Kind::disconnected, {}});
    using P = vantor::protocol::api::ClipSendOutcome;
    switch (sent->outcome) {
      case P::sent: co_return sent->sent_to.empty() ? tray::ClipSendOutcome::NotDelivered : tray::ClipSendOutcome::Sent;
      case P::empty: co_return tray::ClipSendOutcome::Empty;
      case P::too_large: co_return tray::ClipSendOutcome::TooLarge;
      case P::unavailable: co_return tray::ClipSendOutcome::Unavailable;
    }
    co_return tray::ClipSendOutcome::Unavailable;
  }

  asio::awaitable<vantor::Result<void, tray::SettingsCommandError>> toggle_clipboard_sync() override {
    engine_bridge::SettingsRequest request = engine_bridge::req::ToggleClipboardSync{};
    auto answer = co_await bridge_->settings_call(std::move(request));
    if (!answer) co_return vantor::unexpected(tray_error(answer.error()));
    co_return vantor::Result<void, tray::SettingsCommandError>{};
  }

 private:
  std::shared_ptr<engine_bridge::EngineBridge> bridge_;
};

}  // namespace

struct Program::Core : std::enable_shared_from_this<Program::Core> {
  Core(rt::Runtime& r, Env e, std::vector<std::string> a) : rt(r), env(std::move(e)), args(std::move(a)) {}

  rt::Runtime& rt;
  Env env;
  std::vector<std::string> args;
  shell::Shell* shell = nullptr;
  commands::DesktopPlatform* platform = nullptr;
  SinkFactory make_sink;
  std::unique_ptr<tray::dbus::PortalTheme> theme;
  std::shared_ptr<notify::Notifier> notifier;
  std::shared_ptr<tray::dbus::StatusNotifier> status_notifier;
  std::unique_ptr<ThemeWatch> theme_watch;
  rt::TaskHandle host_task;
  // SIGTERM is taken on a thread of its own: the main thread may be held by an X server
  // that stopped answering, and the session's end must still stop the engine.
  GMainContext* signal_ctx = nullptr;
  GMainLoop* signal_loop = nullptr;
  std::thread signal_thread;
  std::atomic<bool> exit_started{false};
  std::atomic<bool> in_app_update{false};  // the installer may replace this program
  update_notice::InstanceHandover instance_handover;
  std::function<void()> stop_updates;  // set once by setup(), before any exit request is served
  std::atomic<bool> hidden_for_trial{false};

  // The states: set once by setup() on the main thread, read from anywhere.
  mutable std::mutex mu;
  std::shared_ptr<tray::TrayState> tray;
  std::shared_ptr<update_notice::UpdateNotice> notice;
  std::shared_ptr<update_notice::UpdateInstaller> installer;
  std::shared_ptr<send_flow::SendFlowState> send;
  std::shared_ptr<engine_bridge::EngineBridge> bridge;
  std::shared_ptr<tray::Staging> staging;
  std::shared_ptr<BridgeSender> sender;
  std::shared_ptr<TrayBridgeAdapter> tray_bridge;

  template <class T>
  std::shared_ptr<T> get(const std::shared_ptr<T> Core::*member) const {
    std::lock_guard lock(mu);
    return this->*member;
  }
  template <class T>
  void put(std::shared_ptr<T> Core::*member, std::shared_ptr<T> value) {
    std::lock_guard lock(mu);
    this->*member = std::move(value);
  }

  void spawn(std::function<asio::awaitable<void>()> task) {
    asio::co_spawn(rt.make_strand(), std::move(task), rt::supervised("desktop task"));
  }

  void show_window() {
    if (shell) shell->show_main_window();
  }

  // The orderly quit, once: the engine stops (15 s at most), then the main loop is asked
  // to end. A main thread that cannot end it (held by an X server that does not answer)
  // does not keep the process: with the engine stopped, nothing is left to lose.
  void start_quit() {
    if (exit_started.exchange(true)) return;
    // A new version on trial: the old one learns that brindlex quits, not that this one failed.
    if (instance_handover.quit_trial) instance_handover.quit_trial();
    std::function<void()> stop;
    {
      std::lock_guard lock(mu);
      stop = stop_updates;
    }
    if (stop) stop();
    auto c = shared_from_this();
    spawn([c]() -> asio::awaitable<void> {
      if (auto b = c->get(&Core::bridge)) co_await b->shutdown();
      if (c->shell) c->shell->request_exit(0);
      std::thread([] {
        std::this_thread::sleep_for(QUIT_GRACE);
        vantor::log::warn(LOG, "the window system does not answer: the program ends without it");
        std::_Exit(0);
      }).detach();
    });
  }

  // The states the commands look up.
  struct States final : commands::AppStates {
    Core& c;
    explicit States(Core& core) : c(core) {}
    std::shared_ptr<engine_bridge::EngineBridge> bridge() override { return c.get(&Core::bridge); }
    std::shared_ptr<update_notice::UpdateNotice> notice() override { return c.get(&Core::notice); }
    std::shared_ptr<update_notice::UpdateInstaller> installer() override { return c.get(&Core::installer); }
    std::shared_ptr<tray::Staging> staging() override { return c.get(&Core::staging); }
    std::shared_ptr<send_flow::SendFlowState> send() override { return c.get(&Core::send); }
    std::shared_ptr<tray::TrayState> tray() override { return c.get(&Core::tray); }
    bool in_app_update() override { return c.in_app_update.load(); }
  } states{*this};

  // The application as the tray, the send flow and the drop see it.
  struct Host final : tray::TrayApp, tray::DropHost {
    Core& c;
    explicit Host(Core& core) : c(core) {}
    std::shared_ptr<send_flow::SendFlowState> send_state() override { return c.get(&Core::send); }
    std::shared_ptr<send_flow::SendBridge> bridge() override { return c.get(&Core::sender); }
    void emit(std::string_view event, const Json& payload) override {
      if (c.shell) c.shell->emit(event, payload);
    }
    void show_main_window() override { c.show_window(); }
    void sync_tray_view(const send_flow::SendTrayView& view) override {
      if (auto t = c.get(&Core::tray)) tray::sync_send_view(*t, *c.theme, view);
    }
    void spawn_after(std::chrono::steady_clock::duration delay, std::function<asio::awaitable<void>()> task) override {
      c.spawn([delay, task = std::move(task)]() -> asio::awaitable<void> {
        const bool slept = co_await rt::sleep_for(delay);
        if (!slept) co_return;
        co_await task();
      });
    }
    std::shared_ptr<tray::TrayState> tray_state() override { return c.get(&Core::tray); }
    std::shared_ptr<tray::TrayBridge> tray_bridge() override { return c.get(&Core::tray_bridge); }
    tray::ThemeSource& theme() override { return *c.theme; }
    bool installer_registered() override { return c.get(&Core::installer) != nullptr; }
    asio::awaitable<tray::ApplyUpdateResult> apply_update() override {
      auto installer = c.get(&Core::installer);
      if (!installer) co_return tray::ApplyUpdateResult::notReady;
      // The bridge lets go of the engine before the package is put in place.
      auto install = update_notice::apply::install_ready(installer, engine_bridge::apply_bridge(c.get(&Core::bridge)));
      const auto outcome = co_await std::move(install);
      using O = update_notice::apply::InstallOutcome;
      switch (outcome) {
        case O::installed: co_return tray::ApplyUpdateResult::started;
        case O::notReady: co_return tray::ApplyUpdateResult::notReady;
        case O::busy: co_return tray::ApplyUpdateResult::busy;
        case O::refused: co_return tray::ApplyUpdateResult::refused;
        case O::failed: break;
      }
      co_return tray::ApplyUpdateResult::failed;
    }
    void exit(int code) override {
      if (c.shell) c.shell->request_exit(code);
    }
    void spawn(std::function<asio::awaitable<void>()> task) override { c.spawn(std::move(task)); }
    asio::awaitable<send_flow::Files> pick_files() override {
      if (!c.platform) co_return send_flow::Files{};
      auto files = co_await c.platform->pick_files();
      co_return files;
    }
    void show_tray_answer(std::string text) override {
      auto n = c.notifier;
      if (!n || !c.shell) return;
      c.shell->run_blocking([n, text = std::move(text)] { notify::show_tray_answer(*n, text); });
    }
    std::shared_ptr<tray::Staging> staging() override { return c.get(&Core::staging); }
  } host{*this};

  // The installer's view of the application; it may outlive the Program by a task.
  struct Installer final : update_notice::InstallerApp {
    std::weak_ptr<Core> core;
    void emit_install_state(const update_notice::UpdateInstallState& state) override {
      if (auto c = core.lock(); c && c->shell) c->shell->emit("update-install-state", update_notice::to_json(state));
    }
    std::optional<bool> swap_restart_ready(bool ready) override {
      auto c = core.lock();
      auto t = c ? c->get(&Core::tray) : nullptr;
      if (!t) return std::nullopt;
      return tray::swap_restart_ready(*t, ready);
    }
    void rebuild_tray() override {
      auto c = core.lock();
      if (auto t = c ? c->get(&Core::tray) : nullptr) tray::rebuild(*t, *c->theme);
    }
  };

  // The glyph's colour may have changed: the rebuild reads the theme again, off the loop.
  void rebuild_tray_for_theme() {
    auto state = get(&Core::tray);
    if (!state || !shell) return;
    shell->run_blocking([c = shared_from_this(), state] { tray::rebuild(*state, *c->theme); });
  }

  bool tray_available() const {
    auto t = get(&Core::tray);
    return t && t->available.load();
  }

  void create_tray(const std::shared_ptr<tray::TrayState>& t) {
    std::weak_ptr<Core> weak = weak_from_this();
    tray::dbus::TrayCallbacks cb;
    cb.on_menu = [weak](const std::string& id) {
      if (auto c = weak.lock()) tray::on_menu_event(c->host, id);
    };
    cb.on_activate = [weak] {
      if (auto c = weak.lock()) tray::on_icon_event(c->host, tray::IconEvent{});
    };
    // A panel that comes or goes decides whether closing the window may hide it.
    cb.on_registered = [weak](bool on) {
      auto c = weak.lock();
      auto state = c ? c->get(&Core::tray) : nullptr;
      if (!state) return;
      tray::panel_changed(*state, *c->theme, on);
      if (!on) c->show_window();  // never hidden without a tray to bring it back
      // The page's no-tray banner follows the panel, as closing the window does.
      if (c->shell) c->shell->emit("tray-status", Json(on ? "available" : "unavailable"));
    };
    auto started = tray::dbus::StatusNotifier::start(tray::dbus::Options{}, std::move(cb));
    std::shared_ptr<tray::NativeTray> native;
    if (started) {
      status_notifier = *started;
      native = status_notifier;
    } else {
      vantor::log::debug(LOG, "no tray service", {{"error", started.error()}});
    }
    if (tray::create_icon(*t, *theme, native) && !status_notifier->registered() && !watcher_present())
      t->available.store(false);
  }

  void setup() {
    // The session ending (or a user's kill) asks with SIGTERM: the program quits in order,
    // as from the tray. Watched on the main loop, so nothing runs in the signal handler.
    signal_ctx = g_main_context_new();
    signal_loop = g_main_loop_new(signal_ctx, FALSE);
    GSource* sigterm = g_unix_signal_source_new(SIGTERM);
    g_source_set_callback(
        sigterm,
        +[](gpointer data) -> gboolean {
          static_cast<Core*>(data)->start_quit();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(sigterm, signal_ctx);
    g_source_unref(sigterm);
    signal_thread = std::thread([loop = signal_loop] { g_main_loop_run(loop); });
    pthread_setname_np(signal_thread.native_handle(), "sigterm");
    const bool autostart = std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                       [](const std::string& a) { return a == AUTOSTART_ARG; });
    // Tray.
    auto t = std::make_shared<tray::TrayState>(engine_view::EngineSnapshot{});
    create_tray(t);
    put(&Core::tray, t);
    // The glyph follows the desktop's colour scheme; the rebuild asks the portal, off the loop.
    theme_watch = ThemeWatch::start([weak = weak_from_this()] {
      if (auto c = weak.lock()) c->rebuild_tray_for_theme();
    });

    // First window: a start at logon with a working tray stays in the tray.
    if (!(autostart && t->available.load())) show_window();

    // Update notice and installer.
    std::optional<std::filesystem::path> data_dir;
    if (auto dir = app_data_dir(env)) {
      data_dir = *dir;
    } else {
      vantor::log::warn(LOG, "the application data folder cannot be used", {{"error", dir.error().text()}});
    }
    auto installer_app = std::make_shared<Installer>();
    installer_app->core = weak_from_this();
    update_notice::UpdateSetup us;
    us.data_dir = data_dir;
    us.program_version = brindlex::DESKTOP_VERSION;
    us.app = installer_app;
    us.instance = instance_handover;
    // Once the new version shows its window this one steps aside, and comes back when
    // the new one fails after all.
    us.trial_window = [weak = weak_from_this()](bool new_one_up) {
      auto c = weak.lock();
      if (!c || !c->shell) return;
      if (new_one_up) {
        if (c->shell->main_window_visible().value_or(false)) {
          c->hidden_for_trial = true;
          c->shell->hide_main_window();
        }
      } else if (c->hidden_for_trial.exchange(false)) {
        c->show_window();
      }
      // Its own tray item steps aside too: one icon at a time.
      if (c->status_notifier) c->status_notifier->set_passive(new_one_up);
    };
    // The person quit the new version during its trial: this one quits with it.
    us.quit = [weak = weak_from_this()] {
      if (auto c = weak.lock()) c->start_quit();
    };
    us.publish_card = [weak = weak_from_this()](const update_notice::UpdateNoticeCard& card) {
      if (auto c = weak.lock(); c && c->shell) c->shell->emit("update-notice-state", update_notice::to_json(card));
    };
    auto parts = update_notice::setup(rt, std::move(us));
    in_app_update.store(parts.in_app_update);
    put(&Core::notice, parts.notice);
    put(&Core::installer, parts.installer);
    {
      std::lock_guard lock(mu);
      stop_updates = parts.stop;
    }

    // Send flow.
    auto send_state = std::make_shared<send_flow::SendFlowState>(data_dir, send_flow::read_target_file(data_dir));
    put(&Core::send, send_state);
    if (auto v = t->send_view.lock()) **v = send_state->tray_view();

    // Bridge and its host task.
    auto sink = make_sink ? make_sink(*owner) : nullptr;
    engine_bridge::HostConfig config;
    config.env = env;
    auto handle = engine_bridge::spawn_host(rt, std::move(config), std::move(sink));
    host_task = handle.task;
    put(&Core::sender, std::make_shared<BridgeSender>(handle.bridge));
    put(&Core::tray_bridge, std::make_shared<TrayBridgeAdapter>(handle.bridge));
    put(&Core::bridge, handle.bridge);

    put(&Core::staging, std::make_shared<tray::Staging>());
  }

  Program* owner = nullptr;
};

Program::Program(rt::Runtime& rt, Env env, std::vector<std::string> args)
    : core_(std::make_shared<Core>(rt, std::move(env), std::move(args))) {
  core_->owner = this;
}

Program::~Program() {
  if (core_->signal_loop) {
    g_main_loop_quit(core_->signal_loop);
    if (core_->signal_thread.joinable()) core_->signal_thread.join();
    g_main_loop_unref(core_->signal_loop);
    g_main_context_unref(core_->signal_ctx);
  }
  core_->theme_watch.reset();
  core_->status_notifier.reset();
  core_->shell = nullptr;
}

void Program::attach(shell::Shell& shell, commands::DesktopPlatform& platform, SinkFactory make_sink) {
  core_->shell = &shell;
  core_->platform = &platform;
  core_->make_sink = std::move(make_sink);
  // Without the desktop's answer, the glyph follows window main's theme. The theme
  // source belongs to the core, so the core outlives every call of this function.
  std::function<std::optional<tray::WindowTheme>()> window_theme = [c = core_.get()]() -> std::optional<tray::WindowTheme> {
    auto* s = c->shell;
    const auto theme = s ? s->main_window_theme() : std::nullopt;
    if (!theme) return std::nullopt;
    return *theme == brindlex::shell::WindowTheme::dark ? tray::WindowTheme::dark : tray::WindowTheme::light;
  };
  core_->theme = std::make_unique<tray::dbus::PortalTheme>(std::string(), std::move(window_theme));
  core_->notifier = notify::open_libnotify();
}

void Program::set_instance_handover(update_notice::InstanceHandover handover) {
  core_->instance_handover = std::move(handover);
}

void Program::setup() { core_->setup(); }

void Program::when_up(std::function<void()> up, std::function<void()> no_engine) {
  std::weak_ptr<Core> weak = core_;
  core_->spawn([weak, up = std::move(up), no_engine = std::move(no_engine)]() -> asio::awaitable<void> {
    for (;;) {
      auto c = weak.lock();
      if (!c) co_return;
      // A working program: the engine runs, and the window or the tray is there.
      auto b = c->get(&Core::bridge);
      const auto phase = b ? b->snapshot().phase : engine_view::Phase::starting;
      if (phase == engine_view::Phase::failed) {
        if (no_engine) no_engine();
        co_return;
      }
      const bool shown = c->shell && c->shell->main_window_visible().value_or(false);
      if (phase == engine_view::Phase::running && (shown || c->tray_available())) break;
      c.reset();
      const bool slept = co_await rt::sleep_for(std::chrono::milliseconds(50));
      if (!slept) co_return;
    }
    up();
  });
}

shell::CloseDecision Program::on_close_requested() {
  if (!core_->tray_available()) return shell::CloseDecision::close;
  // The panel may leave between this answer and the hide: look again once hidden.
  std::weak_ptr<Core> weak = core_;
  if (core_->shell)
    core_->shell->post([weak] {
      if (auto c = weak.lock(); c && !c->tray_available()) c->show_window();
    });
  return shell::CloseDecision::hide;
}

shell::ExitDecision Program::on_exit_requested(int) {
  if (core_->exit_started.load()) return shell::ExitDecision::proceed;
  // The first request: a download or a new version's trial ends at once (the new one
  // is not confirmed yet), the engine stops in order, then the loop ends.
  core_->start_quit();
  return shell::ExitDecision::refuse;
}

void Program::on_files_dropped(std::vector<std::string> paths) {
  if (!core_->shell) return;
  std::vector<std::filesystem::path> files(paths.begin(), paths.end());
  auto c = core_;
  core_->shell->run_blocking([c, files = std::move(files)]() mutable { tray::emit_transfer_drop(c->host, std::move(files)); });
}

void Program::on_theme_changed() { core_->rebuild_tray_for_theme(); }

void Program::on_second_instance(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == AUTOSTART_ARG) return;
  core_->show_window();
}

commands::AppStates& Program::states() { return core_->states; }
send_flow::SendHost& Program::send_host() { return core_->host; }
tray::ThemeSource& Program::theme() { return *core_->theme; }
std::shared_ptr<notify::Notifier> Program::notifier() { return core_->notifier; }
bool Program::tray_available() const { return core_->tray_available(); }

}  // namespace brindlex::desktop
