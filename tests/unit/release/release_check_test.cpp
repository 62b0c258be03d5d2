/*
 * Publishes a release into a temporary folder, runs the tree check over it and compares the
 * reported problems with the damage done. The fixture collects problems through a callback and
 * keeps the returned summary, so the summary means something only after check() has run. A good
 * tree must give no problems; each damage case changes the tree first, runs the check second and
 * then looks for one problem with the right path, kind and text.
 */
#include <functional>
#include <gtest/gtest.h>

#include <random>

#include "crypto/sha256.h"
#include "release_builder.h"
#include "release_check.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

using test::random_bytes;

// Writes a new file in place of the name (a static file and its pack share their bytes: the
// damage must reach only the one named).
void replace_file(const fs::path& path, const std::string& bytes) {
  // Removing the name first makes the write create a separate file. Where two names are hard links
  // to one file, writing straight to it would change the bytes under both.
  fs::remove(path);
  test::write_file(path, bytes);
}

struct DamageCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  // Damages the tree; returns the tree-relative path the problem must name.
  std::function<std::string(const fs::path& root, const std::string& release, const std::string& grf)> damage;
  release::ProblemKind kind;
  // Needs to be only a part of the problem's text, while the path and kind must match exactly.
  std::string text_part;
};

// The plain TEST_F test uses this fixture too and has no parameter, so the constructor and check()
// must not call GetParam().
class CheckTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  CheckTest() {
    test::write_file(source_ / "game.exe", "MZ game");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    // Kept in memory because its SHA-256 names both the static file and the chunk pack that the
    // cases damage.
    grf_ = random_bytes(3 << 20, 4);
    test::write_file(source_ / "data.grf", grf_);
    test::write_file(source_ / "copy/data.grf", grf_);  // one content, two names
    auto r = release::publish_release({source_.path(), "2.7", root_.path(), true});
    EXPECT_TRUE(r) << r.error();
    release_ = "builds/duskvale/releases/2.7/" + r->manifest_digest;
  }
  // Returns the problems in the order they were reported and overwrites summary_ on each call.
  std::vector<release::Problem> check() {
    std::vector<release::Problem> problems;
    summary_ = release::check_tree(*release::folder_source(root_.path()), {},
                                   [&](const release::Problem& p) { problems.push_back(p); });
    return problems;
  }

  test::TempDir source_{"dv-check-src"};
  test::TempDir root_{"dv-check-root"};
  std::string grf_;
  std::string release_;
  release::CheckSummary summary_;
};

TEST_F(CheckTest, AGoodTreePasses) {
  EXPECT_TRUE(check().empty());
  EXPECT_EQ(summary_.files, 3u);  // game.exe, DATA.INI, and data.grf's content once
  // Both names of data.grf share one index, and the two small files add none.
  EXPECT_EQ(summary_.chunk_indexes, 1u);
  // A lower bound leaves the exact cut points free: more than 20 chunks in 3,145,728 bytes means
  // an average under about 150,000 bytes.
  EXPECT_GT(summary_.chunks, 20u);
  EXPECT_EQ(summary_.problems, 0u);
}

