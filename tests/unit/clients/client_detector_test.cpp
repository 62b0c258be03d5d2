// Recognising game clients, counting them and closing them, with real processes and windows.

#include "services/client_detector.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/processes.h"
#include "shell/headless/headless_shell.h"
#include "support/client_processes.h"

namespace dv::clients {
namespace {

using test::ElevationDouble;
using test::install_test_client;
using test::ScratchFolder;
using test::TestClient;

// One program name and whether it counts as a game client. The behaviour text becomes the test
// name's suffix, so it must be unique and free of blanks.
struct NameCase {
  const char* behaviour;
  const char* name;
  bool is_client;
};

// GoogleTest finds this overload by argument type and prints the label in place of the raw bytes
// of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.behaviour; }

// Letter case is ignored, but the whole name has to match: a longer name, a missing extension or
// one trailing blank makes it another program.
const NameCase kNames[] = {
    {"ExactName", "game.exe", true},
    {"UpperCase", "GAME.EXE", true},
    {"MixedCase", "Game.Exe", true},
    {"BackupCopy", "game.exe.bak", false},
    {"LongerName", "mygame.exe", false},
    {"TrailingBlank", "game.exe ", false},
    {"WithoutExtension", "game", false},
};

class GameProgramNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(GameProgramNames, DecideWhetherAProcessIsAClient) {
  EXPECT_EQ(is_game_program_name(GetParam().name), GetParam().is_client);
}

// The same names as real processes: the scan sees what the process list reports.
TEST_P(GameProgramNames, AreRecognisedInTheScanOfRealProcesses) {
#ifdef _WIN32
  if (std::string_view(GetParam().name).ends_with(' ')) {
    GTEST_SKIP() << "Windows drops a trailing blank from a file name: no program is named so "
                    "(the name itself is decided in DecideWhetherAProcessIsAClient)";
  }
#endif
  // Declared before the client, so the folder is destroyed after it.
  ScratchFolder folder;
  auto client = TestClient::start(install_test_client(folder.path(), GetParam().name));
  const auto scan = scan_game_processes();
  ASSERT_TRUE(scan.has_value()) << scan.error();
  // The process has to be in the full list first; otherwise a client that the scan missed would
  // pass as one correctly judged not to be a game.
  EXPECT_TRUE(scan->all.contains(client.pid()));
  EXPECT_EQ(scan->game_clients.contains(client.pid()), GetParam().is_client);
}

INSTANTIATE_TEST_SUITE_P(Names, GameProgramNames, ::testing::ValuesIn(kNames),
                         [](const auto& case_info) { return case_info.param.behaviour; });

// Arguments that tell the test client which windows to open, and whether such a window makes its
// process a game client.
struct TitleCase {
  const char* behaviour;
  std::vector<std::string> args;
  bool is_client;
};

void PrintTo(const TitleCase& c, std::ostream* os) { *os << c.behaviour; }

// The members are built before the test body and destroyed after it, so folder and display outlast
// the client that the body starts.
class GameWindowTitles : public ::testing::TestWithParam<TitleCase> {
 protected:
  ScratchFolder folder_;
  test::DisplayScope display_;
};

// The program name is not a game name, so only the window title can decide. The scan follows the
// start without a wait, so the window must be there to find when TestClient::start returns.
TEST_P(GameWindowTitles, MakeTheirOwnerAClientWhateverItsName) {
  auto client = TestClient::start(install_test_client(folder_.path(), "launcher-viewer"),
                                  GetParam().args);
  const auto scan = scan_game_processes();
  ASSERT_TRUE(scan.has_value()) << scan.error();
  EXPECT_EQ(scan->game_clients.contains(client.pid()), GetParam().is_client);
}

// Has to stay above kTitles: objects in one source file are initialised in the order of their
// definitions, and the table copies this string.
const std::string kTitle(kGameWindowTitle);

// Titles are compared exactly, blanks included, and a hidden window counts as much as a visible
// one.
const TitleCase kTitles[] = {
    {"ExactTitle", {"--title", kTitle}, true},
    {"ExactTitleHidden", {"--hidden", "--title", kTitle}, true},
#ifndef _WIN32
    // X11 only: a window there may carry its title in the older WM_NAME property alone; a
    // Windows window has the one title.
    {"ExactTitleInOlderProperty", {"--wm-name", kTitle}, true},
#endif
    {"TitlePlusABlank", {"--title", kTitle + " "}, false},
    {"BlankPlusTitle", {"--title", " " + kTitle}, false},
    {"OtherCase", {"--title", "duskvale | Gepard Shield 3.0 (^-_-^)"}, false},
};

INSTANTIATE_TEST_SUITE_P(Titles, GameWindowTitles, ::testing::ValuesIn(kTitles),
                         [](const auto& case_info) { return case_info.param.behaviour; });

// --- counting --------------------------------------------------------------------------------

class CountOpenClients : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT macros need a function that returns void. After a failed count the
  // test is already marked as failed and goes on with 0.
  std::uint64_t count() {
    const auto n = count_open_clients(app_);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error());
    return n.value_or(0);
  }
  // Returns a copy, so the lock is released before the caller goes on. A refused lock gives an
  // empty set.
  std::unordered_set<std::uint32_t> launched() {
    auto guard = app_.state().launched_clients.lock();
    return guard ? guard->ids() : std::unordered_set<std::uint32_t>{};
  }
  // Stands in for a launch by the launcher: puts the process id into the shared set. A failed
  // ASSERT leaves only this helper, not the calling test.
  void record_launched(std::uint32_t pid) {
    auto guard = app_.state().launched_clients.lock();
    ASSERT_TRUE(guard.has_value());
    guard->ids().insert(pid);
  }

