#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <sstream>

#include "build_config.h"
#include "crypto/sha256.h"
#include "lib/json.h"
#include "release_builder.h"
#include "platform/files.h"
#include "services/patching/chunking.h"
#include "services/patching/release_manifest.h"
#include "support/case_name.h"
#include "support/links.h"
#include "support/installation.h"
#include "support/nginx_server.h"
#include "support/random_bytes.h"
#include "support/small_volume.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

// The --json lines of a run: events first, the result or error last.
struct JsonRun {
  std::vector<Json> events;
  std::optional<Json> result;
  std::optional<std::string> error;
};

JsonRun parse_json_lines(const std::string& out) {
  JsonRun run;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line);
    if (j.contains("event")) {
      run.events.push_back(j);
    } else if (j.contains("result")) {
      run.result = j["result"];
    } else if (j.contains("error")) {
      run.error = j["error"].get<std::string>();
    }
  }
  return run;
}

std::vector<std::string> states(const JsonRun& run) {
  std::vector<std::string> out;
  for (const auto& e : run.events) {
    if (e["event"] == "patcher-state") out.push_back(e["payload"]["state"]);
  }
  return out;
}

std::vector<fs::path> partial_files(const fs::path& folder);

class PatchCommandTest : public ::testing::Test {
 protected:
  PatchCommandTest() {
    test::write_file(source_ / "game.exe", "#!/bin/sh\nexec sleep 600\n");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    test::write_file(source_ / "data.grf", std::string(100000, 'g'));
    EXPECT_TRUE(release::publish_release({source_.path(), "1.12", tree_.path(), true}));
  }
  test::ProcessOptions env(const std::string& url) {
    test::ProcessOptions o;
    o.env["PATCHING_URL"] = url;
    o.env["SSL_CERT_FILE"] = server_.ca_file().string();
    return o;
  }
  std::string log_text() {
    std::string all;
    for (const auto& f : inst_.log_files()) all += test::read_file(f);
    return all;
  }
  // Starts `patch` slowly (4 MiB a second), so that it can be killed part-way, and kills it once
  // its one partial download holds `bytes`.
  void kill_patch_when_partial_holds(std::uintmax_t bytes) {
    std::vector<std::string> argv{inst_.program().string(), "patch", "--limit-rate", "4M"};
    auto options = inst_.options();
    for (auto& [k, v] : env(server_.base_url()).env) options.env[k] = v;
    test::BackgroundProcess launcher(argv, options);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      const auto found = partial_files(inst_.game_folder());
      std::error_code ec;
      if (found.size() == 1 && fs::file_size(found.front(), ec) >= bytes && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    launcher.stop(test::kKillSignal);
  }

  test::TempDir source_{"dv-src"};
  test::TempDir tree_{"dv-tree"};
  test::NginxServer server_{tree_.path()};
  test::Installation inst_;
};

TEST_F(PatchCommandTest, PatchBringsANewInstallationUpToDate) {
  const auto r = inst_.run({"--json", "patch"}, env(server_.base_url() + "///"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto run = parse_json_lines(r.out);
  ASSERT_TRUE(run.result.has_value()) << r.out;
  EXPECT_TRUE(run.result->is_null());
  const auto seen = states(run);
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), "starting");
  EXPECT_EQ(seen[1], "checking");
  EXPECT_EQ(seen.back(), "ready");
  EXPECT_EQ(run.events.back()["payload"]["status"], "Game files are up to date.");
  EXPECT_EQ(test::read_file(inst_.game_folder() / "data.grf"), std::string(100000, 'g'));
  EXPECT_EQ(inst_.run({"version"}).out, "1.12\n");

  const std::string log = log_text();
  EXPECT_NE(log.find("] [INFO] start_patching: command invoked\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] [INFO] start_patching: completed successfully\n"), std::string::npos);
}

// A chunk store whose packs were damaged: the changed file comes whole instead, and the log says
// why.
TEST_F(PatchCommandTest, ADamagedChunkStoreFallsBackToTheWholeFileAndLogsWhy) {
  std::mt19937_64 rng(3);
  std::string grf(2 << 20, '\0');
  for (auto& c : grf) c = static_cast<char>(rng());
  test::write_file(source_ / "data.grf", grf);
  ASSERT_TRUE(release::publish_release({source_.path(), "1.13", tree_.path(), true}));
  // Installed once, so the next release finds a copy on disk to take chunks from.
  ASSERT_EQ(inst_.run({"patch"}, env(server_.base_url())).exit_code, 0);
  grf.replace(1 << 20, 1000, std::string(1000, 'x'));
  test::write_file(source_ / "data.grf", grf);
  ASSERT_TRUE(release::publish_release({source_.path(), "1.14", tree_.path(), true}));
  for (const auto& e : fs::directory_iterator(tree_ / "builds/duskvale/chunks")) {
    const auto size = fs::file_size(e.path());
    // A pack shares its bytes with its file's static copy (a hard link): the damaged pack is a
    // file of its own.
    fs::remove(e.path());
    test::write_file(e.path(), std::string(size, 'z'));
  }
  const auto r = inst_.run({"patch"}, env(server_.base_url()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_file(inst_.game_folder() / "data.grf"), grf);
  const std::string log = log_text();
  EXPECT_NE(log.find("[ERROR] update_game_files: the chunked update failed, downloading the whole "
                     "file: data.grf"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("A downloaded chunk failed verification: data.grf"), std::string::npos) << log;
}

// Each failed attempt of a download is logged with its kind and whether it is tried again.
TEST_F(PatchCommandTest, EachFailedAttemptIsLoggedWithItsKind) {
  for (const auto& e : fs::recursive_directory_iterator(tree_ / "builds/duskvale/releases")) {
    if (e.path().parent_path().filename() != "static" || fs::file_size(e.path()) != 100000) continue;
    fs::remove(e.path());  // a static copy may share its bytes with the source (a hard link)
    test::write_file(e.path(), std::string(100000, 'x'));
  }
  const auto r = inst_.run({"patch"}, env(server_.base_url()));
  EXPECT_NE(r.exit_code, 0);
  const std::string log = log_text();
  const std::string record =
      "[ERROR] download_files: a download attempt failed: data.grf | {\"details\":\"kind digest, ";
  for (const char* attempt : {"attempt 1, tried again", "attempt 2, tried again",
                              "attempt 3, not tried again"}) {
    EXPECT_NE(log.find(record + attempt + "\""), std::string::npos) << attempt << "\n" << log;
  }
  EXPECT_NE(log.find("The downloaded file failed verification. Retry the update: data.grf"),
            std::string::npos)
      << log;
}

// ---- free space ---------------------------------------------------------------------------------

// An update that cannot fit on the game folder's volume is refused after the first verification,
// before anything is fetched, with both figures; nothing in the game folder changes. The game
// folder is a small file system of its own.
struct SpaceCase {
  const char* behaviour;
  std::uint64_t volume;
  std::vector<std::pair<const char*, std::uint64_t>> files;  // besides game.exe and DATA.INI
  std::uint64_t needed;  // whole 4 KiB blocks of every file
  const char* needed_text;
};

class FreeSpaceTest : public PatchCommandTest, public testing::WithParamInterface<SpaceCase> {};

TEST_P(FreeSpaceTest, AnUpdateThatCannotFitIsRefusedBeforeAnyDownload) {
  const SpaceCase& c = GetParam();
  for (const auto& [name, size] : c.files) test::write_file(source_ / name, std::string(size, 'g'));
  ASSERT_TRUE(release::publish_release({source_.path(), "1.13", tree_.path(), true}));
  const test::SmallVolume volume(inst_.game_folder(), c.volume);
  DV_SKIP_UNLESS_MOUNTED(volume);
  const auto r = inst_.run({"--json", "patch"}, env(server_.base_url()));
  EXPECT_NE(r.exit_code, 0);
  const auto free = platform::volume_free_space(inst_.game_folder());
  ASSERT_TRUE(free);
  const std::string text = std::string("Not enough free disk space: ") + c.needed_text +
                           " MB more is needed, " + std::to_string(*free / (1024 * 1024)) +
                           " MB is free.";
  const auto run = parse_json_lines(r.out);
  EXPECT_EQ(run.error, text) << r.out;
  std::optional<Json> space;
  for (const auto& e : run.events) {
    if (e["event"] == "disk-space") space = e["payload"];
  }
  ASSERT_TRUE(space) << r.out;
  EXPECT_EQ((*space)["needed_bytes"], c.needed);
  EXPECT_EQ((*space)["free_bytes"], *free) << "nothing was written meanwhile";
  EXPECT_EQ(states(run).back(), "error");
  EXPECT_EQ(server_.access_log().find("/static/"), std::string::npos) << server_.access_log();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inst_.game_folder())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{".dkv-launcher.lock"});
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, FreeSpaceTest,
    testing::Values(
        // 3 MiB + 4 KiB + 4 KiB (game.exe and DATA.INI) on a volume of 2 MiB.
        SpaceCase{"larger_than_the_volume", 2 << 20, {{"data.grf", 3 << 20}}, 3153920, "4"},
        // Each archive fits on its own, both together do not: 3 MiB + 8 KiB on 3 MiB.
        SpaceCase{"room_for_the_largest_file_only", 3 << 20,
                  {{"data.grf", 3 << 19}, {"extra.grf", 3 << 19}}, 3153920, "4"}),
    test::BehaviourName());

TEST_F(PatchCommandTest, VerifyRepairsADamagedFileAndWritesNoLogRecord) {
  ASSERT_EQ(inst_.run({"patch"}, env(server_.base_url())).exit_code, 0);
  test::write_file(inst_.game_folder() / "data.grf", std::string(100000, 'X'));
  const auto r = inst_.run({"--json", "verify"}, env(server_.base_url()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_file(inst_.game_folder() / "data.grf"), std::string(100000, 'g'));
  bool one_file = false;
  for (const auto& e : parse_json_lines(r.out).events) {
    if (e["event"] == "patcher-state" && e["payload"]["status"] == "Files to update: 1") one_file = true;
  }
  EXPECT_TRUE(one_file) << r.out;
  const std::string log = log_text();
  std::size_t invoked = 0;
  for (std::size_t p = log.find("start_patching: command invoked"); p != std::string::npos;
       p = log.find("start_patching: command invoked", p + 1)) {
    ++invoked;
  }
  EXPECT_EQ(invoked, 1u);  // the first patch only
}

TEST_F(PatchCommandTest, NoServerConfiguredGoesStraightToError) {
  const auto r = inst_.run({"--json", "patch"}, env("  "));
  EXPECT_EQ(r.exit_code, 1);
  const std::string text = std::string("This launcher has no update server configured. Download the ") +
                           "current launcher from " + build::kWebsiteDomain + ".";
  const auto run = parse_json_lines(r.out);
  EXPECT_EQ(run.error, text);
  EXPECT_EQ(states(run), std::vector<std::string>{"error"});
  EXPECT_EQ(r.err, text + "\n");
  EXPECT_NE(log_text().find("] [ERROR] start_patching: failed | {\"error\":{\"message\":\"" + text +
                            "\"}}\n"),
            std::string::npos);
}

TEST_F(PatchCommandTest, AFailedRunEndsInErrorWithTheSameText) {
  const auto r = inst_.run({"--json", "patch"}, env("http://127.0.0.1:1"));
  EXPECT_EQ(r.exit_code, 1);
  const auto run = parse_json_lines(r.out);
  EXPECT_EQ(run.error, "The update server address is invalid. It must use HTTPS.");
  EXPECT_EQ(states(run), (std::vector<std::string>{"starting", "error"}));
  EXPECT_EQ(run.events.back()["payload"]["status"], *run.error);
}

// A game folder whose path is not UTF-8: the failure text names it with U+FFFD in place of the
// bad byte, on the JSON lines (which stay one record per line) and in the log's ERROR record.
TEST_F(PatchCommandTest, AFailureNamingAPathThatIsNotUtf8KeepsItsText) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16: the byte 0xFF of this case cannot be spelt there";
#endif
  test::Installation odd("dv-install-\xFF");
  test::write_file(odd.root() / "elsewhere.grf", "g");
  fs::create_directories(odd.game_folder());
  dv::test::make_symlink(odd.root() / "elsewhere.grf", odd.game_folder() / "data.grf");
  std::string shown = (odd.game_folder() / "data.grf").string();
  shown.replace(shown.find('\xFF'), 1, "\xEF\xBF\xBD");
  const std::string expected = "The game folder cannot use symbolic links or junctions: " + shown;

  const auto r = odd.run({"--json", "patch"}, env(server_.base_url()));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const auto run = parse_json_lines(r.out);
  EXPECT_EQ(run.error, expected);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back()["payload"]["state"], "error");
  EXPECT_EQ(run.events.back()["payload"]["status"], expected);