TEST_P(CheckTest, FindsTheDamageAndNamesItsPath) {
  // The digest comes from the bytes in memory, so it still gives the published name whatever the
  // case does to the disk.
  const std::string path = GetParam().damage(root_.path(), release_, crypto::sha256_hex(grf_));
  const auto problems = check();
  // Stops here when nothing was reported, since the failure message below reads problems.front().
  ASSERT_FALSE(problems.empty());
  // The summary's count must agree with the number of callback calls.
  EXPECT_EQ(summary_.problems, problems.size());
  bool found = false;
  // One act of damage may be reported more than once, so the expected problem can stand anywhere
  // in the list.
  for (const auto& p : problems) {
    // All three must hold for the same problem; a right path in one and a right text in another do
    // not count.
    if (p.path == path && p.kind == GetParam().kind &&
        p.text.find(GetParam().text_part) != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << "first problem: " << problems.front().path << ": " << problems.front().text;
}

INSTANTIATE_TEST_SUITE_P(
    Trees, CheckTest,
    ::testing::Values(
        DamageCase{"flipped_byte_in_a_static_file",
                   [](const fs::path& root, const std::string& rel, const std::string& grf) {
                     const std::string path = rel + "/static/" + grf;
                     std::string bytes = test::read_file(root / path);
                     // Flips one bit and keeps the size, so a comparison of sizes alone would not
                     // find it.
                     bytes[12345] = static_cast<char>(bytes[12345] ^ 1);
                     replace_file(root / path, bytes);
                     return path;
                   },
                   release::ProblemKind::kDamaged, "the file list says"},
        DamageCase{"a_static_file_cut_short",
                   [](const fs::path& root, const std::string& rel, const std::string&) {
                     // A static file is named by the SHA-256 of its content, so the name can be
                     // worked out from the seven bytes of game.exe. Cut to "MZ", it gives the "2
                     // bytes" and "7" of the expected text.
                     const std::string path = rel + "/static/" + crypto::sha256_hex("MZ game");
                     replace_file(root / path, "MZ");
                     return path;
                   },
                   release::ProblemKind::kDamaged, "2 bytes, the file list says 7 (game.exe)"},
        DamageCase{"a_missing_static_file",
                   [](const fs::path& root, const std::string& rel, const std::string&) {
                     const std::string path = rel + "/static/" + crypto::sha256_hex("MZ game");
                     fs::remove(root / path);
                     return path;
                   },
                   release::ProblemKind::kMissing, "missing"},
        DamageCase{"a_missing_chunk_pack",
                   [](const fs::path& root, const std::string&, const std::string& grf) {
                     const std::string path = "builds/duskvale/chunks/" + grf;
                     fs::remove(root / path);
                     return path;
                   },
                   release::ProblemKind::kMissing, "missing"},
        DamageCase{"a_flipped_byte_in_a_chunk",
                   [](const fs::path& root, const std::string&, const std::string& grf) {
                     const std::string path = "builds/duskvale/chunks/" + grf;
                     std::string bytes = test::read_file(root / path);
                     // Offset 2,000,000 lies well inside the 3,145,728 bytes of the pack. The
                     // static file with the same content stays good, so the problem must name the
                     // pack.
                     bytes[2000000] = static_cast<char>(bytes[2000000] ^ 0x40);
                     replace_file(root / path, bytes);
                     return path;
                   },
                   release::ProblemKind::kDamaged, "does not match its SHA-256"},
        DamageCase{"a_file_list_whose_digest_does_not_match",
                   [](const fs::path& root, const std::string& rel, const std::string&) {
                     const std::string path = rel + "/fileList";
                     std::string bytes = test::read_file(root / path);
                     // Puts a space before the last byte, as "abc" would become "ab c": the list
                     // keeps its final byte but its digest changes.
                     bytes.insert(bytes.size() - 1, " ");
                     replace_file(root / path, bytes);
                     return path;
                   },
                   release::ProblemKind::kDamaged, "not the digest"},
        DamageCase{"a_damaged_chunk_index",
                   [](const fs::path& root, const std::string& rel, const std::string&) {
                     for (const auto& e : fs::directory_iterator(root / rel / "static")) {
                       std::string bytes = test::read_file(e.path());
                       // Other static files are passed over; the first one that starts with the
                       // index's eight-byte mark is damaged.
                       if (!bytes.starts_with("DKVCHIX1")) continue;
                       bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 1);
                       replace_file(e.path(), bytes);
                       // generic_string() writes forward slashes on every platform, which the
                       // exact path comparison needs. Returning here also ends the walk before the
                       // iterator moves on through a changed folder.
                       return (fs::path(rel) / "static" / e.path().filename()).generic_string();
                     }
                     // No index was found and nothing was changed, so the check reports no
                     // problems and the test fails.
                     return std::string("no index");
                   },
                   release::ProblemKind::kDamaged, "The chunk index failed verification: "},
        DamageCase{"no_version_information",
                   [](const fs::path& root, const std::string&, const std::string&) {
                     fs::remove(root / "builds/duskvale/current/check");
                     return std::string("builds/duskvale/current/check");
                   },
                   release::ProblemKind::kMissing, "missing"},
        DamageCase{"version_information_that_is_not_json",
                   [](const fs::path& root, const std::string&, const std::string&) {
                     // The file is there but cannot be parsed, so the kind is kDamaged, where the
                     // case above, with the file gone, expects kMissing.
                     test::write_file(root / "builds/duskvale/current/check", "<html>");
                     return std::string("builds/duskvale/current/check");
                   },
                   release::ProblemKind::kDamaged, "The update server returned invalid version information: "}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dv
