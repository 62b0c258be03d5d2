#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <algorithm>
#include <mutex>
#include <thread>

#include "crypto/sha256.h"
#include "release_builder.h"
#include "net/download_limit.h"
#include "services/app/app.h"
#include "services/patching/installer.h"
#include "shell/headless/headless_shell.h"
#include "support/case_name.h"
#include "support/fault_server.h"
#include "support/links.h"
#include "support/nginx_server.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/small_volume.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;
using patching::GameFile;

// Filled by position from four JSON members, so the order of the fields has to stay in step with
// the listener that builds it. The defaulted equality lets a test compare a whole record, or a
// whole run, at once.
struct Record {
  std::string state, status;
  std::uint64_t current, total;
  bool operator==(const Record&) const = default;
};

// GoogleTest picks this up to print records when a comparison fails; without it the output would
// be raw bytes.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << r.state << " | " << r.status << " | " << r.current << "/" << r.total;
}

// An App over the headless shell that keeps every patcher-state record.
class Recorder {
 public:
  Recorder() {
    shell_.add_listener([this](std::string_view name, const Json& p) {
      std::lock_guard lock(mutex_);
      if (name == "download-progress") progress_.push_back(p);
      if (name != "patcher-state") return;
      records_.push_back({p["state"], p["status"], p["sub_progress_current"], p["sub_progress_total"]});
    });
  }
  App& app() { return app_; }
  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The download-progress payloads.
  std::vector<Json> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }

 private:
  shell::HeadlessShell shell_{"/nonexistent"};
  TaskPool pool_{1};
  App app_{shell_, pool_};
  std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<Json> progress_;
};

// Finds leftovers at any depth. Errors go to the error code instead of being thrown: a folder that
// does not exist gives an empty list, and the walk ends at the first failure. The order is
// whatever the file system gives, so a caller that compares several paths sorts them first.
std::vector<fs::path> stage_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The prefix is tested on every kind of entry, so folders and links with such a name are
    // listed as well as files.
    if (it->path().filename().string().starts_with(".dkv-stage-")) out.push_back(it->path());
  }
  return out;
}

// A sample game: game.exe, DATA.INI with two archives, a few data files.
void write_sample_game(const fs::path& dir) {
  // The sizes matter to the tests that check totals: 16 bytes here, 33 for DATA.INI, 300000 and
  // 200000 for the archives and 8 for the sprite, 500057 together.
  test::write_file(dir / "game.exe", "MZ sample client");
  test::write_file(dir / "DATA.INI", "[Data]\r\n0=rdata.grf\r\n1=data.grf\r\n");
  test::write_file(dir / "data.grf", std::string(300000, 'd'));
  test::write_file(dir / "rdata.grf", std::string(200000, 'r'));
  test::write_file(dir / "data/sprites/a.spr", "sprite a");
  // No file lies in this folder, so it can reach an installation only through the list's
  // directories, not as the parent of a file.
  fs::create_directories(dir / "data/maps");
}

// Publishes the sample game as release 1.0 before each test, into fresh temporary folders. It
// starts no server: each test, or the derived fixture, chooses what answers the requests.
class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest() {
    write_sample_game(source_.path());
    auto r = release::publish_release({source_.path(), "1.0", tree_.path(), true});
    EXPECT_TRUE(r) << r.error();
    // The digest is part of the release's path on the server, releases/1.0/<digest>, and of the
    // release name in the vanilla record.
    digest_ = r->manifest_digest;
  }

  // Creates a new client for each run, so a test that sets SSL_CERT_FILE beforehand has it in
  // place by then. The Recorder comes from the caller, who can read its records after the run.
  Result<> update(Recorder& recorder, const std::string& base) {
    const auto client = net::HttpClient::create_patch_client();
    return patching::update_game_files(recorder.app(), base, game_.path(), client);
  }

  // Compares the five files byte for byte. The empty data/maps folder is not covered here and
  // needs its own check.
  void expect_matches_source() {
    for (const auto& rel : {"game.exe", "DATA.INI", "data.grf", "rdata.grf", "data/sprites/a.spr"}) {
      EXPECT_EQ(test::read_file(game_ / rel), test::read_file(source_ / rel)) << rel;
    }
  }

  test::TempDir source_{"dv-src"};
  test::TempDir tree_{"dv-tree"};
  test::TempDir game_{"dv-game"};
  std::string digest_;
};