  // The order matters: app_ is built from shell_ and pool_, so they come first and are destroyed
  // after it.
  ScratchFolder folder_;
  shell::HeadlessShell shell_;
  TaskPool pool_{1};
  App app_{shell_, pool_};
};

// Counts are compared with the value before the start, since other clients may be running on the
// machine.
TEST_F(CountOpenClients, CountsTwoWindowsOfOneProcessOnce) {
  const test::DisplayScope display;
  const auto before = count();
  auto client = TestClient::start(install_test_client(folder_.path(), "viewer"),
                                  {"--title", kTitle, "--title", kTitle});
  EXPECT_EQ(count(), before + 1);
}

TEST_F(CountOpenClients, CountsALaunchedClientWithoutNameOrTitleUntilItEnds) {
  const auto before = count();
  auto client = TestClient::start(install_test_client(folder_.path(), "renamed-client"));
  // Neither name nor title gives this client away; the recorded id alone makes it count.
  record_launched(client.pid());
  EXPECT_EQ(count(), before + 1);
  // Not a client for whoever only looks at the system.
  EXPECT_FALSE(scan_game_processes()->game_clients.contains(client.pid()));

  client.end();
  // This count comes before the look at the set: after a count that follows the end of the
  // process, the id must no longer be recorded.
  EXPECT_EQ(count(), before);
  EXPECT_FALSE(launched().contains(client.pid()));
}

// The scan finds this process by name and the set holds its id. The two sources must be merged by
// process id, as a sum would give before + 2. The id stays recorded while the process runs.
TEST_F(CountOpenClients, CountsAClientFoundBothWaysOnce) {
  const auto before = count();
  auto client = TestClient::start(install_test_client(folder_.path(), "game.exe"));
  record_launched(client.pid());
  EXPECT_EQ(count(), before + 1);
  EXPECT_TRUE(launched().contains(client.pid()));
}

// The exception destroys the guard during unwinding, and from then on the set must count as
// unusable. The expected result is an error, not a number that leaves out launched clients. The
// count() helper does not fit here because it expects success.
TEST_F(CountOpenClients, RefusesWhenAnEarlierHolderFailedWhileHoldingTheSet) {
  try {
    auto guard = app_.state().launched_clients.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("failure while holding the set");
  } catch (const std::runtime_error&) {
  }
  const auto n = count_open_clients(app_);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), "Could not check the running game clients.");
}

TEST(IsGameRunning, FollowsTheScanAndIgnoresLaunchedClients) {
  ScratchFolder folder;
  // Whatever else runs on this machine, a client of ours makes the answer true.
  {
    // The inner block destroys this client before the second half looks at the system again.
    auto client = TestClient::start(install_test_client(folder.path(), "GAME.EXE"));
    EXPECT_TRUE(is_game_running());
  }
  // The negative answer can be checked only when no other client runs; otherwise this half is
  // passed over without a failure.
  if (scan_game_processes()->game_clients.empty()) {
    auto renamed = TestClient::start(install_test_client(folder.path(), "renamed-client"));
    EXPECT_FALSE(is_game_running());
  }
}

// --- closing ---------------------------------------------------------------------------------

class KillGameProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clients this test does not own would be closed too: run only on a machine without any.
    const auto scan = scan_game_processes();
    // A failed scan fails the test, while foreign clients only skip it. In both cases the body
    // does not run, so nothing is closed.
    ASSERT_TRUE(scan.has_value());
    if (!scan->game_clients.empty()) GTEST_SKIP() << "game clients run outside this test";
  }

  TestClient start_client(const std::string& name, std::vector<std::string> args = {}) {
    return TestClient::start(install_test_client(folder_.path(), name), args);
  }

  // A client that a launcher without administrator rights may not end.
  TestClient start_foreign_client() {
    return start_client("game.exe", test::foreign_client_arguments());
  }

  ScratchFolder folder_;
};

TEST_F(KillGameProcesses, AnswersAtOnceWhenNoClientRuns) {
  ElevationDouble elevation(ElevationDouble::Answer::kAccept);
  EXPECT_TRUE(kill_game_processes(elevation).has_value());
  // The double keeps a list of the requests made to it; an empty list means that no prompt would
  // have appeared.
  EXPECT_TRUE(elevation.calls().empty());
}

