#pragma once
// The real window shell under a private Xvfb, with the real dispatcher behind it, for the window
// tests. GTK runs on the test's main thread; the tests turn its loop until what they wait for
// has happened.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "lib/task_pool.h"
#include "services/app/app.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/window_app.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace dv::test {

using namespace std::chrono_literals;


// One X server, one set of per-user folders and GTK for the whole test program. WebKit and Mesa
// keep their caches under the XDG folders, which point into a temporary folder.
struct WindowEnvironment {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<TempDir> home;
  bool ready = false;
};

inline WindowEnvironment& window_environment() {
  static WindowEnvironment env = [] {
    WindowEnvironment e;
    e.server = XvfbServer::start();
    if (!e.server) return e;
    e.home = std::make_unique<TempDir>("dv-window-home");
    const auto& home = e.home->path();
    ::setenv("DISPLAY", e.server->display().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    e.ready = gtk_init_check(nullptr, nullptr) == TRUE;
    return e;
  }();
  return env;
}

// Turns the GTK loop until `done` holds or the time is up.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // A ticking source keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  for (;;) {
    if (done()) {
      ok = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline void pump_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  (void)pump_until([&] { return std::chrono::steady_clock::now() >= end; }, duration + 1s);
}

class WindowHarness {
 public:
  // `data_root`: the per-user data folder root; a fresh temporary one when empty.
  explicit WindowHarness(std::vector<gtk::PageFile> pages, std::filesystem::path data_root = {}) {
    gtk::GtkShellOptions options;
    options.data_root = data_root.empty() ? data_.path() : std::move(data_root);
    options.extra_pages = std::move(pages);
    options.page_source = shell::PageSource::kEmbedded;
    shell_ = std::make_unique<gtk::GtkShell>(std::move(options));
    pool_ = std::make_unique<TaskPool>(4);
    app_ = std::make_unique<App>(*shell_, *pool_);
    dispatcher_ = std::make_unique<commands::Dispatcher>(*app_);
    threads_ = std::make_unique<TaskPool>(4);
    shell_->set_invoke_handler(gtk::dispatch_on(*threads_, *dispatcher_));
  }
  ~WindowHarness() {
    // No thread may wait for the loop while it is being joined; then commands first (they use
    // the app), the tasks, and the windows last.
    shell_->stop();
    threads_.reset();
    pool_.reset();
    dispatcher_.reset();
    app_.reset();
    shell_.reset();
    pump_for(50ms);
  }
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  gtk::GtkShell& shell() { return *shell_; }
  App& app() { return *app_; }
  TaskPool& dispatcher_threads() { return *threads_; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }

  // Evaluates in the page's own world and waits for the text result.
  Result<std::string> eval(const std::string& label, const std::string& script) {
    std::optional<Result<std::string>> out;
    shell_->evaluate(label, script, [&](Result<std::string> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); }, 10s)) return fail("evaluation timed out");
    return *out;
  }

  // The value of a page expression, through JSON.
  Result<Json> value(const std::string& label, const std::string& expression) {
    auto text = eval(label, "JSON.stringify((" + expression + ") ?? null)");
    if (!text) return fail(text.error());
    try {
      return Json::parse(*text);
    } catch (const std::exception& e) {
      return fail(std::string("not JSON: ") + *text);
    }
  }

  // Waits until the page has loaded with the script interface in place.
  bool page_ready(const std::string& label) {
    return pump_until([&] {
      auto v = value(label, "document.readyState === 'complete' && typeof window.__DUSKVALE__ === 'object'");
      return v && *v == Json(true);
    });
  }

  // Starts `promise_expression` in the page and waits for it to settle:
  // {"ok": value} or {"err": message}.
  Json settle(const std::string& label, const std::string& promise_expression,
              std::chrono::milliseconds timeout = 20s) {
    const std::string key = "k" + std::to_string(next_key_++);
    const std::string start = "window.__settled = window.__settled || {}; Promise.resolve().then(() => " +
                              promise_expression + ").then(v => { window.__settled['" + key +
                              "'] = {ok: v === undefined ? null : v}; }, e => { window.__settled['" +
                              key + "'] = {err: e}; }); 0";
    if (!eval(label, start)) return Json{{"harness", "could not start"}};
    Json result;
    const bool done = pump_until(
        [&] {
          auto v = value(label, "window.__settled && window.__settled['" + key + "']");
          if (!v || v->is_null()) return false;
          result = *v;
          return true;
        },
        timeout);
    if (!done) return Json{{"harness", "timed out"}};
    return result;
  }

 private:
  TempDir data_{"dv-window-data"};
  std::unique_ptr<gtk::GtkShell> shell_;
  std::unique_ptr<TaskPool> pool_;
  std::unique_ptr<App> app_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::unique_ptr<TaskPool> threads_;
  int next_key_ = 0;
};

inline WindowConfig test_window(const std::string& label, const std::string& page) {
  WindowConfig c;
  c.label = label;
  c.page = page;
  c.title = "Test " + label;
  c.width = 400;
  c.height = 300;
  return c;
}

}  // namespace dv::test
