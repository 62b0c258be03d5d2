#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>

#include "crypto/sha256.h"
#include "release_builder.h"
#include "services/app/app.h"
#include "services/patching/chunk_index.h"
#include "services/patching/installer.h"
#include "shell/headless/headless_shell.h"
#include "support/nginx_server.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

struct Record {
  std::string state, status;
  std::uint64_t current, total;
};

class Recorder {
 public:
  Recorder() {
    shell_.add_listener([this](std::string_view name, const Json& p) {
      if (name != "patcher-state") return;
      std::lock_guard lock(mutex_);
      records_.push_back({p["state"], p["status"], p["sub_progress_current"], p["sub_progress_total"]});
    });
  }
  App& app() { return app_; }
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The last progress record of the downloads: what moved, of how much.
  Record last_download() {
    Record last{};
    for (const auto& r : records()) {
      if (r.state == "downloading") last = r;
    }
    return last;
  }

 private:
  shell::HeadlessShell shell_{"/nonexistent"};
  TaskPool pool_{1};
  App app_{shell_, pool_};
  std::mutex mutex_;
  std::vector<Record> records_;
};

using test::random_bytes;

bool has_stage_file(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".dkv-stage-")) return true;
  }
  return false;
}

constexpr std::size_t kBig = 3 * 1024 * 1024;

// Release 1.0 installed from the chunk store, then 1.1 with 100 000 bytes overwritten and 5 000
// inserted in the middle of the large file.
class ChunkedUpdateTest : public ::testing::Test {
 protected:
  ChunkedUpdateTest() {
    test::write_file(source_ / "game.exe", "MZ sample client");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    big_ = random_bytes(kBig, 7);
    test::write_file(source_ / "data.grf", big_);
    publish("1.0");
    auto r = update();
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(game_ / "data.grf"), big_);

    big_.replace(1000000, 100000, random_bytes(100000, 8));
    big_.insert(2000000, random_bytes(5000, 9));
    test::write_file(source_ / "data.grf", big_);
    publish("1.1");
  }

  void publish(const std::string& version) {
    auto r = release::publish_release({source_.path(), version, tree_.path(), true});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->chunked_files, 1u);
    release_dir_ = r->release_dir;
  }

  Result<> update() {
    recorder_ = std::make_unique<Recorder>();
    const auto client = net::HttpClient::create_patch_client();
    return patching::update_game_files(recorder_->app(), server_.base_url(), game_.path(), client);
  }

  // The chunk store's packs.
  std::vector<fs::path> packs() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tree_ / "builds/duskvale/chunks")) {
      if (e.path().filename() != "catalog") out.push_back(e.path());
    }
    return out;
  }

  test::TempDir source_{"dv-src"};
  test::TempDir tree_{"dv-tree"};
  test::TempDir game_{"dv-game"};
  test::NginxServer server_{tree_.path()};
  test::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file().string()};
  std::unique_ptr<Recorder> recorder_;
  fs::path release_dir_;
  std::string big_;
};

TEST_F(ChunkedUpdateTest, ASmallChangeMovesOnlyTheChunksAroundIt) {
  auto r = update();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(game_ / "data.grf"), big_);
  const Record last = recorder_->last_download();
  // What moved: the changed bytes and the chunks they touch, a small part of the file.
  EXPECT_EQ(last.current, last.total);
  EXPECT_GT(last.total, 105000u);
  EXPECT_LT(last.total, 105000u + 4 * 256 * 1024);
  EXPECT_TRUE(last.status.starts_with("Downloading and installing files (")) << last.status;
  EXPECT_TRUE(last.status.ends_with(" MB reused from files on disk)")) << last.status;
  EXPECT_FALSE(has_stage_file(game_.path()));
  // The manifest cache keeps its own members only.
  EXPECT_EQ(test::read_file(game_ / "manifest_cache.dkv").find("chunkIndex"), std::string::npos);
}