TEST_F(InstallerTest, NewInstallationPublishesEveryStepAndWritesTheRecords) {
  // The server has to come first, since the next line asks it for its certificate file; the
  // variable stays set until the end of the test.
  test::NginxServer server(tree_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  Recorder recorder;
  auto r = update(recorder, server.base_url());
  ASSERT_TRUE(r) << r.error();
  expect_matches_source();

  const auto records = recorder.records();
  // One record for the check, one announcing the downloads, one for each of the five files and one
  // for the final check.
  ASSERT_EQ(records.size(), 2u + 5u + 1u);
  EXPECT_EQ(records[0], (Record{"checking", "Checking game files", 0, 0}));
  const std::uint64_t total = 16 + 33 + 300000 + 200000 + 8;
  EXPECT_EQ(records[1], (Record{"downloading", "Files to update: 5", 0, total}));
  std::uint64_t last = 0;
  for (std::size_t i = 2; i < 7; ++i) {
    EXPECT_EQ(records[i].status, "Downloading and installing files");
    EXPECT_EQ(records[i].total, total);
    // Downloads run side by side and may finish in any order, so only strict growth is checked,
    // not the value after each file. No sample file is empty, so each one has to move the count.
    EXPECT_GT(records[i].current, last);
    last = records[i].current;
  }
  EXPECT_EQ(last, total);
  EXPECT_EQ(records.back(), (Record{"checking", "Checking installed files", 0, 0}));

  EXPECT_EQ(test::read_file(game_ / "v.dkv"), "1.0");
  const auto vanilla = nlohmann::json::parse(test::read_file(game_ / ".dkv-vanilla.json"));
  EXPECT_EQ(vanilla["release"], "1.0/" + digest_);
  EXPECT_EQ(vanilla["content"], test::read_file(source_ / "DATA.INI"));
  const std::string cache = test::read_file(game_ / "manifest_cache.dkv");
  // Compared as raw text rather than parsed, which also pins the order of the members and the
  // absence of spaces.
  EXPECT_TRUE(cache.starts_with("{\"manifest\":{\"directories\":[\"/\",\"data\","));
  EXPECT_TRUE(cache.ends_with(",\"schema\":1}"));
  // Listed folders exist, empty ones included; the game folder itself was never resolved as "/".
  EXPECT_TRUE(fs::is_directory(game_ / "data/maps"));
  EXPECT_TRUE(stage_files(game_.path()).empty());
}

TEST_F(InstallerTest, TheLiveProgressEndsWithEveryByteReceivedAndComesBeforeTheLastCheck) {
  test::NginxServer server(tree_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  Recorder recorder;
  ASSERT_TRUE(update(recorder, server.base_url()));
  const auto progress = recorder.progress();
  ASSERT_FALSE(progress.empty());
  const std::uint64_t total = 16 + 33 + 300000 + 200000 + 8;
  std::uint64_t last = 0;
  for (const Json& p : progress) {
    EXPECT_EQ(p["totalBytes"], total);
    EXPECT_GE(p["receivedBytes"].get<std::uint64_t>(), last) << p.dump();
    last = p["receivedBytes"];
  }
  EXPECT_EQ(progress.back()["receivedBytes"], total);
  EXPECT_EQ(progress.back()["reusedBytes"], 0);
  // Five small files end within a moment: far fewer records than files, the last one complete.
  EXPECT_LE(progress.size(), 3u);
}

TEST_F(InstallerTest, AFolderThatAlreadyMatchesDownloadsNothingAndRewritesTheRecords) {
  test::NginxServer server(tree_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  {
    // The inner scope destroys the first run's Recorder, and the App in it, before the second run
    // starts.
    Recorder first;
    ASSERT_TRUE(update(first, server.base_url()));
  }
  // With the records gone but the game files intact, finding them again afterwards proves that a
  // run with nothing to download still writes them.
  for (const char* record : {"v.dkv", ".dkv-vanilla.json", "manifest_cache.dkv"}) {
    fs::remove(game_ / record);
  }
  const std::string log_before = server.access_log();
  Recorder recorder;
  ASSERT_TRUE(update(recorder, server.base_url()));
  EXPECT_EQ(recorder.records(),
            (std::vector<Record>{{"checking", "Checking game files", 0, 0},
                                 {"downloading", "Files to update: 0", 0, 0},
                                 {"checking", "Checking installed files", 0, 0}}));
  // Cutting the log at its earlier length leaves the second run's requests alone; the first run's
  // downloads would otherwise be found too.
  const std::string new_requests = server.access_log().substr(log_before.size());
  EXPECT_EQ(new_requests.find("/static/"), std::string::npos) << new_requests;
  for (const char* record : {"v.dkv", ".dkv-vanilla.json", "manifest_cache.dkv"}) {
    EXPECT_TRUE(fs::exists(game_ / record)) << record;
  }
}

TEST_F(InstallerTest, ChangedFilesComeBeforeMissingOnesAndOnlyTheyAreFetched) {
  test::NginxServer server(tree_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  {
    Recorder first;
    ASSERT_TRUE(update(first, server.base_url()));
  }
  test::write_file(game_ / "rdata.grf", std::string(200000, 'X'));  // same size, other bytes
  test::write_file(game_ / "data.grf", "short");                    // other size
  fs::remove(game_ / "game.exe");
  const std::string log_before = server.access_log();
  Recorder recorder;
  ASSERT_TRUE(update(recorder, server.base_url()));
  expect_matches_source();
  const auto records = recorder.records();
  // The total takes the full listed size of each file to fetch. The 200000 bytes of rdata.grf
  // count although the size on disk is already right, which gives 500016.
  EXPECT_EQ(records[1], (Record{"downloading", "Files to update: 3", 0, 300000 + 200000 + 16}));
  const std::string new_requests = server.access_log().substr(log_before.size());
  std::size_t statics = 0;
  for (std::size_t p = new_requests.find("/static/"); p != std::string::npos;
       p = new_requests.find("/static/", p + 1)) {
    ++statics;
  }
  // One request for each of the three damaged or missing files; DATA.INI and the sprite still
  // match and are not asked for.
  EXPECT_EQ(statics, 3u);
}

TEST_F(InstallerTest, AWriteProtectedFileFailsAtItsFirstAttemptAndLeavesNoTornFile) {
  test::NginxServer server(tree_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  // A write-protected data.grf with other content: its download is complete and right, and its
  // commit is refused. The protection is the player's setting, which no other attempt changes.
  test::write_file(game_ / "data.grf", "old archive");
  fs::permissions(game_ / "data.grf", fs::perms::owner_write | fs::perms::group_write |
                                          fs::perms::others_write, fs::perm_options::remove);
  Recorder recorder;
  auto r = update(recorder, server.base_url());
  fs::permissions(game_ / "data.grf", fs::perms::owner_write, fs::perm_options::add);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), test::access_denied_text());
  EXPECT_EQ(test::read_file(game_ / "data.grf"), "old archive");
  std::size_t requests = 0;
  const std::string log = server.access_log();
  const std::string data_grf = "/static/" + crypto::sha256_hex(std::string(300000, 'd'));
  for (auto p = log.find(data_grf); p != std::string::npos; p = log.find(data_grf, p + 1)) ++requests;
  EXPECT_EQ(requests, 1u);
  EXPECT_TRUE(stage_files(game_.path()).empty());
  // The run ends at that failure: the downloads still underway are dropped, and a file installed
  // before it is whole.
  for (const auto& rel : {"game.exe", "DATA.INI", "rdata.grf", "data/sprites/a.spr"}) {
    if (fs::exists(game_ / rel)) {
      EXPECT_EQ(test::read_file(game_ / rel), test::read_file(source_ / rel)) << rel;
    }
  }
  EXPECT_FALSE(fs::exists(game_ / "v.dkv"));
}

TEST_F(InstallerTest, ALinkOnAFilesPathIsRefusedAndNothingIsWrittenThroughIt) {
  test::NginxServer server(tree_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  test::TempDir elsewhere{"dv-elsewhere"};
  fs::create_directories(game_ / "data");
  // The link leads to a folder that exists and can be written, so following it would put a.spr
  // there and the check at the end would see it.
  dv::test::make_symlink(elsewhere.path(), game_ / "data/sprites");
  Recorder recorder;
  auto r = update(recorder, server.base_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The game folder cannot use symbolic links or junctions: " +
                           (game_ / "data/sprites").string());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// One large file under the launcher's download limit: the progress moves inside the file, at most
// four records a second, and the limit holds the download back.
TEST(DownloadLimitTest, ALimitedLargeFileShowsItsProgressInsideTheFile) {
  test::TempDir source{"dv-src"};
  test::TempDir tree{"dv-tree"};
  test::TempDir game{"dv-game"};
  write_sample_game(source.path());
  constexpr std::uint64_t kSize = 6 * 1048576;
  test::write_file(source / "big.grf", test::random_bytes(kSize, 23));
  ASSERT_TRUE(release::publish_release({source.path(), "1.0", tree.path(), true}));
  test::NginxServer server(tree.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  net::set_download_limit(4 * 1048576);
  Recorder recorder;
  const auto client = net::HttpClient::create_patch_client();
  const auto started = std::chrono::steady_clock::now();
  auto r = patching::update_game_files(recorder.app(), server.base_url(), game.path(), client);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  net::set_download_limit(0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(game / "big.grf"), test::read_file(source / "big.grf"));
  // The file's bytes, less what the bucket may save up, at 4 MiB a second.
  EXPECT_GT(seconds, 1.2);

  const auto progress = recorder.progress();
  std::size_t inside = 0;
  for (const Json& p : progress) {
    const auto received = p["receivedBytes"].get<std::uint64_t>();
    if (received > 600000 && received < 600000 + kSize - 1048576) ++inside;
  }
  EXPECT_GE(inside, 3u) << progress.size() << " records";
  EXPECT_LE(static_cast<double>(progress.size()), seconds * 4 + 2);
  // The speed shown is the real one: the limit's, with at most the small files and what the
  // bucket saves up (under a megabyte) on top in the first second it measures.
  std::uint64_t fastest = 0;
  for (const Json& p : progress) fastest = std::max(fastest, p["bytesPerSecond"].get<std::uint64_t>());
  EXPECT_GT(fastest, 0u);
  EXPECT_LT(fastest, 6u * 1048576);
}

// Pause keeps the run and moves no bytes; Continue goes on to the end.
TEST(PauseTest, APausedRunMovesNoBytesAndGoesOnAfterContinue) {
  test::TempDir source{"dv-src"};
  test::TempDir tree{"dv-tree"};
  test::TempDir game{"dv-game"};
  write_sample_game(source.path());
  constexpr std::uint64_t kSize = 16 * 1048576;
  test::write_file(source / "big.grf", test::random_bytes(kSize, 29));
  ASSERT_TRUE(release::publish_release({source.path(), "1.0", tree.path(), true}));
  test::NginxServer server(tree.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  net::set_download_limit(8 * 1048576);
  Recorder recorder;
  const auto client = net::HttpClient::create_patch_client();
  auto run = std::async(std::launch::async, [&] {
    return patching::update_game_files(recorder.app(), server.base_url(), game.path(), client);
  });
  const auto received = [&]() -> std::uint64_t {
    const auto p = recorder.progress();
    return p.empty() ? 0 : p.back()["receivedBytes"].get<std::uint64_t>();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received() < 2 * 1048576 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  patching::pause_downloads(recorder.app());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // pieces already let through
  const std::uint64_t at_pause = received();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(received(), at_pause);
  EXPECT_LT(at_pause, kSize);
  EXPECT_EQ(recorder.records().back(), (Record{"downloading", "Paused", recorder.records().back().current,
                                               recorder.records().back().total}));
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  patching::continue_downloads(recorder.app());
  auto r = run.get();
  net::set_download_limit(0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(game / "big.grf"), test::read_file(source / "big.grf"));
  EXPECT_FALSE(net::downloads_paused());
  const auto records = recorder.records();
  const auto paused = std::find_if(records.begin(), records.end(),
                                   [](const Record& x) { return x.status == "Paused"; });
  ASSERT_NE(paused, records.end());
  EXPECT_NE(std::next(paused)->status, "Paused");  // Continue put the status back
  EXPECT_EQ(std::next(paused)->state, "downloading");
}

// The fault server plays the patch server, with the release's own documents.
class FaultyServerTest : public InstallerTest {
 protected:
  // Runs after the base constructor has published the release, whose documents it reads from disk.
  // It gives every path a correct answer; a test then routes the path it cares about again to put
  // its own answer there. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    const fs::path rel = tree_ / "builds/duskvale/releases/1.0" / digest_;
    server_.route("/builds/duskvale/current/check",
                  {test::FaultResponse::ok(test::read_file(tree_ / "builds/duskvale/current/check"))});
    server_.route(prefix() + "/fileList", {test::FaultResponse::ok(test::read_file(rel / "fileList"))});
    auto list = patching::parse_file_list(test::read_file(rel / "fileList"));
    ASSERT_TRUE(list);
    files_ = list->files;
    for (const auto& f : files_) {
      server_.route(content(f.name), {test::FaultResponse::ok(test::read_file(source_ / f.name))});
    }
  }
  std::string prefix() const { return "/builds/duskvale/releases/1.0/" + digest_; }
  // Turns a listed name into the path of its content. A name that is not in the list marks the
  // test as failed and gives an empty path, since a function that returns a value cannot use
  // ASSERT.
  std::string content(const std::string& name) const {
    for (const auto& f : files_) {
      if (f.name == name) return prefix() + "/static/" + f.hash_name;
    }
    ADD_FAILURE() << name;
    return {};
  }

  // Declared before trust_, whose initializer reads this server's certificate path.
  test::FaultServer server_;
  test::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file().string()};
  std::vector<GameFile> files_;
};

TEST_F(FaultyServerTest, OneByteMoreThanListedFailsEachOfThreeAttempts) {
  // The body has 300001 bytes where the list says 300000. This single answer serves all three
  // attempts.
  server_.route(content("data.grf"),
                {test::FaultResponse::ok(std::string(300000, 'd') + "!")});
  Recorder recorder;
  const auto started = std::chrono::steady_clock::now();
  auto r = update(recorder, server_.base_url());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The downloaded file has the wrong size. Retry the update: data.grf");
  EXPECT_EQ(server_.request_count(content("data.grf")), 3u);
  EXPECT_GE(took, std::chrono::milliseconds(750));  // the pauses of 250 and 500 ms
  EXPECT_TRUE(stage_files(game_.path()).empty());
  // The file was missing before the run and must still be: content that failed its check never
  // reaches the final name.
  EXPECT_FALSE(fs::exists(game_ / "data.grf"));
}

TEST_F(FaultyServerTest, A503ThenTheRightContentSucceedsSilently) {
  // The answers are given in turn: the first request gets the 503, the second the whole file,
  // which makes two requests.
  server_.route(content("data.grf"), {test::FaultResponse::with_status(503, "Service Unavailable"),
                                      test::FaultResponse::ok(std::string(300000, 'd'))});
  Recorder recorder;
  auto r = update(recorder, server_.base_url());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.request_count(content("data.grf")), 2u);
  expect_matches_source();
  for (const auto& rec : recorder.records()) EXPECT_NE(rec.state, "error");
}

// A server closes a connection that cannot send for a while, as during a long pause. Such a
// failure is the pause's doing: it costs none of the file's attempts, and each next attempt
// continues the partial download. Here every answer but the last is cut short while the downloads
// are paused, one time more than a file has attempts.
TEST_F(FaultyServerTest, ConnectionsLostDuringPausesCostNoAttempt) {
  const std::string body(300000, 'd');
  constexpr std::size_t kPart = 60000;
  std::vector<test::FaultResponse> answers;
  for (std::size_t from = 0; from < body.size(); from += kPart) {
    test::FaultResponse a = test::FaultResponse::ok(body.substr(from, kPart));
    if (from > 0) {
      a.status = 206;
      a.reason = "Partial Content";
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                  std::to_string(body.size() - 1) + "/" +
                                                  std::to_string(body.size()));
    }
    a.announced_length = body.size() - from;  // all but the last end early
    a.piece_size = kPart / 4;
    a.piece_delay = std::chrono::milliseconds(150);
    answers.push_back(std::move(a));
  }
  ASSERT_GT(answers.size(), static_cast<std::size_t>(patching::kDownloadAttempts) + 1);
  server_.route(content("data.grf"), answers);
  Recorder recorder;
  auto run = std::async(std::launch::async, [&] { return update(recorder, server_.base_url()); });
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_.request_count(content("data.grf")) <= i &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(server_.request_count(content("data.grf")), i);
    patching::pause_downloads(recorder.app());
    std::this_thread::sleep_for(std::chrono::milliseconds(900));  // the answer ends meanwhile
    patching::continue_downloads(recorder.app());
  }
  auto r = run.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.request_count(content("data.grf")), answers.size());
  expect_matches_source();
  // Each attempt after the first asked for the rest only.
  const auto requests = server_.requests();
  std::size_t ranges = 0;
  for (const auto& q : requests) {
    if (q.target == content("data.grf") && q.head.find("Range: bytes=") != std::string::npos) ++ranges;
  }
  EXPECT_EQ(ranges, answers.size() - 1);
}

// Only a failure another attempt can help is tried again: a lost connection, a server error, wrong
// content; a missing or refused file ends at its first attempt with the client's text.
struct RetryCase {
  const char* behaviour;
  test::FaultResponse answer;  // every answer for data.grf
  unsigned requests;
  const char* error;  // "%URL%" stands for data.grf's address
};

class RetryByKindTest : public FaultyServerTest, public testing::WithParamInterface<RetryCase> {};

TEST_P(RetryByKindTest, OnlyWhatAnotherAttemptCanHelpIsTriedAgain) {
  const RetryCase& c = GetParam();
  server_.route(content("data.grf"), {c.answer});
  Recorder recorder;
  auto r = update(recorder, server_.base_url());
  ASSERT_FALSE(r);
  std::string expected = c.error;
  if (const auto at = expected.find("%URL%"); at != std::string::npos) {
    expected.replace(at, 5, server_.base_url() + content("data.grf"));
  }
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(server_.request_count(content("data.grf")), c.requests);
  EXPECT_TRUE(stage_files(game_.path()).empty());
  EXPECT_FALSE(fs::exists(game_ / "data.grf"));
}

test::FaultResponse cut_short() {
  test::FaultResponse r = test::FaultResponse::ok(std::string(1000, 'd'));
  r.announced_length = 300000;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RetryByKindTest,
    testing::Values(
        RetryCase{"status_404_once", test::FaultResponse::with_status(404, "Not Found"), 1,
                  "HTTP status client error (404 Not Found) for url (%URL%)"},
        RetryCase{"status_403_once", test::FaultResponse::with_status(403, "Forbidden"), 1,
                  "HTTP status client error (403 Forbidden) for url (%URL%)"},
        RetryCase{"status_500_three_times", test::FaultResponse::with_status(500, "Oops"), 3,
                  "HTTP status server error (500 Internal Server Error) for url (%URL%)"},
        RetryCase{"status_503_three_times", test::FaultResponse::with_status(503, "Busy"), 3,
                  "HTTP status server error (503 Service Unavailable) for url (%URL%)"},
        RetryCase{"wrong_bytes_three_times", test::FaultResponse::ok(std::string(300000, 'x')), 3,
                  "The downloaded file failed verification. Retry the update: data.grf"},
        RetryCase{"connection_cut_three_times", cut_short(), 3,
                  "error reading response body for url (%URL%): transfer closed with 299000 bytes "
                  "remaining to read"}),
    test::BehaviourName());

TEST_F(FaultyServerTest, ARedirectIsTakenAsContentAndFailsItsChecks) {
  // The redirect leads back to its own path, so a client that followed it would send more than the
  // three requests expected below. Taken as content, the 18 bytes of the body fail against the
  // listed 200000.
  server_.route(content("rdata.grf"),
                {test::FaultResponse::redirect(301, server_.base_url() + content("rdata.grf"),
                                               "<html>moved</html>")});
  Recorder recorder;
  auto r = update(recorder, server_.base_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The downloaded file has the wrong size. Retry the update: rdata.grf");
  EXPECT_EQ(server_.request_count(content("rdata.grf")), 3u);
}

TEST_F(FaultyServerTest, RightSizeWrongBytesFailsVerification) {
  // Eight bytes, as many as the real "sprite a", so the size check passes and only the hash can
  // tell them apart.
  server_.route(content("data/sprites/a.spr"), {test::FaultResponse::ok("sprite b")});
  Recorder recorder;
  auto r = update(recorder, server_.base_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The downloaded file failed verification. Retry the update: data/sprites/a.spr");
}

TEST_F(FaultyServerTest, AFailureWhileOthersRunAbandonsThemAndLeavesNoStageFile) {
  // Five files to fetch; three of the first four trickle slowly, the fourth is missing on the
  // server (a 404 is not tried again).
  for (const char* slow : {"DATA.INI", "data.grf", "data/sprites/a.spr"}) {
    auto answer = test::FaultResponse::ok(test::read_file(source_ / slow));
    answer.piece_size = 1;  // a.spr's 8 bytes take 4 s, far longer than the failed attempt
    answer.piece_delay = std::chrono::milliseconds(500);
    server_.route(content(slow), {answer});
  }
  server_.route(content("game.exe"), {test::FaultResponse::with_status(404, "Not Found")});
  Recorder recorder;
  auto r = update(recorder, server_.base_url());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_EQ(server_.request_count(content("game.exe")), 1u);
  EXPECT_TRUE(stage_files(game_.path()).empty());
  EXPECT_FALSE(fs::exists(game_ / "data.grf"));
  // No progress record after the failure: nothing else finished.
  EXPECT_EQ(recorder.records().back().status, "Files to update: 5");
}

// A disk that another program fills during the run ends it at once with the system's text: the
// stage file goes, every completed file stays, nothing is tried again, the next run continues.
TEST_F(FaultyServerTest, ADiskThatFillsDuringTheRunEndsItAtOnce) {
  const test::SmallVolume volume(game_.path(), 4 << 20);
  DV_SKIP_UNLESS_MOUNTED(volume);
  auto slow = test::FaultResponse::ok(test::read_file(source_ / "data.grf"));
  slow.piece_size = 16384;  // about two seconds for data.grf, long after the others
  slow.piece_delay = std::chrono::milliseconds(100);
  server_.route(content("data.grf"), {slow});
  const std::vector<std::string> others{"game.exe", "DATA.INI", "rdata.grf", "data/sprites/a.spr"};
  std::thread filler([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto installed = [&] {
      return std::all_of(others.begin(), others.end(), [&](const std::string& name) {
        std::error_code ec;
        return fs::file_size(game_ / name, ec) == fs::file_size(source_ / name);
      });
    };
    while (!installed() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    test::fill_volume(game_.path() / "data");  // another program's file on the same disk
  });
  Recorder recorder;
  auto r = update(recorder, server_.base_url());
  filler.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), test::system_text(28, 112));  // "No space left on device (os error 28)"
  EXPECT_EQ(server_.request_count(content("data.grf")), 1u);
  EXPECT_TRUE(stage_files(game_.path()).empty());
  EXPECT_FALSE(fs::exists(game_ / "data.grf"));
  for (const auto& name : others) {
    EXPECT_EQ(test::read_file(game_ / name), test::read_file(source_ / name)) << name;
  }
  // Room again: the next run fetches only what is still missing.
  fs::remove(game_ / "data/filler.bin");
  server_.route(content("data.grf"), {test::FaultResponse::ok(test::read_file(source_ / "data.grf"))});
  Recorder second;
  ASSERT_TRUE(update(second, server_.base_url()));
  expect_matches_source();
  EXPECT_EQ(server_.request_count(content("data.grf")), 2u);
  EXPECT_EQ(server_.request_count(content("rdata.grf")), 1u);
}

TEST_F(FaultyServerTest, DownloadsStartInToUpdateOrderAtMostFourAtOnce) {
  // A fresh folder: every file is missing, so list order is to-update order. Every answer
  // trickles for about a second; the fifth request may only come once one of them has ended,
  // which the server sees as never more than four answers underway.
  for (const auto& f : files_) {
    auto answer = test::FaultResponse::ok(test::read_file(source_ / f.name));
    // Gives three or four pieces: 8 bytes go out as 3, 3 and 2, and 300000 bytes in four pieces of
    // at most 75001. The added one keeps the piece size above zero for a body shorter than four
    // bytes.
    answer.piece_size = answer.body.size() / 4 + 1;
    answer.piece_delay = std::chrono::milliseconds(300);
    server_.route(content(f.name), {answer});
  }
  auto static_requests = [&] {
    std::vector<std::string> order;
    for (const auto& req : server_.requests()) {
      if (req.target.find("/static/") != std::string::npos) order.push_back(req.target);
    }
    return order;
  };
  Recorder recorder;
  ASSERT_TRUE(update(recorder, server_.base_url()));
  // Exactly four, not at most four: a run that fetched one file at a time would fail here as well.
  EXPECT_EQ(server_.most_answered_at_once(), 4u);
  const auto order = static_requests();
  ASSERT_EQ(order.size(), files_.size());
  // The first four requests are sent side by side and may arrive in any order, so both lists are
  // sorted before they are compared. The fifth waits for a free place, so its position is certain
  // and is checked on its own below.
  std::vector<std::string> first_four(order.begin(), order.begin() + 4);
  std::sort(first_four.begin(), first_four.end());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 4; ++i) expected.push_back(prefix() + "/static/" + files_[i].hash_name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(first_four, expected);
  EXPECT_EQ(order.back(), prefix() + "/static/" + files_.back().hash_name);
}

// Stage files of a launcher that was killed mid-run: the next run removes those in every folder
// the list names or implies before it downloads, the links among them without following them.
TEST_F(InstallerTest, StageFilesLeftByAKilledRunAreRemovedFromTheListedFolders) {
  test::NginxServer server(tree_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  test::TempDir elsewhere{"dv-elsewhere"};
  test::write_file(elsewhere / "keep", "not the launcher's");
  test::write_file(game_ / ".dkv-stage-AbC123", "partial download");
  test::write_file(game_ / "data/sprites/.dkv-stage-XyZ789", "finished, never committed");
  test::write_file(game_ / "data/maps/.dkv-stage-000000", "");
  // (Wine shows a host link to a file as the file itself: there the case goes without it.)
  if (test::file_links_visible()) dv::test::make_symlink(elsewhere / "keep", game_ / "data/.dkv-stage-linked");
  // Not the launcher's: a folder with the prefix, and a folder the list does not name.
  fs::create_directories(game_ / ".dkv-stage-folder");
  // The list does not name mods, so even a file with the right prefix has to survive there.
  test::write_file(game_ / "mods/.dkv-stage-Mine01", "someone else's");
  Recorder recorder;
  auto r = update(recorder, server.base_url());
  ASSERT_TRUE(r) << r.error();
  expect_matches_source();
  auto left = stage_files(game_.path());
  // Directory order is not defined; sorting puts the entry that begins with a dot before the one
  // in mods.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{game_ / ".dkv-stage-folder", game_ / "mods/.dkv-stage-Mine01"}));
  EXPECT_EQ(test::read_file(elsewhere / "keep"), "not the launcher's");
}

// Releases are made on Windows, where "Data/a.grf" and "data/b.grf" lie in one folder. The
// fault server serves a file list written as such an author's tool may write it.
class SpellingTest : public ::testing::Test {
 protected:
  struct Listed {
    std::string name;
    std::string content;
  };

  // Builds and routes a whole release from the given files plus a 2-byte game.exe and a 17-byte
  // DATA.INI, which count in the totals of each test. The directories are passed on exactly as
  // spelt.
  void serve(std::vector<Listed> files, const std::vector<std::string>& directories) {
    files.push_back({"game.exe", "MZ"});
    files.push_back({"DATA.INI", "[Data]\r\n0=a.grf\r\n"});
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& f : files) {
      const std::string digest = crypto::sha256_hex(f.content);
      entries.push_back({{"hashName", digest}, {"name", f.name}, {"checksum", digest},
                         {"bytes", f.content.size()}});
      // Kept until the list is complete: the content paths contain the digest of the list, which
      // is not known before every entry is in it.
      contents_.emplace_back(digest, f.content);
    }
    const std::string list = nlohmann::json{{"files", entries}, {"directories", directories}}.dump();
    const std::string digest = crypto::sha256_hex(list);
    const std::string release = "/builds/duskvale/releases/1.0/" + digest;
    server_.route("/builds/duskvale/current/check",
                  {test::FaultResponse::ok(nlohmann::json{{"version", "1.0"}, {"manifestDigest", digest}}.dump())});
    server_.route(release + "/fileList", {test::FaultResponse::ok(list)});
    for (const auto& [hash, content] : contents_) {
      server_.route(release + "/static/" + hash, {test::FaultResponse::ok(content)});
    }
  }

  // The run's records, after it succeeded.
  std::vector<Record> update() {
    // A new Recorder for each run, so a second call returns only its own records and index 1 is
    // again the "Files to update" one.
    Recorder recorder;
    const auto client = net::HttpClient::create_patch_client();
    auto r = patching::update_game_files(recorder.app(), server_.base_url(), game_.path(), client);
    EXPECT_TRUE(r) << r.error();
    return recorder.records();
  }

  test::FaultServer server_;
  test::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file().string()};
  test::TempDir game_{"dv-game"};
  std::vector<std::pair<std::string, std::string>> contents_;
};

// Lists one level only, sorted for comparison. A folder that does not exist makes the iterator
// throw, so on a system that tells case apart, a folder spelt otherwise than the test expects
// fails it.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Names as this system tells them apart: Windows keeps one entry whatever the spelling, and which
// spelling a new folder gets there is the system's own business (the launcher passes names on as
// the list gives them); the Linux build spells it as the list first does.
std::vector<std::string> as_told_apart(std::vector<std::string> names) {
#ifdef _WIN32
  for (auto& n : names) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Lower case changes the order, so the names are sorted again: "DATA.INI" comes before "Data",
  // but "data" before "data.ini".
  std::sort(names.begin(), names.end());
#endif
  // Outside Windows the names come back untouched, so the lists written in the tests have to be in
  // byte order already, capitals before small letters.
  return names;
}

TEST_F(SpellingTest, MixedSpellingsInstallIntoOneFolderSpeltAsTheListFirstSpellsIt) {
  serve({{"Data/a.grf", "a"}, {"data/b.grf", "b"}, {"DATA/Maps/m.gat", "m"}},
        {"/", "data", "data/maps", "data/maps/Empty"});
  update();
  EXPECT_EQ(as_told_apart(entries_of(game_.path())),
            as_told_apart({".dkv-vanilla.json", "DATA.INI", "Data", "game.exe", "manifest_cache.dkv",
                           "v.dkv"}));
  EXPECT_EQ(as_told_apart(entries_of(game_ / "Data")), as_told_apart({"Maps", "a.grf", "b.grf"}));
  EXPECT_EQ(as_told_apart(entries_of(game_ / "Data/Maps")), as_told_apart({"Empty", "m.gat"}));
  // The next run finds every file where the first one put it.
  EXPECT_EQ(update().at(1), (Record{"downloading", "Files to update: 0", 0, 0}));
}

TEST_F(SpellingTest, FoldersAndFilesOnDiskKeepTheirSpelling) {
  test::write_file(game_ / "DATA/Old.GRF", "o");  // the right content, spelt otherwise
  test::write_file(game_ / "DATA/A.GRF", "stale");
  serve({{"data/a.grf", "a"}, {"data/old.grf", "o"}, {"data/x.grf", "x"}}, {"/", "data"});
  const auto records = update();
  EXPECT_EQ(records.at(1), (Record{"downloading", "Files to update: 4", 0, 1 + 1 + 2 + 17}));
  EXPECT_EQ(entries_of(game_ / "DATA"), (std::vector<std::string>{"A.GRF", "Old.GRF", "x.grf"}));
  EXPECT_EQ(test::read_file(game_ / "DATA/A.GRF"), "a");
  const auto top = entries_of(game_.path());
  EXPECT_EQ(std::count(top.begin(), top.end(), "data"), 0) << "no second folder spelt otherwise";
}

TEST_F(InstallerTest, AnHttpAddressIsRefusedBeforeAnythingIsPublished) {
  Recorder recorder;
  // No server is started for this test: the address is refused for its scheme, before the first
  // "checking" record and before anything is written to the game folder.
  auto r = update(recorder, "http://127.0.0.1:9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update server address is invalid. It must use HTTPS.");
  EXPECT_TRUE(recorder.records().empty());
  EXPECT_TRUE(fs::is_empty(game_.path()));
}

}  // namespace
}  // namespace dv

