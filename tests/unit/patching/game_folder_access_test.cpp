#include "services/patching/game_folder_access.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "services/patching/file_rules.h"
#include "support/links.h"
#include "support/case_name.h"
#include "support/folder_listing.h"
#include "support/process.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace dv::patching {
namespace {

namespace fs = std::filesystem;

class GameFolderTest : public testing::Test {
 protected:
  // The game folder exists before each test body runs, so a test of a missing folder has to use
  // another path, as the first lock test does.
  void SetUp() override { fs::create_directories(game_); }

  // A link refusal names the link itself, not the path that was asked for: with "data" linked,
  // asking for "data/a.grf" is refused with the path of "data".
  std::string link_text(const fs::path& p) { return std::string(kLinkRefusedPrefix) + p.string(); }

  // Must stay declared before game_, whose initialiser reads it; members are initialised in the
  // order of declaration.
  test::TempDir temp_;
  fs::path game_ = temp_ / "games" / "duskvale";
};

// A refusal as it names the entry: the launcher joins names with the system's separator; Windows
// finds an entry whatever its spelling, and the refusal spells it as it was asked for.
std::string as_named(std::string text) {
#ifdef _WIN32
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which the bytes of non-ASCII names can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return text;
}

// ---- resolve_game_path ------------------------------------------------------------------------

struct ResolveCase {
  const char* behaviour;
  const char* raw;
  // Empty when the row needs no link.
  const char* link_at;      // relative to the temporary root: made a link to a real folder
  const char* refused_at;   // the entry the refusal names, relative to the temporary root
  // Each row fills exactly one of refused_at, expected_rel and message, and that one selects the
  // branch the test takes.
  const char* expected_rel; // the relative path joined to the game folder, when accepted
  const char* message;      // other refusal message, when not a link refusal
};

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test;
// TestWithParam would bring in that base a second time.
class ResolveTest : public GameFolderTest, public testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, JoinsValidNamesAndRefusesLinks) {
  const ResolveCase& c = GetParam();
  // The link's destination is a real folder with a "data" folder inside, so a resolver that
  // followed the link would find something there and not fail for want of a target.
  fs::create_directories(temp_ / "elsewhere/data");
  if (c.link_at[0] != '\0') {
    const fs::path link = temp_ / c.link_at;
    fs::create_directories(link.parent_path());
    // SetUp has already made "games/duskvale", so the row that links "games" must first clear the
    // real folder, game folder included, before a link can take its name.
    if (fs::exists(link)) fs::remove_all(link);
    dv::test::make_symlink(temp_ / "elsewhere", link);
  }
  const auto result = resolve_game_path(game_, c.raw);
  if (c.expected_rel[0] != '\0') {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, game_ / c.expected_rel);
  } else if (c.refused_at[0] != '\0') {
    ASSERT_FALSE(result);
    EXPECT_EQ(as_named(result.error()),
              as_named(link_text(temp_.path() / fs::path(c.refused_at).make_preferred())));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
}

// The link rows cover each place a link can sit: the folder on the way to a file, the last
// component itself, and a folder above the game folder. "data/missing/x.grf" shows that absent
// components further on do not end the search before the link is noticed, and "DATA/a.grf" that
// another spelling does not get past it.
INSTANTIATE_TEST_SUITE_P(
    Paths, ResolveTest,
    testing::Values(
        ResolveCase{"plain_name", "DATA.INI", "", "", "DATA.INI", ""},
        ResolveCase{"backslashes_become_separators", "\\data\\a.grf", "", "", "data/a.grf", ""},
        ResolveCase{"missing_components_pass", "new/sub/x.grf", "", "", "new/sub/x.grf", ""},
        ResolveCase{"dot_dot_refused", "../x", "", "", "",
                    "The update contains an unsupported file path: ../x"},
        ResolveCase{"empty_refused", "", "", "", "", "The update contains an empty file path."},
        ResolveCase{"linked_sub_folder", "data/a.grf", "games/duskvale/data", "games/duskvale/data",
                    "", ""},
        ResolveCase{"linked_file_itself", "data", "games/duskvale/data", "games/duskvale/data", "",
                    ""},
        ResolveCase{"linked_folder_above_game_folder", "x.grf", "games", "games", "", ""},
        ResolveCase{"link_found_under_missing_tail", "data/missing/x.grf", "games/duskvale/data",
                    "games/duskvale/data", "", ""},
        ResolveCase{"link_found_under_another_spelling", "DATA/a.grf", "games/duskvale/data",
                    "games/duskvale/data", "", ""}),
    test::BehaviourName());

