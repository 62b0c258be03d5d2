#include "services/patching/game_folder_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  void SetUp() override { fs::create_directories(game_); }

  std::string link_text(const fs::path& p) { return std::string(kLinkRefusedPrefix) + p.string(); }

  test::TempDir temp_;
  fs::path game_ = temp_ / "games" / "duskvale";
};

// A refusal as it names the entry: the launcher joins names with the system's separator; Windows
// finds an entry whatever its spelling, and the refusal spells it as it was asked for.
std::string as_named(std::string text) {
#ifdef _WIN32
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  return text;
}

// ---- resolve_game_path ------------------------------------------------------------------------

struct ResolveCase {
  const char* behaviour;
  const char* raw;
  const char* link_at;      // relative to the temporary root: made a link to a real folder
  const char* refused_at;   // the entry the refusal names, relative to the temporary root
  const char* expected_rel; // the relative path joined to the game folder, when accepted
  const char* message;      // other refusal message, when not a link refusal
};

class ResolveTest : public GameFolderTest, public testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, JoinsValidNamesAndRefusesLinks) {
  const ResolveCase& c = GetParam();
  fs::create_directories(temp_ / "elsewhere/data");
  if (c.link_at[0] != '\0') {
    const fs::path link = temp_ / c.link_at;
    fs::create_directories(link.parent_path());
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
  EXPECT_EQ(test::folder_entries(target.parent_path()), std::vector<std::string>{"a.grf"});
}

TEST_F(GameFolderTest, ReplacesExistingFileWhole) {
  const fs::path target = game_ / "DATA.INI";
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
  void (*prepare)(const fs::path& game, const fs::path& root);
  const char* target;              // relative to the game folder
  std::string (*expected)(const fs::path& game, const fs::path& root);
};

class RefusedWriteTest : public GameFolderTest,
                         public testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(RefusedWriteTest, LeavesEverythingAsItWas) {
  const RefusedWriteCase& c = GetParam();
  if (std::string_view(c.behaviour) == "target_is_a_link") DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  c.prepare(game_, temp_.path());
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
  const fs::path folder = temp_ / "fresh/games/duskvale";
  auto lock = lock_game_folder(folder);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(fs::is_regular_file(folder / ".dkv-launcher.lock"));
  EXPECT_EQ(fs::file_size(folder / ".dkv-launcher.lock"), 0u);
}

TEST_F(GameFolderTest, SecondLockInSameProcessIsRefused) {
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
  for (int i = 0; i < 1000 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(test::read_file(report), "locked");
  const auto refused = lock_game_folder(game_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kFolderBusyText);
  holder.stop(test::kKillSignal);  // the holder ends as a crash would; the system drops its lock
  const auto granted = lock_game_folder(game_);
  EXPECT_TRUE(granted) << granted.error();
}

TEST_F(GameFolderTest, LockRefusesLinkedGamesFolder) {
  fs::create_directories(temp_ / "elsewhere/duskvale");
  dv::test::make_symlink(temp_ / "elsewhere", temp_ / "linked");
  const auto result = lock_game_folder(temp_ / "linked/duskvale");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), link_text(temp_ / "linked"));
  EXPECT_FALSE(fs::exists(temp_ / "elsewhere/duskvale/.dkv-launcher.lock"));
}

TEST_F(GameFolderTest, MissingTailPassesLinkCheck) {
  EXPECT_TRUE(ensure_no_reparse_points(game_ / "no/such/file"));
  EXPECT_TRUE(ensure_no_reparse_points(""));
}

}  // namespace
}  // namespace dv::patching
