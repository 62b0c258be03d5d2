// The pieces of the diagnostics report that need no server: the local scan, the line format,
// the busy refusal, the updater line and the debug window.

#include "services/diagnostics/report.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "lib/task_pool.h"
#include "services/app/app.h"
#include "services/auto_updater.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/verification.h"
#include "shell/headless/headless_shell.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace dv::diagnostics {
namespace {

namespace fs = std::filesystem;

// game() only names a path two levels below the temporary folder and creates nothing, so each test
// decides whether it is missing, a real folder or a link. The level in between lets a test make an
// ancestor the link instead.
class ScanTest : public testing::Test {
 protected:
  test::TempDir dir_{"dv-diag-scan"};
  fs::path game() const { return dir_.path() / "games" / "duskvale"; }
};

// A game folder that does not exist is not a failure: the result is an empty optional, not the
// FAILED text that a link gives.
TEST_F(ScanTest, MissingFolderGivesNoLine) {
  EXPECT_EQ(local_scan_line(game()), std::nullopt);
}

TEST_F(ScanTest, EmptyFolderCountsNothing) {
  fs::create_directories(game());
  EXPECT_EQ(local_scan_line(game()), "Local regular files: 0 (full SHA-256 scanned)");
}

TEST_F(ScanTest, FilesAreCollectedDepthFirstAndLinksSkipped) {
  DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  test::write_file(game() / "b.grf", "b");
  test::write_file(game() / "a" / "z.txt", "z");
  test::write_file(game() / "a" / "deep" / "y.txt", "y");
  test::write_file(game() / "c" / "x.txt", "x");
  fs::create_directories(game() / "empty");
  // One link to a file, one to a folder and one to nothing. Following d-link would list x.txt a
  // second time, and dangling has no target to read.
  dv::test::make_symlink(game() / "b.grf", game() / "a" / "link.grf");
  dv::test::make_symlink(game() / "c", game() / "d-link");
  dv::test::make_symlink(dir_.path() / "nowhere", game() / "dangling");
  auto files = collect_regular_files(game());
  ASSERT_TRUE(files) << files.error();
  // Names are sorted within each folder, and a folder's files stand where its own name sorts: "a"
  // comes before "b.grf", and inside it "deep" before "z.txt". The folder without files adds
  // nothing.
  const std::vector<fs::path> expected = {game() / "a" / "deep" / "y.txt", game() / "a" / "z.txt",
                                          game() / "b.grf", game() / "c" / "x.txt"};
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(local_scan_line(game()), "Local regular files: 4 (full SHA-256 scanned)");
}

TEST_F(ScanTest, GameFolderThatIsALinkFailsTheScan) {
  test::write_file(dir_.path() / "real" / "f", "f");
  fs::create_directories(game().parent_path());
  // The target is a real folder with a file in it, so the link itself is the only reason to
  // refuse.
  dv::test::make_symlink(dir_.path() / "real", game());
  EXPECT_EQ(local_scan_line(game()), "Local scan FAILED: " +
                                         std::string(patching::kLinkRefusedPrefix) + game().string());
}

TEST_F(ScanTest, LinkAmongTheAncestorsFailsTheScan) {
  test::write_file(dir_.path() / "real" / "duskvale" / "f", "f");
  dv::test::make_symlink(dir_.path() / "real", dir_.path() / "games");
  const auto line = local_scan_line(game());
  ASSERT_TRUE(line);
  // Only the start is compared, which leaves open which path the message names.
  EXPECT_TRUE(line->starts_with("Local scan FAILED: " + std::string(patching::kLinkRefusedPrefix)))
      << *line;
}

// Windows refuses every read inside a range another handle has locked (error 33), the launcher's
// own handle included, so a scan that read the lock file failed on every Windows PC. Linux and
// Wine let such a read through: the reader below refuses the locked file as Windows does, and
// records what the scan reads.
class HeldLockScanTest : public ScanTest {
 protected:
  static constexpr std::string_view kLockedRange =
      "The process cannot access the file because another process has locked a portion of the "
      "file.";

