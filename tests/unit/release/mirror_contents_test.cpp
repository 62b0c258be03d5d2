/*
 * Publishes a small release into a temporary folder, asks for the list of what a mirror must hold
 * and compares it with the bytes on disk. The fixture's constructor does the publishing and keeps
 * the release folder's path; contents() then reads the tree as it stands, so damage done before
 * the call shows in its result. One test checks a good tree, the other damages a tree first and
 * expects an error that names the file at fault.
 */
#include <gtest/gtest.h>

#include <functional>

#include "crypto/sha256.h"
#include "mirror_check.h"
#include "release_builder.h"
#include "support/case_name.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

class MirrorContentsTest : public ::testing::Test {
 protected:
  MirrorContentsTest() {
    test::write_file(source_ / "game.exe", "MZ game");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    // At 3 MiB this is the file the damaged index case relies on: the error text it expects ends
    // in data.grf.
    test::write_file(source_ / "data.grf", test::random_bytes(3 << 20, 41));
    auto r = release::publish_release({source_.path(), "3.1", root_.path(), true});
    EXPECT_TRUE(r) << r.error();
    release_ = "builds/duskvale/releases/3.1/" + r->manifest_digest;
  }
  Result<release::MirrorContents> contents() {
    return release::mirror_contents(*release::folder_source(root_.path()), {});
  }

  // Members are built before the constructor's body runs, so both folders already exist when it
  // writes and publishes.
  test::TempDir source_{"dv-mlist-src"};
  test::TempDir root_{"dv-mlist-root"};
  std::string release_;
};

// Each path comes with the size and SHA-256 of the file the tree holds there, and only chunk
// packs are read with range requests.
TEST_F(MirrorContentsTest, EachPathCarriesTheSizeAndDigestOfTheTreesFile) {
  auto c = contents();
  ASSERT_TRUE(c) << c.error();
  // An empty list would pass the loop below without checking anything.
  ASSERT_FALSE(c->paths.empty());
  for (const auto& p : c->paths) {
    const std::string bytes = test::read_file(root_ / p.path);
    EXPECT_EQ(p.bytes, bytes.size()) << p.path;
    EXPECT_EQ(p.sha256, crypto::sha256_hex(bytes)) << p.path;
    EXPECT_EQ(p.ranged, p.path.starts_with("builds/duskvale/chunks/")) << p.path;
  }
}

struct BrokenSource {
  const char* behaviour;
  // Breaks the tree; returns the tree-relative path the refusal must name.
  std::function<std::string(const fs::path& root, const std::string& release)> damage;
  std::string text_part;
};

// The fixture is built anew for each case, so one case's damage never reaches the next.
class MirrorContentsRefusalTest : public MirrorContentsTest,
                                  public ::testing::WithParamInterface<BrokenSource> {};

void PrintTo(const BrokenSource& b, std::ostream* os) { *os << b.behaviour; }

// The list of a release that cannot be read whole would send a mirror the wrong files: it is
// refused with the path that is wrong.
TEST_P(MirrorContentsRefusalTest, AReleaseThatCannotBeReadWholeIsRefused) {
  const std::string path = GetParam().damage(root_.path(), release_);
  const auto c = contents();
  ASSERT_FALSE(c);
  // Only the last part of the path is searched for: a path ending in "/fileList" needs just
  // "fileList" in the error.
  EXPECT_NE(c.error().find(fs::path(path).filename().string()), std::string::npos) << c.error();
  EXPECT_NE(c.error().find(GetParam().text_part), std::string::npos) << c.error();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, MirrorContentsRefusalTest,
    ::testing::Values(
        BrokenSource{"no_version_information",
                     [](const fs::path& root, const std::string&) {
                       fs::remove(root / "builds/duskvale/current/check");
                       return std::string("builds/duskvale/current/check");
                     },
                     "missing"},
        BrokenSource{"a_file_list_that_does_not_match_its_digest",
                     [](const fs::path& root, const std::string& rel) {
                       const fs::path list = root / rel / "fileList";
                       test::write_file(list, test::read_file(list) + "\n");
                       return rel + "/fileList";
                     },
                     "does not match the digest"},
        BrokenSource{"a_damaged_chunk_index",
                     [](const fs::path& root, const std::string& rel) {
                       for (const auto& e : fs::directory_iterator(root / rel / "static")) {
                         std::string bytes = test::read_file(e.path());
                         // The index is found by its first eight bytes, as the loop has no name to
                         // look for.
                         if (!bytes.starts_with("DKVCHIX1")) continue;
                         // XOR with 1 always changes the byte and keeps the size, so only the
                         // content is wrong.
                         bytes[bytes.size() - 5] = static_cast<char>(bytes[bytes.size() - 5] ^ 1);
                         fs::remove(e.path());
                         test::write_file(e.path(), bytes);
                         return rel + "/static/" + e.path().filename().string();
                       }
                       // Reached with nothing damaged; contents() then succeeds and the test
                       // fails.
                       return std::string("no index");
                     },
                     "The chunk index failed verification: data.grf"}),
    test::BehaviourName());

}  // namespace
}  // namespace dv
