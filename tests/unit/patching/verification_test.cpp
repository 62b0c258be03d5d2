/*
 * Checks the scan that compares a game folder with a list of files and sorts the entries into
 * missing and changed, and the hashing of a single file. A table case first prepares a folder
 * under a temp folder, then runs both forms of the scan over it and expects the same answer from
 * each. An absent or differing file is an ordinary result, while a link, a folder or pipe in a
 * file's place, or a bad name ends the scan with an error text. The two-pass tests keep one
 * GamePaths across two scans and swap something on disk in between.
 */
#include "services/patching/verification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "crypto/sha256.h"
#include "services/patching/game_folder_access.h"
#include "support/fifo.h"
#include "support/links.h"
#include "support/case_name.h"
#include "support/folder_listing.h"
#include "support/process.h"
#include "support/system_calls.h"
#include "support/temp_dir.h"

namespace dv::patching {
namespace {

namespace fs = std::filesystem;

// A literal, not computed by listed(), so the zero-byte case holds the scan to a value that
// sha256_hex did not produce.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Describes `content` exactly: the same digest goes in both digest places, and the size is the
// content's. A test gets a right file by writing the same content to disk and a changed one by
// writing anything else. The fields are filled by position, so a reordering of GameFile's members
// must be followed here.
GameFile listed(const std::string& name, const std::string& content) {
  const std::string digest = crypto::sha256_hex(content);
  return GameFile{digest, name, digest, std::nullopt, content.size()};
}

// Comparing the name vectors checks order and duplicates as well as membership.
std::vector<std::string> names(const std::vector<GameFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

// The game folder lies two levels below the temp folder, so a test can put link targets outside
// the game yet still inside what is cleaned up. temp_ must stay declared before game_, whose
// initializer uses it.
class VerificationTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(game_); }
  test::TempDir temp_;
  fs::path game_ = temp_ / "games/duskvale";
};

// ---- scan_game_files --------------------------------------------------------------------------

struct ScanCase {
  // Also compared as text in the test body to skip cases on Windows, so a renamed case must be
  // renamed there too.
  const char* behaviour;
  // A plain function pointer: the lambdas in the table can capture nothing and work only from the
  // folder they are given.
  void (*prepare)(const fs::path& game);
  std::vector<GameFile> files;
  // Expected names in the order of `files`, not sorted.
  std::vector<std::string> missing;
  std::vector<std::string> changed;
};

// VerificationTest already brings in testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class ScanTest : public VerificationTest, public testing::WithParamInterface<ScanCase> {};

// Both forms of the pass: opening with the system refusing links, and walking the path.
using ScanFunction = Result<ScanResult> (*)(const fs::path&, const std::vector<GameFile>&);
// The alias fixes the signature that takes a bare folder path, so both forms fit in one array; the
// two-pass tests hand scan_game_files a GamePaths instead.
const ScanFunction kScans[] = {&scan_game_files, &scan_game_files_by_walking};

TEST_P(ScanTest, SortsEntriesIntoMissingAndChanged) {
  const ScanCase& c = GetParam();
#ifdef _WIN32
  // A string_view makes the == below compare characters; on the bare const char* it would compare
  // addresses.
  const std::string_view name = c.behaviour;
  if (name == "other_case_on_disk_with_other_bytes_is_changed" ||
      name == "folders_split_by_an_older_install_read_as_one") {
    GTEST_SKIP() << "Windows keeps no two names that differ only in case in one folder (Wine "
                    "shows both of a case-sensitive host folder)";
  }
#endif
  c.prepare(game_);
  // Taken after prepare and over the whole temp folder, so a scan that leaves something beside the
  // game folder is noticed too.
  const std::string before = test::folder_snapshot(temp_.path());
  for (const ScanFunction scan : kScans) {
    const auto result = scan(game_, c.files);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(names(result->missing), c.missing);
    EXPECT_EQ(names(result->changed), c.changed);
  }
  EXPECT_EQ(test::folder_snapshot(temp_.path()), before);  // verification never writes
}

// Works on its own copy, so the caller's entry keeps its lower-case digest. The cast to unsigned
// char is needed because toupper is undefined for negative char values.
GameFile upper_checksum(GameFile f) {
  for (char& ch : f.checksum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return f;
}

// The size and the digest are tried apart: "MY" has the two bytes of the listed "MZ", so only the
// digest tells them apart, while "MZ!" already differs in size, three against two.
INSTANTIATE_TEST_SUITE_P(
    Scans, ScanTest,
    testing::Values(
        ScanCase{"missing_file", [](const fs::path&) {}, {listed("game.exe", "x")}, {"game.exe"}, {}},
        ScanCase{"missing_parent_folder", [](const fs::path&) {}, {listed("data/a.grf", "x")},
                 {"data/a.grf"}, {}},
        ScanCase{"zero_byte_file_with_empty_digest",
                 [](const fs::path& g) { test::write_file(g / "empty", ""); },
                 {GameFile{kEmptyDigest, "empty", kEmptyDigest, std::nullopt, 0}}, {}, {}},
        ScanCase{"right_file", [](const fs::path& g) { test::write_file(g / "game.exe", "MZ"); },
                 {listed("game.exe", "MZ")}, {}, {}},
        ScanCase{"one_changed_byte", [](const fs::path& g) { test::write_file(g / "game.exe", "MY"); },
                 {listed("game.exe", "MZ")}, {}, {"game.exe"}},
        ScanCase{"one_byte_longer", [](const fs::path& g) { test::write_file(g / "game.exe", "MZ!"); },
                 {listed("game.exe", "MZ")}, {}, {"game.exe"}},
        ScanCase{"upper_case_checksum_matches",
                 [](const fs::path& g) { test::write_file(g / "game.exe", "MZ"); },
                 {upper_checksum(listed("game.exe", "MZ"))}, {}, {}},
        ScanCase{"backslash_name_found",
                 [](const fs::path& g) { test::write_file(g / "data/a.grf", "grf"); },
                 {listed("\\data\\a.grf", "grf")}, {}, {}},
        ScanCase{"extra_files_and_stage_files_ignored",
                 [](const fs::path& g) {
                   test::write_file(g / "game.exe", "MZ");
                   // Neither this file nor extra/file is in the list, and the scan answers only
                   // for listed names, so both expected lists stay empty.
                   test::write_file(g / ".dkv-stage-AbC123", "stale");
                   test::write_file(g / "extra/file", "x");
                 },
                 {listed("game.exe", "MZ")}, {}, {}},
        ScanCase{"lists_keep_file_list_order",
                 [](const fs::path& g) {
                   // "wrong" and "right" are both five bytes, so the size alone cannot mark the
                   // file as changed. The list runs d, a, b, c, hence changed is d, b and missing
                   // is a, c; a sorted result would give b, d and fail.
                   test::write_file(g / "b", "wrong");
                   test::write_file(g / "d", "wrong");
                 },
                 {listed("d", "right"), listed("a", "x"), listed("b", "right"), listed("c", "x")},
                 {"a", "c"}, {"d", "b"}},
        // Names are found as Windows finds them, whatever the case of the entries on disk.
        ScanCase{"other_case_on_disk_is_the_listed_file",
                 [](const fs::path& g) { test::write_file(g / "Data/A.GRF", "grf"); },
                 {listed("data/a.grf", "grf")}, {}, {}},
        ScanCase{"other_case_on_disk_with_other_bytes_is_changed",
                 [](const fs::path& g) { test::write_file(g / "DATA/Maps/\u00C9T\u00C9.gat", "old"); },
                 {listed("data/maps/\u00E9t\u00E9.gat", "new")}, {}, {"data/maps/\u00E9t\u00E9.gat"}},
        ScanCase{"folders_split_by_an_older_install_read_as_one",
                 [](const fs::path& g) {
                   // On a case-sensitive disk this makes two folders. Both entries are looked up
                   // in Data, which holds only a.grf, so data/b.grf is expected as missing
                   // although a file of exactly that name exists.
                   test::write_file(g / "Data/a.grf", "a");
                   test::write_file(g / "data/b.grf", "b");
                 },
                 {listed("Data/a.grf", "a"), listed("data/b.grf", "b")}, {"data/b.grf"}, {}}),
    test::BehaviourName());

// Bytes this process has read from files so far.
std::uint64_t bytes_read_so_far() { return test::detail::bytes_read_by_this_process().value(); }

TEST_F(VerificationTest, OneByteLongerFileIsNeverRead) {
  // Must come before the first bytes_read_so_far(), which unwraps the counter with value() and
  // would throw where there is none.
  if (!test::detail::bytes_read_by_this_process()) {
    GTEST_SKIP() << "Wine: a process's I/O counters stay zero";
  }
  const std::string content(4 << 20, 'x');
  test::write_file(game_ / "big.grf", content + "!");
  // Lists 4 MiB, 4194304 bytes, while the file on disk has 4194305: the size alone settles that it
  // changed.
  const GameFile entry = listed("big.grf", content);
  for (const ScanFunction scan : kScans) {
    // The counter covers the whole process since its start, so only the difference around the scan
    // means anything.
    const std::uint64_t before = bytes_read_so_far();
    const auto result = scan(game_, {entry});
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(names(result->changed), std::vector<std::string>{"big.grf"});
    // The bound is 1 MiB, not zero, as other reads of the process count too; it is still a quarter
    // of the file, so reading it whole cannot pass.
    EXPECT_LT(read, 1u << 20);
  }
  // The same file at the listed size is read whole.
  test::write_file(game_ / "big.grf", content);
  // The counter-check: if the counter did not see the scan's reads, the upper bound above would
  // hold for no good reason.
  const std::uint64_t before_right = bytes_read_so_far();
  ASSERT_TRUE(scan_game_files(game_, {entry}));
  EXPECT_GE(bytes_read_so_far() - before_right, content.size());
}

// Entries are checked side by side, yet the outcome is that of a pass in list order: the lists
// keep list order, and of several failing entries the first in the list is reported.
TEST_F(VerificationTest, ManyEntriesGiveTheOutcomeOfAPassInListOrder) {
  std::vector<GameFile> files;
  std::vector<std::string> missing, changed;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "data/f" + std::to_string(i);
    // Sizes jump about rather than grow: entry 51 gets 4947 filler bytes, entry 52 gets 5044 %
    // 5000 = 44. The name at the end keeps each content different and never empty.
    const std::string content = std::string(static_cast<std::size_t>(i * 97 % 5000), 'a') + name;
    files.push_back(listed(name, content));
    // The first matching branch wins, so entry 35, divisible by 7 and 5, is missing and not
    // changed. Nothing is written for these entries.
    if (i % 7 == 0) {
      missing.push_back(name);
    } else if (i % 5 == 0) {
      test::write_file(game_ / name, content + "!");
      changed.push_back(name);
    } else if (i % 11 == 0) {
      // Same length as listed but other bytes, so this kind of change shows only in the digest;
      // the branch before it changes the size instead.
      test::write_file(game_ / name, std::string(content.size(), 'z'));
      changed.push_back(name);
    } else {
      test::write_file(game_ / name, content);
    }
  }
  for (const ScanFunction scan : kScans) {
    const auto result = scan(game_, files);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(names(result->missing), missing);
    EXPECT_EQ(names(result->changed), changed);
  }
  // Two refusals, far apart: the earlier one is the outcome, whichever is met first.
  fs::remove(game_ / "data/f301");
  // Entry 301 is 7 * 43, so it was never written and the remove before this line does nothing.
  // Entry 12 falls in none of the special branches and is a right file, which has to go before a
  // folder can take its name.
  fs::create_directories(game_ / "data/f301");
  fs::remove(game_ / "data/f12");
  fs::create_directories(game_ / "data/f12");
  // Entries are checked side by side, so a wrong choice between the two failures might show only
  // now and then; repeating gives it more chances.
  for (int round = 0; round < 20; ++round) {
    for (const ScanFunction scan : kScans) {
      const auto result = scan(game_, files);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Not a regular file: data/f12");
    }
  }
}

struct RefusalCase {
  const char* behaviour;
  // Unlike a ScanCase, it also gets the temp root, where link targets outside the game folder go.
  void (*prepare)(const fs::path& root, const fs::path& game);
  std::vector<GameFile> files;
  // A function, since some messages contain the temp path, which is known only when the test runs.
  std::string (*message)(const fs::path& root, const fs::path& game);
};

class ScanRefusalTest : public VerificationTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ScanRefusalTest, EndsTheScanWithTheMessage) {
  const RefusalCase& c = GetParam();
  const std::string_view name = c.behaviour;
  if (name == "pipe_at_a_file_path_is_never_opened" && !test::kFifosInFileSystem) {
    GTEST_SKIP() << "Windows keeps named pipes out of the file system";
  }
  // Only the two cases with a link to a file, or to nothing, depend on this; the linked folder
  // case runs everywhere.
  if (name == "file_is_a_link" || name == "dangling_link_is_not_missing") {
    DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  }
  c.prepare(temp_.path(), game_);
  for (const ScanFunction scan : kScans) {
    const auto result = scan(game_, c.files);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message(temp_.path(), game_));
  }
}

