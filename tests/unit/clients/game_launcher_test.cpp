// Starting the game and its setup program: every refusal in its order, the launch methods, and
// the record of started clients, with real programs in a temporary game folder.

#include "services/game_launcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "services/client_detector.h"
#include "services/grf_manager.h"
#include "shell/headless/headless_shell.h"
#include "support/links.h"
#include "support/client_processes.h"
#include "support/system_texts.h"
#ifdef _WIN32
#include "support/windows/host_programs.h"
#endif

namespace dv::launcher {
namespace {

using test::ElevationDouble;
using test::install_test_client;
using test::ScratchFolder;
using test::TestClient;

class GameLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto scan = clients::scan_game_processes();
    ASSERT_TRUE(scan.has_value());
    // The client limit counts processes of the whole machine, so a client from elsewhere would
    // shift the expected numbers.
    if (!scan->game_clients.empty()) GTEST_SKIP() << "game clients run outside this test";
    game_folder_ = scratch_.path() / "games" / "duskvale";
    std::filesystem::create_directories(game_folder_);
    install_test_client(game_folder_, "game.exe");
    // What a successful patch run leaves: the release's own DATA.INI record.
    auto vanilla = grf::make_vanilla_config("1.0.0/digest", kVanillaIni);
    ASSERT_TRUE(vanilla.has_value());
    ASSERT_TRUE(grf::write_vanilla_config(game_folder_, *vanilla).has_value());
  }

  static constexpr const char* kVanillaIni = "[Data]\r\n0=rdata.grf\r\n1=data.grf\r\n";