namespace dv {
namespace {

// One row of the table below. The listed text gives the checksum and size in the file list, the
// installed text is what lies on disk, so a difference between them stands for a file changed
// after the update.
struct VanillaCase {
  const char* name;
  std::string listed;     // DATA.INI as the list describes it
  std::string installed;  // DATA.INI as found on disk when the record is written
  std::string error;      // empty: the record is written
};

class VanillaRecordTest : public ::testing::TestWithParam<VanillaCase> {};

// Calls the recording step on its own, with a release and a one-entry list built by hand. A
// successful case checks the three members of the record; a refused one checks the error text and
// that no record was left behind.
TEST_P(VanillaRecordTest, TheInstalledDataIniMustStillBeTheReleasesOwn) {
  const auto& c = GetParam();
  test::TempDir game("dv-vanilla");
  test::write_file(game / "DATA.INI", c.installed);
  patching::Release release{"2.7", std::string(64, 'A')};
  patching::RemoteFileListPayload list;
  GameFile ini;
  // The leading slash is deliberate input: the entry still has to be recognised as DATA.INI.
  ini.name = "/DATA.INI";
  ini.checksum = crypto::sha256_hex(c.listed);
  // The comparison with the file on disk therefore has to ignore the case of the hex digits, and
  // the record has to hold them in lower case.
  for (auto& ch : ini.checksum) ch = static_cast<char>(std::toupper(ch));  // as a server may send it
  ini.hash_name = ini.checksum;
  ini.bytes = c.listed.size();
  list.files.push_back(ini);
  auto r = patching::record_vanilla_config(game.path(), release, list);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error();
    const auto record = nlohmann::json::parse(test::read_file(game / ".dkv-vanilla.json"));
    // Unlike the checksum, the release digest keeps its capitals.
    EXPECT_EQ(record["release"], "2.7/" + std::string(64, 'A'));  // the digest as received
    EXPECT_EQ(record["checksum"], crypto::sha256_hex(c.listed));  // lower case
    EXPECT_EQ(record["content"], c.installed);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(game / ".dkv-vanilla.json"));
  }
}