  // Reads like Windows while the folder lock is held; `refused` also fails, as a file another
  // program holds open without read sharing does.
  std::optional<std::string> scan(const fs::path& refused = {}) {
    const auto locked = patching::resolve_game_path(game(), patching::kLockFileName);
    EXPECT_TRUE(locked);
    return local_scan_line(game(), [&](const fs::path& file) -> Result<std::string> {
      read_.push_back(file.lexically_relative(game()).generic_string());
      std::error_code ec;
      if (fs::equivalent(file, *locked, ec) || file == refused) {
        return fail(std::string(kLockedRange));
      }
      return patching::hash_file(file);
    });
  }
  std::vector<std::string> read_;
};

class HeldLockSpellingTest : public HeldLockScanTest,
                             public testing::WithParamInterface<const char*> {};

TEST_P(HeldLockSpellingTest, TheLockFileIsCountedButNeverRead) {
  const std::string spelling = GetParam();
  if (!spelling.empty()) test::write_file(game() / spelling, "");
  test::write_file(game() / "game.exe", "MZ");
  // A file of that name below the root is a game file like any other.
  test::write_file(game() / "System" / ".dkv-launcher.lock", "x");
  auto lock = patching::lock_game_folder(game());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(scan(), "Local regular files: 3 (full SHA-256 scanned)");
  EXPECT_EQ(read_, (std::vector<std::string>{"System/.dkv-launcher.lock", "game.exe"}));
}

// The name is found ignoring case where the lock is taken: a lock file spelt otherwise on disk is
// the one locked.
INSTANTIATE_TEST_SUITE_P(Spellings, HeldLockSpellingTest,
                         testing::Values("", ".DKV-Launcher.LOCK"),
                         [](const testing::TestParamInfo<const char*>& param_info) {
                           return std::string(*param_info.param ? "OtherCaseOnDisk" : "MadeByTheLock");
                         });

TEST_F(HeldLockScanTest, AnyOtherFileThatCannotBeReadStillFailsTheScan) {
  test::write_file(game() / "a.grf", "a");
  test::write_file(game() / "game.exe", "MZ");
  auto lock = patching::lock_game_folder(game());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(scan(game() / "a.grf"), "Local scan FAILED: " + std::string(kLockedRange));
  EXPECT_EQ(read_, std::vector<std::string>{"a.grf"});
}

TEST(DebugLineTest, TimePrefixFormat) {
  EXPECT_EQ(debug_line_text("14:02:11.305", "Game directory: /x"), "[14:02:11.305] Game directory: /x");
}

TEST(DebugWindowTest, ConfigurationOfTheDiagnosticsWindow) {
  const auto c = debug_window_config();
  EXPECT_EQ(c.label, "debug");
  EXPECT_EQ(c.page, "debug.html");
  EXPECT_EQ(c.title, "Duskvale \xe2\x80\x94 Diagnostics");
  EXPECT_EQ(c.width, 720);
  EXPECT_EQ(c.height, 560);
  EXPECT_TRUE(c.decorations);
  EXPECT_TRUE(c.resizable);
  EXPECT_FALSE(c.transparent);
}

// The listener is added in the constructor body, when mutex_ and events_ already exist. events()
// returns a copy made under the lock, so a test can look through it without holding the mutex.
class HeadlessReportTest : public testing::Test {
 protected:
  HeadlessReportTest() {
    shell_.add_listener([this](std::string_view event, const Json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event, payload);
    });
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  test::TempDir data_{"dv-diag-data"};
  shell::HeadlessShell shell_{data_.path()};
  TaskPool pool_{1};
  App app_{shell_, pool_};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(HeadlessReportTest, BusyReportSendsNothing) {
  // The guard has to live until the end of the test; as a temporary it would free the lock before
  // run_diagnostics asks for it.
  auto held = try_begin_task(app_);
  ASSERT_TRUE(held);
  const auto ran = run_diagnostics(app_);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), kBusyText);
  EXPECT_TRUE(events().empty());
}

TEST_F(HeadlessReportTest, ReportReleasesTheTaskLock) {
  ASSERT_TRUE(run_diagnostics(app_));
  EXPECT_TRUE(try_begin_task(app_));
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().first, "debug-log");
  // The line begins with the time of the run, so only the part after it can be compared.
  EXPECT_TRUE(sent.front().second.get<std::string>().ends_with("] === Duskvale Launcher Diagnostics ==="));
}

TEST_F(HeadlessReportTest, UpdaterLineHasNoTimePrefix) {
  emit_updater_line(app_);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // The payload is compared whole, so a time in front of the text would fail here.
  EXPECT_EQ(sent[0], (std::pair<std::string, Json>{"debug-log", Json(updater::updater_debug_line())}));
}

// The event carries JSON text, which must be UTF-8; a path need not be.
TEST_F(HeadlessReportTest, LineThatIsNotUtf8IsSentWithReplacementCharacters) {
  // The byte FF occurs nowhere in valid UTF-8. It is replaced by U+FFFD, which is EF BF BD in
  // UTF-8, and the text around it stays.
  emit_debug_line(app_, "Game directory: /g\xFF/duskvale");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  const std::string line = sent[0].second.get<std::string>();
  EXPECT_TRUE(line.ends_with("] Game directory: /g\xEF\xBF\xBD/duskvale")) << line;
  EXPECT_NO_THROW((void)sent[0].second.dump());
}

// A window that cannot take a line loses that line; the report goes on and still succeeds.
TEST_F(HeadlessReportTest, AFailureToSendALineIsIgnored) {
  int refused = 0;
  shell_.add_listener([&refused](std::string_view event, const Json&) {
    // Only the first debug line throws, but the counter goes on, so a value above 1 shows that
    // later lines were still offered.
    if (event == "debug-log" && refused++ == 0) throw std::runtime_error("window gone");
  });
  ASSERT_TRUE(run_diagnostics(app_));
  EXPECT_GT(refused, 1);
  const auto sent = events();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().second.get<std::string>().find("] State: ") != std::string::npos)
      << sent.back().second;
}

TEST_F(HeadlessReportTest, DebugWindowOpensOnceAndIsFocusedAfterwards) {
  ASSERT_TRUE(open_debug_window(app_));
  ASSERT_TRUE(open_debug_window(app_));
  ASSERT_TRUE(open_debug_window(app_));
  EXPECT_EQ(shell_.window_actions(),
            (std::vector<std::string>{"create:debug", "focus:debug", "focus:debug"}));
}

}  // namespace
}  // namespace dv::diagnostics
