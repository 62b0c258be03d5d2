#include "shell/webview2/webview2_shell.h"

#include <shellapi.h>

#include <utility>

#include "build_config.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/windows/known_folders.h"
#include "services/diagnostics/logging.h"
#include "shell/bridge.h"
#include "shell/browser_links.h"
#include "shell/invoke.h"
#include "shell/main_window.h"
#include "shell/page_requests.h"
#include "shell/process_failures.h"
#include "shell/webview2/bridge_script.h"
#include "shell/webview2/com_callback.h"
#include "shell/web_runtime.h"
#include "shell/window_geometry.h"

namespace dv::webview2 {
namespace {

using platform::win::narrow;
using platform::win::widen;

constexpr wchar_t kWindowClass[] = L"DuskvaleWindow";
constexpr shell::PageSource kSource = shell::PageSource::kVirtualHost;
constexpr std::string_view kForeignPageText = "the page is not one of the launcher's own";

using EnvironmentDone =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
             ICoreWebView2Environment*>;
using ControllerDone =
    Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
             IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
             ICoreWebView2Controller*>;
using MessageReceived =
    Callback<ICoreWebView2WebMessageReceivedEventHandler,
             IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
             ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting =
    Callback<ICoreWebView2NavigationStartingEventHandler,
             IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
             ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested =
    Callback<ICoreWebView2NewWindowRequestedEventHandler,
             IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
             ICoreWebView2NewWindowRequestedEventArgs*>;
using PermissionRequested =
    Callback<ICoreWebView2PermissionRequestedEventHandler,
             IID_ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
             ICoreWebView2PermissionRequestedEventArgs*>;
using ResourceRequested =
    Callback<ICoreWebView2WebResourceRequestedEventHandler,
             IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
             ICoreWebView2WebResourceRequestedEventArgs*>;
using ProcessFailed =
    Callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
             ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// The loader answers "file not found" when it finds no runtime; anything else (the user data
// folder denied or in use with other options, a full disk) is a runtime that is there but did not
// start, and the player gets the system's reason instead of "not installed".
std::string environment_failure_text(HRESULT result) {
  const auto problem = result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
                           ? shell::WebRuntimeProblem::kRuntimeMissing
                           : shell::WebRuntimeProblem::kEnvironmentFailed;
  return shell::web_runtime_text(problem, hresult_text(result));
}

using shell::no_window_text;

DWORD window_style(const WindowConfig& config) {
  if (!config.decorations) {
    // The page draws its own title bar; the system menu and minimize box keep the taskbar's
    // minimize and close working.
    DWORD style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    if (config.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    return style;
  }
  DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  if (!config.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
  return style;
}

}  // namespace

struct WebView2Shell::Window {
  WebView2Shell* shell = nullptr;
  WindowConfig config;
  HWND hwnd = nullptr;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  // Counts the documents the window has shown: answers carry the number of the page that asked.
  unsigned page = 0;
};

// What only the WebView2 backend can do for the shared router. UI thread, except post().
class WebView2Shell::RouterSide final : public shell::RouterBackend {
 public:
  explicit RouterSide(WebView2Shell& shell) : shell_(shell) {}

  void post(std::function<void()> work) override { (void)shell_.queue_->post(std::move(work)); }
  bool window_exists(std::string_view label) override { return shell_.find(label) != nullptr; }
  void deliver_event(std::string_view label, const std::string& message_json) override {
    if (Window* window = shell_.find(label)) shell_.post_to_page(*window, event_message(message_json));
  }
  void emit_all(std::string_view event, const Json& payload) override {
    shell_.emit_all(event, payload);
  }
  std::string app_version() override { return shell_.app_version(); }
  void close_window(std::string_view label) override { (void)shell_.close_window_here(label); }
  Result<> start_dragging(std::string_view label) override {
    // Outside the web view's callback: the move runs a modal loop of its own.
    (void)shell_.queue_->post([shell = &shell_, label = std::string(label)] { shell->start_dragging(label); });
    return {};
  }
  Result<> open_url(const std::string& url) override { return open_in_browser(url); }

 private:
  WebView2Shell& shell_;
};

// The answer to one page call goes only to the page that asked: a page loaded since then never
// sees it.
std::shared_ptr<shell::PageAnswer> WebView2Shell::answer_for(const std::string& label, unsigned page) {
  return std::make_shared<shell::PageAnswer>(
      [shell = this, queue = queue_, label, page](std::string answer_text) {
        (void)queue->post([shell, label, page, text = answer_message(answer_text)] {
          Window* window = shell->find(label);
          if (window == nullptr || window->page != page) return;
          shell->post_to_page(*window, text);
        });
      });
}

// Builds the queue before anything that could need it. An early return destroys the half-made
// shell, which is why the destructor has to accept a null queue.
Result<std::unique_ptr<WebView2Shell>> WebView2Shell::create(const Loader& loader) {
  std::unique_ptr<WebView2Shell> made(new WebView2Shell(loader));
  auto queue = UiQueue::create();
  if (!queue) return fail(queue.error());
  made->queue_ = std::move(*queue);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &WebView2Shell::window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
  window_class.hIconSm = window_class.hIcon;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = CreateSolidBrush(RGB(0x10, 0x18, 0x27));  // the pages' navy
  window_class.lpszClassName = kWindowClass;
  // A class left registered by an earlier shell in this process is accepted and used again.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("The launcher's window class could not be registered: " +
                platform::last_system_error().message());
  }
  return made;
}

WebView2Shell::WebView2Shell(const Loader& loader)
    : loader_(loader),
      pages_(shell::embedded_pages()),
      router_side_(std::make_unique<RouterSide>(*this)),
      router_(*router_side_) {}

WebView2Shell::~WebView2Shell() {
  // Stopping first drops the queued jobs, so none of them runs against a shell that is being taken
  // apart. Each DestroyWindow below then sends WM_DESTROY before it returns, and window_destroyed
  // removes the entry; that is what makes the loop end. Windows can be destroyed only by the
  // thread that made them, so the shell must end on the window thread.
  if (queue_) queue_->stop();
  while (!windows_.empty()) DestroyWindow(windows_.begin()->second->hwnd);
}

void WebView2Shell::set_invoke_handler(InvokeHandler handler) {
  router_.set_invoke_handler(std::move(handler));
}

Result<> WebView2Shell::open_environment() {
  auto data_dir = app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  // Local storage and caches stay on this computer: under Local AppData when the system names
  // it, else beside the logs.
  std::filesystem::path user_data = *data_dir / "webview";
  if (const auto local = platform::win::local_app_data()) {
    user_data = *local / build::kAppIdentifier / "webview";
  }
  // Shared with the handler: the runtime may answer after this function has given up waiting.
  struct Wait {
    bool done = false;
    HRESULT outcome = E_FAIL;
    ComPtr<ICoreWebView2Environment> environment;
  };
  auto wait = std::make_shared<Wait>();
  auto handler = EnvironmentDone::create([wait](HRESULT result, ICoreWebView2Environment* environment) {
    wait->outcome = result;
    if (SUCCEEDED(result)) wait->environment = environment;
    wait->done = true;
    return S_OK;
  });
  const HRESULT started = loader_.create_environment(
      nullptr, platform::win::plain_path(user_data).c_str(), nullptr, handler.Get());
  if (FAILED(started)) return fail(environment_failure_text(started));
  MSG message;
  while (!wait->done && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  environment_ = wait->environment;
  const HRESULT outcome = wait->done ? wait->outcome : E_ABORT;
  if (FAILED(outcome) || !environment_) return fail(environment_failure_text(outcome));
  return {};
}

// ---- Shell ------------------------------------------------------------------------------------

void WebView2Shell::emit_all(std::string_view event, const Json& payload) {
  (void)queue_->post([this, event = std::string(event), text = shell::event_message_json(event, payload)] {
    router_.deliver(event, text);
  });
}

// Reads the label set because the window map belongs to the window thread. A label is added just
// before its window enters the map and removed just before it leaves.
bool WebView2Shell::has_window(std::string_view label) {
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

Result<> WebView2Shell::create_window(const WindowConfig& config) {
  return queue_->call<void>([this, config]() { return create_window_here(config); });
}

Result<> WebView2Shell::focus_window(std::string_view label) {
  return queue_->call<void>([this, label = std::string(label)]() -> Result<> {
    Window* window = find(label);
    if (window == nullptr) return fail(no_window_text(label));
    // Bringing a minimized window to the foreground does not restore it, so that comes first.
    if (IsIconic(window->hwnd)) ShowWindow(window->hwnd, SW_RESTORE);
    SetForegroundWindow(window->hwnd);
    return {};
  });
}

Result<> WebView2Shell::minimize_window(std::string_view label) {
  return queue_->call<void>([this, label = std::string(label)]() -> Result<> {
    Window* window = find(label);
    if (window == nullptr) return fail(no_window_text(label));
    ShowWindow(window->hwnd, SW_MINIMIZE);
    return {};
  });
}

Result<> WebView2Shell::close_window(std::string_view label) {
  return queue_->call<void>([this, label = std::string(label)]() { return close_window_here(label); });
}


void WebView2Shell::run() {
  MSG message;
  // The map is checked before waiting, so with no window open this returns at once instead of
  // blocking. The first window must therefore be made before the loop is started.
  while (!windows_.empty() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// ---- Windows ----------------------------------------------------------------------------------

WebView2Shell::Window* WebView2Shell::find(std::string_view label) const {
  // The pointer is good only until the window is destroyed. Look it up again in each job or
  // callback rather than keeping it.
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Result<> WebView2Shell::create_window_here(const WindowConfig& config) {
  if (!shell::valid_window_label(config.label)) {
    return fail("The window label \"" + config.label + "\" is not valid.");
  }
  if (find(config.label) != nullptr) {
    return fail("A window labelled \"" + config.label + "\" is already open.");
  }
  if (!pages_.find(config.page)) {
    return fail("The page " + config.page + " is not part of this launcher build.");
  }
  if (!environment_) return fail("The web view is not ready.");

  auto window = std::make_unique<Window>();
  window->shell = this;
  window->config = config;
  const DWORD style = window_style(config);
  const DWORD ex_style = WS_EX_APPWINDOW;
  HWND hwnd = CreateWindowExW(ex_style, kWindowClass, widen(config.title).c_str(), style,
                              CW_USEDEFAULT, CW_USEDEFAULT, config.width, config.height, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  if (hwnd == nullptr) {
    return fail("The window could not be created: " + platform::last_system_error().message());
  }
  window->hwnd = hwnd;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window.get()));

  // The sizes are logical pixels: the page's size on the monitor the window opens on.
  const UINT dpi = GetDpiForWindow(hwnd);
  RECT outer{0, 0, shell::to_physical(config.width, dpi), shell::to_physical(config.height, dpi)};
  AdjustWindowRectExForDpi(&outer, style, FALSE, ex_style, dpi);
  const int width = outer.right - outer.left;
  const int height = outer.bottom - outer.top;
  if (config.center) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const shell::ScreenRect area{monitor.rcWork.left, monitor.rcWork.top, monitor.rcWork.right,
                                 monitor.rcWork.bottom};
    const shell::ScreenRect placed = shell::centred_in(width, height, area);
    SetWindowPos(hwnd, nullptr, placed.left, placed.top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  } else {
    SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
  }

  const std::string label = config.label;
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(label);
  }
  windows_.emplace(label, std::move(window));

  const HRESULT started = start_view(label, hwnd);
  if (FAILED(started)) {
    const std::string reason = hresult_text(started);
    (void)close_window_here(label);
    return fail("The window's web view could not be made: " + reason);
  }
  if (config.visible) {
    ShowWindow(hwnd, config.focus ? SW_SHOW : SW_SHOWNOACTIVATE);
    if (config.focus) SetForegroundWindow(hwnd);
  }
  return {};
}

HRESULT WebView2Shell::start_view(const std::string& label, HWND hwnd) {
  auto handler = ControllerDone::create([this, label, hwnd](HRESULT result, ICoreWebView2Controller* controller) {
    Window* target = find(label);
    if (target == nullptr || target->hwnd != hwnd) return S_OK;  // closed meanwhile
    if (FAILED(result) || controller == nullptr) {
      logging::log_error("The web view of a window could not be made", hresult_text(result));
      return S_OK;
    }
    attach_view(*target, controller);
    return S_OK;
  });
  return environment_->CreateCoreWebView2Controller(hwnd, handler.Get());
}

void WebView2Shell::process_failed(const std::string& label, int kind) {
  switch (failures_.respond(kind, shell::ProcessFailurePolicy::Clock::now())) {
    case shell::FailureResponse::kNothing:
      logging::log_info("A helper process of the web view ended", Json{{"kind", kind}});
      return;
    case shell::FailureResponse::kReloadView:
      logging::log_error("The page process of a window ended or hangs; reloading the page");
      if (Window* target = find(label); target != nullptr && target->view) {
        const std::wstring page = widen(shell::page_url(kSource, target->config.page));
        target->view->Navigate(page.c_str());
      }
      return;
    case shell::FailureResponse::kRecreateEnvironment:
      logging::log_error("The web view's browser process ended; starting it again");
      // Outside the runtime's callback: the old views are closed and new ones made.
      (void)queue_->post([this] { recreate_views(); });
      return;
    case shell::FailureResponse::kShowError:
      logging::log_error("The web view's browser process ended again; giving up");
      (void)queue_->post([this] {
        show_fatal(shell::web_runtime_text(shell::WebRuntimeProblem::kEnvironmentFailed,
                                           "its browser process ended twice within a minute"));
      });
      return;
  }
}

void WebView2Shell::recreate_views() {
  for (auto& [label, window] : windows_) {
    if (window->controller) window->controller->Close();
    window->controller.Reset();
    window->view.Reset();
  }
  environment_.Reset();
  if (auto opened = open_environment(); !opened) {
    show_fatal(opened.error());
    return;
  }
  for (auto& [label, window] : windows_) {
    if (const HRESULT started = start_view(label, window->hwnd); FAILED(started)) {
      show_fatal(shell::web_runtime_text(shell::WebRuntimeProblem::kEnvironmentFailed,
                                         hresult_text(started)));
      return;
    }
  }
}

void WebView2Shell::show_fatal(const std::string& text) {
  HWND owner = nullptr;
  if (Window* main = find(shell::kMainWindowLabel)) owner = main->hwnd;
  MessageBoxW(owner, widen(text).c_str(), L"Duskvale Launcher", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  // A window without its web view is of no use: the launcher ends with its main window.
  while (!windows_.empty()) DestroyWindow(windows_.begin()->second->hwnd);
}

void WebView2Shell::attach_view(Window& window, ICoreWebView2Controller* controller) {
  window.controller = controller;
  if (FAILED(controller->get_CoreWebView2(&window.view)) || !window.view) {
    logging::log_error("The web view of a window could not be reached");
    return;
  }
  ICoreWebView2* view = window.view.Get();
  const std::string label = window.config.label;

  ComPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // The browser's own keys (F5 and Ctrl+R reload, Ctrl+P, Ctrl+F, Alt+Left, zoom keys) would
    // restart the page's start-up in the middle of a run, or show what the launcher is not.
    ComPtr<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                           reinterpret_cast<void**>(settings3.GetAddressOf())))) {
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
  }
  if (window.config.transparent) {
    ComPtr<ICoreWebView2Controller2> controller2;
    if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2,
                                             reinterpret_cast<void**>(controller2.GetAddressOf())))) {
      controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{0, 0, 0, 0});
    }
  }
  RECT bounds{};
  GetClientRect(window.hwnd, &bounds);
  controller->put_Bounds(bounds);
  controller->put_IsVisible(TRUE);

  EventRegistrationToken token{};
  // Our pages from memory, for every kind of request of our host name.
  const std::wstring filter = widen(shell::page_origin(kSource) + "/*");
  view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view->add_WebResourceRequested(
      ResourceRequested::create([this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        ComPtr<ICoreWebView2WebResourceRequest> request;
        if (FAILED(args->get_Request(&request)) || !request) return S_OK;
        LPWSTR uri = nullptr;
        LPWSTR method = nullptr;
        request->get_Uri(&uri);
        request->get_Method(&method);
        const shell::PageResponse answer =
            shell::page_response(pages_, kSource, take_text(method), take_text(uri));
        ComPtr<IStream> body = adopt(SHCreateMemStream(
            reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
        ComPtr<ICoreWebView2WebResourceResponse> response;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(
                body.Get(), answer.status, widen(answer.reason).c_str(),
                widen(shell::header_block(answer.headers)).c_str(), &response))) {
          args->put_Response(response.Get());
        }
        return S_OK;
      }).Get(),
      &token);

  view->add_NavigationStarting(
      NavigationStarting::create([this, label](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        if (!shell::navigation_allowed(kSource, take_text(uri), shell::FrameKind::kTopLevel)) {
          args->put_Cancel(TRUE);
          return S_OK;
        }
        // A new page starts without listeners, before any of its scripts run.
        if (Window* target = find(label)) {
          ++target->page;
          router_.page_started(label);
        }
        return S_OK;
      }).Get(),
      &token);
  view->add_FrameNavigationStarting(
      NavigationStarting::create([](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        if (!shell::navigation_allowed(kSource, take_text(uri), shell::FrameKind::kSubframe)) {
          args->put_Cancel(TRUE);
        }
        return S_OK;
      }).Get(),
      &token);
  // Pages open outside addresses through opener.openUrl, never as windows of their own.
  view->add_NewWindowRequested(
      NewWindowRequested::create([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
        args->put_Handled(TRUE);
        return S_OK;
      }).Get(),
      &token);
  view->add_PermissionRequested(
      PermissionRequested::create([](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
        args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
        return S_OK;
      }).Get(),
      &token);
  view->add_ProcessFailed(
      ProcessFailed::create([this, label](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
        if (args != nullptr) args->get_ProcessFailedKind(&kind);
        process_failed(label, static_cast<int>(kind));
        return S_OK;
      }).Get(),
      &token);
  view->add_WebMessageReceived(
      MessageReceived::create([this, label](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        Window* target = find(label);
        if (target == nullptr) return S_OK;
        auto answer = answer_for(label, target->page);
        LPWSTR source = nullptr;
        args->get_Source(&source);
        // Only the top document of a page of ours reaches this handler; this holds even if a
        // page of another origin were ever shown.
        if (!shell::is_own_page_url(kSource, take_text(source))) {
          answer->send(fail(shell::malformed_call_text(kForeignPageText)));
          return S_OK;
        }
        LPWSTR text = nullptr;
        if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) {
          answer->send(fail(shell::malformed_call_text("the message is not text")));
          return S_OK;
        }
        router_.route(label, take_text(text), answer);
        return S_OK;
      }).Get(),
      &token);

  view->AddScriptToExecuteOnDocumentCreated(widen(document_script()).c_str(), nullptr);
  const std::wstring page = widen(shell::page_url(kSource, window.config.page));
  view->Navigate(page.c_str());
}