// The installed DATA.INI replaced by a link (to a file, or to a folder: a junction on Windows)
// is refused by its name, and no record is made of what the link leads to.
TEST(VanillaRecordLinks, ADataIniReplacedByALinkIsNotRecorded) {
  test::TempDir temp("dv-vanilla-link");
  const std::string ini_text = "[Data]\r\n0=data.grf\r\n";
  test::write_file(temp / "elsewhere" / "DATA.INI", ini_text);
  patching::Release release{"2.7", std::string(64, 'a')};
  patching::RemoteFileListPayload list;
  GameFile ini;
  ini.name = "DATA.INI";
  ini.checksum = crypto::sha256_hex(ini_text);
  ini.hash_name = ini.checksum;
  ini.bytes = ini_text.size();
  list.files.push_back(ini);
  const std::pair<const char*, fs::path> links[] = {
      {"a link to a file", temp / "elsewhere" / "DATA.INI"},
      {"a link to a folder", temp / "elsewhere"},
  };
  int n = 0;
  for (const auto& [what, leads_to] : links) {
    SCOPED_TRACE(what);
    if (leads_to.filename() == "DATA.INI" && !test::file_links_visible()) continue;  // Wine
    const fs::path game = temp / ("case-" + std::to_string(n++));
    fs::create_directories(game);
    test::make_symlink(leads_to, game / "DATA.INI");
    const patching::GamePaths paths(game);
    const auto r = patching::record_vanilla_config(paths, release, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(patching::kLinkRefusedPrefix) + (game / "DATA.INI").string());
    EXPECT_FALSE(fs::exists(game / ".dkv-vanilla.json"));
  }
}

// In the last two cases the listed and installed texts are equal, so the checksum matches and the
// content itself causes the refusal. In not_utf8 the bad byte follows "0=d", hence index 3 in the
// error. The case names become part of the test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, VanillaRecordTest,
    ::testing::Values(
        VanillaCase{"unchanged", "[Data]\r\n0=data.grf\r\n", "[Data]\r\n0=data.grf\r\n", ""},
        VanillaCase{"changed_by_another_program", "[Data]\r\n0=data.grf\r\n",
                    "[Data]\r\n0=other.grf\r\n",
                    "DATA.INI does not match the update. Use Repair files in Settings."},
        VanillaCase{"no_grf_entry", "[Data]\r\n; nothing\r\n", "[Data]\r\n; nothing\r\n",
                    "DATA.INI is empty or invalid. Use Repair files in Settings."},
        VanillaCase{"not_utf8", "0=d\xff.grf\r\n", "0=d\xff.grf\r\n",
                    "invalid utf-8 sequence of 1 bytes from index 3"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dv