// Names are found as Windows finds them: an entry on disk whose lower-case key matches is used as
// it is spelt there; what is not on disk keeps the spelling asked for.
TEST_F(GameFolderTest, ResolvesEachComponentToItsSpellingOnDisk) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows finds each name's spelling itself; the launcher passes names as given";
#endif
  test::write_file(game_ / "DATA/Extra.GRF", "grf");
  test::write_file(game_ / "\u00C9t\u00E9/x", "x");
  // In the first row both components are replaced by their spelling on disk. In the second only
  // "Data" has a match and becomes "DATA", while "New" and "b.grf" stay as asked for. The third
  // needs the Unicode lower-case key, since an ASCII comparison would not match the accented
  // letters.
  const std::pair<const char*, fs::path> cases[] = {
      {"data/extra.grf", game_ / "DATA/Extra.GRF"},
      {"Data/New/b.grf", game_ / "DATA/New/b.grf"},
      {"\u00E9T\u00C9/X", game_ / "\u00C9t\u00E9/x"},
      {"EXTRA.GRF", game_ / "EXTRA.GRF"},  // only the root is searched for a root name
  };
  for (const auto& [raw, expected] : cases) {
    const auto result = resolve_game_path(game_, raw);
    ASSERT_TRUE(result) << raw << ": " << result.error();
    EXPECT_EQ(*result, expected) << raw;
  }
}

// The link stands two levels above the folder passed in, and everything below it is real. The
// refusal shows that the folder's own ancestors are checked, not just the components of the listed
// name.
TEST_F(GameFolderTest, LinkAboveTheTemporaryRootIsRefusedToo) {
  const fs::path real = temp_ / "real";
  fs::create_directories(real / "games/duskvale");
  dv::test::make_symlink(real, temp_ / "alias");
  const auto result = resolve_game_path(temp_ / "alias/games/duskvale", "game.exe");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), link_text(temp_ / "alias"));
}

// ---- write_file_atomically --------------------------------------------------------------------

TEST_F(GameFolderTest, WritesNewFileCreatingMissingSubFolders) {
  const fs::path target = game_ / "data/sub/a.grf";
  ASSERT_TRUE(write_file_atomically(target, "content"));
  EXPECT_EQ(test::read_file(target), "content");
  // The listing holds the target alone, so the stage file made beside it is gone after the commit.
  EXPECT_EQ(test::folder_entries(target.parent_path()), std::vector<std::string>{"a.grf"});
}

TEST_F(GameFolderTest, ReplacesExistingFileWhole) {
  const fs::path target = game_ / "DATA.INI";
  // Longer than the new content, so that writing over the old bytes without cutting the file short
  // would leave a tail and fail the comparison.
  test::write_file(target, "old content that is longer");
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(test::folder_entries(game_), std::vector<std::string>{"DATA.INI"});
}

