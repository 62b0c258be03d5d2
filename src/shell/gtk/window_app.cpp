#include "shell/gtk/window_app.h"

#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "build_config.h"
#include "shell/startup.h"
#include "services/diagnostics/logging.h"
#include "shell/invoke.h"
#include "shell/main_window.h"

namespace dv::gtk {
namespace {

// Enough for several inline commands that wait (closing game clients may take half a minute)
// without holding up the quick ones behind them.
constexpr std::size_t kDispatcherThreads = 4;
constexpr std::size_t kTaskThreads = 4;

// Everything that lives as long as the process. It is never taken down: the process ends right
// after the main loop, without waiting for a running task or command.
struct Runtime {
  GtkShell shell;
  TaskPool pool{kTaskThreads};
  App app{shell, pool};
  std::optional<SetupResources> setup;  // the folder lock and client detection
  std::unique_ptr<commands::Dispatcher> dispatcher;
  TaskPool dispatcher_threads{kDispatcherThreads};
};

}  // namespace

InvokeHandler dispatch_on(TaskPool& threads, commands::Dispatcher& dispatcher) {
  return [&threads, &dispatcher](std::string window, std::string command, Json args,
                                 commands::Reply reply) {
    threads.submit([&dispatcher, window = std::move(window), command = std::move(command),
                    args = std::move(args), reply = std::move(reply)]() mutable {
      shell::route_invoke(dispatcher, window, command, args, std::move(reply));
    });
  };
}

int run_window_app(int argc, char** argv) {
  g_set_prgname(build::kAppIdentifier);
  g_set_application_name(build::kProductName);
  if (gtk_init_check(&argc, &argv) == FALSE) {
    std::cerr << "Cannot open the display: the launcher window needs a graphical session. Run "
                 "duskvale-launcher --help for the commands without a window.\n";
    return 1;
  }

  auto* runtime = new Runtime();  // deliberately never deleted, see Runtime
  auto setup = run_setup(runtime->app);
  if (!setup) {
    std::cerr << setup.error() << '\n';
    return 1;
  }
  runtime->setup = std::move(*setup);
  runtime->dispatcher = std::make_unique<commands::Dispatcher>(runtime->app);
  runtime->shell.set_invoke_handler(dispatch_on(runtime->dispatcher_threads, *runtime->dispatcher));

  if (auto opened = runtime->shell.create_window(shell::main_window_config()); !opened) {
    logging::log_error("Could not open the main window", opened.error());
    std::cerr << opened.error() << '\n';
    return 1;
  }
  runtime->shell.run();
  return 0;
}

}  // namespace dv::gtk
