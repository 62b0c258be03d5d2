#include <functional>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "release_builder.h"
#include "release_check.h"
#include "release_prune.h"
#include "support/links.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

using test::random_bytes;

// Every entry below root (links as links), tree-relative.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(e.path().lexically_relative(root).generic_string());
  }
  return out;
}

const auto kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));

// Releases 1.0 to 1.4, one a day, each current when published; data.grf (chunked) and one small
// file change every time.
class PruneTest : public ::testing::Test {
 protected:
  PruneTest() {
    test::write_file(source_ / "game.exe", "MZ game");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    grf_ = random_bytes(2 << 20, 1);
    for (int i = 0; i < 5; ++i) publish(i, true);
  }
  void publish(int i, bool current) {
    grf_.replace(static_cast<std::size_t>(i) * 100000, 1000, random_bytes(1000, 10u + static_cast<unsigned>(i)));
    test::write_file(source_ / "data.grf", grf_);
    test::write_file(source_ / "notes.txt", "release " + std::to_string(i));
    auto r = release::publish_release({source_.path(), "1." + std::to_string(i), root_.path(),
                                       current, 1 << 20, {}, kT0 + hours(24 * i)});
    ASSERT_TRUE(r) << r.error();
    digests_.push_back(r->manifest_digest);
  }
  std::string key(int i) const { return "1." + std::to_string(i) + "/" + digests_[static_cast<std::size_t>(i)]; }
  Result<release::PruneResult> prune(std::size_t keep, std::chrono::system_clock::time_point now,
                                     bool dry_run = false, hours grace = hours(24)) {
    return release::prune_releases({root_.path(), keep, grace, dry_run, now});
  }
  fs::path product() const { return root_ / "builds/duskvale"; }
  // The problems a launcher would meet in every release left.
  std::vector<release::Problem> problems() {
    auto releases = release::releases_in_folder(root_.path());
    EXPECT_TRUE(releases);
    std::vector<release::Problem> out;
    release::check_tree(*release::folder_source(root_.path()), {true, *releases},
                        [&](const release::Problem& p) { out.push_back(p); });
    return out;
  }

  test::TempDir source_{"dv-prune-src"};
  test::TempDir root_{"dv-prune-root"};
  std::string grf_;
  std::vector<std::string> digests_;
};

TEST_F(PruneTest, KeepsTheNewestNAndTheCurrentAndRemovesTheRestWithTheirPacks) {
  // 1.5 is published without being made current: the newest is not the current one.
  publish(5, false);
  auto r = prune(1, kT0 + hours(24 * 10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kept, (std::vector<std::string>{key(4), key(5)}));
  EXPECT_EQ(r->removed_releases, (std::vector<std::string>{key(0), key(1), key(2), key(3)}));
  EXPECT_EQ(r->removed_packs.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(product() / ("releases/1." + std::to_string(i))));
  EXPECT_TRUE(fs::exists(product() / "releases/1.4"));
  EXPECT_TRUE(fs::exists(product() / "releases/1.5"));
  // Two packs left: the big file of each kept release.
  EXPECT_EQ(std::distance(fs::directory_iterator(product() / "chunks"), fs::directory_iterator()), 2);
  EXPECT_TRUE(problems().empty());
  // Nothing of the prune is left lying about.
  for (const auto& e : fs::directory_iterator(product())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pruned-")) << e.path();
  }
}

TEST_F(PruneTest, AReleaseCurrentLessThanTheGracePeriodAgoStays) {
  // 1.3 stopped being current when 1.4 was published (day 4).
  struct Case {
    hours after;  // since day 4
    std::vector<int> kept;
  };
  for (const Case& c : {Case{hours(23), {3, 4}}, Case{hours(25), {4}}}) {
    auto r = prune(1, kT0 + hours(24 * 4) + c.after, /*dry_run=*/true);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> kept;
    for (int i : c.kept) kept.push_back(key(i));
    EXPECT_EQ(r->kept, kept) << c.after.count();
    EXPECT_EQ(r->held.size(), c.kept.size() - 1) << c.after.count();
  }
  // A longer grace holds more of them.
  auto r = prune(1, kT0 + hours(24 * 4) + hours(1), true, hours(24 * 3));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kept, (std::vector<std::string>{key(1), key(2), key(3), key(4)}));
}

TEST_F(PruneTest, ACurrentSwitchedByOtherMeansHoldsEveryReleaseForTheGracePeriod) {
  // check rewritten by hand to 1.2: the history cannot tell when 1.4 stopped being current;
  // check's own time bounds it.
  test::write_file(product() / "current/check",
                   "{\"version\":\"1.2\",\"manifestDigest\":\"" + digests_[2] + "\"}");
  // Written on day 10 of the history's clock.
  const auto now = kT0 + hours(24 * 10);
  fs::last_write_time(product() / "current/check",
                      std::chrono::file_clock::from_sys(std::chrono::time_point_cast<fs::file_time_type::duration>(now)));
  auto r = prune(1, now, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->removed_releases.empty());
  r = prune(1, now + hours(25));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kept, (std::vector<std::string>{key(2), key(4)}));
  EXPECT_TRUE(problems().empty());
}

