/*
 * Publishes small source folders into a temporary root and reads the result back with the patching
 * code's parsers, which holds writer and reader to one format. Each case starts from the same
 * source files, may change them, then calls publish and checks either the tree under
 * builds/duskvale or the error text. A release lives in releases, under its version and then its
 * manifest digest, while current/check names the release in force.
 */
#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "release_builder.h"
#include "services/patching/release_manifest.h"
#include "support/links.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

class ReleaseBuilderTest : public ::testing::Test {
 protected:
  // The two folders are declared further down but are initialised before this body runs, so files
  // can already be written into them. game.exe has to be among them: without it a publish is
  // refused, as the no_game_exe case shows.
  ReleaseBuilderTest() {
    test::write_file(source_ / "game.exe", "MZ game");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    test::write_file(source_ / "data.grf", "grf bytes");
    test::write_file(source_ / "data" / "copy.grf", "grf bytes");  // same content twice
    fs::create_directories(source_ / "data" / "maps");             // an empty folder
  }

  // Repeated calls within one test go to the same root, which the overwrite and switching cases
  // rely on.
  Result<release::PublishResult> publish(const std::string& version, bool current = true) {
    return release::publish_release({source_.path(), version, root_.path(), current});
  }
  fs::path product() const { return root_ / "builds/duskvale"; }

  test::TempDir source_{"dv-release-src"};
  test::TempDir root_{"dv-release-root"};
};

TEST_F(ReleaseBuilderTest, WritesTheTreeTheLauncherReads) {
  auto r = publish("1.0");
  ASSERT_TRUE(r) << r.error();
  const fs::path release_dir = product() / "releases/1.0" / r->manifest_digest;
  const std::string body = test::read_file(release_dir / "fileList");
  EXPECT_EQ(crypto::sha256_hex(body), r->manifest_digest);

  auto list = patching::parse_file_list(body);
  ASSERT_TRUE(list) << list.error();
  // One entry per path, not per content: data.grf and data/copy.grf have the same checksum, so the
  // four entries name only three different files under static.
  ASSERT_EQ(list->files.size(), 4u);
  for (const auto& f : list->files) {
    const std::string content = test::read_file(source_ / f.name);
    EXPECT_EQ(f.checksum, crypto::sha256_hex(content));
    EXPECT_EQ(f.hash_name, f.checksum);
    EXPECT_EQ(f.bytes, content.size());
    EXPECT_EQ(test::read_file(release_dir / "static" / f.hash_name), content);
  }
  // The root folder is listed as "/", and data/maps appears although no file entry leads to it.
  // The comparison also fixes the order.
  EXPECT_EQ(list->directories, (std::vector<std::string>{"/", "data", "data/maps"}));

  auto check = patching::parse_release(test::read_file(product() / "current/check"));
  ASSERT_TRUE(check) << check.error();
  EXPECT_EQ(check->version, "1.0");
  EXPECT_EQ(check->manifest_digest, r->manifest_digest);
}

TEST_F(ReleaseBuilderTest, NeverOverwritesAPublishedRelease) {
  ASSERT_TRUE(publish("1.0"));
  const std::string check_before = test::read_file(product() / "current/check");
  // Changed content gives another digest and so another folder name, which means the refusal has
  // to come from the version 1.0 being taken.
  test::write_file(source_ / "data.grf", "changed");
  auto again = publish("1.0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "release 1.0 is already published; publish a new version");
  EXPECT_EQ(test::read_file(product() / "current/check"), check_before);
}

TEST_F(ReleaseBuilderTest, CurrentSwitchesOnlyWhenAsked) {
  auto first = publish("1.0");
  ASSERT_TRUE(first);
  test::write_file(source_ / "data.grf", "next");
  auto staged = publish("1.1", /*current=*/false);
  ASSERT_TRUE(staged) << staged.error();
  // data.grf differs between 1.0 and 1.1, so their digests differ too, and finding the first one
  // here shows that current did not move.
  EXPECT_NE(test::read_file(product() / "current/check").find(first->manifest_digest),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(product() / "releases/1.1" / staged->manifest_digest));
}

// The message is compared whole. The name is also compared inside the test to skip cases, so
// renaming one means changing it there as well.
struct RefusalCase {
  const char* name;
  std::function<void(const fs::path&)> change;
  std::string message;
};

class ReleaseRefusalTest : public ReleaseBuilderTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReleaseRefusalTest, RefusesAFolderTheLauncherWouldRefuseAndWritesNothing) {
#ifdef _WIN32
  const std::string_view name = GetParam().name;
  // On a file system that ignores case, writing Data.grf would just overwrite data.grf, leaving a
  // folder with nothing to refuse.
  if (name == "names_differing_in_case" || name == "name_with_colon") {
    GTEST_SKIP() << "Windows file names can neither differ only in case nor hold a colon";
  }
#endif
  if (std::string_view(GetParam().name) == "symbolic_link") DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  GetParam().change(source_.path());
  auto r = publish("1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().message);
  // The root is new for each case, so a missing folder shows that the refused publish created
  // nothing there.
  EXPECT_FALSE(fs::exists(product() / "releases/1.0"));
  EXPECT_FALSE(fs::exists(product() / "current"));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ReleaseRefusalTest,
    ::testing::Values(
        RefusalCase{"no_game_exe", [](const fs::path& s) { fs::remove(s / "game.exe"); },
                    "The update is missing a required file: game.exe"},
        RefusalCase{"launcher_record_in_root",
                    [](const fs::path& s) { test::write_file(s / "v.dkv", "1.0"); },
                    "The update file list contains an invalid or duplicate entry: v.dkv"},
        RefusalCase{"names_differing_in_case",
                    [](const fs::path& s) { test::write_file(s / "Data.grf", "x"); },
                    "The update file list contains an invalid or duplicate entry: data.grf"},
        RefusalCase{"name_with_colon",
                    [](const fs::path& s) { test::write_file(s / "a:b.txt", "x"); },
                    "The update contains an unsupported file path: a:b.txt"},
        RefusalCase{"symbolic_link",
                    [](const fs::path& s) { dv::test::make_symlink(s / "data.grf", s / "link.grf"); },
                    "links are not published: link.grf"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ReleaseBuilderTest, RefusesAVersionTheLauncherWouldRefuse) {
  // In turn: one part, three parts, a letter, a sign. The accepted versions in this file, such as
  // 1.0 and 1.1, are two plain numbers.
  for (const char* v : {"1", "1.0.0", "1.a", "+1.0"}) {
    auto r = publish(v);
    ASSERT_FALSE(r) << v;
    EXPECT_NE(r.error().find("invalid version"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(product() / "releases"));
}

}  // namespace
}  // namespace dv
