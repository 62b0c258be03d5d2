// The operator's side against the real launcher and a real nginx: a pruned tree still serves
// every release it kept, and the tree check reads over HTTPS what a launcher reads.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "crypto/sha256.h"
#include "release_builder.h"
#include "release_check.h"
#include "release_prune.h"
#include "services/patching/protocol.h"
#include "support/installation.h"
#include "support/nginx_server.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

using test::random_bytes;

// Releases 1.0 to 1.3, each with a part of the chunked archive and one small file changed.
class ReleaseStoreTest : public ::testing::Test {
 protected:
  ReleaseStoreTest() {
    test::write_file(source_ / "game.exe", "#!/bin/sh\nexec sleep 600\n");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    grf_ = random_bytes(3 << 20, 5);
  }
  // Publishes version 1.i. Call it with 0, 1, 2 and so on without gaps, because grfs_ and digests_
  // are later indexed by i. The assertion needs a void function and ends only this one, not the
  // calling test.
  void publish(int i) {
    // Overwrites 20000 bytes in place, so the size stays at 3145728; release 1.3 changes bytes
    // 1600000 to 1619999. The changes add up, since grf_ is kept from one release to the next. An
    // i of 7 would start past the end and throw.
    grf_.replace(static_cast<std::size_t>(i) * 500000 + 100000, 20000,
                 random_bytes(20000, 20u + static_cast<unsigned>(i)));
    test::write_file(source_ / "data.grf", grf_);
    test::write_file(source_ / "notes.txt", "release " + std::to_string(i));
    grfs_.push_back(grf_);
    auto r = release::publish_release({source_.path(), "1." + std::to_string(i), tree_.path(), true});
    ASSERT_TRUE(r) << r.error();
    digests_.push_back(r->manifest_digest);
  }
  // Writes the version document by hand, so the current release can also go back to an earlier
  // one. Release i must be published already: the index into digests_ is not checked.
  void make_current(int i) {
    test::write_file(tree_ / "builds/duskvale/current/check",
                     "{\"version\":\"1." + std::to_string(i) + "\",\"manifestDigest\":\"" +
                         digests_[static_cast<std::size_t>(i)] + "\"}");
  }
  // These variables reach only the launcher process; a client made inside the test needs its own
  // ScopedEnv.
  test::ProcessOptions env() {
    test::ProcessOptions o;
    o.env["PATCHING_URL"] = server_.base_url();
    o.env["SSL_CERT_FILE"] = server_.ca_file().string();
    return o;
  }
  std::string log_text(const test::Installation& inst) {
    std::string all;
    for (const auto& f : inst.log_files()) all += test::read_file(f);
    return all;
  }

  test::TempDir source_{"dv-src"};
  test::TempDir tree_{"dv-tree"};
  // Declared after tree_, whose path it needs; members are destroyed in reverse order, so the
  // server goes before the folder it serves.
  test::NginxServer server_{tree_.path()};
  std::string grf_;
  std::vector<std::string> grfs_;
  std::vector<std::string> digests_;
};

TEST_F(ReleaseStoreTest, ALauncherUpdatesToEachReleaseAPruneKept) {
  publish(0);
  publish(1);
  test::Installation inst;
  // Brings the installation to 1.1, a release the prune below removes, so later updates start from
  // files whose release is gone.
  ASSERT_EQ(inst.run({"patch"}, env()).exit_code, 0);
  ASSERT_EQ(test::read_file(inst.game_folder() / "data.grf"), grfs_[1]);
  publish(2);
  publish(3);
  // The time passed is 48 hours ahead, so releases made moments ago count as older than the 24
  // hours given. Of four releases the two newest stay.
  auto pruned = release::prune_releases(
      {tree_.path(), 2, std::chrono::hours(24), false,
       std::chrono::system_clock::now() + std::chrono::hours(48)});
  ASSERT_TRUE(pruned) << pruned.error();
  ASSERT_EQ(pruned->removed_releases.size(), 2u);
  ASSERT_FALSE(fs::exists(tree_ / "builds/duskvale/releases/1.1"));

  // From 1.1's files on disk to 1.3 by chunks, then back to 1.2 (current again), and a new
  // installation of 1.2: each reads only what the prune kept.
  for (int target : {3, 2}) {
    make_current(target);
    const auto r = inst.run({"patch"}, env());
    ASSERT_EQ(r.exit_code, 0) << target << ": " << r.err;
    EXPECT_EQ(test::read_file(inst.game_folder() / "data.grf"), grfs_[static_cast<std::size_t>(target)]);
    EXPECT_EQ(inst.run({"version"}).out, "1." + std::to_string(target) + "\n");
  }
  const std::string log = log_text(inst);
  // A run could end with the right files even after a failed chunked update, so the log has to
  // show that none failed.
  EXPECT_EQ(log.find("the chunked update failed"), std::string::npos) << log;
  test::Installation fresh;
  ASSERT_EQ(fresh.run({"patch"}, env()).exit_code, 0);
  EXPECT_EQ(test::read_file(fresh.game_folder() / "data.grf"), grfs_[2]);
}

TEST_F(ReleaseStoreTest, TheCheckReadsOverHttpsWhatALauncherReads) {
  publish(0);
  publish(1);
  test::ScopedEnv trust("SSL_CERT_FILE", server_.ca_file().string());
  auto check = [&] {
    std::vector<release::Problem> problems;
    auto source = release::https_source(server_.base_url(), patching::create_patch_http_client());
    auto summary = release::check_tree(*source, {true, {{"1.0", digests_[0]}}},
                                       [&](const release::Problem& p) { problems.push_back(p); });
    return std::pair(summary, problems);
  };
  {
    const auto [summary, problems] = check();
    // problems.front() is evaluated only when the expectation fails, and then the vector is not
    // empty.
    EXPECT_TRUE(problems.empty()) << problems.front().path << ": " << problems.front().text;
    EXPECT_EQ(summary.releases.size(), 2u);
    EXPECT_EQ(summary.chunk_indexes, 2u);
    EXPECT_GT(summary.chunks, 40u);
    // The chunks came by range requests, as a launcher asks for them.
    EXPECT_NE(server_.access_log().find(" 206 "), std::string::npos);
  }
  // A mirror that lacks a pack and holds a damaged copy of the other one.
  const std::string pack0 = "builds/duskvale/chunks/" + crypto::sha256_hex(grfs_[0]);
  const std::string pack1 = "builds/duskvale/chunks/" + crypto::sha256_hex(grfs_[1]);
  fs::remove(tree_ / pack0);
  std::string bytes = test::read_file(tree_ / pack1);
  // Flipping one bit keeps the length, so only the digest can reveal the damage.
  bytes[1500000] = static_cast<char>(bytes[1500000] ^ 1);
  // Removed before it is written again, since another name may share its bytes.
  fs::remove(tree_ / pack1);
  test::write_file(tree_ / pack1, bytes);
  const auto [summary, problems] = check();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(summary.problems, 2u);
  std::map<std::string, release::Problem> by_path;
  for (const auto& p : problems) by_path.emplace(p.path, p);
  ASSERT_TRUE(by_path.contains(pack0) && by_path.contains(pack1));
  EXPECT_EQ(by_path.at(pack0).kind, release::ProblemKind::kMissing);
  EXPECT_NE(by_path.at(pack0).text.find("404"), std::string::npos) << by_path.at(pack0).text;
  EXPECT_EQ(by_path.at(pack1).kind, release::ProblemKind::kDamaged);
  EXPECT_NE(by_path.at(pack1).text.find("does not match its SHA-256"), std::string::npos);
}

}  // namespace
}  // namespace dv
