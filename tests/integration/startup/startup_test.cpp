#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <vector>

#include "build_config.h"
#include "platform/local_time.h"
#include "services/diagnostics/logging.h"
#include "services/patching/game_folder_access.h"
#include "support/installation.h"
#include "support/links.h"
#include "support/scoped_env.h"
#ifdef _WIN32
#include "platform/windows/windows_api.h"

#include "support/windows/host_programs.h"
#endif

namespace dv {
namespace {

using test::Installation;

TEST(StartupTest, HeadlessStartCreatesTheGameFolderLockAndOneLogFile) {
  Installation inst;
  const auto r = inst.run({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0.0\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(inst.game_folder() / ".dkv-launcher.lock"));
  const auto files = inst.log_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(launcher-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log)")));
  const std::string log = test::read_file(files[0]);
  const std::regex expected(
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[INFO\] Diagnostics initialized\n)"
      R"((.*\n)*)"
      R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[INFO\] Launcher updater configuration \| )"
      R"(\{"enabled":false,"reason":"Signing public key is not configured in this build"\}\n)");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

#ifdef _WIN32
// Under Wine two programs appending to one file lose lines (two programs writing 2,000 lines
// each through append-only handles kept between 67 and 99 % of them), where Windows appends each
// write whole; and a start takes about a second under Wine, so two starts one after the other
// seldom share a second. The earlier start of the same second is therefore stood in for by its
// file: one for every second of the next minute, each holding one record, and the start must
// append to the one named for its own second.
TEST(StartupTest, AStartAppendsToTheFileOfAnEarlierStartInTheSameSecond) {
  Installation inst;
  constexpr std::string_view kEarlier = "[00:00:00.000] [INFO] an earlier start\n";
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now; t < now + 60; ++t) {
    test::write_file(inst.log_folder() / logging::log_file_name(platform::local_time(t)),
                     std::string(kEarlier));
  }
  ASSERT_EQ(inst.run({"version"}).exit_code, 0);
  const auto files = inst.log_files();
  ASSERT_EQ(files.size(), 60u) << "the start made a file of its own";
  std::size_t appended = 0;
  for (const auto& file : files) {
    const std::string log = test::read_file(file);
    if (log == kEarlier) continue;
    ++appended;
    EXPECT_TRUE(log.starts_with(kEarlier)) << log;
    EXPECT_EQ(log.find("Diagnostics initialized"), log.rfind("Diagnostics initialized")) << log;
    EXPECT_NE(log.find("] [INFO] Diagnostics initialized\n", kEarlier.size()), std::string::npos)
        << log;
  }
  EXPECT_EQ(appended, 1u);
}
#else
TEST(StartupTest, TwoStartsInTheSameSecondAppendToOneFile) {
  Installation inst;
  // Retry when the two starts happen to straddle a second boundary.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::filesystem::remove_all(inst.log_folder());
    EXPECT_EQ(inst.run({"version"}).exit_code, 0);
    EXPECT_EQ(inst.run({"version"}).exit_code, 0);
    const auto files = inst.log_files();
    if (files.size() != 1) continue;
    const std::string log = test::read_file(files[0]);
    std::size_t starts = 0;
    for (std::size_t p = log.find("Diagnostics initialized"); p != std::string::npos;
         p = log.find("Diagnostics initialized", p + 1)) {
      ++starts;
    }
    EXPECT_EQ(starts, 2u) << log;
    return;
  }
  FAIL() << "ten pairs of starts never fell into one second";
}
#endif