TEST_F(GameFolderTest, EmptyContentGivesEmptyFile) {
  const fs::path target = game_ / "empty";
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

struct RefusedWriteCase {
  const char* behaviour;
  // Plain function pointers, so the lambdas in the rows cannot capture anything and get both
  // folders as arguments instead.
  void (*prepare)(const fs::path& game, const fs::path& root);
  const char* target;              // relative to the game folder
  // A function because the text is known only while the test runs: it holds the temporary path or
  // the system's own wording.
  std::string (*expected)(const fs::path& game, const fs::path& root);
};

class RefusedWriteTest : public GameFolderTest,
                         public testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(RefusedWriteTest, LeavesEverythingAsItWas) {
  const RefusedWriteCase& c = GetParam();
  // Chosen by the row's name, so renaming that row must change this line too. The other link row
  // links a folder and does not need the skip.
  if (std::string_view(c.behaviour) == "target_is_a_link") DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  c.prepare(game_, temp_.path());
  // Taken after the row's preparation and from the temporary root, not the game folder, so that a
  // change to a link's destination outside the game folder is noticed as well.
  const std::string before = test::folder_snapshot(temp_.path());
  const auto result = write_file_atomically(game_ / c.target, "new content");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.expected(game_, temp_.path()));
  EXPECT_EQ(test::folder_snapshot(temp_.path()), before);  // target intact, no stage file left
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedWriteTest,
    testing::Values(
        RefusedWriteCase{
            "read_only_target",
            [](const fs::path& game, const fs::path&) {
              test::write_file(game / "DATA.INI", "old");
              // On POSIX systems a rename needs write permission on the folder, not on the file it
              // replaces. The refusal expected here therefore has to come from looking at the
              // target, not from the rename failing.
              fs::permissions(game / "DATA.INI", fs::perms::owner_read | fs::perms::group_read);
            },
            "DATA.INI",
            [](const fs::path&, const fs::path&) { return test::access_denied_text(); }},
        RefusedWriteCase{
            "target_is_a_link",
            [](const fs::path& game, const fs::path& root) {
              test::write_file(root / "outside.txt", "outside");
              dv::test::make_symlink(root / "outside.txt", game / "DATA.INI");
            },
            "DATA.INI",
            [](const fs::path& game, const fs::path&) {
              return std::string(kLinkRefusedPrefix) + (game / "DATA.INI").string();
            }},
        RefusedWriteCase{
            "parent_folder_is_a_link",
            [](const fs::path& game, const fs::path& root) {
              fs::create_directories(root / "outside");
              dv::test::make_symlink(root / "outside", game / "data");
            },
            "data/a.grf",
            [](const fs::path& game, const fs::path&) {
              // The refusal names the linked parent "data", although the write was for
              // "data/a.grf".
              return std::string(kLinkRefusedPrefix) + (game / "data").string();
            }},
        RefusedWriteCase{
            "target_is_a_folder",
            [](const fs::path& game, const fs::path&) {
              fs::create_directories(game / "data/inner");
            },
            "data",
            // EISDIR; Windows refuses to put a file in a folder's place as any other access.
            [](const fs::path&, const fs::path&) { return test::system_text(21, 5); }},
        RefusedWriteCase{
            "parent_path_is_a_file",
            [](const fs::path& game, const fs::path&) { test::write_file(game / "data", "x"); },
            "data/a.grf",
            // ENOTDIR; on Windows the folder cannot be made, as an entry of its name exists.
            [](const fs::path&, const fs::path&) { return test::system_text(20, 183); }}),
    test::BehaviourName());

TEST_F(GameFolderTest, StageFileWithoutParentIsRefused) {
  const auto result = create_stage_file("lonely.txt");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, kMissingParentText);
  EXPECT_EQ(result.error().kind, FailureKind::kFileSystem);
}

// A stage file made by name, and one made through a run's folders (created relative to its
// folder, renamed and removed through its handle).
struct StageMaker {
  const char* form;
  Outcome<StageFile> (*make)(const GamePaths& paths, const fs::path& target);
};
const StageMaker kStageMakers[] = {
    {"by name", [](const GamePaths&, const fs::path& t) { return create_stage_file(t); }},
    {"through the run's folders",
     [](const GamePaths& paths, const fs::path& t) { return paths.create_stage_file(t); }},
};

TEST_F(GameFolderTest, StageFileIsNamedRandomlyAndDeletedWhenAbandoned) {
  const std::regex pattern(R"(\.dkv-stage-[A-Za-z0-9]{6})");
  for (const StageMaker& maker : kStageMakers) {
    SCOPED_TRACE(maker.form);
    const GamePaths paths(game_);
    fs::path stage_path;
    {
      auto stage = maker.make(paths, game_ / "sub" / "a.grf");
      ASSERT_TRUE(stage) << stage.error().text;
      stage_path = stage->path();
      EXPECT_EQ(stage_path.parent_path(), game_ / "sub");
      EXPECT_TRUE(std::regex_match(stage_path.filename().string(), pattern)) << stage_path;
      EXPECT_TRUE(fs::exists(stage_path));
      ASSERT_TRUE(stage->write("partial"));
    }
    EXPECT_FALSE(fs::exists(stage_path));
    EXPECT_TRUE(test::folder_entries(game_ / "sub").empty());
  }
}