// In first_failure_stops_before_later_entries, "a" is merely missing and does not end the scan,
// "b" is a folder and does, and the name with ".." after it must not be the one reported.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ScanRefusalTest,
    testing::Values(
        RefusalCase{"folder_at_a_file_path",
                    [](const fs::path&, const fs::path& g) { fs::create_directories(g / "data.grf"); },
                    {listed("data.grf", "x")},
                    [](const fs::path&, const fs::path&) { return std::string("Not a regular file: data.grf"); }},
        RefusalCase{"folder_named_as_received",
                    [](const fs::path&, const fs::path& g) { fs::create_directories(g / "data/a"); },
                    {listed("\\data\\a", "x")},
                    [](const fs::path&, const fs::path&) { return std::string("Not a regular file: \\data\\a"); }},
        RefusalCase{"pipe_at_a_file_path_is_never_opened",
                    [](const fs::path&, const fs::path& g) {
                      // ASSERT_EQ returns from this lambda only: a failed mkfifo is recorded, but
                      // the test body goes on to scan. Opening a pipe for plain reading waits for
                      // a writer, so a scan that did so would hang here.
                      ASSERT_EQ(test::run_process({"mkfifo", (g / "game.exe").string()}).exit_code, 0);
                    },
                    {listed("game.exe", "x")},
                    [](const fs::path&, const fs::path&) { return std::string("Not a regular file: game.exe"); }},
        RefusalCase{"file_is_a_link",
                    [](const fs::path& root, const fs::path& g) {
                      test::write_file(root / "outside", "x");
                      // The target holds exactly the listed byte, so a scan that followed the link
                      // would find a right file; the refusal can only come from the link itself.
                      dv::test::make_symlink(root / "outside", g / "game.exe");
                    },
                    {listed("game.exe", "x")},
                    [](const fs::path&, const fs::path& g) {
                      // Link refusals give the full path on disk, whereas "Not a regular file"
                      // repeats the name as listed, backslashes included.
                      return std::string(kLinkRefusedPrefix) + (g / "game.exe").string();
                    }},
        RefusalCase{"dangling_link_is_not_missing",
                    [](const fs::path& root, const fs::path& g) {
                      // An existence check that follows links would call this file missing, and a
                      // missing file is no error.
                      dv::test::make_symlink(root / "nowhere", g / "game.exe");
                    },
                    {listed("game.exe", "x")},
                    [](const fs::path&, const fs::path& g) {
                      return std::string(kLinkRefusedPrefix) + (g / "game.exe").string();
                    }},
        RefusalCase{"file_under_a_linked_folder",
                    [](const fs::path& root, const fs::path& g) {
                      test::write_file(root / "elsewhere/a.grf", "x");
                      dv::test::make_symlink(root / "elsewhere", g / "data");
                    },
                    {listed("data/a.grf", "x")},
                    [](const fs::path&, const fs::path& g) {
                      // The path named is the linked folder, not the listed file below it.
                      return std::string(kLinkRefusedPrefix) + (g / "data").string();
                    }},
        RefusalCase{"first_failure_stops_before_later_entries",
                    [](const fs::path&, const fs::path& g) { fs::create_directories(g / "b"); },
                    {listed("a", "x"), listed("b", "x"), listed("c/../d", "x")},
                    [](const fs::path&, const fs::path&) { return std::string("Not a regular file: b"); }},
        RefusalCase{"bad_name_gives_the_path_rule_message", [](const fs::path&, const fs::path&) {},
                    {listed("../x", "x")},
                    [](const fs::path&, const fs::path&) {
                      // Nothing is prepared on disk, so the name itself is refused before the file
                      // could count as missing.
                      return std::string("The update contains an unsupported file path: ../x");
                    }}),
    test::BehaviourName());

