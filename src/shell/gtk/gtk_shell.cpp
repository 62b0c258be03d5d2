#include "shell/gtk/gtk_shell.h"

#include <utility>

#include "build_config.h"
#include "platform/paths.h"
#include "services/diagnostics/logging.h"
#include "shell/browser_links.h"
#include "shell/gtk/script_interface.h"
#include "shell/invoke.h"
#include "shell/main_window.h"
#include "shell/page_requests.h"

namespace dv::gtk {
namespace {

constexpr std::string_view kForeignPageText = "the page is not one of the launcher's own";

using shell::no_window_text;

// The WebKit side of one page call. Dropped anywhere but the GTK thread (only when the main loop
// has stopped for good), the references are given up rather than released on the wrong thread.
struct ReplySlot {
  // The context is kept beside the reply because the answer string has to be created in a
  // JavaScript context, possibly long after the signal handler has returned.
  ReplyRef reply;
  ObjectRef<JSCContext> context;

  ReplySlot(ReplyRef r, ObjectRef<JSCContext> c) : reply(std::move(r)), context(std::move(c)) {}
  // Moving empties both references in the source, so the destructor of a moved-from slot has
  // nothing left to drop.
  ReplySlot(ReplySlot&&) noexcept = default;
  ReplySlot& operator=(ReplySlot&&) noexcept = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() {
    if (!on_gtk_thread()) {
      (void)reply.release();
      (void)context.release();
    }
  }
};

// Belongs on the GTK thread, as it calls into WebKit. The reply takes what it needs from the
// value, so the reference created here is dropped again, and resetting the reply makes a second
// call on the same slot do nothing.
void send_reply(ReplySlot& slot, const std::string& answer_text) {
  if (!slot.reply || !slot.context) return;
  JSCValue* value = jsc_value_new_string(slot.context.get(), answer_text.c_str());
  webkit_script_message_reply_return_value(slot.reply.get(), value);
  g_object_unref(value);
  slot.reply.reset();
}

}  // namespace

shell::PageSource build_page_source() {
#if defined(DUSKVALE_DEV_PAGES)
  return shell::PageSource::kDevServer;
#else
  return shell::PageSource::kEmbedded;
#endif
}

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  WindowConfig config;
  ObjectRef<GtkWidget> widget;
  ObjectRef<WebKitWebView> view;
  ObjectRef<WebKitUserContentManager> content;
};

// What only the GTK backend can do for the shared router. GTK thread, except post().
class GtkShell::RouterSide final : public shell::RouterBackend {
 public:
  explicit RouterSide(GtkShell& shell) : shell_(shell) {}

  void post(std::function<void()> work) override { (void)shell_.queue_->post(std::move(work)); }
  bool window_exists(std::string_view label) override { return shell_.find(label) != nullptr; }
  void deliver_event(std::string_view label, const std::string& message_json) override {
    Window* window = shell_.find(label);
    if (window == nullptr) return;
    const std::string script = deliver_event_script(message_json);
    webkit_web_view_evaluate_javascript(window->view.get(), script.c_str(),
                                        static_cast<gssize>(script.size()), kBridgeWorld, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void emit_all(std::string_view event, const Json& payload) override {
    shell_.emit_all(event, payload);
  }
  std::string app_version() override { return shell_.app_version(); }
  void close_window(std::string_view label) override { (void)shell_.close_window_here(label); }
  Result<> start_dragging(std::string_view label) override {
    Window* window = shell_.find(label);
    if (window == nullptr) return fail(no_window_text(label));
    return shell_.start_dragging(*window);
  }
  Result<> open_url(const std::string& url) override { return open_in_browser(url); }

 private:
  GtkShell& shell_;
};


GtkShell::GtkShell(GtkShellOptions options)
    : Host(options.data_root),
      options_(std::move(options)),
      queue_(MainThreadQueue::create()),
      pages_(shell::embedded_pages(), std::move(options_.extra_pages)),
      router_side_(std::make_unique<RouterSide>(*this)),
      router_(*router_side_) {
  // Local storage and the other site data live under the per-user application data folder,
  // caches under the per-user cache folder; both named after the application identifier.
  std::string data_dir;
  if (auto dir = app_data_dir()) data_dir = (*dir / "webview").string();
  const std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) /
                                 build::kAppIdentifier / "webview")
                                    .string();
  WebKitWebsiteDataManager* manager =
      data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                            "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = ObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(shell::kPageScheme);
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &GtkShell::on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkShell::stop() { queue_->stop(); }

GtkShell::~GtkShell() {
  // Stopped before the windows go, because posted closures hold a plain this pointer. The loop
  // below ends because destroying a widget makes window_destroyed take its entry out of the map;
  // begin() is read anew each round since closing the main window removes the others too.
  queue_->stop();
  // One at a time: closing the main window takes the others with it.
  while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->widget.get());
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  router_.set_invoke_handler(std::move(handler));
}