TEST_F(GameFolderTest, AStageFileOfARunIsCommittedOverTheOldFile) {
  test::write_file(game_ / "data" / "a.grf", "old");
  const GamePaths paths(game_);
  auto stage = paths.create_stage_file(game_ / "data" / "a.grf");
  ASSERT_TRUE(stage) << stage.error().text;
  ASSERT_TRUE(stage->write("new"));
  const auto result = commit_stage_file(std::move(*stage), game_ / "data" / "a.grf");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(test::read_file(game_ / "data" / "a.grf"), "new");
  EXPECT_EQ(test::folder_entries(game_ / "data"), std::vector<std::string>{"a.grf"});
}

TEST_F(GameFolderTest, CommitRefusesALinkPutInPlaceAfterStaging) {
  DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  test::write_file(temp_ / "outside.txt", "outside");
  for (const StageMaker& maker : kStageMakers) {
    SCOPED_TRACE(maker.form);
    const GamePaths paths(game_);
    auto stage = maker.make(paths, game_ / "DATA.INI");
    ASSERT_TRUE(stage);
    ASSERT_TRUE(stage->write("new"));
    dv::test::make_symlink(temp_ / "outside.txt", game_ / "DATA.INI");
    const auto result = commit_stage_file(std::move(*stage), game_ / "DATA.INI");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, link_text(game_ / "DATA.INI"));
    EXPECT_EQ(result.error().kind, FailureKind::kFileSystem);
    EXPECT_EQ(test::folder_entries(game_), std::vector<std::string>{"DATA.INI"});
    EXPECT_EQ(test::read_file(temp_ / "outside.txt"), "outside");
    fs::remove(game_ / "DATA.INI");
  }
}

TEST_F(GameFolderTest, ConcurrentWritesUseDistinctStageNames) {
  constexpr int kThreads = 4;
  constexpr int kFilesPerThread = 50;
  // Hold every stage open at once so that a repeated name would collide on disk.
  std::mutex mutex;
  std::set<std::string> names;
  std::vector<StageFile> stages;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesPerThread; ++i) {
        const std::string name = "f" + std::to_string(t) + "_" + std::to_string(i);
        auto stage = create_stage_file(game_ / name);
        ASSERT_TRUE(stage) << stage.error().text;
        ASSERT_TRUE(stage->write(name));
        const std::lock_guard lock(mutex);
        names.insert(stage->path().filename().string());
        stages.push_back(std::move(*stage));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads * kFilesPerThread));
  EXPECT_EQ(test::folder_entries(game_).size(), names.size());
  stages.clear();
  EXPECT_TRUE(test::folder_entries(game_).empty());

  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesPerThread; ++i) {
        const std::string name = "g" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(write_file_atomically(game_ / name, name));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto entries = test::folder_entries(game_);
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kFilesPerThread));
  for (const auto& name : entries) EXPECT_EQ(test::read_file(game_ / name), name);
}

// ---- lock_game_folder -------------------------------------------------------------------------

TEST_F(GameFolderTest, LockCreatesMissingFolderAndLockFile) {
  // None of the three levels exists yet, so the lock has to create the whole chain before it can
  // place its file.
  const fs::path folder = temp_ / "fresh/games/duskvale";
  auto lock = lock_game_folder(folder);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(fs::is_regular_file(folder / ".dkv-launcher.lock"));
  EXPECT_EQ(fs::file_size(folder / ".dkv-launcher.lock"), 0u);
}

TEST_F(GameFolderTest, SecondLockInSameProcessIsRefused) {
  // Kept in a variable so that the first lock is still held during the second call. Locks that
  // belong to the process, such as POSIX fcntl record locks, would let that call through.
  auto first = lock_game_folder(game_);
  ASSERT_TRUE(first);
  const auto second = lock_game_folder(game_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kFolderBusyText);
}