// ---- two passes of one run ------------------------------------------------------------------------

// A run checks the folder twice with one GamePaths (before and after the downloads); what the
// first pass found is never trusted by the second.
class TwoPassTest : public VerificationTest {
 protected:
  // The base SetUp comes first because it creates the game folder. A fatal failure in here keeps
  // the test body from running, so each test can rely on a first pass that found everything right.
  void SetUp() override {
    VerificationTest::SetUp();
    test::write_file(game_ / "data/a.grf", "a");
    test::write_file(temp_ / "elsewhere/a.grf", "b");  // same size, other bytes
    const auto first = scan_game_files(paths_, files_);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->missing.empty() && first->changed.empty());
  }
  std::vector<GameFile> files_{listed("data/a.grf", "a")};
  // Constructed with the fixture, before SetUp has created the folder. The tests must scan with
  // this same object, since a new one would carry nothing over from the first pass.
  GamePaths paths_{game_};
};

TEST_F(TwoPassTest, AFileReplacedByALinkBetweenThePassesIsRefused) {
  DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  fs::remove(game_ / "data/a.grf");
  dv::test::make_symlink(temp_ / "elsewhere/a.grf", game_ / "data/a.grf");
  // Following the link would read "b" where "a" is listed and give a changed entry, not an error,
  // so the failed result shows that the link was refused.
  const auto second = scan_game_files(paths_, files_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::string(kLinkRefusedPrefix) + (game_ / "data/a.grf").string());
}

