// Window `main` and its web view. Flow of a command: page world stand-in → document
// event → isolated-world script (adds frame and origin) → script-message handler here →
// admit() → CommandHandler → reply hops back to the main thread → promise in the page.
// Everything that touches GTK or WebKit runs on the main thread; calls from other
// threads are posted there, and posted work checks that the shell still exists.
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include "shell/channel.hpp"
#include "shell/page_scripts.hpp"
#include "util/log.hpp"

namespace brindlex::shell {

namespace log = vantor::log;
namespace {
constexpr std::string_view LOG = "brindlex_desktop::shell";
constexpr const char* SCHEME = "brindlex";
// This address has to pass is_app_uri(). Otherwise on_decide_policy() would refuse the first load
// and on_scheme_request() would answer it with 403.
constexpr const char* START_URI = "brindlex://app/index.html";
constexpr int WIDTH = 1120, HEIGHT = 720, MIN_WIDTH = 720, MIN_HEIGHT = 480;

// GLib hands the job over through its own futex-based locks, which ThreadSanitizer does
// not see; the flag's release and acquire make the order GLib gives visible to it, so
// the job and everything the poster did before are judged like any other hand-over.
struct Posted {
  std::function<void()> job;
  // Set after the job is stored and read before it runs, so the release store and acquire load
  // bracket the whole hand-over.
  std::atomic<bool> handed_over{false};
};

// Queues the job on GLib's default main context. Even on the main thread it waits for a later turn
// of the loop, so callers can post from inside a signal handler without re-entering themselves.
// The heap object belongs to the source: its destroy notify deletes it after the run, and also if
// the source is removed before it ran.
void post_to_main(std::function<void()> job) {
  auto* posted = new Posted{std::move(job)};
  posted->handed_over.store(true, std::memory_order_release);
  // The default priority puts posted jobs level with ordinary events. At GLib's usual idle
  // priority a busy window could hold back replies and exit requests.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* posted = static_cast<Posted*>(p);
        if (posted->handed_over.load(std::memory_order_acquire)) posted->job();
        // One run per post: keeping the source would repeat the job on every turn of the loop.
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer p) { delete static_cast<Posted*>(p); });
}

// True for brindlex://app/... only: the one origin the view may show.
bool is_app_uri(const char* uri) {
  // No address counts as a foreign one, as does an address that g_uri_parse() cannot read.
  if (!uri) return false;
  GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const bool ok = g_strcmp0(g_uri_get_scheme(u), SCHEME) == 0 && g_strcmp0(g_uri_get_host(u), "app") == 0 &&
                  g_uri_get_port(u) == -1 && g_uri_get_userinfo(u) == nullptr;
  g_uri_unref(u);
  return ok;
}

// The scheme alone: a refused address may carry a secret (a pairing link), so it is not logged.
std::string scheme_of(const char* uri) {
  const char* s = uri ? g_uri_peek_scheme(uri) : nullptr;  // interned: not ours to free
  return s ? s : "";
}
}  // namespace

// State behind the shell and its signal handlers. The message and destroy handlers hold a
// shared_ptr to it. The others get a plain pointer and rely on ~Shell() tearing down the window
// and releasing the context while core_ still keeps this object.
struct Shell::Core {
  Options opts;
  // The policy from Options as extended by policy_with_hashes(). It is computed once in create()
  // and sent with every response of the scheme.
  std::string csp;
  // Main thread only, like view. Both turn null in on_destroy(), so a posted job has to test them
  // when it runs, not when it is posted.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The shell's own references to context and content, released in ~Shell().
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  // Kept so that ~Shell() can disconnect on_destroy() before it destroys the window itself.
  gulong destroy_handler = 0;
  bool alive = true;  // main thread only
  // These flags mirror the window for other threads, which may not ask GTK. The main thread writes
  // them, and the main_window_* queries read them.
  std::atomic<bool> has_window{false};
  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};
  std::atomic<bool> dark{false};
  // Null until run() creates it.
  GMainLoop* loop = nullptr;
  // Remembers an exit that went through while no loop was running, so that run() returns at once
  // instead of waiting for a second request.
  bool quit_pending = false;
  int exit_code = 0;
};