// Whatever goes wrong on the chunked path, the file comes whole from its content instead.
TEST_F(ChunkedUpdateTest, AFailingChunkedPathFallsBackToTheWholeFile) {
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"a chunk's bytes changed in the store",
       [&] {
         for (const auto& p : packs()) {
           std::string bytes = test::read_file(p);
           for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(~bytes[i]);
           // A pack shares its bytes with its file's static copy (a hard link): the damaged pack
           // is a file of its own, as on a mirror that copied the two apart.
           fs::remove(p);
           test::write_file(p, bytes);
         }
       }},
      {"the store is gone", [&] { for (const auto& p : packs()) fs::remove(p); }},
      {"the index changed", [&] {
         for (const auto& e : fs::directory_iterator(release_dir_ / "static")) {
           std::string bytes = test::read_file(e.path());
           if (!bytes.starts_with("DKVCHIX1")) continue;
           bytes[bytes.size() - 1] ^= 1;
           test::write_file(e.path(), bytes);
         }
       }},
  };
  const std::string old_file = test::read_file(game_ / "data.grf");
  const std::string store_copy = tree_.path().string() + ".bak";
  fs::copy(tree_.path(), store_copy, fs::copy_options::recursive);
  for (const auto& c : cases) {
    c.damage();
    auto r = update();
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(test::read_file(game_ / "data.grf"), big_) << c.what;
    EXPECT_GE(recorder_->last_download().total, big_.size()) << c.what;
    EXPECT_FALSE(has_stage_file(game_.path())) << c.what;
    // Back to the old release's file and an undamaged tree for the next case.
    test::write_file(game_ / "data.grf", old_file);
    fs::remove_all(tree_.path());
    fs::copy(store_copy, tree_.path(), fs::copy_options::recursive);
  }
  fs::remove_all(store_copy);
}

// A file not on disk has nothing to reuse: it comes whole, in one request of its content, as
// from a release without chunks; neither its index nor the chunk store is asked for.
TEST_F(ChunkedUpdateTest, AMissingFileComesWholeInOneRequest) {
  test::TempDir fresh("dv-game2");
  Recorder recorder;
  const auto client = net::HttpClient::create_patch_client();
  const std::size_t log_before = server_.access_log().size();
  auto r = patching::update_game_files(recorder.app(), server_.base_url(), fresh.path(), client);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(fresh / "data.grf"), big_);
  EXPECT_EQ(recorder.last_download().status, "Downloading and installing files");
  const std::string log = server_.access_log().substr(log_before);
  EXPECT_EQ(log.find("/chunks/"), std::string::npos) << log;
  EXPECT_EQ(log.find(" 206 "), std::string::npos) << log;
  // game.exe, DATA.INI and data.grf: one request each besides the release's own files.
  const std::string grf_hash = crypto::sha256_hex(big_);
  std::size_t grf_requests = 0;
  for (std::size_t at = log.find(grf_hash); at != std::string::npos; at = log.find(grf_hash, at + 1)) {
    ++grf_requests;
  }
  EXPECT_EQ(grf_requests, 1u) << log;
}

// A file on disk that shares no chunk with the new one (another file of that name) gives nothing
// to reuse: the whole content comes in one request instead of every chunk in ranges.
TEST_F(ChunkedUpdateTest, AFileWithNothingToReuseComesWhole) {
  test::write_file(game_ / "data.grf", random_bytes(kBig / 2, 11));
  const std::size_t log_before = server_.access_log().size();
  auto r = update();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(game_ / "data.grf"), big_);
  const std::string log = server_.access_log().substr(log_before);
  EXPECT_EQ(log.find("/chunks/"), std::string::npos) << log;
  EXPECT_NE(log.find(crypto::sha256_hex(big_)), std::string::npos) << log;
  EXPECT_EQ(recorder_->last_download().status, "Downloading and installing files");
  EXPECT_FALSE(has_stage_file(game_.path()));
}

}  // namespace
}  // namespace dv