  std::string log;
  for (const auto& f : odd.log_files()) log += test::read_file(f);
  EXPECT_NE(log.find("[ERROR] start_patching: failed | " +
                     nlohmann::json{{"error", {{"message", expected}}}}.dump() + "\n"),
            std::string::npos)
      << log;
}

// Kills the launcher at random moments while it moves an installation from one release to the
// next: every listed file must hold its old or its new content, and the next run must finish.
// Whenever a run gets to its end before the kill, the next release (with the other content) is
// published and the pause before the kill shrinks, so every counted kill hits real work.
TEST_F(PatchCommandTest, KilledMidUpdateNeverLeavesATornFile) {
  ASSERT_EQ(inst_.run({"patch"}, env(server_.base_url())).exit_code, 0);
  std::mt19937 rng(12345);
  auto content = [&](std::size_t n, char seed) {
    std::string s(n, seed);
    for (std::size_t i = 0; i < n; i += 997) s[i] = static_cast<char>(rng());
    return s;
  };
  const std::string shared_grf = content(6 << 20, 'g');
  // Two releases to alternate between; every file differs from one to the other.
  test::TempDir variants[2] = {test::TempDir("dv-src-b"), test::TempDir("dv-src-c")};
  for (int v = 0; v < 2; ++v) {
    const fs::path dir = variants[v].path();
    const char tag = static_cast<char>('p' + v);
    test::write_file(dir / "game.exe", std::string("#!/bin/sh\nexec sleep 60") + tag + "\n");
    test::write_file(dir / "DATA.INI", std::string("[Data]\r\n0=data.grf\r\n1=more") + tag + ".grf\r\n");
    // The two data.grf share all but a stretch in the middle, so their updates take the chunked
    // path and reuse most of the file on disk.
    std::string grf = shared_grf;
    grf.replace(3 << 20, 300000, content(300000, tag));
    test::write_file(dir / "data.grf", grf);
    for (int i = 0; i < 6; ++i) {
      test::write_file(dir / ("part" + std::to_string(i) + ".grf"),
                       content(2 << 20, static_cast<char>(tag + i)));
    }
    // Stage files are left in sub-folders too.
    for (int i = 0; i < 2; ++i) {
      test::write_file(dir / "maps" / ("field" + std::to_string(i) + ".gat"),
                       content(1 << 20, static_cast<char>(tag + 8 + i)));
    }
    test::write_file(dir / (std::string("more") + tag + ".grf"), content(2 << 20, tag));
  }
  std::map<std::string, std::set<std::string>> allowed;  // name -> digests it may hold
  for (const fs::path& dir : {source_.path(), variants[0].path(), variants[1].path()}) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      allowed[e.path().lexically_relative(dir).generic_string()].insert(
          crypto::sha256_hex(test::read_file(e.path())));
    }
  }
  int version = 13;
  int target = 0;
  auto publish_next = [&] {
    ASSERT_TRUE(release::publish_release(
        {variants[target].path(), "1." + std::to_string(version), tree_.path(), true}));
  };
  publish_next();

  std::mt19937 timing(777);
  int pause_ms = 600;
  int kills = 0;
  for (int round = 0; round < 80 && kills < 20; ++round) {
    std::vector<std::string> argv{inst_.program().string(), "patch"};
    auto options = inst_.options();
    for (auto& [k, v] : env(server_.base_url()).env) options.env[k] = v;
    test::BackgroundProcess launcher(argv, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(
        10 + static_cast<int>(timing() % static_cast<unsigned>(pause_ms))));
    if (!launcher.running()) {  // it finished first: move on to the other release
      pause_ms = std::max(30, pause_ms * 2 / 3);
      ++version;
      target = 1 - target;
      publish_next();
      continue;
    }
    launcher.stop(test::kKillSignal);
    ++kills;
    for (const auto& [name, digests] : allowed) {
      const fs::path p = inst_.game_folder() / name;
      if (!fs::exists(p)) continue;  // a file not yet installed
      EXPECT_TRUE(digests.contains(crypto::sha256_hex(test::read_file(p))))
          << name << " is torn after kill " << kills;
    }
  }
  EXPECT_EQ(kills, 20);
  RecordProperty("kills", kills);
  const auto last = inst_.run({"patch"}, env(server_.base_url()));
  ASSERT_EQ(last.exit_code, 0) << last.err;
  // The killed runs left their stage files (files not yet committed) and partial downloads; the
  // last run removed the stage files, and it continued or removed every partial download.
  for (const auto& e : fs::recursive_directory_iterator(inst_.game_folder())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".dkv-stage-")) << e.path();
    EXPECT_FALSE(e.path().filename().string().starts_with(".dkv-partial-")) << e.path();
  }
  EXPECT_EQ(inst_.run({"version"}).out, "1." + std::to_string(version) + "\n");
  for (const auto& e : fs::recursive_directory_iterator(variants[target].path())) {
    if (!e.is_regular_file()) continue;
    const auto rel = e.path().lexically_relative(variants[target].path());
    EXPECT_EQ(test::read_file(inst_.game_folder() / rel), test::read_file(e.path())) << rel;
  }
}