// ---- Shell ------------------------------------------------------------------------------------

void GtkShell::emit_all(std::string_view event, const Json& payload) {
  // ASCII-only JSON is also a valid script literal.
  (void)queue_->post([this, event = std::string(event), text = shell::event_message_json(event, payload)] {
    router_.deliver(event, text);
  });
}

// Reads labels_ instead of windows_, so any thread may ask without waiting for the GTK thread. The
// answer can be outdated as soon as the lock is released.
bool GtkShell::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

Result<> GtkShell::create_window(const WindowConfig& config) {
  return queue_->call<void>([this, config]() { return create_window_here(config); });
}

Result<> GtkShell::focus_window(std::string_view label) {
  // The label is copied into the closure, as a string_view would depend on the caller's text; the
  // window is looked up only inside, where windows_ may be read.
  return queue_->call<void>([this, label = std::string(label)]() -> Result<> {
    Window* window = find(label);
    if (window == nullptr) return fail(no_window_text(label));
    gtk_window_present(GTK_WINDOW(window->widget.get()));
    return {};
  });
}

Result<> GtkShell::minimize_window(std::string_view label) {
  return queue_->call<void>([this, label = std::string(label)]() -> Result<> {
    Window* window = find(label);
    if (window == nullptr) return fail(no_window_text(label));
    gtk_window_iconify(GTK_WINDOW(window->widget.get()));
    return {};
  });
}

Result<> GtkShell::close_window(std::string_view label) {
  return queue_->call<void>([this, label = std::string(label)]() { return close_window_here(label); });
}

// ---- Loop -------------------------------------------------------------------------------------

void GtkShell::run() {
  // Without this check the loop would never end, because the quit comes from window_destroyed when
  // the last window closes.
  if (windows_.empty()) {
    finished_ = true;
    return;
  }
  // Created once and kept for a later run; the destructor drops it.
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop_);
}

// ---- Windows ----------------------------------------------------------------------------------

GtkShell::Window* GtkShell::find(std::string_view label) const {
  // For the GTK thread only, as windows_ is read without a lock. The pointer is valid until that
  // window is destroyed, so closures keep the label and look it up again.
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkShell::native_window(std::string_view label) const {
  Window* window = find(label);
  return window == nullptr ? nullptr : GTK_WINDOW(window->widget.get());
}

WebKitWebView* GtkShell::web_view(std::string_view label) const {
  Window* window = find(label);
  return window == nullptr ? nullptr : window->view.get();
}

Result<> GtkShell::create_window_here(const WindowConfig& config) {
  if (!shell::valid_window_label(config.label)) {
    return fail("The window label \"" + config.label + "\" is not valid.");
  }
  if (find(config.label) != nullptr) {
    return fail("A window labelled \"" + config.label + "\" is already open.");
  }
  if (options_.page_source == shell::PageSource::kEmbedded && !pages_.find(config.page)) {
    return fail("The page " + config.page + " is not part of this launcher build.");
  }

  auto window = std::make_unique<Window>();
  window->shell = this;
  window->config = config;

  // The script interface and the bridge go only into our own pages, and only their top frame.
  const std::string allowed = shell::page_url(options_.page_source, "*");
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  window->content = ObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = window->content.get();
  const std::string page_source(page_script());
  const std::string bridge_source(bridge_script());
  auto page_user_script = UserScriptRef::adopt(webkit_user_script_new(
      page_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
  auto bridge_user_script = UserScriptRef::adopt(webkit_user_script_new_for_world(
      bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr));
  webkit_user_content_manager_add_script(content, bridge_user_script.get());
  webkit_user_content_manager_add_script(content, page_user_script.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kMessageHandler, kBridgeWorld)) {
    return fail("The window's script bridge could not be set up.");
  }
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkShell::on_message), window.get());

  const bool development = options_.page_source == shell::PageSource::kDevServer;
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, development);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, development);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The embedded pages carry their policy as a response header; pages from the development
  // server get the development policy from the view itself.
  const std::string dev_policy = shell::content_security_policy(shell::PageSource::kDevServer);
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content,
      "settings", settings, "default-content-security-policy",
      development ? dev_policy.c_str() : nullptr, nullptr));
  g_object_unref(settings);
  window->view = ObjectRef<WebKitWebView>::retain(WEBKIT_WEB_VIEW(view_widget));
  WebKitWebView* view = window->view.get();

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window->widget = ObjectRef<GtkWidget>::retain(widget);
  gtk_window_set_title(GTK_WINDOW(widget), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(widget), config.width, config.height);
  gtk_window_set_resizable(GTK_WINDOW(widget), config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(widget), config.decorations ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(GTK_WINDOW(widget), config.focus ? TRUE : FALSE);
  if (config.transparent) {
    // Transparent only where a compositor runs; elsewhere the clear areas come out black.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
      gtk_widget_set_visual(widget, visual);
    }
    gtk_widget_set_app_paintable(widget, TRUE);
    const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(widget), view_widget);

  g_signal_connect(widget, "destroy", G_CALLBACK(&GtkShell::on_destroy), window.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), window.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), window.get());
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  if (!development) {
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* terminated, WebKitWebProcessTerminationReason,
                                  gpointer) {
                     logging::log_error("The page process of a window ended; reloading the page");
                     webkit_web_view_reload(terminated);
                   }),
                   nullptr);

  const std::string url = shell::page_url(options_.page_source, config.page);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(config.label);
  }
  windows_.emplace(config.label, std::move(window));
  webkit_web_view_load_uri(view, url.c_str());
  if (config.visible) {
    gtk_widget_show_all(widget);
    if (config.focus) gtk_window_present(GTK_WINDOW(widget));
  }
  finished_ = false;
  return {};
}

