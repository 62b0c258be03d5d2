#include "shell/headless/cli.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "commands/dispatcher.h"
#include "lib/json_writer.h"
#include "net/download_limit.h"
#include "shell/startup.h"
#include "platform/console.h"
#include "services/client_detector.h"
#include "shell/headless/headless_shell.h"
#include "shell/headless/progress_view.h"
#include "shell/invoke.h"

namespace dv::cli {
namespace {

// Goes to standard output for --help, but to standard error when the sub-command is missing, so
// scripts reading standard output do not take it for a result.
constexpr const char* kUsage = R"(Usage: duskvale-launcher [--json] [SUB-COMMAND [ARGS]] [-- NAME...]

Without a sub-command the launcher opens its main window. With one it runs without a window: it
takes the game folder lock, starts logging and client detection like the window does, and calls
the same commands through the same dispatcher.

Sub-commands:
  patch              bring the game folder up to date with the patch server (start_patching)
  verify             check every game file and repair what differs (verify_files)
                     patch and verify take --limit-rate RATE: at most RATE bytes a second for
                     all of the run's downloads together (500K, 4M, 1048576; 0 for no limit)
  update             look for a newer signed launcher and install it (check_launcher_update)
  play [--admin]     patch, then on success start one game client (start_game with
                     launchMethod "spawn", or "powershell-admin" with --admin)
  setup              patch, then on success open the game's setup program (open_setup)
  clients [--close]  tell whether game clients run and how many are open; with --close, close
                     them all first (kill_game_processes)
  grfs [NAME...]     show the custom GRF list (get_custom_grfs); with names, save them as the
                     list (save_custom_grfs); grfs --clear saves an empty list; names
                     after -- are taken as they are, even when they begin with "-"
  version            the installed game version (get_game_version)
  diagnostics        print the diagnostics report (run_diagnostics)

Options (before or after the sub-command, but not after --):
  --json             one JSON object per line on standard output: {"event":NAME,"payload":...}
                     for every event, then {"result":RESULT} or {"error":TEXT} last
  --version          the launcher's own version ("Duskvale Launcher <version>"), without
                     taking the game folder lock
  --help             this text

Settings (environment): PATCHING_URL, the patch server's https base address (a built-in default
applies when unset; empty disables patching); PATCHING_MIRRORS, copies of the patch server's
content (https bases separated by blanks; unset: the built-in ones); LAUNCHER_UPDATE_URL, the
launcher update feed.
The game folder is games/duskvale next to this program.

Exit status: 0 success, 1 the command failed (its message on standard error), 2 bad usage.

On Windows duskvale-launcher.exe is a windowed program (no console opens for it). Run the
sub-commands through its console form duskvale-launcher.com, installed beside it: typed as
"duskvale-launcher" without an extension, cmd and PowerShell start the .com; scripts may name
duskvale-launcher.com. It prints on the terminal, the terminal waits for it, and its exit status
is the one above.
)";

// A word after the sub-command; `literal` when it came after "--".
struct Arg {
  std::string text;
  bool literal = false;
};

// A word given after "--" never matches, so "grfs -- --clear" saves a list holding the name
// "--clear" instead of emptying it.
bool is_option(const Arg& a, std::string_view name) { return !a.literal && a.text == name; }

// One dispatcher command. The arguments default to an empty object, not null, so a command without
// arguments needs only its name.
struct Step {
  std::string command;
  Json args = Json::object();
};

// What run carries out. `window` is the label the calls are made under, which the permission check
// in route_invoke goes by. `steps` may be empty: plain "clients" has only its report.
struct Plan {
  std::string window = "main";
  std::vector<Step> steps;
  bool clients_report = false;  // `clients`: answer with the running flag and the open count
};