TEST_F(TwoPassTest, AFolderReplacedByALinkBetweenThePassesIsNeverFollowed) {
  std::error_code moved;
  // The error_code form returns a failure instead of throwing, which is needed as Windows is
  // expected to refuse this rename.
  fs::rename(game_ / "data", temp_ / "moved", moved);
#ifdef _WIN32
  // The run holds every folder it has opened, without sharing deletion: while it lasts the
  // folder can be neither renamed nor deleted, so no junction or link can take its place, and the
  // second pass reads the same folder. (Wine: no junction can be made from Windows code; a host
  // link put in its place from outside is in the platform's Windows tests.)
  ASSERT_TRUE(moved) << "the held folder was renamed";
  const auto second = scan_game_files(paths_, files_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->missing.empty() && second->changed.empty());
#else
  // Here each open refuses a link on the whole path in the same step.
  ASSERT_FALSE(moved) << moved.message();
  dv::test::make_symlink(temp_ / "elsewhere", game_ / "data");
  const auto second = scan_game_files(paths_, files_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::string(kLinkRefusedPrefix) + (game_ / "data").string());
#endif
}

// ---- hash_file ------------------------------------------------------------------------------------

TEST_F(VerificationTest, HashesAcrossBlockBoundaries) {
  // Empty, a single byte, one byte either side of a full block, and three blocks with a short rest
  // of 17.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kHashBlockSize - 1, kHashBlockSize,
                                 kHashBlockSize + 1, 3 * kHashBlockSize + 17}) {
    std::string content(size, '\0');
    // Runs 0, 131, 11, 142 and repeats only after 251 bytes, so blocks of equal length normally
    // differ and a skipped or swapped one alters the digest.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) % 251);
    test::write_file(game_ / "f", content);
    const auto digest = hash_file(game_ / "f");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, crypto::sha256_hex(content)) << "size " << size;
  }
}

TEST_F(VerificationTest, HashFileRefusesLinksAndReportsIoErrors) {
  DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  test::write_file(temp_ / "outside", "x");
  dv::test::make_symlink(temp_ / "outside", game_ / "link");
  EXPECT_EQ(hash_file(game_ / "link").error(), std::string(kLinkRefusedPrefix) + (game_ / "link").string());
  // 2 and 21 are the Linux numbers for ENOENT and EISDIR. No platform branch surrounds these
  // checks, so the same texts are expected wherever the test is not skipped.
  EXPECT_EQ(hash_file(game_ / "missing").error(), "No such file or directory (os error 2)");
  fs::create_directories(game_ / "dir");
  // A folder gives a system error here; the scan reports one in a file's place as "Not a regular
  // file".
  EXPECT_EQ(hash_file(game_ / "dir").error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace dv::patching