namespace {
using Core = Shell::Core;

// Every exit ends up here, on the main thread: the closed window through on_destroy(), and
// request_exit(). A refusal leaves exit_code and the loop untouched. An accepted request with code
// 3 stores 3, then either quits the running loop or sets quit_pending, and run() returns 3 in both
// cases.
void exit_requested(const std::shared_ptr<Core>& core, int code) {
  if (!core->alive) return;
  if (core->opts.on_exit_requested && core->opts.on_exit_requested(code) == ExitDecision::refuse) return;
  core->exit_code = code;
  if (core->loop && g_main_loop_is_running(core->loop))
    g_main_loop_quit(core->loop);
  else
    core->quit_pending = true;
}

// ---- the command channel -------------------------------------------------------------

// Answers one message exactly once, on the main thread, from whichever thread the
// command finished on. A command dropped without an answer still answers the page.
class ReplyOnce {
 public:
  // WebKit lends the reply and the context for the length of the signal handler, while a command
  // may finish much later. The references taken here bridge that time and are given back by the
  // job in send().
  ReplyOnce(WebKitScriptMessageReply* reply, JSCContext* js) : reply_(reply), js_(js) {
    webkit_script_message_reply_ref(reply_);
    g_object_ref(js_);
  }
  // Runs when the last copy of the command's callback is gone. Without it, a handler that dropped
  // its callback would leave the page's promise pending.
  ~ReplyOnce() {
    if (!answered_.exchange(true)) send(encode_reply(vantor::unexpected(Json("the command ended without an answer"))));
  }
  // A copy would carry its own answered_ flag, so the reply could be sent, and its references
  // released, twice.
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;

  void answer(std::string text) {
    // The exchange lets one caller through even when two threads answer together. Later answers
    // are dropped, such as the one after a handler that answered first and then threw.
    if (!answered_.exchange(true)) send(std::move(text));
  }