Result<> GtkShell::close_window_here(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return fail(no_window_text(label));
  // The destroy signal runs inside this call and reaches window_destroyed, which ends the Window;
  // the local pointer must not be used afterwards.
  gtk_widget_destroy(window->widget.get());
  return {};
}

void GtkShell::on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  window->shell->window_destroyed(*window);
}

void GtkShell::window_destroyed(Window& window) {
  // No signal of ours may reach the window's parts once it is gone.
  g_signal_handlers_disconnect_by_data(window.content.get(), &window);
  g_signal_handlers_disconnect_by_data(window.view.get(), &window);
  g_signal_handlers_disconnect_by_data(window.widget.get(), &window);
  webkit_user_content_manager_unregister_script_message_handler(window.content.get(), kMessageHandler);

  const std::string label = window.config.label;
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  router_.window_closed(label);
  auto node = windows_.extract(label);  // the Window ends with this scope

  if (label == shell::kMainWindowLabel) {
    // The launcher lives in its main window: closing it ends the application, whatever other
    // window (the diagnostics window) is still open.
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->widget.get());
  }
  if (windows_.empty()) {
    finished_ = true;
    if (loop_ != nullptr && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  }
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages open outside addresses through opener.openUrl, never as windows of their own.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE hands the remaining kind, the decision on a response, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = raw != nullptr ? raw : "";
  // The website only inside the frames the security policy allows it in: a top-level visit is
  // let through here and turned back in on_load_changed.
  const bool allowed = shell::navigation_allowed(window->shell->options_.page_source, uri,
                                                 shell::FrameKind::kSubframe);
  // FALSE means no objection: WebKit's default then carries the navigation out. Refusal takes both
  // steps below, ignoring the decision and returning TRUE to keep the default from running.
  if (allowed) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  const char* raw = webkit_web_view_get_uri(view);
  const std::string_view uri = raw != nullptr ? raw : "";
  const shell::PageSource source = window->shell->options_.page_source;
  if (!shell::is_own_page_url(source, uri)) {
    // The window shows only the launcher's pages.
    webkit_web_view_stop_loading(view);
    const std::string page = shell::page_url(source, window->config.page);
    webkit_web_view_load_uri(view, page.c_str());
    return;
  }
  // A new page starts without listeners. Cleared when its load starts, before any of its scripts
  // run: by the time the commit is reported here, the new page may already have asked to listen.
  if (event == WEBKIT_LOAD_STARTED) window->shell->router_.page_started(window->config.label);
}