TEST_F(GameFolderTest, LockHeldByAnotherProcessIsRefusedUntilThatProcessEnds) {
  const fs::path report = temp_ / "holder-report";
  test::BackgroundProcess holder({test::built_program(DV_FOLDER_LOCK_HOLDER).string(),
                                  game_.string(), report.string()});
  // Waits up to 1000 x 10 ms, about ten seconds, for the holder's report, so that the lock is not
  // tried before the other process has it.
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(test::read_file(report), "locked");
  const auto refused = lock_game_folder(game_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kFolderBusyText);
  holder.stop(test::kKillSignal);  // the holder ends as a crash would; the system drops its lock
  // There is no retry here: the lock must be free as soon as stop has returned.
  const auto granted = lock_game_folder(game_);
  EXPECT_TRUE(granted) << granted.error();
}

TEST_F(GameFolderTest, LockRefusesLinkedGamesFolder) {
  fs::create_directories(temp_ / "elsewhere/duskvale");
  dv::test::make_symlink(temp_ / "elsewhere", temp_ / "linked");
  const auto result = lock_game_folder(temp_ / "linked/duskvale");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), link_text(temp_ / "linked"));
  // Looks through the real path, to show that the link was refused before a lock file was created
  // behind it.
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere/duskvale/.dkv-launcher.lock"));
}

// ---- what a killed run left ---------------------------------------------------------------------