TEST(StartupTest, AFileNamedLogsSendsRecordsToStandardError) {
  Installation inst;
  test::write_file(inst.data_home() / "com.duskvale.launcher" / "logs", "in the way");
  const auto r = inst.run({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0.0\n");
  const std::string folder = (inst.data_home() / "com.duskvale.launcher" / "logs").string();
  EXPECT_NE(r.err.find("Failed to create log directory " + folder + ": "), std::string::npos)
      << r.err;
  const std::string file_start =
      (inst.data_home() / "com.duskvale.launcher" / "logs" / "launcher-").string();
  EXPECT_NE(r.err.find("Failed to open log file " + file_start), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("] [INFO] Diagnostics initialized\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] [INFO] Launcher updater configuration | "), std::string::npos) << r.err;
}

TEST(StartupTest, ASecondLauncherOnTheSameGameFolderEndsDuringStartUp) {
  Installation inst;
  std::filesystem::create_directories(inst.game_folder());
  auto held = patching::lock_game_folder(inst.game_folder());
  ASSERT_TRUE(held) << held.error();
  const auto r = inst.run({"--json", "version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "This game folder is already open in another launcher. Close that launcher first.\n");
  EXPECT_EQ(r.out,
            "{\"error\":\"This game folder is already open in another launcher. Close that "
            "launcher first.\"}\n");
  // Once the holder lets go, the next start succeeds.
  held = patching::FolderLock{};
  EXPECT_EQ(inst.run({"version"}).exit_code, 0);
}

TEST(StartupTest, LaunchersInDifferentFoldersRunSideBySide) {
  Installation a;
  Installation b;
  std::filesystem::create_directories(a.game_folder());
  auto held = patching::lock_game_folder(a.game_folder());
  ASSERT_TRUE(held);
  EXPECT_EQ(b.run({"version"}).exit_code, 0);
}

TEST(StartupTest, LinkedGamesFolderIsRefusedAtStartUp) {
  Installation inst;
  test::TempDir elsewhere;
  dv::test::make_symlink(elsewhere.path(), inst.root() / "games");
  const auto r = inst.run({"version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "The game folder cannot use symbolic links or junctions: " +
                       (inst.root() / "games").string() + "\n");
}

TEST(CommandLineTest, UsageAndExitStatuses) {
  Installation inst;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_contains;
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"frobnicate"}, 2, "unknown sub-command: frobnicate"},
      {{"--json"}, 2, "missing sub-command"},
      {{"patch", "extra"}, 2, "unexpected argument for patch: extra"},
      {{"play", "--root"}, 2, "unexpected argument for play: --root"},
      {{"clients", "--all"}, 2, "unexpected argument for clients: --all"},
      {{"grfs", "--clear", "a.grf"}, 2, "--clear takes no names"},
      // After "--" nothing is an option.
      {{"patch", "--", "--json"}, 2, "unexpected argument for patch: --json"},
      {{"play", "--", "--admin"}, 2, "unexpected argument for play: --admin"},
      {{"version", "--", "--help"}, 2, "unexpected argument for version: --help"},
      {{"patch", "--limit-rate"}, 2, "--limit-rate takes a rate in bytes per second"},
      {{"verify", "--limit-rate", "4Q"}, 2, "--limit-rate takes a rate in bytes per second"},
      {{"patch", "--limit-rate", "1000"}, 2, "(at least 1K)"},
      {{"patch", "--limit-rate", "--", "4M"}, 2, "--limit-rate takes a rate in bytes per second"},
      {{"play", "--limit-rate", "4M"}, 2, "unexpected argument for play: --limit-rate"},
  };
  for (const auto& c : cases) {
    const auto r = inst.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.front();
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
  }
  const auto help = inst.run({"--help"});
  for (const char* word : {"patch", "verify", "update", "play [--admin]", "setup",
                           "clients [--close]", "grfs [NAME...]", "version", "diagnostics",
                           "--json", "--limit-rate RATE", "PATCHING_URL", "LAUNCHER_UPDATE_URL"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
}

// The launcher's own version, read without starting the launcher (no game folder, no lock).
TEST(CommandLineTest, VersionOptionNamesTheLaunchersVersionWithoutTheFolderLock) {
  Installation inst;
  const auto r = inst.run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Duskvale Launcher ") + build::kAppVersion + "\n");
  EXPECT_FALSE(std::filesystem::exists(inst.game_folder())) << "--version touched the game folder";
}

TEST(CommandLineTest, JsonModeEndsWithTheResultLine) {
  Installation inst;
  test::write_file(inst.game_folder() / "v.dkv", " 1.12\r\n");
  const auto r = inst.run({"--json", "version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"result\":\"1.12\"}\n");
}

// People type the options after the sub-command too.
TEST(CommandLineTest, OptionsMayFollowTheSubCommand) {
  Installation inst;
  test::write_file(inst.game_folder() / "v.dkv", " 1.12\r\n");
  const auto json = inst.run({"version", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"result\":\"1.12\"}\n");
  const auto help = inst.run({"grfs", "a.grf", "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_NE(help.out.find("Usage: duskvale-launcher"), std::string::npos) << help.out;
  EXPECT_FALSE(std::filesystem::exists(inst.game_folder() / ".dkv-custom-grfs.json"));
}

// The window backend is loaded only to open the window: a sub-command starts without the web
// view stack (the dynamic loader reports every library it loads when LD_DEBUG=files is set).
#ifdef _WIN32
// On Windows the web view comes from WebView2Loader.dll beside the program, which the launcher
// loads itself when it opens the window. A stand-in loader that leaves a mark when loaded sits
// beside the installed program: a sub-command leaves none.
TEST(StartupTest, ASubCommandNeverLoadsTheWebView) {
  Installation inst;
  const auto loader = inst.root() / "WebView2Loader.dll";
  std::filesystem::copy_file(test::windows_path_of_host(DV_FAKE_WEBVIEW2_LOADER), loader);
  const auto mark = inst.root() / "loader-was-loaded";
  // Set here, for the launcher (which inherits it) and for the load below.
  test::ScopedEnv marking("DV_FAKE_LOADER_MARK", mark.string());
  const auto r = inst.run({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0.0\n");
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the sub-command loaded the web view's loader";
  // The mark is left whenever the library is loaded.
  const HMODULE module = ::LoadLibraryW(loader.c_str());
  ASSERT_NE(module, nullptr);
  ::FreeLibrary(module);
  EXPECT_TRUE(std::filesystem::exists(mark));
}
#else
// The window backend is loaded only to open the window: a sub-command starts without the web
// view stack (the dynamic loader reports every library it loads when LD_DEBUG=files is set).
TEST(StartupTest, ASubCommandNeverLoadsTheWebView) {
  Installation inst;
  auto options = inst.options();
  options.env["LD_DEBUG"] = "files";
  const auto r = inst.run({"version"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "0.0\n");
  ASSERT_NE(r.err.find("file=libcurl"), std::string::npos) << "the loader reported nothing";
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libsoup"}) {
    EXPECT_EQ(r.err.find(library), std::string::npos) << library;
  }
}
#endif

}  // namespace
}  // namespace dv