TEST_F(PruneTest, ADryRunRemovesNothingAndFreesWhatTheFileSystemThenFrees) {
  auto du = [&] {
    const auto p = test::run_process({"du", "-s", "-B1", root_.path().string()});
    EXPECT_EQ(p.exit_code, 0) << p.err;
    return std::stoull(p.out);
  };
  const auto before = entries_below(root_.path());
  const std::uint64_t used = du();
  auto plan = prune(2, kT0 + hours(24 * 10), true);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(entries_below(root_.path()), before);
  EXPECT_EQ(plan->removed_releases.size(), 3u);
  // Three old big files of 2 MiB each, their small files and folders; the files that stayed the
  // same (game.exe, DATA.INI) are kept by the releases left.
  EXPECT_GE(plan->bytes_freed, 3u * (2u << 20));
  auto done = prune(2, kT0 + hours(24 * 10));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->removed_releases, plan->removed_releases);
  EXPECT_EQ(done->removed_packs, plan->removed_packs);
#ifdef _WIN32
  // Wine: the allocation sizes the tool reads are Wine's own figures, not the host file system's
  // blocks that du counts; they agree only to within a few clusters.
  EXPECT_NEAR(static_cast<double>(used - du()), static_cast<double>(plan->bytes_freed),
              0.02 * static_cast<double>(plan->bytes_freed));
#else
  EXPECT_EQ(used - du(), plan->bytes_freed);
#endif
}

TEST_F(PruneTest, RemovesUnreferencedPacksAndNothingElse) {
  const std::string orphan(64, 'a');
  test::write_file(product() / "chunks" / orphan, "left by a publish that failed");
  test::write_file(product() / "chunks/catalog", "an older tool's catalog");
  test::write_file(product() / "chunks/.pack-123", "a half-written pack");
  test::write_file(product() / "notes.txt", "the operator's");
  test::write_file(root_ / "index.html", "the site");
  const auto before = entries_below(root_.path());
  auto r = prune(5, kT0 + hours(24 * 10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->removed_releases.empty());
  EXPECT_EQ(r->removed_packs, std::vector<std::string>{"builds/duskvale/chunks/" + orphan});
  auto expected = before;
  expected.erase("builds/duskvale/chunks/" + orphan);
  EXPECT_EQ(entries_below(root_.path()), expected);
}

TEST_F(PruneTest, NeverFollowsALink) {
  DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  test::TempDir outside("dv-prune-outside");
  test::write_file(outside / "precious.txt", "not the tree's");
  test::write_file(outside / "folder/inner.txt", "not the tree's either");
  const fs::path removed_static = product() / "releases/1.0" / digests_[0] / "static";
  test::make_symlink(outside / "precious.txt", removed_static / "link-to-file");
  test::make_symlink(outside / "folder", removed_static / "link-to-folder");
  test::make_symlink(outside / "folder", product() / "releases/9.9");
  test::make_symlink(outside / "precious.txt", product() / "chunks" / std::string(64, 'b'));
  auto r = prune(1, kT0 + hours(24 * 10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->removed_releases.size(), 4u);
  EXPECT_EQ(r->passed_over, std::vector<std::string>{"builds/duskvale/releases/9.9"});
  EXPECT_EQ(test::read_file(outside / "precious.txt"), "not the tree's");
  EXPECT_EQ(test::read_file(outside / "folder/inner.txt"), "not the tree's either");
  EXPECT_TRUE(fs::is_symlink(product() / "releases/9.9"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(product() / "chunks" / std::string(64, 'b'))));
}

// Where the tree's own folders are links, or a kept release can be read only through one, the
// prune stops before it removes anything.
TEST_F(PruneTest, StopsBeforeRemovingAnythingWhereOnlyALinkLeadsOn) {
  DV_SKIP_UNLESS_FILE_LINKS_VISIBLE();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message_part;
  };
  test::TempDir elsewhere("dv-prune-elsewhere");
  const Case cases[] = {
      {"the releases folder", [&] {
         fs::rename(product() / "releases", elsewhere / "releases");
         test::make_symlink(elsewhere / "releases", product() / "releases");
       }, "is a link; prune follows no link"},
      {"a kept release's chunk index", [&] {
         const fs::path stat = product() / "releases/1.4" / digests_[4] / "static";
         for (const auto& e : fs::directory_iterator(stat)) {
           if (!test::read_file(e.path()).starts_with("DKVCHIX1")) continue;
           fs::rename(e.path(), elsewhere / "index");
           test::make_symlink(elsewhere / "index", e.path());
         }
       }, "cannot tell which packs release " + key(4) + " needs, nothing was removed"},
  };
  for (const auto& c : cases) {
    const auto before = entries_below(root_.path());
    c.make();
    const auto with_link = entries_below(root_.path());
    auto r = prune(1, kT0 + hours(24 * 10));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(entries_below(root_.path()), with_link) << c.what;
    // Back as it was for the next case.
    if (std::string_view(c.what) == "the releases folder") {
      fs::remove(product() / "releases");
      fs::rename(elsewhere / "releases", product() / "releases");
    }
    EXPECT_EQ(entries_below(root_.path()), before) << c.what;
  }
}

}  // namespace
}  // namespace dv
