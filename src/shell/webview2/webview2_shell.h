#pragma once
// The window shell on Microsoft Edge WebView2: Win32 windows made from a WindowConfig, the pages
// answered from memory under our https host name with their security policy, the script
// interface in our own pages, the bridge that answers every page call exactly once, and events to
// all windows.
//
// The windows and WebView2 are touched only on the thread that made the shell (the window
// thread). Every Shell method may be called from any thread: requests from other threads go
// through the window thread's queue (window requests wait for their result there), and
// has_window reads a registry of labels kept under a lock. Every decision (which answer for which
// address, where a page may go, who may call what) is made by the system-free functions of
// src/shell; this layer only carries them to and from the web view.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/app/host.h"
#include "shell/command_router.h"
#include "shell/page_store.h"
#include "shell/process_failures.h"
#include "shell/webview2/loader.h"
#include "shell/webview2/ui_queue.h"

namespace dv::webview2 {

// Receives every application command call of a page, on the window thread. It must not block:
// the window application hands the call to the dispatcher threads. `reply` may be called from
// any thread; it is answered exactly once.
using shell::InvokeHandler;

class WebView2Shell final : public Host {
 public:
  // On the window thread, with COM initialised there as a single-threaded apartment.
  static Result<std::unique_ptr<WebView2Shell>> create(const Loader& loader);
  ~WebView2Shell() override;
  WebView2Shell(const WebView2Shell&) = delete;
  WebView2Shell& operator=(const WebView2Shell&) = delete;

  void set_invoke_handler(InvokeHandler handler);

  void emit_all(std::string_view event, const Json& payload) override;
  bool has_window(std::string_view label) override;
  Result<> create_window(const WindowConfig& config) override;
  Result<> focus_window(std::string_view label) override;
  Result<> minimize_window(std::string_view label) override;
  Result<> close_window(std::string_view label) override;

  // Makes the web view environment (its user data under the per-user data folder), pumping the
  // window thread's messages until the runtime has answered.
  Result<> open_environment();

  // Runs the message loop until the last window has closed. Closing the main window closes the
  // others with it, so it ends the application.
  void run();

 private:
  struct Window;
  class RouterSide;

  explicit WebView2Shell(const Loader& loader);

  Result<> create_window_here(const WindowConfig& config);
  Result<> close_window_here(std::string_view label);
  Window* find(std::string_view label) const;
  // Asks the environment for the window's web view; attach_view finishes it.
  HRESULT start_view(const std::string& label, HWND hwnd);
  void attach_view(Window& window, ICoreWebView2Controller* controller);
  // One of the web view's processes failed (`kind` as WebView2 numbers it).
  void process_failed(const std::string& label, int kind);
  // The browser process ended: the environment and every window's view are made again.
  void recreate_views();
  // Tells the player `text` and closes the windows, which ends the launcher.
  void show_fatal(const std::string& text);
  void window_destroyed(Window& window);
  void post_to_page(Window& window, const std::string& message_json);
  [[nodiscard]] std::shared_ptr<shell::PageAnswer> answer_for(const std::string& label, unsigned page);
  void start_dragging(const std::string& label);

  static LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  Loader loader_;
  std::shared_ptr<UiQueue> queue_;
  shell::PageStore pages_;
  ComPtr<ICoreWebView2Environment> environment_;
  shell::ProcessFailurePolicy failures_;
  // The bridge calls of every window, routed as in every backend (UI thread only).
  std::unique_ptr<RouterSide> router_side_;
  shell::CommandRouter router_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // window thread only

  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
};

// Opens an allowed https address in the user's default browser.
[[nodiscard]] Result<> open_in_browser(const std::string& url);

}  // namespace dv::webview2