 private:
  // Called once per object, behind the answered_ exchange, which keeps the two releases matched to
  // the two references of the constructor. The job copies the pointers instead of using `this`,
  // because the object may be gone by the time it runs.
  void send(std::string text) {
    // The reply and its script context are released on the main thread, whether or not
    // the shell is still there to deliver the answer.
    post_to_main([reply = reply_, js = js_, text = std::move(text)] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

// The direct way to answer, for calls settled while the signal handler is still on the main
// thread. It needs no extra references, since reply and value are valid for that time.
void answer_now(WebKitScriptMessageReply* reply, JSCValue* value, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Checks one message in steps: it must be a string, then an envelope with the right types, then
// pass admit(). What passes goes to the command handler, with a ReplyOnce carrying the answer.
// Each path returns TRUE, which tells WebKit that the reply is taken care of, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& core = *static_cast<std::shared_ptr<Core>*>(data);
  auto refuse = [&](const std::string& why) {
    answer_now(reply, value, encode_reply(vantor::unexpected(Json(why))));
    return TRUE;
  };
  // Tested before the conversion, because jsc_value_to_string() would turn other values into text
  // as well.
  if (!jsc_value_is_string(value)) return refuse("invalid command message");
  char* raw = jsc_value_to_string(value);
  std::string envelope_text = raw ? raw : "";
  g_free(raw);
  // The envelope is made by our own isolated-world script; page text is only "message".
  auto envelope = parse_strict(envelope_text);
  // is_object() has to come first, as indexing another kind of value by key would throw. A missing
  // key reads as null and so fails its type test: {"main": true, "message": "x"} is refused for
  // lack of an origin.
  if (!envelope || !envelope->is_object() || !(*envelope)["main"].is_boolean() ||
      !(*envelope)["origin"].is_string() || !(*envelope)["message"].is_string())
    return refuse("invalid command message");
  // Frame and origin come from the envelope around the message, so nothing the page writes into
  // its own text can change what admit() is told about the sender.
  const Sender sender{std::string(MAIN_WINDOW), (*envelope)["main"].get<bool>(),
                      (*envelope)["origin"].get<std::string>()};
  auto call = admit(sender, (*envelope)["message"].get_ref<const std::string&>());
  if (!call) {
    // The log names frame and origin but not the message, whose arguments belong to the page.
    log::debug(LOG, "command refused", {{"main_frame", sender.main_frame}, {"origin", sender.origin}});
    return refuse(call.error());
  }
  // Events reach every view as DOM events; there is nothing to subscribe to.
  if (is_shell_command(call->name)) {
    // Answered with a plain null, so the page's call resolves and the command handler is not
    // involved.
    answer_now(reply, value, encode_reply(Json(nullptr)));
    return TRUE;
  }
  // Shared because std::function needs a copyable callable and the catch below needs the object
  // too. Its destructor answers once the last holder lets go.
  auto once = std::make_shared<ReplyOnce>(reply, jsc_value_get_context(value));
  // An exception must not unwind through WebKit's C frames; the page gets an answer instead.
  try {
    core->opts.commands->invoke(std::move(call->name), std::move(call->args),
                                [once](vantor::Result<Json, Json> outcome) { once->answer(encode_reply(outcome)); });
  } catch (const std::exception&) {
    log::error(LOG, "a command handler threw");
    once->answer(encode_reply(vantor::unexpected(Json("the command failed"))));
  }
  return TRUE;
}

// ---- the page's origin ------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // A plain pointer is enough: ~Shell() releases the context while the Core still exists.
  auto* core = static_cast<Core*>(data);
  AssetResponse res;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The origin is checked again here, since subresources such as images and scripts do not come as
  // navigations through on_decide_policy(). The order matters: a foreign address gets 403 whatever
  // its method, and a POST to our own gets 405. A missing method counts as GET.
  if (!is_app_uri(webkit_uri_scheme_request_get_uri(request)))
    res = AssetResponse{403, "Forbidden", "text/plain; charset=utf-8", {}};
  else if (method && g_strcmp0(method, "GET") != 0)
    res = AssetResponse{405, "Method Not Allowed", "text/plain; charset=utf-8", {}};
  else
    res = serve_asset(*core->opts.assets, webkit_uri_scheme_request_get_path(request));
  const auto size = static_cast<gint64>(res.body.size());
  // Copies the body, which is needed because WebKit may read the stream after `res` has gone out
  // of scope. Each object below takes its own reference to the one before, so ours can be dropped
  // straight away.
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, res.status, res.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, res.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Set on refusals as well, so an error page is held to the same policy as the real one.
  soup_message_headers_append(headers, "Content-Security-Policy", core->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Returning TRUE means the decision has been made here, so each handled case must call use or
// ignore first. FALSE leaves other kinds of decision to WebKit's default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // Links, redirects and script navigations are all judged by is_app_uri(), so the view stays
      // on the one origin that can be served.
      if (is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log::warn(LOG, "navigation refused", {{"scheme", scheme_of(uri)}});
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log::warn(LOG, "new window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Nothing of ours is a download; anything the view cannot show is refused.
      if (!webkit_response_policy_decision_is_mime_type_supported(r))
        webkit_policy_decision_ignore(decision);
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Null tells WebKit that no view was made, so window.open() in the page yields no window.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::error(LOG, "the web view's process ended", {{"reason", static_cast<int>(reason)}});
}

// ---- files dropped on the window -------------------------------------------------------

bool is_external_file_drag(GdkDragContext* ctx) {
  // The source widget is set when the drag started in this program and null when it came from
  // another one.
  if (gtk_drag_get_source_widget(ctx)) return false;  // a drag inside the page is WebKit's
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

// The view's own drag handling would let the page take the files. These handlers run before
// WebKit's class handlers, and TRUE ends the emission there. Drags that are not external files
// return FALSE and go on to WebKit.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!is_external_file_drag(ctx)) return FALSE;
  // Offers a copy, so the source program is not led to expect its files to be moved.
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer) {
  // This signal has no return value to claim it with, so the emission is stopped by name. WebKit
  // is thus not told of the end of a drag whose start it did not see.
  if (is_external_file_drag(ctx)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!is_external_file_drag(ctx)) return FALSE;
  // Only asks for the data. It arrives later in on_drag_data_received(), which must finish the
  // drag.
  gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
  if (!is_external_file_drag(ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* core = static_cast<Core*>(user);
  const guchar* raw = gtk_selection_data_get_data(data);
  const gint len = gtk_selection_data_get_length(data);
  DroppedPaths dropped;
  if (raw && len > 0) dropped = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), len));
  // The drag is finished on every path, empty data included, or the source would be left waiting.
  // Success means at least one usable path, and FALSE says the source must not delete its files.
  // With three items of which one is refused, the drop succeeds, two paths are passed on and the
  // log gets a count of 1.
  gtk_drag_finish(ctx, !dropped.paths.empty(), FALSE, time);
  if (dropped.refused > 0) log::warn(LOG, "dropped items refused", {{"count", dropped.refused}});
  if (!dropped.paths.empty() && core->opts.on_files_dropped) core->opts.on_files_dropped(std::move(dropped.paths));
}

// ---- window `main` -----------------------------------------------------------------------

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
  // TRUE keeps the window alive, hidden and with its page still loaded. FALSE lets GTK destroy it,
  // which leads through on_destroy() to an exit request with code 0.
  auto* core = static_cast<Core*>(data);
  if (core->opts.on_close_requested && core->opts.on_close_requested() == CloseDecision::hide) {
    gtk_widget_hide(w);
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& core = *static_cast<std::shared_ptr<Core>*>(data);
  // Cleared before anything else can run, so jobs already queued by emit() or show_main_window()
  // find null and do nothing.
  core->window = nullptr;
  core->view = nullptr;
  core->has_window = false;
  core->visible = false;
  core->focused = false;
  // No window is left: that is an exit request like any other.
  post_to_main([core] { exit_requested(core, 0); });
}

void on_show(GtkWidget*, gpointer data) { static_cast<Core*>(data)->visible = true; }
void on_hide(GtkWidget*, gpointer data) { static_cast<Core*>(data)->visible = false; }
// Follows GTK's own is-active property, so focus is known without asking the window from another
// thread.
void on_active(GObject* w, GParamSpec*, gpointer data) {
  static_cast<Core*>(data)->focused = gtk_window_is_active(GTK_WINDOW(w));
}

// Weighted brightness from 0 to 1; the weights add up to 1. A grey of 0.2 in each channel gives
// 0.2, pure green 0.7152 and pure blue 0.0722.
double luminance(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue; }

// A theme is dark when its background is, whatever its name says. Themes without the
// usual named colour are judged by their text, in the normal state (an unfocused
// window's text is paler).
bool theme_is_dark(GtkWidget* w) {
  GtkStyleContext* ctx = gtk_widget_get_style_context(w);
  GdkRGBA c{};
  // Dark background means dark theme: 0.2 is below 0.5 and gives true, white gives 1 and false.
  // The fallback below turns the comparison round, because there light text is the sign of a dark
  // theme.
  if (gtk_style_context_lookup_color(ctx, "theme_bg_color", &c)) return luminance(c) < 0.5;
  // Save and restore keep the forced state from leaking into how the window is drawn.
  gtk_style_context_save(ctx);
  gtk_style_context_set_state(ctx, GTK_STATE_FLAG_NORMAL);
  gtk_style_context_get_color(ctx, GTK_STATE_FLAG_NORMAL, &c);
  gtk_style_context_restore(ctx);
  return luminance(c) > 0.5;
}

void on_style_updated(GtkWidget* w, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const bool dark = theme_is_dark(w);
  // GTK sends this signal for many style changes that leave the brightness alone. The exchange
  // stores the new value and returns the old one, so the callback runs on a real switch between
  // light and dark, and already finds the new value stored.
  if (core->dark.exchange(dark) != dark && core->opts.on_theme_changed) core->opts.on_theme_changed();
}

// GLib calls this when the handler is disconnected or its object goes away, which releases the
// share of the Core made with `new` at connection.
void delete_core_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Core>*>(data); }

WebKitUserContentManager* make_content_manager(const std::shared_ptr<Core>& core) {
  WebKitUserContentManager* m = webkit_user_content_manager_new();
  WebKitUserScript* world = webkit_user_script_new_for_world(CHANNEL_WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, CHANNEL_WORLD,
                                                             nullptr, nullptr);
  WebKitUserScript* page = webkit_user_script_new(PAGE_WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m, world);
  webkit_user_content_manager_add_script(m, page);
  webkit_user_script_unref(world);
  webkit_user_script_unref(page);
  // The detail after the double colon has to equal HANDLER_NAME, or messages would not reach this
  // handler. Connecting before registering leaves no moment in which a message could arrive
  // unheard.
  g_signal_connect_data(m, "script-message-with-reply-received::brindlex", G_CALLBACK(on_script_message),
                        new std::shared_ptr<Core>(core), delete_core_ref, GConnectFlags{});
  // Registered in the isolated world, so scripts of the page do not see the handler and have to go
  // through the channel script.
  webkit_user_content_manager_register_script_message_handler_with_reply(m, HANDLER_NAME, CHANNEL_WORLD);
  return m;
}

WebKitSettings* make_settings() {
  return webkit_settings_new_with_settings("enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
                                           FALSE, "allow-file-access-from-file-urls", FALSE,
                                           "allow-universal-access-from-file-urls", FALSE,
                                           "enable-back-forward-navigation-gestures", FALSE, nullptr);
}

}  // namespace

// Builds everything in dependency order: the context with its scheme, the content manager, the
// view that needs both, and then the window that owns the view. The two early returns come before
// anything is created, so a failure leaves nothing to undo.
vantor::Result<std::unique_ptr<Shell>, std::string> Shell::create(Options options) {
  if (!options.assets || !options.commands) return vantor::unexpected(std::string("the shell needs assets and a command handler"));
  if (!gtk_init_check(nullptr, nullptr)) return vantor::unexpected(std::string("no display: GTK could not start"));
  auto core = std::make_shared<Core>();
  // Must precede the move below, which empties the policy text in `options`.
  core->csp = policy_with_hashes(options.content_security_policy, *options.assets);
  core->opts = std::move(options);

  // Ephemeral: WebKit keeps no cookies, storage or form data of the page on disk.
  core->context = webkit_web_context_new_ephemeral();
  // Makes the page a secure context, as https would. The scheme must be registered before the load
  // at the end, since WebKit does not know it otherwise.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(core->context), SCHEME);
  webkit_web_context_register_uri_scheme(core->context, SCHEME, on_scheme_request, core.get(), nullptr);
  core->content = make_content_manager(core);

  WebKitSettings* settings = make_settings();
  // Context and content manager can be set only at construction, hence g_object_new() with
  // properties.
  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->context, "user-content-manager",
                                            core->content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(core->view, "create", G_CALLBACK(on_create_view), nullptr);
  g_signal_connect(core->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(core->view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(core->view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
  g_signal_connect(core->view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(core->view, "drag-data-received", G_CALLBACK(on_drag_data_received), core.get());

  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(core->window);
  gtk_window_set_title(win, "brindlex");
  gtk_widget_set_name(core->window, "main");
  gtk_window_set_default_size(win, WIDTH, HEIGHT);
  GdkGeometry min{};
  min.min_width = MIN_WIDTH;
  min.min_height = MIN_HEIGHT;
  gtk_window_set_geometry_hints(win, nullptr, &min, GDK_HINT_MIN_SIZE);
  // The size check protects the pixbuf, which reads width × 4 bytes for every row: a 32 × 32 icon
  // needs exactly 4096. The factors are widened before multiplying so that large dimensions do not
  // overflow int. Anything else keeps the default icon.
  if (const auto& icon = core->opts.icon; icon && icon->width > 0 && icon->height > 0 &&
                                         icon->rgba.size() == std::size_t(icon->width) * std::size_t(icon->height) * 4) {
    GBytes* pixels = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                                  icon->width * 4);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  // The container takes over the view's floating reference, so destroying the window destroys the
  // view with it.
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));
  gtk_widget_show(GTK_WIDGET(core->view));  // the window itself stays hidden
  g_signal_connect(core->window, "delete-event", G_CALLBACK(on_delete), core.get());
  g_signal_connect(core->window, "show", G_CALLBACK(on_show), core.get());
  g_signal_connect(core->window, "hide", G_CALLBACK(on_hide), core.get());
  g_signal_connect(core->window, "notify::is-active", G_CALLBACK(on_active), core.get());
  // Read before the handler is connected, so the first theme is a starting value and not reported
  // as a change.
  core->dark = theme_is_dark(core->window);
  g_signal_connect(core->window, "style-updated", G_CALLBACK(on_style_updated), core.get());
  // Holds a share of the Core, because on_destroy() passes one on to the job it posts.
  core->destroy_handler = g_signal_connect_data(core->window, "destroy", G_CALLBACK(on_destroy),
                                                new std::shared_ptr<Core>(core), delete_core_ref, GConnectFlags{});
  core->has_window = true;
  webkit_web_view_load_uri(core->view, START_URI);
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Shell>(new Shell(std::move(core)));
}

Shell::Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Order matters. The window goes first, while its handlers can still use the Core. Then `alive`
// turns false, so jobs still queued do nothing. The content manager's closure holds a shared_ptr
// to the Core that points back at it, and letting go of `content` here breaks that circle.
Shell::~Shell() {
  if (core_->window) {
    g_signal_handler_disconnect(core_->window, core_->destroy_handler);  // no exit request from here
    gtk_widget_destroy(core_->window);
  }
  core_->window = nullptr;
  core_->view = nullptr;
  core_->has_window = false;
  core_->alive = false;
  if (core_->content) g_object_unref(core_->content);
  if (core_->context) g_object_unref(core_->context);
  if (core_->loop) g_main_loop_unref(core_->loop);
  core_->content = nullptr;
  core_->context = nullptr;
  core_->loop = nullptr;
}

int Shell::run() {
  if (!core_->loop) core_->loop = g_main_loop_new(nullptr, FALSE);
  // Skipped when an exit has already gone through, as quitting a loop before it runs has no effect
  // on the later run. The flag is then reset, so another run() would wait again.
  if (!core_->quit_pending) g_main_loop_run(core_->loop);
  core_->quit_pending = false;
  return core_->exit_code;
}

void Shell::post(std::function<void()> job) {
  // The weak reference keeps a queued job from prolonging the Core's life. While the job runs, the
  // locked one keeps it in place, and this is why the callers below may capture a plain core
  // pointer. A job that comes up after the shell is gone is dropped unrun.
  post_to_main([weak = std::weak_ptr<Core>(core_), job = std::move(job)] {
    if (auto core = weak.lock(); core && core->alive) job();
  });
}

void Shell::emit(std::string_view event, Json payload) {
  // Dropped without a log line when it cannot be serialised or the view is gone.
  std::string script;
  try {
    // Both parts are written as JSON, whose quoting also holds in script, so no text can break out
    // of its literal. Event "ready" with {"n":1} becomes new CustomEvent("brindlex:ready",
    // {detail: {"n":1}}). The `true` escapes everything beyond ASCII. Invalid UTF-8 makes dump()
    // throw. This runs in the caller, so the payload need not outlive the call.
    script = "window.dispatchEvent(new CustomEvent(" + Json("brindlex:" + std::string(event)).dump(-1, ' ', true) +
             ", {detail: " + payload.dump(-1, ' ', true) + "}));";
  } catch (const Json::exception&) {
    return;
  }
  post([core = core_.get(), script = std::move(script)] {
    if (!core->view) return;
    webkit_web_view_evaluate_javascript(core->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

bool Shell::show_main_window() {
  // A snapshot for the caller. The window may close before the job runs, so the job looks again
  // for itself.
  const bool exists = core_->has_window;
  post([core = core_.get()] {
    if (!core->window) return;
    GtkWindow* w = GTK_WINDOW(core->window);
    // Showing alone would leave a minimised window minimised, and present() then brings it to the
    // front.
    gtk_window_deiconify(w);
    gtk_widget_show(core->window);
    gtk_window_present(w);
  });
  return exists;
}

void Shell::hide_main_window() {
  post([core = core_.get()] {
    if (core->window) gtk_widget_hide(core->window);
  });
}

void Shell::request_exit(int code) {
  // Goes round post() because exit_requested() wants the shared pointer and tests `alive` itself.
  post_to_main([weak = std::weak_ptr<Core>(core_), code] {
    if (auto core = weak.lock()) exit_requested(core, code);
  });
}

std::optional<bool> Shell::main_window_visible() {
  // No window gives no answer, which callers can tell apart from a window that is merely hidden.
  // The value is the last one the signal handlers stored, so it may trail a change still queued.
  if (!core_->has_window) return std::nullopt;
  return core_->visible.load();
}

std::optional<bool> Shell::main_window_focused() {
  if (!core_->has_window) return std::nullopt;
  return core_->focused.load();
}

std::optional<WindowTheme> Shell::main_window_theme() {
  if (!core_->has_window) return std::nullopt;
  return core_->dark.load() ? WindowTheme::dark : WindowTheme::light;
}

void Shell::run_blocking(std::function<void()> job) {
  // Without a pool the job blocks the calling thread until it is done.
  if (core_->opts.run_blocking)
    core_->opts.run_blocking(std::move(job));
  else
    job();
}

namespace {
// Carries `done` through the C callback's single pointer argument.
struct ScriptCall {
  std::function<void(vantor::Result<std::string, std::string>)> done;
};
}  // namespace

void Shell::run_script(std::string body, std::function<void(vantor::Result<std::string, std::string>)> done) {
  post([core = core_.get(), body = std::move(body), done = std::move(done)]() mutable {
    if (!core->view) return done(vantor::unexpected(std::string("no web view")));
    // Released to WebKit as a raw pointer and taken back by the unique_ptr in the callback, which
    // frees it on success and failure alike.
    auto* call = new ScriptCall{std::move(done)};
    webkit_web_view_call_async_javascript_function(
        core->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* res, gpointer data) {
          std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
          // Null stands for a thrown exception or a failed call. The message is copied before the
          // error that owns it is cleared.
          if (!v) {
            std::string why = err ? err->message : "script failed";
            g_clear_error(&err);
            return call->done(vantor::unexpected(std::move(why)));
          }
          char* json = jsc_value_to_json(v, 0);
          // A result without a JSON form is handed on as the text null, so `done` still receives
          // valid JSON.
          std::string text = json ? json : "null";
          g_free(json);
          g_object_unref(v);
          call->done(std::move(text));
        },
        call);
  });
}

// ---- file choosers -------------------------------------------------------------------------

namespace {
struct Chooser {
  // Gets an empty list when the dialog ends without a choice.
  std::function<void(std::vector<std::string>)> done;
};

// main_window attaches the dialog even to a hidden window; main_window_if_shown drops the owner
// then, and with it the modality.
enum class Owner { main_window, main_window_if_shown };

// Every chosen path as the file system's bytes, in the dialog's order.
void open_chooser(Core* core, const std::string& title, GtkFileChooserAction action, bool many, Owner owner,
                  std::function<void(std::vector<std::string>)> done) {
  // A hidden window as owner would keep a modal dialog out of sight (a send from the tray).
  GtkWindow* parent = core->window ? GTK_WINDOW(core->window) : nullptr;
  if (parent && owner == Owner::main_window_if_shown && !gtk_widget_get_visible(core->window)) parent = nullptr;
  // Without a title of the caller's, the toolkit's own words name the dialog.
  const char* shown = !title.empty()                                 ? title.c_str()
                      : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? g_dgettext("gtk30", "Select a Folder")
                                                                        : g_dgettext("gtk30", "Select a File");
  // The caller owns this reference; no parent keeps the dialog alive. It is held until the
  // response handler drops it.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(shown, parent, action, nullptr, nullptr);
  // Modal without an owner would block every window of the program, the hidden one too.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  // Limits the choice to local files, since the result is passed on as paths.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), many);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Chooser> chooser(static_cast<Chooser*>(data));
                     std::vector<std::string> paths;
                     // Cancelling or closing the dialog gives another response, so `paths` stays
                     // empty and `done` is still called.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* n = names; n; n = n->next) {
                         auto* p = static_cast<char*>(n->data);
                         if (p) paths.emplace_back(p);
                         // Each name is a separate allocation, and g_slist_free() below frees just
                         // the list's nodes.
                         g_free(p);
                       }
                       g_slist_free(names);
                     }
                     g_object_unref(d);
                     chooser->done(std::move(paths));
                   }),
                   new Chooser{std::move(done)});
  // Returns at once; the choice arrives later through the response handler.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}
}  // namespace

void choose_folder(Shell& shell, std::string title, std::function<void(std::optional<std::string>)> done) {
  shell.post([core = shell.core_.get(), title = std::move(title), done = std::move(done)]() mutable {
    open_chooser(core, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, Owner::main_window,
                 [done = std::move(done)](std::vector<std::string> paths) {
                   if (paths.empty()) return done(std::nullopt);
                   // Checked here because this chooser answers with text: a folder name containing
                   // the byte 0xFF is reported as no choice. The log line leaves the path out.
                   if (!g_utf8_validate(paths.front().c_str(), -1, nullptr)) {
                     log::warn(LOG, "chosen path refused: not UTF-8");
                     return done(std::nullopt);
                   }
                   done(std::move(paths.front()));
                 });
  });
}

void choose_files(Shell& shell, std::string title, std::function<void(std::vector<std::string>)> done) {
  shell.post([core = shell.core_.get(), title = std::move(title), done = std::move(done)]() mutable {
    // `done` goes through unchanged, so a cancelled dialog shows up as an empty list.
    open_chooser(core, title, GTK_FILE_CHOOSER_ACTION_OPEN, true, Owner::main_window_if_shown, std::move(done));
  });
}

}  // namespace brindlex::shell