// The partial downloads in a folder (not below it).
std::vector<fs::path> partial_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(".dkv-partial-")) out.push_back(e.path());
  }
  return out;
}

// nginx's lines for one content file since `before`: "<status> <bytes>" each.
std::vector<std::string> content_requests(const std::string& log, std::size_t before,
                                          const std::string& hash_name) {
  std::vector<std::string> out;
  std::istringstream in(log.substr(before));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string method, uri, status, bytes;
    words >> method >> uri >> status >> bytes;
    if (uri.ends_with("/static/" + hash_name)) out.push_back(status + " " + bytes);
  }
  return out;
}

// A launcher killed while it downloads a large file keeps what it had; the next run asks for the
// rest and checks the whole file, whatever happened to the partial download meanwhile.
TEST_F(PatchCommandTest, AKilledDownloadGoesOnFromWhereItStopped) {
  ASSERT_EQ(inst_.run({"patch"}, env(server_.base_url())).exit_code, 0);
  constexpr std::size_t kSize = 24 << 20;
  const std::string big = test::random_bytes(kSize, 41);
  test::write_file(source_ / "big.grf", big);
  auto published = release::publish_release({source_.path(), "1.13", tree_.path(), true});
  ASSERT_TRUE(published) << published.error();
  const std::string hash_name = crypto::sha256_hex(big);  // content is named by its digest
  test::TempDir outside{"dv-outside"};
  const fs::path outside_file = outside / "keep.bin";

  enum class Tamper { kNone, kFlippedByte, kLink, kFolder };
  const struct {
    const char* name;
    Tamper tamper;
    // What the second run asks of the server for the file: the rest, or the whole file.
    bool rest, whole;
  } cases[] = {
      {"untouched: only the rest moves", Tamper::kNone, true, false},
      {"a flipped byte: the rest, then the whole file once more", Tamper::kFlippedByte, true, true},
      {"a link in its place: never followed, the file comes whole", Tamper::kLink, false, true},
      {"a folder in its place: the file comes whole beside it", Tamper::kFolder, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(inst_.game_folder() / "big.grf");
    for (const auto& p : partial_files(inst_.game_folder())) fs::remove_all(p);
    kill_patch_when_partial_holds(kSize / 3);
    const auto found = partial_files(inst_.game_folder());
    ASSERT_EQ(found.size(), 1u);
    const fs::path partial = found.front();
    const std::uintmax_t kept = fs::file_size(partial);
    ASSERT_GT(kept, kSize / 4);
    ASSERT_LT(kept, kSize);
    EXPECT_EQ(test::read_file(partial), big.substr(0, kept));
    switch (c.tamper) {
      case Tamper::kNone:
        break;
      case Tamper::kFlippedByte: {
        std::string bytes = test::read_file(partial);
        bytes[bytes.size() / 2] ^= 0x20;
        test::write_file(partial, bytes);
        break;
      }
      case Tamper::kLink:
        if (!test::file_links_visible()) continue;  // Wine: a host link to a file is the file
        test::write_file(outside_file, big.substr(0, kept));
        fs::remove(partial);
        test::make_symlink(outside_file, partial);
        break;
      case Tamper::kFolder:
        fs::remove(partial);
        fs::create_directories(partial / "inside");
        break;
    }
    const std::size_t before = server_.access_log().size();
    const auto r = inst_.run({"--json", "patch"}, env(server_.base_url()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(inst_.game_folder() / "big.grf"), big);
    std::vector<std::string> expected;
    if (c.rest) expected.push_back("206 " + std::to_string(kSize - kept));
    if (c.whole) expected.push_back("200 " + std::to_string(kSize));
    EXPECT_EQ(content_requests(server_.access_log(), before, hash_name), expected);
    if (c.tamper == Tamper::kLink) {
      EXPECT_EQ(test::read_file(outside_file), big.substr(0, kept));
      EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    }
    if (c.tamper == Tamper::kFolder) {
      EXPECT_TRUE(fs::is_directory(partial / "inside"));
    } else {
      EXPECT_TRUE(partial_files(inst_.game_folder()).empty());
    }
    // The status says how much came from the partial download; the live progress counts it as
    // reused.
    bool said = false;
    std::uint64_t resumed = 0;
    for (const auto& e : parse_json_lines(r.out).events) {
      if (e["event"] == "patcher-state" &&
          e["payload"]["status"].get<std::string>().find(" MB resumed)") != std::string::npos) {
        said = true;
      }
      if (e["event"] == "download-progress") resumed = e["payload"]["resumedBytes"];
    }
    EXPECT_EQ(said, c.tamper == Tamper::kNone);
    EXPECT_EQ(resumed, c.tamper == Tamper::kNone ? kept : 0u);
    if (c.tamper == Tamper::kFolder) fs::remove_all(partial);
  }
}

// The bytes of the chunk store's answers since `before`, and how many answers were not ranges.
struct ChunkRequests {
  std::uint64_t bytes = 0;
  std::size_t whole = 0;
};
ChunkRequests chunk_requests(const std::string& log, std::size_t before) {
  ChunkRequests out;
  std::istringstream in(log.substr(before));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string method, uri, status;
    std::uint64_t bytes = 0;
    words >> method >> uri >> status >> bytes;
    if (uri.find("/chunks/") == std::string::npos) continue;
    out.bytes += bytes;
    if (status != "206") ++out.whole;
  }
  return out;
}

// A launcher killed during a chunked update keeps the chunks it had put together; the next run
// checks them by their digests and fetches only the chunks after them. A byte flipped in the
// partial download costs the chunks from there on, never the whole file.
TEST_F(PatchCommandTest, AKilledChunkedUpdateGoesOnFromItsVerifiedChunks) {
  constexpr std::size_t kSize = 24 << 20;
  constexpr std::size_t kChangedFrom = 2 << 20;
  constexpr std::size_t kChangedTo = 22 << 20;
  // The chunks around the changed bytes move with them: at most one largest chunk each side.
  constexpr std::size_t kEdge = 2 * patching::kDefaultChunking.max_size;
  const std::string old = test::random_bytes(kSize, 51);
  test::write_file(source_ / "big.grf", old);
  ASSERT_TRUE(release::publish_release({source_.path(), "1.13", tree_.path(), true}));
  ASSERT_EQ(inst_.run({"patch"}, env(server_.base_url())).exit_code, 0);
  std::string changed = old;
  changed.replace(kChangedFrom, kChangedTo - kChangedFrom,
                  test::random_bytes(kChangedTo - kChangedFrom, 52));
  test::write_file(source_ / "big.grf", changed);
  auto published = release::publish_release({source_.path(), "1.14", tree_.path(), true});
  ASSERT_TRUE(published) << published.error();
  ASSERT_GE(published->chunked_files, 1u);
  const std::string hash_name = crypto::sha256_hex(changed);

  const struct {
    const char* name;
    bool flip;
  } cases[] = {{"untouched: only the chunks after it move", false},
               {"a flipped byte: the chunks from the flipped one on move again", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(inst_.game_folder() / "big.grf", old);
    for (const auto& p : partial_files(inst_.game_folder())) fs::remove_all(p);
    kill_patch_when_partial_holds(8 << 20);
    const auto found = partial_files(inst_.game_folder());
    ASSERT_EQ(found.size(), 1u);
    const fs::path partial = found.front();
    const std::size_t kept = static_cast<std::size_t>(fs::file_size(partial));
    ASSERT_GE(kept, std::size_t{8} << 20);
    ASSERT_LT(kept, kChangedTo);
    // The new file's first bytes, in order: the unchanged start and the chunks fetched so far.
    EXPECT_EQ(test::read_file(partial), changed.substr(0, kept));
    // The first byte the next run cannot take from the partial download.
    std::size_t good = kept;
    if (c.flip) {
      good = kept / 2;
      std::string bytes = test::read_file(partial);
      bytes[good] ^= 0x20;
      test::write_file(partial, bytes);
    }

    const std::size_t before = server_.access_log().size();
    const auto r = inst_.run({"--json", "patch"}, env(server_.base_url()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(inst_.game_folder() / "big.grf"), changed);
    EXPECT_TRUE(content_requests(server_.access_log(), before, hash_name).empty())
        << "the whole file was downloaded";
    const ChunkRequests moved = chunk_requests(server_.access_log(), before);
    EXPECT_EQ(moved.whole, 0u);
    EXPECT_GE(moved.bytes, kChangedTo - kept);
    EXPECT_LE(moved.bytes, kChangedTo - good + kEdge);
    EXPECT_TRUE(partial_files(inst_.game_folder()).empty());
    // The live progress counts the kept chunks as resumed: whole chunks only, up to the flip.
    std::uint64_t resumed = 0;
    for (const auto& e : parse_json_lines(r.out).events) {
      if (e["event"] == "download-progress") resumed = e["payload"]["resumedBytes"];
    }
    EXPECT_LE(resumed, good);
    EXPECT_GE(resumed + kEdge, good);
  }
}

// An update killed before a newer release came leaves a partial download of content the list no
// longer names. The newer content's chunks that it holds are taken from there (found by digest,
// like those of the file on disk), and it is removed afterwards.
TEST_F(PatchCommandTest, APartialDownloadOfEarlierContentGivesItsChunksToTheNewOne) {
  constexpr std::size_t kSize = 24 << 20;
  constexpr std::size_t kEdge = 2 * patching::kDefaultChunking.max_size;
  const std::string old = test::random_bytes(kSize, 71);
  test::write_file(source_ / "big.grf", old);
  ASSERT_TRUE(release::publish_release({source_.path(), "1.13", tree_.path(), true}));
  ASSERT_EQ(inst_.run({"patch"}, env(server_.base_url())).exit_code, 0);
  // 1.14 changes most of the file; its update is killed part-way.
  std::string second = old;
  second.replace(2 << 20, 20 << 20, test::random_bytes(20 << 20, 72));
  test::write_file(source_ / "big.grf", second);
  ASSERT_TRUE(release::publish_release({source_.path(), "1.14", tree_.path(), true}));
  kill_patch_when_partial_holds(12 << 20);
  const auto earlier = partial_files(inst_.game_folder());
  ASSERT_EQ(earlier.size(), 1u);
  const std::size_t kept = static_cast<std::size_t>(fs::file_size(earlier.front()));
  ASSERT_LT(kept, std::size_t{22} << 20);
  // 1.15 keeps 1.14's changes and changes one more MiB after them.
  std::string third = second;
  third.replace(22 << 20, 1 << 20, test::random_bytes(1 << 20, 73));
  test::write_file(source_ / "big.grf", third);
  ASSERT_TRUE(release::publish_release({source_.path(), "1.15", tree_.path(), true}));

  const std::size_t before = server_.access_log().size();
  const auto r = inst_.run({"patch"}, env(server_.base_url()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_file(inst_.game_folder() / "big.grf"), third);
  EXPECT_TRUE(content_requests(server_.access_log(), before, crypto::sha256_hex(third)).empty())
      << "the whole file was downloaded";
  // Only what neither the file on disk nor the earlier partial download holds moved.
  const ChunkRequests moved = chunk_requests(server_.access_log(), before);
  EXPECT_LE(moved.bytes, (std::size_t{23} << 20) - kept + 3 * kEdge);
  EXPECT_FALSE(fs::exists(fs::symlink_status(earlier.front())));
  EXPECT_TRUE(partial_files(inst_.game_folder()).empty());
}

// A partial download of content the current release no longer lists is removed by the next run.
TEST_F(PatchCommandTest, APartialDownloadOfAnOlderReleaseIsRemoved) {
  ASSERT_EQ(inst_.run({"patch"}, env(server_.base_url())).exit_code, 0);
  constexpr std::size_t kSize = 16 << 20;
  test::write_file(source_ / "big.grf", test::random_bytes(kSize, 5));
  ASSERT_TRUE(release::publish_release({source_.path(), "1.13", tree_.path(), true}));
  {
    std::vector<std::string> argv{inst_.program().string(), "patch", "--limit-rate", "4M"};
    auto options = inst_.options();
    for (auto& [k, v] : env(server_.base_url()).env) options.env[k] = v;
    test::BackgroundProcess launcher(argv, options);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && partial_files(inst_.game_folder()).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    launcher.stop(test::kKillSignal);
  }
  const auto old_partials = partial_files(inst_.game_folder());
  ASSERT_EQ(old_partials.size(), 1u);
  const std::string newer = test::random_bytes(kSize, 6);
  test::write_file(source_ / "big.grf", newer);
  ASSERT_TRUE(release::publish_release({source_.path(), "1.14", tree_.path(), true}));
  const auto r = inst_.run({"patch"}, env(server_.base_url()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(test::read_file(inst_.game_folder() / "big.grf"), newer);
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_partials.front())));
  EXPECT_TRUE(partial_files(inst_.game_folder()).empty());
}

}  // namespace
}  // namespace dv
