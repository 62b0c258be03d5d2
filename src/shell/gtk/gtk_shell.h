#pragma once
// The window shell on WebKitGTK: windows made from a WindowConfig, the pages served from memory
// under our scheme with their security policy, the script interface in every page, the bridge
// that answers every page call exactly once, and events to all windows.
//
// GTK and WebKit are touched only on the GTK thread. Every Shell method may be called from any
// thread: requests from other threads are handed to the main loop (window requests wait for
// their result there), and has_window reads a registry of labels kept under a lock.

#include <webkit2/webkit2.h>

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
#include "shell/bridge.h"
#include "shell/command_router.h"
#include "shell/gtk/gtk_handles.h"
#include "shell/gtk/main_thread.h"
#include "shell/page_policy.h"
#include "shell/page_store.h"

namespace dv::gtk {

using shell::PageFile;

// Receives every application command call of a page, on the GTK thread. It must not block: the
// window application hands the call to the dispatcher thread. `reply` may be called from any
// thread; it is answered exactly once.
using shell::InvokeHandler;

// The page source this program was built for.
[[nodiscard]] shell::PageSource build_page_source();

struct GtkShellOptions {
  // Root of the per-user data folder (XDG_DATA_HOME here); empty means the system's.
  std::filesystem::path data_root;
  // Served under our scheme beside the embedded bundle (tests add their own pages).
  std::vector<PageFile> extra_pages;
  shell::PageSource page_source = build_page_source();
};

class GtkShell final : public Host {
 public:
  // On the GTK thread, after GTK is initialised.
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_invoke_handler(InvokeHandler handler);

  void emit_all(std::string_view event, const Json& payload) override;
  bool has_window(std::string_view label) override;
  Result<> create_window(const WindowConfig& config) override;
  Result<> focus_window(std::string_view label) override;
  Result<> minimize_window(std::string_view label) override;
  Result<> close_window(std::string_view label) override;

  // Runs the main loop until the last window has closed. Closing the main window closes the
  // others with it, so it ends the application.
  void run();
  // True once the last window has closed.
  [[nodiscard]] bool finished() const { return finished_; }

  // Stops serving (GTK thread): window requests and events from other threads are refused from
  // now on, so threads that are being joined never wait for this loop.
  void stop();

  // GTK thread only; for the window application and the tests.
  [[nodiscard]] GtkWindow* native_window(std::string_view label) const;
  [[nodiscard]] WebKitWebView* web_view(std::string_view label) const;
  // Evaluates `script` in the page's own world; the result as text (tests JSON.stringify it).
  void evaluate(std::string_view label, const std::string& script,
                std::function<void(Result<std::string>)> done);

 private:
  struct Window;
  class RouterSide;

  Result<> create_window_here(const WindowConfig& config);
  Result<> close_window_here(std::string_view label);
  Window* find(std::string_view label) const;
  void window_destroyed(Window& window);
  void handle_message(Window& window, std::string_view text,
                      const std::shared_ptr<shell::PageAnswer>& answer);
  Result<> start_dragging(Window& window);

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer window);
  static void on_destroy(GtkWidget* widget, gpointer window);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer window);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer shell);

  GtkShellOptions options_;
  std::shared_ptr<MainThreadQueue> queue_;
  shell::PageStore pages_;
  ObjectRef<WebKitWebContext> context_;
  // The bridge calls of every window, routed as in every backend (GTK thread only).
  std::unique_ptr<RouterSide> router_side_;
  shell::CommandRouter router_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // GTK thread only
  GMainLoop* loop_ = nullptr;
  bool finished_ = false;

  std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
};

// Opens an allowed https address in the user's browser through xdg-open.
[[nodiscard]] Result<> open_in_browser(const std::string& url);

}  // namespace dv::gtk
