/*
 * Puts a v.dkv record, or something else in its place, into a temporary folder and checks what
 * read_game_version makes of it. A missing record, one that is not UTF-8, and a folder or pipe in
 * its place all give "0.0", while an empty record gives an empty string.
 */
#include <gtest/gtest.h>

#include <optional>

#include "services/patching/version_record.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

struct VersionCase {
  const char* name;
  std::optional<std::string> record;  // nothing: no file
  std::string expected;
};

class GameVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(GameVersionTest, ReadsTheRecordOrFallsBack) {
  test::TempDir dir;
  if (GetParam().record) test::write_file(dir / "v.dkv", *GetParam().record);
  EXPECT_EQ(patching::read_game_version(dir.path()), GetParam().expected);
}

// White space is cut at both ends. The byte \xff cannot occur in UTF-8, so the whole record is
// dropped and its readable "1." is not kept.
INSTANTIATE_TEST_SUITE_P(
    Records, GameVersionTest,
    ::testing::Values(VersionCase{"no_game_installed", std::nullopt, "0.0"},
                      VersionCase{"written_by_a_run", "1.12", "1.12"},
                      VersionCase{"line_end_added_by_hand", "2.7\r\n", "2.7"},
                      VersionCase{"surrounded_by_spaces", "  2.7 \t", "2.7"},
                      VersionCase{"empty_record", "", ""},
                      VersionCase{"not_utf8", std::string("1.\xff"), "0.0"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(GameVersionFolderTest, ARecordSpeltOtherwiseOnDiskIsRead) {
  test::TempDir dir;
  // Where the file system tells case apart, there is no "v.dkv" here, so the reader has to match
  // the name regardless of case.
  test::write_file(dir / "V.DKV", "1.12");
  EXPECT_EQ(patching::read_game_version(dir.path()), "1.12");
}

TEST(GameVersionFolderTest, AFolderInPlaceOfTheRecordReadsAsNoVersion) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "v.dkv");
  EXPECT_EQ(patching::read_game_version(dir.path()), "0.0");
}

// The page asks for the version at every "ready": a pipe in the record's place must not hold the
// command (and its worker thread) until someone writes to it.
TEST(GameVersionFolderTest, APipeInPlaceOfTheRecordReadsAsNoVersionAtOnce) {
  if (!test::kFifosInFileSystem) GTEST_SKIP() << "Windows keeps named pipes out of the file system";
  test::TempDir dir;
  test::make_fifo(dir / "v.dkv");
  std::string version;
  // Opening a pipe to read normally blocks until a writer opens it. Ten seconds is the upper
  // limit, not an expected delay.
  EXPECT_TRUE(test::returns_within(
      std::chrono::seconds(10), [&] { version = patching::read_game_version(dir.path()); },
      {dir / "v.dkv"}));
  EXPECT_EQ(version, "0.0");
}

}  // namespace
}  // namespace dv