std::optional<Plan> make_plan(const std::string& sub, const std::vector<Arg>& rest,
                              std::string& usage_error) {
  Plan p;
  auto no_args = [&]() {
    if (!rest.empty()) {
      usage_error = "unexpected argument for " + sub + ": " + rest.front().text;
      return false;
    }
    return true;
  };
  if (sub == "patch" || sub == "verify") {
    // --limit-rate RATE: the download limit for this run, set before it starts.
    std::optional<std::uint64_t> limit;
    // Each option takes the argument after it: two at a time.
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      if (!is_option(rest[i], "--limit-rate")) {
        usage_error = "unexpected argument for " + sub + ": " + rest[i].text;
        return std::nullopt;
      }
      if (i + 1 == rest.size() || rest[i + 1].literal ||
          !(limit = net::parse_download_limit(rest[i + 1].text))) {
        usage_error = "--limit-rate takes a rate in bytes per second: 500K, 4M, 1048576, or 0 for "
                      "none (at least 1K)";
        return std::nullopt;
      }
    }
    if (limit) p.steps.push_back({"set_download_limit", Json{{"bytesPerSecond", *limit}}});
    p.steps.push_back({sub == "patch" ? "start_patching" : "verify_files"});
  } else if (sub == "update") {
    if (!no_args()) return std::nullopt;
    p.steps = {{"check_launcher_update"}};
  } else if (sub == "version") {
    if (!no_args()) return std::nullopt;
    p.steps = {{"get_game_version"}};
  } else if (sub == "diagnostics") {
    if (!no_args()) return std::nullopt;
    p.window = "debug";
    p.steps = {{"run_diagnostics"}};
  } else if (sub == "setup") {
    if (!no_args()) return std::nullopt;
    p.steps = {{"start_patching"}, {"open_setup"}};
  } else if (sub == "play") {
    bool admin = false;
    for (const auto& a : rest) {
      if (is_option(a, "--admin")) {
        admin = true;
      } else {
        usage_error = "unexpected argument for play: " + a.text;
        return std::nullopt;
      }
    }
    p.steps = {{"start_patching"},
               {"start_game", Json{{"launchMethod", admin ? "powershell-admin" : "spawn"}}}};
  } else if (sub == "clients") {
    bool close = false;
    for (const auto& a : rest) {
      if (is_option(a, "--close")) {
        close = true;
      } else {
        usage_error = "unexpected argument for clients: " + a.text;
        return std::nullopt;
      }
    }
    if (close) p.steps.push_back({"kill_game_processes"});
    p.clients_report = true;
  } else if (sub == "grfs") {
    if (rest.empty()) {
      p.steps = {{"get_custom_grfs"}};
    } else if (rest.size() == 1 && is_option(rest.front(), "--clear")) {
      p.steps = {{"save_custom_grfs", Json{{"grfs", Json::array()}}}};
    } else {
      Json names = Json::array();
      for (const auto& n : rest) {
        if (is_option(n, "--clear")) {
          usage_error = "--clear takes no names";
          return std::nullopt;
        }
        names.push_back(n.text);
      }
      p.steps = {{"save_custom_grfs", Json{{"grfs", names}}}};
    }
  } else {
    usage_error = "unknown sub-command: " + sub;
    return std::nullopt;
  }
  return p;
}

class Output {
 public:
  explicit Output(bool json) : json_(json), terminal_(platform::is_terminal(platform::StandardStream::kOutput)) {}

  void event(std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex_);
    if (json_) {
      std::cout << json_line(Json{{"event", name}, {"payload", payload}}) << '\n' << std::flush;
      return;
    }
    if (name == "debug-log" && payload.is_string()) {
      progress_.finish_line(std::cout);
      std::cout << payload.get<std::string>() << '\n' << std::flush;
      return;
    }
    if (name == "patcher-state") progress_.update(std::cout, payload, terminal_);
    if (name == "download-progress") progress_.update_download(std::cout, payload, terminal_);
  }

  void result(const Json& value) {
    std::lock_guard lock(mutex_);
    if (json_) {
      std::cout << json_line(Json{{"result", value}}) << '\n' << std::flush;
      return;
    }
    // A string is printed bare, without JSON quotes, null prints nothing, and any other value
    // becomes one line of JSON.
    progress_.finish_line(std::cout);
    if (value.is_string()) {
      std::cout << value.get<std::string>() << '\n';
    } else if (!value.is_null()) {
      std::cout << json_line(value) << '\n';
    }
    std::cout << std::flush;
  }

  // With --json the error appears twice: as the last object on standard output and as plain text
  // on standard error. finish_line then adds nothing, since no progress line is drawn in that
  // mode.
  void error(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (json_) std::cout << json_line(Json{{"error", text}}) << '\n' << std::flush;
    progress_.finish_line(std::cout);
    std::cerr << text << '\n' << std::flush;
  }

 private:
  bool json_;
  bool terminal_;
  std::mutex mutex_;
  ProgressView progress_;
};

