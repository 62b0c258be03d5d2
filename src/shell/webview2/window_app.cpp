#include "shell/webview2/window_app.h"

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "shell/startup.h"
#include "lib/task_pool.h"
#include "services/diagnostics/logging.h"
#include "shell/invoke.h"
#include "shell/main_window.h"
#include "shell/webview2/loader.h"
#include "shell/web_runtime.h"
#include "shell/webview2/webview2_shell.h"

namespace dv::webview2 {
namespace {

constexpr wchar_t kMessageTitle[] = L"Duskvale Launcher";

// Enough for several inline commands that wait (closing game clients may take half a minute)
// without holding up the quick ones behind them.
constexpr std::size_t kDispatcherThreads = 4;
constexpr std::size_t kTaskThreads = 4;

// A program started from Explorer has no console to read: a failed start is told in a message
// box (and on standard error for a console that is there).
int refuse_start(const std::string& text) {
  std::cerr << text << '\n';
  MessageBoxW(nullptr, platform::win::widen(text).c_str(), kMessageTitle,
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  return 1;
}

// Everything that lives as long as the process. It is never taken down: the process ends right
// after the message loop, without waiting for a running task or command.
struct Runtime {
  explicit Runtime(std::unique_ptr<WebView2Shell> made) : shell(std::move(made)) {}
  std::unique_ptr<WebView2Shell> shell;
  TaskPool pool{kTaskThreads};
  App app{*shell, pool};
  std::optional<SetupResources> setup;  // the folder lock and client detection
  std::unique_ptr<commands::Dispatcher> dispatcher;
  TaskPool dispatcher_threads{kDispatcherThreads};
};

}  // namespace

int run_window_app() {
  // Started from Explorer or a shortcut, the program got a console window of its own (it is a
  // console program for its sub-commands): the launcher's window is all the player needs. A
  // console shared with the shell that started it stays.
  DWORD console_processes[2] = {};
  if (GetConsoleProcessList(console_processes, 2) == 1) FreeConsole();

  // First of all: without WebView2 there is no window, and nothing else is started.
  auto loader = load_webview2();
  if (!loader) return refuse_start(loader.error());

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    return refuse_start("The launcher window could not be opened: COM is not available.");
  }
  auto made = WebView2Shell::create(*loader);
  if (!made) return refuse_start(made.error());

  auto* runtime = new Runtime(std::move(*made));  // deliberately never deleted, see Runtime
  auto setup = run_setup(runtime->app);
  if (!setup) return refuse_start(setup.error());
  runtime->setup = std::move(*setup);
  runtime->dispatcher = std::make_unique<commands::Dispatcher>(runtime->app);
  runtime->shell->set_invoke_handler(
      [&threads = runtime->dispatcher_threads, &dispatcher = *runtime->dispatcher](
          std::string window, std::string command, Json args, commands::Reply reply) {
        threads.submit([&dispatcher, window = std::move(window), command = std::move(command),
                        args = std::move(args), reply = std::move(reply)]() mutable {
          shell::route_invoke(dispatcher, window, command, args, std::move(reply));
        });
      });

  if (auto environment = runtime->shell->open_environment(); !environment) {
    logging::log_error("The web view could not be started", environment.error());
    return refuse_start(environment.error());
  }
  if (auto opened = runtime->shell->create_window(shell::main_window_config()); !opened) {
    logging::log_error("Could not open the main window", opened.error());
    return refuse_start(opened.error());
  }
  runtime->shell->run();
  return 0;
}

}  // namespace dv::webview2