// ---- Pages ------------------------------------------------------------------------------------

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
  // WebKit may give no method or address: a missing method counts as GET, and a missing address is
  // passed on as empty text for page_response to judge.
  const shell::PageResponse answer = shell::page_response(
      self->pages_, shell::PageSource::kEmbedded, raw_method != nullptr ? raw_method : "GET",
      raw_uri != nullptr ? raw_uri : "");

  GBytes* bytes = g_bytes_new_static(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // The stream holds the bytes and the response holds the stream, so the local references can go
  // as soon as each is handed over.
  g_bytes_unref(bytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.reason.c_str());
  // The header map replaces the response's own headers, so the type is in there too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& field : answer.headers) {
    if (field.name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(response, field.value.c_str());
    }
    soup_message_headers_append(headers, field.name.c_str(), field.value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- Bridge -----------------------------------------------------------------------------------

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
  auto* window = static_cast<Window*>(data);
  GtkShell* self = window->shell;
  // The reply is handed to the GTK thread once, with the slot: its last reference must go there.
  auto slot = std::make_shared<ReplySlot>(
      ReplyRef::retain(reply), ObjectRef<JSCContext>::retain(jsc_value_get_context(value)));
  auto answer = std::make_shared<shell::PageAnswer>(
      [queue = self->queue_, slot = std::move(slot)](std::string text) mutable {
        (void)queue->post([slot = std::move(slot), text = std::move(text)] { send_reply(*slot, text); });
      });
  if (!jsc_value_is_string(value)) {
    answer->send(fail(shell::malformed_call_text("the message is not text")));
    return TRUE;
  }
  const GText text(jsc_value_to_string(value));
  self->handle_message(*window, text.get(), answer);
  return TRUE;
}

void GtkShell::handle_message(Window& window, std::string_view text,
                              const std::shared_ptr<shell::PageAnswer>& answer) {
  // The bridge world exists only in our own pages; this holds even if that ever changed.
  const char* raw_uri = webkit_web_view_get_uri(window.view.get());
  if (!shell::is_own_page_url(options_.page_source, raw_uri != nullptr ? raw_uri : "")) {
    answer->send(fail(shell::malformed_call_text(kForeignPageText)));
    return;
  }
  router_.route(window.config.label, text, answer);
}

Result<> GtkShell::start_dragging(Window& window) {
  GtkWidget* widget = window.widget.get();
  GdkWindow* surface = gtk_widget_get_window(widget);
  // A window that has not been realized has no surface to drag. This and the checks below count as
  // success, since a drag that cannot start is no error for the page.
  if (surface == nullptr) return {};
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return {};
  // The press that asked for the drag may already be over by the time the call arrives; a drag
  // started then would stick to the pointer.
  GdkModifierType state{};
  gdk_device_get_state(pointer, surface, nullptr, &state);
  if ((state & GDK_BUTTON1_MASK) == 0) return {};
  gint x = 0;
  gint y = 0;
  // Positions are relative to the screen, not the window, which is what the move drag expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 matches the mask tested above; the window manager moves the window until that button
  // is released.
  gtk_window_begin_move_drag(GTK_WINDOW(widget), 1, x, y, gtk_get_current_event_time());
  return {};
}

// Runs in the page's own script world, not the bridge's, and belongs on the GTK thread. done is
// called at once when the window is missing, otherwise later from the main loop.
void GtkShell::evaluate(std::string_view label, const std::string& script,
                        std::function<void(Result<std::string>)> done) {
  Window* window = find(label);
  if (window == nullptr) {
    done(fail(no_window_text(label)));
    return;
  }
  // The evaluation finishes after this function has returned, and the C interface carries a single
  // pointer, so the callback moves to the heap.
  auto* callback = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      window->view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
      nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the callback back before anything else, so both ways out free it, even if the
        // callback throws.
        std::unique_ptr<std::function<void(Result<std::string>)>> finish(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        ErrorSlot error;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out());
        // Null stands for a failed evaluation only. A script without a result gives a value whose
        // text is "undefined".
        if (value == nullptr) {
          (*finish)(fail(error.message()));
          return;
        }
        const GText text(jsc_value_to_string(value));
        g_object_unref(value);
        (*finish)(std::string(text.get()));
      },
      callback);
}

// ---- Browser ----------------------------------------------------------------------------------

Result<> open_in_browser(const std::string& url) {
  // Comes first, so a refused address never starts a process, whoever calls this function.
  if (auto allowed = shell::check_browser_address(url); !allowed) return allowed;
  // No shell in between: the address is one argument of xdg-open, nothing else.
  std::string program = "xdg-open";
  // argv needs writable char pointers, hence the local copies; they only have to last until the
  // spawn call returns.
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  ErrorSlot error;
  // Success means that xdg-open was started, not that a browser showed the page. No process id is
  // requested, and GLib collects the ended child itself.
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, error.out())) {
    return fail(std::string("Could not open the browser: ") + error.message());
  }
  return {};
}

}  // namespace dv::gtk