// Turns the reply callback into a blocking call: the calling thread waits on the future until the
// reply arrives. The promise is shared because route_invoke copies the reply and a promise cannot
// be copied. It can be set only once, so this relies on route_invoke answering exactly once.
Result<Json> call(commands::Dispatcher& dispatcher, const std::string& window, const Step& step) {
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  shell::route_invoke(dispatcher, window, step.command, step.args,
                      [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  return answer.get();
}

}  // namespace

int run(int argc, char** argv) {
  platform::prepare_console();
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  bool json = false;
  std::string sub;
  std::vector<Arg> rest;
  bool literal = false;  // after "--" every word is a name, never an option
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!literal) {
      if (a == "--") {
        literal = true;
        continue;
      }
      // Takes effect wherever it stands before "--", so "play --help" prints the usage and starts
      // nothing.
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return kExitOk;
      }
      if (a == "--json") {
        json = true;
        continue;
      }
    }
    // Read by installers and people alike; needs no game folder, so it works beside a running
    // launcher.
    if (!literal && sub.empty() && a == "--version") {
      std::cout << build::kProductName << " Launcher " << build::kAppVersion << "\n";
      return kExitOk;
    }
    // The first word not consumed as an option names the sub-command. Later words keep their
    // literal mark, which is_option needs to tell a name from an option.
    if (sub.empty()) {
      sub = a;
    } else {
      rest.push_back({a, literal});
    }
  }
  if (sub.empty()) {
    std::cerr << "missing sub-command\n\n" << kUsage;
    return kExitUsage;
  }
  std::string usage_error;
  const auto plan = make_plan(sub, rest, usage_error);
  if (!plan) {
    std::cerr << usage_error << "\n\nRun duskvale-launcher --help for the sub-commands.\n";
    return kExitUsage;
  }

  // Locals are destroyed in reverse order, so `out` must be declared before `shell`, whose
  // listener refers to it, and `shell` and `pool` before `app`, which is built on them.
  Output out(json);
  shell::HeadlessShell shell;
  shell.add_listener([&out](std::string_view e, const Json& p) { out.event(e, p); });
  TaskPool pool(4);
  App app(shell, pool);
  // The value is kept in a local until run returns because it holds the game folder lock; a
  // temporary would release it before the first step.
  auto lock = run_setup(app);
  if (!lock) {
    out.error(lock.error());
    return kExitFailed;
  }
  commands::Dispatcher dispatcher(app);

  Json last = nullptr;
  // Only the last step's answer is kept. For "play" that is the answer of start_game; the one from
  // start_patching is overwritten.
  for (const auto& step : plan->steps) {
    auto r = call(dispatcher, plan->window, step);
    if (!r) {
      out.error(r.error());
      return kExitFailed;
    }
    last = std::move(*r);
  }
  // The report replaces the answer of a preceding kill_game_processes. It joins two sources, a
  // dispatched command for the flag and a direct count, for example running true with open_clients
  // 2. If either fails, no partial report is printed.
  if (plan->clients_report) {
    auto running = call(dispatcher, plan->window, Step{"is_game_running"});
    if (!running) {
      out.error(running.error());
      return kExitFailed;
    }
    auto open = clients::count_open_clients(app);
    if (!open) {
      out.error(open.error());
      return kExitFailed;
    }
    last = Json{{"running", *running}, {"open_clients", *open}};
  }
  out.result(last);
  return kExitOk;
}

}  // namespace dv::cli