// DestroyWindow runs window_destroyed before it returns, so the Window is already gone afterwards
// and must not be touched.
Result<> WebView2Shell::close_window_here(std::string_view label) {
  Window* window = find(label);
  if (window == nullptr) return fail(no_window_text(label));
  DestroyWindow(window->hwnd);
  return {};
}

void WebView2Shell::window_destroyed(Window& window) {
  SetWindowLongPtrW(window.hwnd, GWLP_USERDATA, 0);
  if (window.controller) window.controller->Close();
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
    while (!windows_.empty()) DestroyWindow(windows_.begin()->second->hwnd);
  }
  if (windows_.empty()) PostQuitMessage(0);
}

LRESULT CALLBACK WebView2Shell::window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Empty before create_window_here has stored the pointer and again once window_destroyed has
  // cleared it.
  if (window == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_SIZE:
      if (window->controller) {
        RECT bounds{};
        GetClientRect(hwnd, &bounds);
        window->controller->put_Bounds(bounds);
      }
      break;
    case WM_MOVE:
      if (window->controller) window->controller->NotifyParentWindowPositionChanged();
      break;
    case WM_SETFOCUS:
      // The host window has no use for the keyboard itself, so focus is handed on to the page.
      if (window->controller) window->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      break;
    case WM_DPICHANGED: {
      // The system's suggestion keeps the window's logical size on the new monitor.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      // The resize sends WM_SIZE in turn, and that case fits the web view to the new client area.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      // The Window no longer exists when this returns, hence the immediate return.
      window->shell->window_destroyed(*window);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---- Bridge -----------------------------------------------------------------------------------

void WebView2Shell::post_to_page(Window& window, const std::string& message_json) {
  // A window whose web view has not arrived yet has no page to hear the message, so it is dropped.
  if (!window.view) return;
  window.view->PostWebMessageAsJson(widen(message_json).c_str());
}

void WebView2Shell::start_dragging(const std::string& label) {
  Window* window = find(label);
  if (window == nullptr) return;
  // The press that asked for the drag may already be over by the time the call arrives; a move
  // started then would stick to the pointer.
  const SHORT button = GetAsyncKeyState(GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON);
  // The top bit means the button is down now. The cast keeps the sign out of the test: a SHORT of
  // -32768 becomes 0x8000.
  if ((static_cast<unsigned short>(button) & 0x8000U) == 0) return;
  // The capture must be let go first, or the mouse would not reach the system's move loop. The
  // message below poses as a press on the title bar and returns when the drag is over.
  ReleaseCapture();
  SendMessageW(window->hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

// ---- Browser ----------------------------------------------------------------------------------

Result<> open_in_browser(const std::string& url) {
  if (auto allowed = shell::check_browser_address(url); !allowed) return allowed;
  // The address goes to the shell's "open" verb as it is: the check above let through only
  // https addresses of the website and the invitation, which no handler but the browser takes.
  const std::wstring address = widen(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC makes the call finish its work before returning, and NO_UI keeps the system from
  // showing its own error box; a failure goes back to the page as text instead.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = address.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info) == FALSE) {
    return fail("Could not open the browser: " + platform::last_system_error().message());
  }
  return {};
}

}  // namespace dv::webview2