// Covers both ways of being recognised, by name and by title, and a process whose name merely
// contains the game's name. That one must survive the call.
TEST_F(KillGameProcesses, EndsClientsItMayEndWithoutAskingForRights) {
  const test::DisplayScope display;
  auto by_name = start_client("game.exe");
  auto by_title = start_client("viewer", {"--title", kTitle});
  auto bystander = start_client("mygame.exe");
  ElevationDouble elevation(ElevationDouble::Answer::kAccept);
  ASSERT_TRUE(kill_game_processes(elevation).has_value());
  // The process may still be ending when the call returns, so the test gives it up to five
  // seconds.
  EXPECT_TRUE(test::wait_until_gone(by_name.pid(), std::chrono::seconds(5)));
  EXPECT_TRUE(test::wait_until_gone(by_title.pid(), std::chrono::seconds(5)));
  EXPECT_TRUE(bystander.running());
  EXPECT_TRUE(elevation.calls().empty());
}

TEST_F(KillGameProcesses, HandsClientsItMayNotEndToTheElevatedKillProgram) {
  auto own = start_client("game.exe");
  auto foreign = start_foreign_client();
  ElevationDouble elevation(ElevationDouble::Answer::kAccept);
  // A failed ASSERT inside the lambda leaves only the lambda; the checks below would still run.
  test::run_without_kill_right([&] { ASSERT_TRUE(kill_game_processes(elevation).has_value()); });

  // The system's forced close (kill -9, taskkill.exe /F) for the refused client alone.
  const std::uint32_t refused[] = {foreign.pid()};
  // The list holds the foreign client's id alone, so the comparison fails if the client that could
  // be closed directly is handed over as well.
  const auto expected = platform::forced_close_command(refused);
  ASSERT_TRUE(expected.has_value());
  const auto calls = elevation.calls();
  // Must be an ASSERT, since front() on an empty list is undefined.
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls.front().command, *expected);
  EXPECT_TRUE(test::wait_until_gone(own.pid(), std::chrono::seconds(5)));
  EXPECT_TRUE(test::wait_until_gone(foreign.pid(), std::chrono::seconds(5)));
}

// What the accepted prompt runs instead of the forced close.
enum class Replacement { kNone, kFailing, kKillingThenFailing };

// One course of the elevated close: how the prompt is answered, what runs in place of the kill
// command, and what must be true afterwards of the result and of the client.
struct RefusalCase {
  const char* behaviour;
  ElevationDouble::Answer answer;
  Replacement replacement;
  std::string expected_error;  // empty: success
  bool foreign_client_survives;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.behaviour; }

// Adds the parameter through WithParamInterface, because KillGameProcesses already derives from
// Test and TestWithParam would bring in that base a second time.
class ElevatedClose : public KillGameProcesses,
                      public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ElevatedClose, EndsWithTheOutcomeOfThePromptAndTheCheck) {
  auto foreign = start_foreign_client();
  ElevationDouble elevation(GetParam().answer);
  if (GetParam().replacement == Replacement::kFailing) {
    elevation.replace_command(test::failing_command());
  } else if (GetParam().replacement == Replacement::kKillingThenFailing) {
    // Needs the id of the running client, so the replacement is chosen only after the client has
    // started.
    elevation.replace_command(test::killing_then_failing_command(foreign.pid()));
  }
  Result<> result;
  // The result is carried out of the lambda so that the ASSERT below can end the test itself.
  test::run_without_kill_right([&] { result = kill_game_processes(elevation); });
  if (GetParam().expected_error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), GetParam().expected_error);
  }
  // Exactly one request in every case: neither a refusal nor a failed command leads to a second
  // prompt.
  EXPECT_EQ(elevation.calls().size(), 1U);
  if (GetParam().foreign_client_survives) {
    EXPECT_TRUE(foreign.running());
  } else {
    EXPECT_TRUE(test::wait_until_gone(foreign.pid(), std::chrono::seconds(5)));
  }
}

// A declined prompt and a missing process each have their own message. When the command itself
// fails, the clients still present decide: with one left the call is an error, with none left it
// succeeds despite the failed command.
INSTANTIATE_TEST_SUITE_P(
    Answers, ElevatedClose,
    ::testing::Values(
        RefusalCase{"PromptDeclined", ElevationDouble::Answer::kDecline, Replacement::kNone,
                    "Could not close the game clients, or administrator permission was "
                    "cancelled: The request for administrator rights was declined",
                    true},
        RefusalCase{"NoProcessCameBack", ElevationDouble::Answer::kNoProcess, Replacement::kNone,
                    "Windows did not return a handle for closing the game clients.", true},
        RefusalCase{"KillProgramFailedAndClientSurvived", ElevationDouble::Answer::kAccept,
                    Replacement::kFailing,
                    "Windows could not close every game client. Close the remaining clients "
                    "manually.",
                    true},
        RefusalCase{"KillProgramFailedButClientIsGone", ElevationDouble::Answer::kAccept,
                    Replacement::kKillingThenFailing, "", false}),
    [](const auto& case_info) { return case_info.param.behaviour; });

}  // namespace
}  // namespace dv::clients
