// The file services of the game folder layer on real files, on both systems: exclusive creation,
// the folder lock, the replacing rename, folders, appending, continuing a file at its end,
// attributes without following links, long and non-ASCII names, and the system's own error texts.

#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/errors.h"
#include "services/error_text.h"
#include "services/patching/game_folder_access.h"
#include "support/temp_dir.h"

namespace dv::platform {
namespace {

namespace fs = std::filesystem;


class Files : public ::testing::Test {
 protected:
  test::TempDir temp_{"dv-files"};
};

TEST_F(Files, CreatesANewFileButNeverOpensAnExistingOne) {
  const auto path = temp_.path() / "stage";
  auto first = create_new_file(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(write_all(*first, "new").has_value());
  auto second = create_new_file(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(is_already_exists(second.error())) << second.error().message();
  *first = FileHandle();
  EXPECT_EQ(test::read_file(path), "new");
}

TEST_F(Files, TheFolderLockRefusesASecondHolderUntilTheFirstCloses) {
  const auto path = temp_.path() / ".dkv-launcher.lock";
  auto first = open_lock_file(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(try_lock_whole_file(*first).has_value());
  auto second = open_lock_file(path);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(try_lock_whole_file(*second).has_value());
  *first = FileHandle();
  EXPECT_TRUE(try_lock_whole_file(*second).has_value());
  EXPECT_EQ(test::read_file(path), "");  // the lock file stays empty
}

TEST_F(Files, RenameReplacesTheTargetInOneStep) {
  const auto stage = temp_.path() / "stage";
  const auto target = temp_.path() / "DATA.INI";
  test::write_file(target, "old");
  {
    auto file = create_new_file(stage);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(write_all(*file, "new content").has_value());
    ASSERT_TRUE(sync_file(*file).has_value());
    // Renamed while still open, as a stage file is committed.
    ASSERT_TRUE(rename_replacing(stage, target).has_value());
  }
  EXPECT_EQ(test::read_file(target), "new content");
  EXPECT_FALSE(fs::exists(stage));
  const auto missing = rename_replacing(temp_.path() / "gone", target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().message();
}

TEST_F(Files, FlushesSeveralFilesTogether) {
  auto a = create_new_file(temp_.path() / "a");
  auto b = create_new_file(temp_.path() / "b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(write_all(*a, "a").has_value());
  ASSERT_TRUE(write_all(*b, "b").has_value());
  const FileHandle* both[] = {&*a, &*b};
  EXPECT_TRUE(sync_files(both).has_value());
}

TEST_F(Files, CreatesFoldersWithTheirAncestorsAndRefusesAFileInTheWay) {
  const auto deep = temp_.path() / "games" / "duskvale" / "data";
  ASSERT_TRUE(create_folders(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(create_folders(deep).has_value());  // there already
  test::write_file(temp_.path() / "file", "x");
  EXPECT_FALSE(create_folders(temp_.path() / "file" / "sub").has_value());
}

TEST_F(Files, AppendsWithoutTruncating) {
  const auto path = temp_.path() / "launcher.log";
  for (const char* line : {"one\n", "two\n"}) {
    auto file = open_for_appending(path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(write_all(*file, line).has_value());
  }
  EXPECT_EQ(test::read_file(path), "one\ntwo\n");
}

// The free space of a folder's volume is what the system grants this user there, never more than
// the volume holds; a folder that is not there has none to tell.
TEST_F(Files, TellsTheFreeSpaceOfAFoldersVolume) {
  const auto before = volume_free_space(temp_.path());
  ASSERT_TRUE(before.has_value()) << before.error().message();
  const auto volume = fs::space(temp_.path());
  EXPECT_GT(*before, 0u);
  EXPECT_LE(*before, volume.capacity);
  const auto missing = volume_free_space(temp_.path() / "no-such-folder");
  EXPECT_FALSE(missing.has_value());
}

TEST_F(Files, ContinuesAnExistingFileAtItsEndAndCutsIt) {
  const auto path = temp_.path() / ".dkv-partial-x";
  test::write_file(path, "kept");
  {
    auto file = open_to_continue(path);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(handle_info(*file)->size, 4u);
    ASSERT_TRUE(write_all(*file, " and more").has_value());
  }
  EXPECT_EQ(test::read_file(path), "kept and more");
  {
    auto file = open_to_continue(path);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(truncate_file(*file, 2).has_value());
    ASSERT_TRUE(write_all(*file, "rest").has_value());
  }
  EXPECT_EQ(test::read_file(path), "kerest");
  // Never an entry that is not there, and never a folder.
  auto missing = open_to_continue(temp_.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error())) << missing.error().message();
  fs::create_directories(temp_.path() / "folder");
  auto folder = open_to_continue(temp_.path() / "folder");
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(is_not_regular_file(folder.error())) << folder.error().message();
}

TEST_F(Files, DescribesEntriesAndTellsMissingOnesApart) {
  test::write_file(temp_.path() / "file", "12345");
  fs::create_directory(temp_.path() / "folder");
  const auto file = entry_info(temp_.path() / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->kind, EntryKind::kRegularFile);
  EXPECT_EQ(file->size, 5U);
  EXPECT_TRUE(file->writable);
  EXPECT_EQ(entry_info(temp_.path() / "folder")->kind, EntryKind::kDirectory);
  for (const auto& missing : {temp_.path() / "none", temp_.path() / "none" / "deeper"}) {
    const auto info = entry_info(missing);
    ASSERT_FALSE(info.has_value());
    EXPECT_TRUE(is_not_found(info.error())) << info.error().message();
  }
  fs::permissions(temp_.path() / "file", fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_FALSE(entry_info(temp_.path() / "file")->writable);
  fs::permissions(temp_.path() / "file", fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(Files, OpensWithoutLinksAndReadsTheFile) {
  test::write_file(temp_.path() / "data" / "a.grf", "grf bytes");
  auto file = open_without_links(temp_.path() / "data" / "a.grf", false);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  std::string bytes(64, '\0');
  auto n = read_some(*file, std::as_writable_bytes(std::span(bytes)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(bytes.substr(0, *n), "grf bytes");
  const auto info = handle_info(*file);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, EntryKind::kRegularFile);
  const auto missing = open_without_links(temp_.path() / "data" / "b.grf", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is_not_found(missing.error()));
}

// Deeper than the 260 characters Windows allows a path without its long form.
TEST_F(Files, HandlesPathsLongerThanTheOldLimit) {
  fs::path folder = temp_.path();
  for (int i = 0; i < 12; ++i) folder /= std::string(30, static_cast<char>('a' + i));
  ASSERT_GT(folder.native().size(), 300U);
  ASSERT_TRUE(create_folders(folder).has_value());
  const auto stage = folder / "stage";
  const auto target = folder / "target.grf";
  {
    auto file = create_new_file(stage);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE(write_all(*file, "deep").has_value());
    ASSERT_TRUE(sync_file(*file).has_value());
  }
  ASSERT_TRUE(rename_replacing(stage, target).has_value());
  const auto bytes = read_file_bytes(target);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_EQ(*bytes, "deep");
  EXPECT_EQ(entry_info(target)->size, 4U);
  EXPECT_TRUE(remove_file(target).has_value());
}

TEST_F(Files, KeepsNamesOutsideAscii) {
  const fs::path name(u8"데이터-ß.grf");
  auto file = create_new_file(temp_.path() / name);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  *file = FileHandle();
  ASSERT_TRUE(fs::exists(temp_.path() / name));
  EXPECT_EQ(fs::directory_iterator(temp_.path())->path().filename(), name);
}

// A name from the file list is UTF-8 text; joined to the game folder it must name the same file
// on every system (Windows reads plain strings in its legacy code page otherwise).
TEST_F(Files, GamePathsKeepNamesOutsideAscii) {
  const std::u8string folder = u8"데이터";
  const std::u8string file = u8"맵-é.grf";
  const std::u8string rel = folder + u8"/" + file;
  const auto path = patching::resolve_game_path(temp_.path(), std::string(rel.begin(), rel.end()));
  ASSERT_TRUE(path.has_value()) << path.error();
  ASSERT_TRUE(patching::write_file_atomically(*path, "x").has_value());
  EXPECT_EQ(test::read_file(temp_.path() / fs::path(folder) / fs::path(file)), "x");
}

// The system's own description of the error, then its number, as every I/O error text reads.
TEST(SystemErrorText, IsTheSystemsOwnDescriptionWithItsNumber) {
  test::TempDir temp;
  const auto info = entry_info(temp.path() / "missing.grf");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(is_system_error(info.error()));
#if defined(_WIN32)
  // FormatMessageW's text ("The system cannot find the file specified." on Windows, "File not
  // found." under Wine), not the C library's ("File not found", without the full stop).
  EXPECT_EQ(info.error().category(), system_error_category());
  EXPECT_EQ(platform_error_text(info.error()), info.error().message() + " (os error 2)");
  EXPECT_NE(info.error().message(), std::system_category().message(2));
#else
  EXPECT_EQ(platform_error_text(info.error()), "No such file or directory (os error 2)");
#endif
}

}  // namespace
}  // namespace dv::platform