// The sweep at the start of a run removes stage files and partial downloads no entry can continue,
// each as itself: a link or a junction among them goes as the link, and nothing of what it names
// is touched, though it holds names the sweep would remove.
TEST_F(GameFolderTest, TheSweepRemovesLeftoversAsThemselvesAndNeverFollowsALink) {
  const fs::path data = game_ / "data";
  const fs::path outside = temp_ / "outside";
  test::write_file(outside / ".dkv-stage-BBBBBB", "theirs");
  test::write_file(outside / ".dkv-partial-old", "theirs");
  test::write_file(outside / "keep.txt", "theirs");
  test::write_file(temp_ / "outside.txt", "theirs");
  test::write_file(data / "a.grf", "grf");
  test::write_file(data / ".dkv-stage-AAAAAA", "left by a killed run");
  test::write_file(data / ".dkv-partial-keep", "continued");
  test::write_file(data / ".dkv-partial-old", "of an older release");
  test::write_file(data / ".dkv-stage-folder" / "inside", "a folder is never a stage file");
  dv::test::make_symlink(outside, data / ".dkv-stage-LINKED");
  dv::test::make_symlink(outside, data / ".dkv-partial-linked");
  if (test::file_links_visible()) {
    dv::test::make_symlink(temp_ / "outside.txt", data / ".dkv-stage-FILELN");
    dv::test::make_symlink(temp_ / "outside.txt", data / ".dkv-partial-filelink");
  }
  int asked = 0;
  bool kept = false;
  {
    const GamePaths paths(game_);
    kept = paths.remove_leftover_files(data, [&] {
      ++asked;
      return std::vector<std::string>{".dkv-partial-keep", ".dkv-partial-linked",
                                      ".dkv-partial-filelink"};
    });
    // A folder without partial downloads never asks for the names to keep.
    EXPECT_FALSE(paths.remove_leftover_files(game_, [&] {
      ADD_FAILURE() << "asked for the partial downloads of a folder without any";
      return std::vector<std::string>{};
    }));
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(asked, 1);
  std::set<std::string> left;
  for (const auto& name : test::folder_entries(data)) left.insert(name);
  EXPECT_TRUE(left.contains("a.grf"));
  EXPECT_TRUE(left.contains(".dkv-partial-keep"));
  EXPECT_TRUE(left.contains(".dkv-stage-folder"));
  EXPECT_TRUE(fs::exists(data / ".dkv-stage-folder" / "inside"));
  EXPECT_FALSE(left.contains(".dkv-stage-AAAAAA"));
  EXPECT_FALSE(left.contains(".dkv-partial-old"));
  EXPECT_FALSE(left.contains(".dkv-stage-FILELN"));
  EXPECT_FALSE(left.contains(".dkv-partial-filelink"));
  if (test::file_links_visible()) {
    EXPECT_FALSE(left.contains(".dkv-stage-LINKED"));
    EXPECT_FALSE(left.contains(".dkv-partial-linked"));
  }
  // Wine opens what a host link names even when asked for the link itself, so there the sweep
  // finds a folder in the link's place and leaves it; on Windows a junction is opened and removed
  // as itself, as the link is here on Linux. Either way what it names is untouched.
  EXPECT_EQ(test::folder_entries(outside),
            (std::vector<std::string>{".dkv-partial-old", ".dkv-stage-BBBBBB", "keep.txt"}));
  EXPECT_EQ(test::read_file(outside / ".dkv-stage-BBBBBB"), "theirs");
  EXPECT_EQ(test::read_file(temp_ / "outside.txt"), "theirs");
  EXPECT_EQ(test::read_file(data / ".dkv-partial-keep"), "continued");
}

// ---- partial downloads ---------------------------------------------------------------------------

// A partial download is made and reopened through the run's folders: continued at its end,
// readable through the same handle, and committed over its target like a stage file.
TEST_F(GameFolderTest, APartialDownloadIsContinuedAtItsEndAndCommitted) {
  const fs::path target = game_ / "data" / "a.grf";
  test::write_file(target, "old");
  {
    const GamePaths paths(game_);
    auto made = paths.create_named_stage_file(target, ".dkv-partial-k-c");
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(made->path(), game_ / "data" / ".dkv-partial-k-c");
    ASSERT_TRUE(made->write("abc"));
    made->keep();
    // A second one of that name is never made over the first.
    const auto again = paths.create_named_stage_file(target, ".dkv-partial-k-c");
    ASSERT_FALSE(again);
    EXPECT_EQ(test::read_file(game_ / "data" / ".dkv-partial-k-c"), "abc");
  }
  const GamePaths paths(game_);  // the next run
  auto kept = paths.open_partial_file(target, ".dkv-partial-k-c");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), 3U);
  std::array<std::byte, 8> buffer{};
  const auto read = platform::read_at(kept->file(), 1, buffer);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *read), "bc");
  ASSERT_TRUE(kept->write("def"));
  const auto committed = commit_stage_file(std::move(*kept), target);
  ASSERT_TRUE(committed) << committed.error().text;
  EXPECT_EQ(test::read_file(target), "abcdef");
  EXPECT_EQ(test::folder_entries(game_ / "data"), std::vector<std::string>{"a.grf"});
  EXPECT_FALSE(paths.open_partial_file(target, ".dkv-partial-k-c").has_value());
}

// What stands in a partial download's place, or on the way to it, is never continued: not a link
// (to a file or to a folder, a junction on Windows), not a folder, and not through a linked
// folder. Nothing is written where a link leads.
TEST_F(GameFolderTest, APartialDownloadReplacedByALinkOrAFolderIsNeverContinued) {
  test::write_file(temp_ / "outside.txt", "theirs");
  test::write_file(temp_ / "outside" / "x", "theirs");
  test::write_file(temp_ / "outside" / ".dkv-partial-k-c", "theirs");
  struct Case {
    const char* what;
    bool needs_file_links;
    // Puts it in place in the game folder; the target's name below it.
    std::function<void(const fs::path& game)> place;
    const char* target;
  };
  const Case cases[] = {
      {"a link to a file", true,
       [&](const fs::path& game) {
         dv::test::make_symlink(temp_ / "outside.txt", game / "data" / ".dkv-partial-k-c");
       },
       "data/a.grf"},
      {"a link to a folder", false,
       [&](const fs::path& game) {
         dv::test::make_symlink(temp_ / "outside", game / "data" / ".dkv-partial-k-c");
       },
       "data/a.grf"},
      {"a folder", false,
       [&](const fs::path& game) { fs::create_directories(game / "data" / ".dkv-partial-k-c" / "inside"); },
       "data/a.grf"},
      {"a linked folder on the way", false,
       [&](const fs::path& game) { dv::test::make_symlink(temp_ / "outside", game / "linked"); },
       "linked/a.grf"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_file_links && !test::file_links_visible()) continue;  // Wine: see links.h
    const fs::path game = temp_ / ("case-" + std::to_string(n++)) / "games" / "duskvale";
    fs::create_directories(game / "data");
    c.place(game);
    const fs::path target = game / c.target;
    {
      const GamePaths paths(game);
      auto kept = paths.open_partial_file(target, ".dkv-partial-k-c");
      EXPECT_FALSE(kept.has_value());
      if (kept) (void)kept->write("ours");
      // Nor is a new one made there: the download then uses a stage file of its own.
      auto made = paths.create_named_stage_file(target, ".dkv-partial-k-c");
      EXPECT_FALSE(made.has_value());
      if (made) (void)made->write("ours");
    }
    EXPECT_EQ(test::read_file(temp_ / "outside.txt"), "theirs");
    EXPECT_EQ(test::read_file(temp_ / "outside" / "x"), "theirs");
    EXPECT_EQ(test::read_file(temp_ / "outside" / ".dkv-partial-k-c"), "theirs");
    EXPECT_EQ(test::folder_entries(temp_ / "outside"),
              (std::vector<std::string>{".dkv-partial-k-c", "x"}));
  }
}

