#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "crypto/sha256.h"
#include "platform/files.h"
#include "release_builder.h"
#include "release_prune.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/small_volume.h"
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

// On a file system that shares equal ranges between files, a chunked file changed for the next
// release shares the earlier copy's blocks for its unchanged chunks, measured by the volume's own
// count of used blocks. Shared blocks must lie at the same place within a block in both copies:
// a shift by whole blocks keeps them, a shift by one byte loses them all.
TEST(ReleaseStoreSharingTest, AChangedArchiveSharesItsUnchangedChunksWithTheEarlierCopy) {
  test::TempDir temp("dv-store-share");
  test::SharingVolume volume(temp / "volume");
  DV_SKIP_UNLESS_MOUNTED(volume);
  constexpr std::size_t kArchive = 8 << 20;
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    bool shares;
  };
  const Case cases[] = {
      {"4 KiB overwritten in the middle",
       [](std::string& b) { b.replace(b.size() / 2, 4096, random_bytes(4096, 9)); }, true},
      {"4 KiB inserted at the start", [](std::string& b) { b.insert(0, random_bytes(4096, 10)); },
       true},
      {"one byte inserted at the start", [](std::string& b) { b.insert(0, "x"); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The operator's folder on another volume, as a build machine's output usually is: the
    // release's copies cannot share its blocks.
    test::TempDir source("dv-store-share-src");
    const fs::path root = volume.folder() / std::to_string(n++);
    const std::string first = random_bytes(kArchive, 7);
    test::write_file(source / "data.grf", first);
    test::write_file(source / "game.exe", "MZ");
    test::write_file(source / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    auto a = release::publish_release({source.path(), "1.0", root, true});
    ASSERT_TRUE(a) << a.error();
    std::string second = first;
    c.change(second);
    test::write_file(source / "data.grf", second);
    ASSERT_EQ(test::run_process({"sync"}).exit_code, 0);
    const std::uint64_t before = test::volume_used_bytes(volume.folder());
    auto b = release::publish_release({source.path(), "1.1", root, true});
    ASSERT_TRUE(b) << b.error();
    ASSERT_EQ(test::run_process({"sync"}).exit_code, 0);
    const std::uint64_t added = test::volume_used_bytes(volume.folder()) - before;
    if (c.shares) {
      // The changed chunks (at most two of 256 KiB or less) and the release's small files.
      EXPECT_LE(added, 1u << 20);
      EXPECT_LE(b->disk_bytes, 1u << 20);
    } else {
      EXPECT_GE(added, kArchive);
      EXPECT_GE(b->disk_bytes, kArchive);
    }
    // Sharing changes no byte of either release.
    const std::string name = crypto::sha256_hex(second);
    EXPECT_EQ(test::read_file(b->release_dir / "static" / name), second);
    EXPECT_EQ(test::read_file(a->release_dir / "static" / crypto::sha256_hex(first)), first);

    // Pruning the first release frees only the blocks the second does not share, and says so.
    release::PruneRequest prune{root, 1, std::chrono::seconds(0)};
    prune.now = std::chrono::system_clock::now() + std::chrono::hours(1);
    auto p = release::prune_releases(prune);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->removed_releases.size(), 1u);
    ASSERT_EQ(test::run_process({"sync"}).exit_code, 0);
    const std::uint64_t after = test::volume_used_bytes(volume.folder());
    const std::uint64_t freed = after < before + added ? before + added - after : 0;
    if (c.shares) {
      EXPECT_LE(p->bytes_freed, freed + (256u << 10)) << "freed on the volume: " << freed;
      EXPECT_LE(freed, 1u << 20);
    } else {
      EXPECT_GE(p->bytes_freed, kArchive);
    }
    EXPECT_EQ(test::read_file(b->release_dir / "static" / name), second);
  }
}

}  // namespace
}  // namespace dv