  // Tells a missing file (no value) from an empty one. Binary mode keeps the \r\n line ends, which
  // the comparisons include.
  std::optional<std::string> data_ini() {
    std::ifstream in(game_folder_ / "DATA.INI", std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The expected DATA.INI, built by the same grf functions from the release's list and an empty
  // second list.
  std::string composed_ini() {
    return grf::compose_data_ini(grf::parse_data_ini_grfs(kVanillaIni), {});
  }

  // Games started through the launcher have no TestClient to own them, so they are ended here by
  // their recorded ids. This happens before the members, and with them the scratch folder, are
  // destroyed.
  void TearDown() override {
    for (const auto pid : launched()) test::kill_and_wait(pid);
  }

  // The flag is reached through a task, which is given back when this helper returns. It therefore
  // fails while a test holds a task of its own.
  void set_files_ready(bool ready) {
    auto task = try_begin_task(app_);
    ASSERT_TRUE(task.has_value());
    task->set_files_ready(ready);
  }
  // Takes a task as well, so after a refused start it also shows that the start gave its own task
  // back.
  bool files_ready() {
    auto task = try_begin_task(app_);
    EXPECT_TRUE(task.has_value());
    return task && task->files_ready();
  }

  // Returns a copy of the recorded ids, so the lock is not held while a test goes on.
  std::unordered_set<std::uint32_t> launched() {
    auto guard = app_.state().launched_clients.lock();
    return guard ? guard->ids() : std::unordered_set<std::uint32_t>{};
  }

  // No value stands for a request that names no method, which is not the same as an empty string.
  Result<> start(const std::optional<std::string>& method) {
    return start_game(app_, method, LaunchEnvironment{game_folder_, &elevation_});
  }
  Result<> setup() { return open_setup(app_, LaunchEnvironment{game_folder_, &elevation_}); }

  // Clients that run outside the launcher (by name).
  std::vector<TestClient> start_outside_clients(int n) {
    std::vector<TestClient> out;
    for (int i = 0; i < n; ++i) {
      // Each client gets its own folder because they all carry the name game.exe. They run only as
      // long as the returned vector is kept.
      const auto folder = scratch_.path() / ("outside" + std::to_string(i));
      std::filesystem::create_directories(folder);
      out.push_back(TestClient::start(install_test_client(folder, "game.exe")));
    }
    return out;
  }

  // scratch_ is declared first and so destroyed last; app_ comes after the shell and the pool that
  // it is built from.
  ScratchFolder scratch_;
  std::filesystem::path game_folder_;
  ElevationDouble elevation_{ElevationDouble::Answer::kAccept};
  shell::HeadlessShell shell_;
  TaskPool pool_{1};
  App app_{shell_, pool_};
};

TEST_F(GameLauncher, RefusesBeforeAnyPatchRunHasSucceeded) {
  const auto r = start(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Game files are not ready. Use Repair files in Settings.");
  EXPECT_TRUE(launched().empty());
}

TEST_F(GameLauncher, RefusesWhileAnotherTaskRuns) {
  set_files_ready(true);
  // Holds the task until the test ends. The ready flag has to be set before this, as
  // set_files_ready needs the task itself.
  auto other = try_begin_task(app_);
  ASSERT_TRUE(other.has_value());
  for (const auto& r : {start(std::nullopt), setup()}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Another task is running. Wait for it to finish.");
  }
  EXPECT_TRUE(launched().empty());
}

TEST_F(GameLauncher, AllowsTheThirdClientAndRefusesTheFourth) {
  set_files_ready(true);
  // Up to date already: with clients open it could not be rewritten.
  std::ofstream(game_folder_ / "DATA.INI", std::ios::binary) << composed_ini();
  // Two outside clients and the one started next make three, the limit. The start after that would
  // be the fourth.
  auto outside = start_outside_clients(2);
  ASSERT_TRUE(start("spawn").has_value());
  ASSERT_EQ(launched().size(), 1U);
  const auto r = start("spawn");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "You can open up to 3 game clients. Close one before opening another.");
  EXPECT_EQ(launched().size(), 1U);
}

TEST_F(GameLauncher, RefusesAtTheLimitWithoutTouchingDataIni) {
  set_files_ready(true);
  auto outside = start_outside_clients(3);
  const auto r = start(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "You can open up to 3 game clients. Close one before opening another.");
  // The folder began without DATA.INI, and its absence now shows that the limit is checked before
  // the file is written.
  EXPECT_EQ(data_ini(), std::nullopt);
}

TEST_F(GameLauncher, BringsDataIniUpToDateBeforeTheFirstClient) {
  set_files_ready(true);
  std::ofstream(game_folder_ / "DATA.INI", std::ios::binary) << "[Data]\r\n0=old.grf\r\n";
  // No client is open, so the outdated file may be replaced.
  ASSERT_TRUE(start(std::nullopt).has_value());
  EXPECT_EQ(data_ini(), composed_ini());
}

TEST_F(GameLauncher, RefusesChangedGrfSettingsWhileAClientIsOpen) {
  set_files_ready(true);
  std::ofstream(game_folder_ / "DATA.INI", std::ios::binary) << "[Data]\r\n0=old.grf\r\n";
  // One client is well below the limit of three, so the refusal can come only from the outdated
  // DATA.INI, which must stay as it was.
  auto outside = start_outside_clients(1);
  const auto r = start(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Close all game clients before applying the new GRF settings.");
  EXPECT_EQ(data_ini(), "[Data]\r\n0=old.grf\r\n");
  EXPECT_TRUE(launched().empty());
}

TEST_F(GameLauncher, MissingGameProgramClearsTheReadyFlag) {
  set_files_ready(true);
  std::filesystem::remove(game_folder_ / "game.exe");
  auto r = start(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "game.exe is missing. Use Repair files in Settings.");
  // A missing program withdraws the readiness granted by an earlier patch run.
  EXPECT_FALSE(files_ready());

  // Put back, it still may not start until a patch run succeeds again.
  install_test_client(game_folder_, "game.exe");
  r = start(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Game files are not ready. Use Repair files in Settings.");
}

// The name existing is not enough: a folder there must give the same refusal as no entry at all,
// and clear the flag too.
TEST_F(GameLauncher, AFolderNamedLikeTheGameProgramIsMissingToo) {
  set_files_ready(true);
  std::filesystem::remove(game_folder_ / "game.exe");
  std::filesystem::create_directory(game_folder_ / "game.exe");
  const auto r = start(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "game.exe is missing. Use Repair files in Settings.");
  EXPECT_FALSE(files_ready());
}

TEST_F(GameLauncher, RefusesAGameFolderReachedThroughALink) {
  set_files_ready(true);
  const auto link = scratch_.path() / "linked";
  dv::test::make_symlink(game_folder_, link);
  // Calls start_game directly because start() is tied to the real folder. The same folder is fine
  // by its own path and refused through the link.
  const auto r = start_game(app_, std::nullopt, LaunchEnvironment{link, &elevation_});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The game folder cannot use symbolic links or junctions: " + link.string());
  // Unlike a missing game.exe, a refused path says nothing about the files, so the flag stays set.
  EXPECT_TRUE(files_ready());
}

// A launch method that starts the game directly, without a request for administrator rights.
struct DirectStartCase {
  const char* behaviour;
  std::optional<std::string> method;
};

void PrintTo(const DirectStartCase& c, std::ostream* os) { *os << c.behaviour; }

class DirectStart : public GameLauncher, public ::testing::WithParamInterface<DirectStartCase> {};

TEST_P(DirectStart, StartsTheGameWithoutArgumentsInTheGameFolderAndRecordsIt) {
  set_files_ready(true);
  const auto report = scratch_.path() / "report.txt";
  // Set before the start because a child process takes its environment from its parent at that
  // moment.
  const test::EnvironmentScope reporting("DV_TEST_CLIENT_REPORT", report.string());
  ASSERT_TRUE(start(GetParam().method).has_value());
  const auto ids = launched();
  ASSERT_EQ(ids.size(), 1U);
  const auto pid = *ids.begin();
  std::string line;
  // The client writes its report on its own time after the start returns, so the file is read
  // again every 10 ms, up to 500 times, or about five seconds.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(report);
    std::getline(in, line);
  }
  EXPECT_EQ(line, std::to_string(pid) + " 1 " + game_folder_.string());
  EXPECT_TRUE(elevation_.calls().empty());
  // SetUp made sure that no other client was running, so the total can be compared with exactly 1.
  EXPECT_EQ(clients::count_open_clients(app_).value_or(0), 1U);
}

// Leaving the method out, "auto" and "spawn" must all lead to the same direct start.
INSTANTIATE_TEST_SUITE_P(Methods, DirectStart,
                         ::testing::Values(DirectStartCase{"Absent", std::nullopt},
                                           DirectStartCase{"Auto", "auto"},
                                           DirectStartCase{"Spawn", "spawn"}),
                         [](const auto& case_info) { return case_info.param.behaviour; });

TEST_F(GameLauncher, RefusesAnUnknownLaunchMethodComparedExactly) {
  set_files_ready(true);
  // A capital letter is enough to miss "spawn", and an empty method is refused rather than taken
  // as absent.
  for (const char* method : {"Spawn", "runas", ""}) {
    const auto r = start(std::string(method));
    ASSERT_FALSE(r.has_value()) << method;
    EXPECT_EQ(r.error(), "This launch method is not supported.");
  }
  EXPECT_TRUE(launched().empty());
  EXPECT_TRUE(files_ready());
  // The method is looked at only after DATA.INI has been brought up to date.
  EXPECT_EQ(data_ini(), composed_ini());
}

TEST_F(GameLauncher, ExplainsThatAWindowsGameNeedsWine) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows runs a Windows game itself: there is no Wine to look for";
#endif
  set_files_ready(true);
  // The least that marks a Windows program: "MZ" at the start and, at 0x3C, the offset 0x40, where
  // the PE signature stands.
  std::string pe(0x80, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = 0x40;
  // The length is given because the signature contains zero bytes, at which a plain C string would
  // end.
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  std::ofstream(game_folder_ / "game.exe", std::ios::binary | std::ios::trunc) << pe;
  // The search path holds only the scratch folder, which has no wine command, so the result does
  // not depend on what the machine has installed.
  const test::EnvironmentScope no_wine("PATH", scratch_.path().string());
  const auto r = start(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "This is a Windows program and Wine is not installed: the command `wine` was not "
            "found on PATH");
  EXPECT_TRUE(launched().empty());
}

// An answer to the administrator prompt and the error that the start must then report.
struct AdminCase {
  const char* behaviour;
  ElevationDouble::Answer answer;
  std::string expected_error;  // empty: started and recorded
};

void PrintTo(const AdminCase& c, std::ostream* os) { *os << c.behaviour; }

class AdminStart : public GameLauncher, public ::testing::WithParamInterface<AdminCase> {};

TEST_P(AdminStart, AsksForRightsAndRecordsOnlyATrackableClient) {
  set_files_ready(true);
  elevation_.set_answer(GetParam().answer);
  const auto r = start("powershell-admin");
  const auto calls = elevation_.calls();
  // Checked before the result, because the request must be made once whatever the answer is.
  ASSERT_EQ(calls.size(), 1U);
  // The command is the program path alone, without arguments.
  EXPECT_EQ(calls.front().command, std::vector<std::string>{(game_folder_ / "game.exe").string()});
  EXPECT_EQ(calls.front().working_dir, game_folder_);
  if (GetParam().expected_error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(launched().size(), 1U);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GetParam().expected_error);
    EXPECT_TRUE(launched().empty());
  }
}

// Only the accepted start leaves an id in the launched set. When no process comes back, the game
// may be running but there is nothing to track, so the start reports an error and records nothing.
INSTANTIATE_TEST_SUITE_P(
    Answers, AdminStart,
    ::testing::Values(
        AdminCase{"Accepted", ElevationDouble::Answer::kAccept, ""},
        AdminCase{"Declined", ElevationDouble::Answer::kDecline,
                  "Administrator launch failed or was cancelled: The request for administrator "
                  "rights was declined"},
        AdminCase{"NoProcessCameBack", ElevationDouble::Answer::kNoProcess,
                  "The game may have started, but the launcher cannot track it. Check your "
                  "taskbar before trying again."}),
    [](const auto& case_info) { return case_info.param.behaviour; });

// --- the setup program -----------------------------------------------------------------------

TEST_F(GameLauncher, SetupRefusesBeforeAnyPatchRunHasSucceeded) {
  // The setup program is present, so the missing patch run is the only reason left to refuse.
  install_test_client(game_folder_, "3 - Setup.exe");
  const auto r = setup();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Game files are not ready. Use Repair files in Settings.");
}

// Differs from a missing game.exe, which clears the flag: without the setup program the game
// itself can still be started.
TEST_F(GameLauncher, SetupMissingLeavesTheReadyFlagAlone) {
  set_files_ready(true);
  const auto r = setup();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Game setup (3 - Setup.exe) is missing. Use Repair files in Settings.");
  EXPECT_TRUE(files_ready());
}

TEST_F(GameLauncher, SetupThatIsAFolderFailsToStartWithTheSystemText) {
  set_files_ready(true);
  // A folder passes the check for a missing setup program and fails only when the system tries to
  // start it, so the message carries the system's text.
  std::filesystem::create_directory(game_folder_ / "3 - Setup.exe");
  const auto r = setup();
  ASSERT_FALSE(r.has_value());
#ifdef _WIN32
  // Wine: starting a folder fails with ERROR_INVALID_HANDLE (6), where Windows answers
  // ERROR_ACCESS_DENIED (5); either way the text is the system's own for the code.
  const std::string refusal =
      test::running_under_wine() ? test::system_text(0, 6) : test::access_denied_text();
#else
  const std::string refusal = test::access_denied_text();
#endif
  EXPECT_EQ(r.error(), "Could not open game setup: " + refusal);
}

TEST_F(GameLauncher, SetupStartsWhileThreeClientsAreOpenAndIsNotCounted) {
  set_files_ready(true);
  // Three open clients would refuse another game start; the setup program is not bound by that
  // limit.
  auto outside = start_outside_clients(3);
  install_test_client(game_folder_, "3 - Setup.exe");
  const auto report = scratch_.path() / "report.txt";
  const test::EnvironmentScope reporting("DV_TEST_CLIENT_REPORT", report.string());
  ASSERT_TRUE(setup().has_value());
  std::string line;
  for (int i = 0; i < 500 && line.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(report);
    std::getline(in, line);
  }
  // Has to end the test when no report came, since stoul throws on an empty line.
  ASSERT_FALSE(line.empty());
  // The process id at the start of the line is not known in advance, so only the rest is compared.
  EXPECT_TRUE(line.ends_with(" 1 " + game_folder_.string()));
  EXPECT_TRUE(launched().empty());
  // The setup program is not in the launched set, so TearDown would leave it running. stoul reads
  // the id and stops at the blank behind it.
  test::kill_and_wait(static_cast<std::uint32_t>(std::stoul(line)));
}

}  // namespace
}  // namespace dv::launcher
