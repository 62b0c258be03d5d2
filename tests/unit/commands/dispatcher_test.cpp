/*
 * Checks the path of a call from a window to a command: the permission tables, the reading of
 * arguments, the dispatcher and the answer. The first tests compare the command table and the
 * permission functions with lists written out here. DispatchTest then sends calls through
 * shell::route_invoke to a dispatcher over a headless shell and a pool of two workers. Inline
 * commands answer before route_invoke returns and the others answer from a worker, so the
 * fixture's call() waits on a future that serves both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "commands/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "shell/invoke.h"
#include "shell/permissions.h"

namespace dv {
namespace {

using commands::Dispatcher;

// Who may call what, as the permission sets grant it; nothing else is allowed.
const std::map<std::string, std::set<std::string>> kGrants = {
    {"main",
     {"check_launcher_update", "continue_download", "get_custom_grfs", "get_game_version",
      "get_patching_url", "get_vanilla_data_ini", "is_game_running", "kill_game_processes",
      "minimize_window", "open_debug_window", "open_setup", "pause_download", "resume_patching",
      "save_custom_grfs",
      "set_download_limit", "set_overlay_enabled", "start_game", "start_patching",
      "verify_files"}},
    {"overlay", {"close_overlay"}},
    {"debug", {"debug_launcher_update", "debug_start_patching", "run_diagnostics"}},
    {"settings", {}},
    {"", {}},
};

// Kept in alphabetical order because it is compared with the command table element by element. A
// new command needs an entry here at its sorted place, and one in kGrants for each window that may
// call it. toggle_overlay is listed although no window is granted it.
const std::vector<std::string> kAllCommands = {
    "check_launcher_update", "close_overlay",      "continue_download",     "debug_launcher_update",
    "debug_start_patching",  "get_custom_grfs",    "get_game_version",      "get_patching_url",
    "get_vanilla_data_ini",  "is_game_running",    "kill_game_processes",   "minimize_window",
    "open_debug_window",     "open_setup",         "pause_download",        "resume_patching",
    "run_diagnostics",       "save_custom_grfs",
    "set_download_limit",    "set_overlay_enabled",   "start_game",         "start_patching",        "toggle_overlay",
    "verify_files"};

TEST(CommandTableTest, HoldsExactlyTheInterfaceCommandsAndRunsEachTheDocumentedWay) {
  std::vector<std::string> names;
  for (const auto& c : commands::command_table()) names.emplace_back(c.name);
  // Comparing vectors rather than sets also catches a changed order or a name entered twice.
  EXPECT_EQ(names, kAllCommands);
  // Commands that must run on the calling thread. A command missing from this set is expected to
  // run some other way, so a new inline command has to be added here.
  const std::set<std::string> inline_commands = {"close_overlay",       "toggle_overlay",
                                                 "get_patching_url",    "is_game_running",
                                                 "kill_game_processes", "minimize_window",
                                                 "set_download_limit",  "pause_download",
                                                 "continue_download"};
  for (const auto& c : commands::command_table()) {
    const bool is_inline = inline_commands.contains(std::string(c.name));
    EXPECT_EQ(c.runs == commands::Runs::kInline, is_inline) << c.name;
  }
}

TEST(PermissionTest, EveryCommandFromEveryWindowLabel) {
  // Tries each label with each command, so a grant too many fails just as a missing one does. The
  // empty sets for "settings" and "" check that those labels may call nothing.
  for (const auto& [window, granted] : kGrants) {
    for (const auto& command : kAllCommands) {
      EXPECT_EQ(shell::window_may_call(window, command), granted.contains(command))
          << command << " from '" << window << "'";
    }
  }
  // The loop above already covers this through kGrants. Stating it separately keeps the rule in
  // force even if someone adds toggle_overlay to a set there.
  for (const auto& [window, granted] : kGrants) {
    EXPECT_FALSE(shell::window_may_call(window, "toggle_overlay")) << window;
  }
}

TEST(PermissionTest, ShellOperationsByWindow) {
  using shell::ShellOperation;
  // One row per operation, with the expected answer for each of the three windows.
  struct Case {
    ShellOperation op;
    bool main, overlay, debug;
  };
  const Case cases[] = {
      {ShellOperation::kAppVersion, true, false, false},
      {ShellOperation::kEmit, true, true, true},
      {ShellOperation::kEmitTo, true, true, true},
      {ShellOperation::kListen, true, true, true},
      {ShellOperation::kUnlisten, true, true, true},
      {ShellOperation::kCloseWindow, true, true, true},
      {ShellOperation::kStartDragging, true, false, false},
      {ShellOperation::kOpenUrl, true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::window_may_use("main", c.op), c.main);
    EXPECT_EQ(shell::window_may_use("overlay", c.op), c.overlay);
    EXPECT_EQ(shell::window_may_use("debug", c.op), c.debug);
    // A label outside the table gets nothing, not even the operations that all three known windows
    // may use.
    EXPECT_FALSE(shell::window_may_use("elsewhere", c.op));
  }
}

// Builds the smallest configuration these tests need: "main" gives the label "main" and the page
// "main.html".
WindowConfig window(const std::string& label) {
  WindowConfig config;
  config.label = label;
  config.page = label + ".html";
  return config;
}

class DispatchTest : public ::testing::Test {
 protected:
  // Calls through the shell's router and waits for the one answer; counts answers per call.
  Result<Json> call(std::string_view window, std::string_view command, Json args = Json::object()) {
    // The counter and the promise are shared with the callback because a stray second answer could
    // arrive from a worker after call() has returned and its locals are gone.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    shell::route_invoke(dispatcher_, window, command, args, [answers, promise](Result<Json> r) {
      // Only the first answer fills the promise, since setting a promise twice throws. Later ones
      // just raise the count, which is checked below.
      if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
    });
    auto r = future.get();
    pool_done();
    EXPECT_EQ(answers->load(), 1) << command;
    return r;
  }
  void pool_done() {
    // Lets a stray second answer from a task show up before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The order of these members matters: app_ is built from shell_ and pool_, and dispatcher_ from
  // app_. Destruction runs the other way, so the dispatcher goes first.
  shell::HeadlessShell shell_{"/nonexistent"};
  TaskPool pool_{2};
  App app_{shell_, pool_};
  Dispatcher dispatcher_{app_};
};

TEST_F(DispatchTest, RefusedAndUnknownCallsGetTheShellsOwnTexts) {
  struct Case {
    std::string window, command, expected;
  };
  // Two kinds of failure. A real command from a window without the grant gets the refusal text,
  // while a name that is not in the table gets the unknown-command text. Names must match exactly,
  // so a capital letter or a trailing space makes a name unknown.
  const Case cases[] = {
      {"main", "run_diagnostics", shell::refused_text("run_diagnostics", "main")},
      {"debug", "start_patching", shell::refused_text("start_patching", "debug")},
      {"debug", "start_game", shell::refused_text("start_game", "debug")},
      {"overlay", "get_patching_url", shell::refused_text("get_patching_url", "overlay")},
      {"settings", "close_overlay", shell::refused_text("close_overlay", "settings")},
      {"main", "toggle_overlay", shell::refused_text("toggle_overlay", "main")},
      {"main", "Start_patching", shell::unknown_command_text("Start_patching")},
      {"main", "start_patching ", shell::unknown_command_text("start_patching ")},
      {"main", "launch_rockets", shell::unknown_command_text("launch_rockets")},
  };
  for (const auto& c : cases) {
    auto r = call(c.window, c.command);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error(), c.expected);
  }
  // The cases above build their expected text with the same function, so one literal is needed to
  // pin the wording itself.
  EXPECT_EQ(shell::refused_text("run_diagnostics", "main"),
            "Command run_diagnostics is not allowed from the window \"main\".");
}

TEST_F(DispatchTest, MissingOrMistypedArgumentsAreRefusedBeforeTheCommandRuns) {
  struct Case {
    std::string command;
    Json args;
    bool accepted;
  };
  // Keys are matched by case, so "Enabled" does not supply "enabled". The limit must be a whole
  // number that is either 0 or large enough: 1023 is refused and 1024 accepted. launchMethod may
  // be absent or null, and the unknown key "launch_method" is ignored, so that row passes as if
  // nothing had been given.
  const Case cases[] = {
      {"set_overlay_enabled", Json::object(), false},
      {"set_overlay_enabled", Json{{"enabled", "false"}}, false},
      {"set_overlay_enabled", Json{{"enabled", nullptr}}, false},
      {"set_overlay_enabled", Json{{"Enabled", false}}, false},
      {"set_overlay_enabled", Json{{"enabled", false}}, true},
      {"set_download_limit", Json::object(), false},
      {"set_download_limit", Json{{"bytesPerSecond", "4M"}}, false},
      {"set_download_limit", Json{{"bytesPerSecond", -1}}, false},
      {"set_download_limit", Json{{"bytesPerSecond", 1.5}}, false},
      {"set_download_limit", Json{{"bytesPerSecond", 1023}}, false},
      {"set_download_limit", Json{{"bytesPerSecond", 1024}}, true},
      {"set_download_limit", Json{{"bytesPerSecond", 0}}, true},
      {"save_custom_grfs", Json::object(), false},
      {"save_custom_grfs", Json{{"grfs", "a.grf"}}, false},
      {"save_custom_grfs", Json{{"grfs", Json::array({"a.grf", 3})}}, false},
      {"save_custom_grfs", Json{{"grfs", Json::array()}}, true},
      {"start_game", Json::object(), true},
      {"start_game", Json{{"launchMethod", nullptr}}, true},
      {"start_game", Json{{"launch_method", "spawn"}}, true},
      {"start_game", Json{{"launchMethod", "spawn"}}, true},
      {"start_game", Json{{"launchMethod", 1}}, false},
      {"start_game", Json{{"launchMethod", Json::array()}}, false},
  };
  for (const auto& c : cases) {
    // Only the argument reader is called, never the command, so the accepted start_game rows start
    // nothing.
    const auto* command = commands::find_command(c.command);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->read_arguments(c.args).has_value(), c.accepted)
        << c.command << " " << c.args.dump();
  }
}

TEST_F(DispatchTest, RefusedArgumentsLeaveTheOverlayPreferenceUnchanged) {
  // Refused arguments must stop the call before the preference is written. It starts as true and
  // would otherwise change. The two valid calls that follow switch it off and on, which shows that
  // the flag does react to a call that gets through.
  auto r = call("main", "set_overlay_enabled", Json{{"enabled", "no"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shell::invalid_arguments_text(
                           "set_overlay_enabled", "invalid type for key enabled: expected a boolean"));
  EXPECT_TRUE(app_.state().overlay_enabled);
  ASSERT_TRUE(call("main", "set_overlay_enabled", Json{{"enabled", false}}));
  EXPECT_FALSE(app_.state().overlay_enabled);
  ASSERT_TRUE(call("main", "set_overlay_enabled", Json{{"enabled", true}}));
  EXPECT_TRUE(app_.state().overlay_enabled);
}

TEST_F(DispatchTest, InlineCommandsAnswerBeforeDispatchReturns) {
  // A plain local captured by reference is enough because the callback must run before
  // route_invoke returns. For a command that runs on a worker this would be a race.
  bool answered = false;
  shell::route_invoke(dispatcher_, "main", "get_patching_url", Json::object(),
                      [&](Result<Json> r) {
                        EXPECT_TRUE(r.has_value());
                        answered = true;
                      });
  EXPECT_TRUE(answered);
}

TEST_F(DispatchTest, TaskCommandsAnswerFromAWorker) {
  const auto caller = std::this_thread::get_id();
  // The callback holds its own share of the promise, so the promise lives until the worker has
  // answered.
  auto promise = std::make_shared<std::promise<std::thread::id>>();
  auto future = promise->get_future();
  shell::route_invoke(dispatcher_, "main", "get_game_version", Json::object(),
                      [promise](Result<Json>) { promise->set_value(std::this_thread::get_id()); });
  EXPECT_NE(future.get(), caller);
}

TEST_F(DispatchTest, CommandsWithoutTheLockProceedWhileATaskHoldsIt) {
  // The test itself holds the task lock for the whole case, so a command that tried to take it
  // would fail with the busy error instead of giving a value.
  auto guard = try_begin_task(app_);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(call("main", "resume_patching").has_value());
  EXPECT_TRUE(call("main", "get_patching_url").has_value());
  EXPECT_TRUE(call("main", "get_game_version").has_value());
  EXPECT_TRUE(call("main", "minimize_window").has_value());
  EXPECT_TRUE(call("overlay", "close_overlay").has_value());
  // No thread was waiting when resume_patching ran, so its notification must be kept as a permit
  // for the next wait.
  EXPECT_TRUE(app_.state().resume_signal.has_permit());
}

TEST_F(DispatchTest, MinimizeWindowActsOnTheMainWindowWhoeverCalls) {
  // No main window: nothing happens and the answer is still null.
  auto r = call("main", "minimize_window");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(shell_.window_actions().empty());

  ASSERT_TRUE(shell_.create_window(window("main")));
  // The same call now has a window to act on. The answer stays null in both cases, so only the
  // shell's action list shows the difference.
  r = call("main", "minimize_window");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(shell_.window_actions().back(), "minimize:main");
}

TEST_F(DispatchTest, CloseOverlayClosesOnlyAnExistingOverlayWindow) {
  ASSERT_TRUE(call("overlay", "close_overlay")->is_null());
  // With no overlay open the command still succeeds, but it must not record a close.
  EXPECT_TRUE(shell_.window_actions().empty());
  ASSERT_TRUE(shell_.create_window(window("overlay")));
  ASSERT_TRUE(call("overlay", "close_overlay")->is_null());
  EXPECT_EQ(shell_.window_actions().back(), "close:overlay");
  EXPECT_FALSE(shell_.has_window("overlay"));
}

TEST_F(DispatchTest, ManyConcurrentCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 200;
  std::atomic<int> answers{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls / 4; ++i) {
        // Even values of i take the inline command and odd ones the command answered by a worker,
        // so both ways of answering overlap. Four threads make 50 calls each, 200 in all.
        shell::route_invoke(dispatcher_, "main", i % 2 ? "get_game_version" : "get_patching_url",
                            Json::object(), [&](Result<Json>) { ++answers; });
      }
    });
  }
  for (auto& c : callers) c.join();
  // Joining the callers proves only that the calls were made; workers may still owe answers. This
  // polls for up to 500 * 10 ms, about five seconds, and stops as soon as all have come.
  for (int i = 0; i < 500 && answers.load() < kCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answers.load(), kCalls);
}

}  // namespace
}  // namespace dv
