#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/files.h"
#include "release_builder.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

using test::random_bytes;

// What the tree takes on the disk, by the file system's own count (du counts a file with several
// names once).
std::uint64_t disk_usage(const fs::path& dir) {
  const auto r = test::run_process({"du", "-s", "-B1", dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::stoull(r.out);
}

std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

// Slack for the folders and small files a release adds (its file list, indexes, folders of
// 4 KiB).
constexpr std::uint64_t kSlack = 128 * 1024;

class ReleaseStoreTest : public ::testing::Test {
 protected:
  ReleaseStoreTest() {
    test::write_file(source_ / "game.exe", "MZ game");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    test::write_file(source_ / "data.grf", random_bytes(3 << 20, 1));  // chunked
    test::write_file(source_ / "sprites.bin", random_bytes(700000, 2));
    test::write_file(source_ / "maps/map.bin", random_bytes(500000, 3));
  }
  Result<release::PublishResult> publish(const std::string& version) {
    return release::publish_release({source_.path(), version, root_.path(), true});
  }
  std::uint64_t game_bytes() {
    std::uint64_t n = 0;
    for (const auto& f : files_below(source_.path())) n += fs::file_size(source_ / f);
    return n;
  }

  test::TempDir source_{"dv-store-src"};
  test::TempDir root_{"dv-store-root"};
};

TEST_F(ReleaseStoreTest, TheFirstReleaseIsStoredOnceChunkStoreIncluded) {
  auto r = publish("1.0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->chunked_files, 1u);
  const std::uint64_t used = disk_usage(root_.path());
  EXPECT_GE(used, game_bytes());
  EXPECT_LE(used, game_bytes() + kSlack);
  // The pack is the file's static copy under a second name.
  for (const auto& name : files_below(root_ / "builds/duskvale/chunks")) {
    auto pack = platform::storage_info(root_ / "builds/duskvale/chunks" / name);
    auto file = platform::storage_info(r->release_dir / "static" / name);
    ASSERT_TRUE(pack && file) << name;
    EXPECT_EQ(pack->file, file->file);
    EXPECT_EQ(pack->device, file->device);
  }
}

// Each case changes one file for the second release; the disk grows by that file's size.
TEST_F(ReleaseStoreTest, ASecondReleaseAddsOnlyTheChangedFilesBytes) {
  struct Case {
    const char* file;
    std::size_t size;
  };
  const Case cases[] = {{"sprites.bin", 700000}, {"data.grf", 3 << 20}};
  int version = 1;
  ASSERT_TRUE(publish("1.0"));
  for (const auto& c : cases) {
    std::string bytes = test::read_file(source_ / c.file);
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
    test::write_file(source_ / c.file, bytes);
    const std::uint64_t before = disk_usage(root_.path());
    const auto files_before = files_below(root_.path());
    auto r = publish("1." + std::to_string(version++));
    ASSERT_TRUE(r) << c.file << ": " << r.error();
    const std::uint64_t added = disk_usage(root_.path()) - before;
    EXPECT_GE(added, c.size) << c.file;
    EXPECT_LE(added, c.size + kSlack) << c.file;
    EXPECT_GE(r->disk_bytes, c.size) << c.file;
    EXPECT_LE(r->disk_bytes, c.size + kSlack) << c.file;

    // The report names exactly the paths that are new or replaced, each with its size; the
    // changed file is the only copy, everything else a link to a path the tree had before.
    std::set<std::string> reported;
    std::size_t copies = 0;
    for (const auto& a : r->added) {
      reported.insert(a.path);
      EXPECT_EQ(fs::file_size(root_ / a.path), a.bytes) << a.path;
      if (a.how == release::StoredAs::kCopy) ++copies;
      if (a.how == release::StoredAs::kLink) {
        // A file the tree had, or (for a pack) the new release's own copy.
        EXPECT_TRUE(files_before.contains(a.same_as) || a.path.find("/chunks/") != std::string::npos)
            << a.path << " same as " << a.same_as;
        EXPECT_EQ(test::read_file(root_ / a.path), test::read_file(root_ / a.same_as));
      }
    }
    EXPECT_EQ(copies, 1u) << c.file;
    std::set<std::string> expected;
    for (const auto& f : files_below(root_.path())) {
      if (!files_before.contains(f)) expected.insert(f);
    }
    expected.insert("builds/duskvale/current/check");
    expected.insert("builds/duskvale/history");
    EXPECT_EQ(reported, expected) << c.file;
    EXPECT_EQ(r->added.back().path, "builds/duskvale/current/check");
  }
}

TEST_F(ReleaseStoreTest, TheHistoryRecordsPublicationsAndSwitches) {
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  auto a = release::publish_release({source_.path(), "1.0", root_.path(), true, 1 << 20, {}, t0});
  ASSERT_TRUE(a) << a.error();
  test::write_file(source_ / "game.exe", "MZ game 2");
  auto b = release::publish_release(
      {source_.path(), "1.1", root_.path(), false, 1 << 20, {}, t0 + std::chrono::hours(1)});
  ASSERT_TRUE(b) << b.error();
  auto events = release::read_history(release::TreePaths(root_.path()));
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].event, "published");
  EXPECT_EQ((*events)[1].event, "current");
  EXPECT_EQ((*events)[1].manifest_digest, a->manifest_digest);
  EXPECT_EQ((*events)[1].at, 1800000000);
  EXPECT_EQ((*events)[2].event, "published");
  EXPECT_EQ((*events)[2].version, "1.1");
  EXPECT_EQ((*events)[2].at, 1800003600);
}

}  // namespace
}  // namespace dv