// ---- the launcher's own files ----------------------------------------------------------------------

// DATA.INI and the records are read through the run's folders: a regular file only, and never
// what a link put in its place (after the name was resolved) leads to.
TEST_F(GameFolderTest, ReadsOfTheLaunchersOwnFilesTakeOnlyARegularFile) {
  test::write_file(game_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
  test::write_file(temp_ / "outside.txt", "theirs");
  fs::create_directories(temp_ / "outside");
  {
    const GamePaths paths(game_);
    const auto resolved = paths.resolve("DATA.INI");
    ASSERT_TRUE(resolved) << resolved.error();
    const auto read = paths.read_regular_file(*resolved);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "[Data]\r\n0=data.grf\r\n");
    const auto missing = paths.read_regular_file(game_ / "v.dkv");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::is_not_found(missing.error())) << missing.error().message();
  }
  const std::pair<const char*, fs::path> replacements[] = {
      {"a link to a file", temp_ / "outside.txt"},
      {"a link to a folder", temp_ / "outside"},
      {"a folder", fs::path()},
  };
  int n = 0;
  for (const auto& [what, leads_to] : replacements) {
    SCOPED_TRACE(what);
    if (what == std::string("a link to a file") && !test::file_links_visible()) continue;  // Wine
    const fs::path game = temp_ / ("case-" + std::to_string(n++));
    test::write_file(game / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    const GamePaths paths(game);
    const auto resolved = paths.resolve("DATA.INI");
    ASSERT_TRUE(resolved) << resolved.error();
    // Replaced between the name's check and the read.
    fs::remove(game / "DATA.INI");
    if (leads_to.empty()) {
      fs::create_directories(game / "DATA.INI");
    } else {
      dv::test::make_symlink(leads_to, game / "DATA.INI");
    }
    const auto read = paths.read_regular_file(*resolved);
    ASSERT_FALSE(read) << *read;
    EXPECT_TRUE(platform::is_not_regular_file(read.error())) << read.error().message();
    // Opened for reading (the chunked update's present copy): refused as a link on Windows and
    // Linux; Wine opens the folder a host link names and refuses it as no regular file.
    const auto opened = paths.open_for_reading(*resolved);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(platform::is_not_regular_file(opened.error()) ||
                platform::is_link_on_path(opened.error()))
        << opened.error().message();
  }
  EXPECT_EQ(test::read_file(temp_ / "outside.txt"), "theirs");
}

// Components that do not exist cannot be links, so they pass; otherwise no new file or sub-folder
// could be written. An empty path has nothing to check and passes too.
TEST_F(GameFolderTest, MissingTailPassesLinkCheck) {
  EXPECT_TRUE(ensure_no_reparse_points(game_ / "no/such/file"));
  EXPECT_TRUE(ensure_no_reparse_points(""));
}

}  // namespace
}  // namespace dv::patching
