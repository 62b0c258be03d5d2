// Mirrors of the patch server's content, with real nginx servers on loopback: the release
// information and the file list come from the patch server, the content from any base, and every
// byte is checked against the file list wherever it came from.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "lib/json.h"
#include "net/http_client.h"
#include "release_builder.h"
#include "services/app/app.h"
#include "services/diagnostics/logging.h"
#include "services/patching/installer.h"
#include "shell/headless/headless_shell.h"
#include "support/nginx_server.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

const char* const kFiles[] = {"game.exe", "DATA.INI", "data.grf", "rdata.grf", "data/sprites/a.spr"};

// How many requests of nginx's access log name this text.
std::size_t requests_naming(const test::NginxServer& server, const std::string& text) {
  const std::string log = server.access_log();
  std::size_t n = 0;
  for (std::size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
  return n;
}

// A mirror's tree: the patch server's, file by file (fs::copy of a folder into an existing one
// fails with mingw's library).
void copy_tree(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else {
      fs::copy_file(entry.path(), target);
    }
  }
}

class MirrorTest : public ::testing::Test {
 protected:
  MirrorTest() {
    test::write_file(source_ / "game.exe", "MZ sample client");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=rdata.grf\r\n1=data.grf\r\n");
    test::write_file(source_ / "data.grf", std::string(300000, 'd'));
    test::write_file(source_ / "rdata.grf", std::string(200000, 'r'));
    test::write_file(source_ / "data/sprites/a.spr", "sprite a");
    auto r = release::publish_release({source_.path(), "1.0", patch_.path(), true});
    EXPECT_TRUE(r) << r.error();
    digest_ = r->manifest_digest;
    for (const test::TempDir* mirror : {&mirror_, &second_}) copy_tree(patch_.path(), mirror->path());
  }

  fs::path static_folder(const fs::path& root) const {
    return root / "builds/duskvale/releases/1.0" / digest_ / "static";
  }
  // The content file of `name` below a tree: named by the digest of the source's content.
  fs::path content_file(const fs::path& root, const std::string& name) const {
    for (const auto& entry : fs::directory_iterator(static_folder(root))) {
      if (test::read_file(entry.path()) == test::read_file(source_ / name)) return entry.path();
    }
    ADD_FAILURE() << name;
    return {};
  }

  Result<> update(const std::string& base, const std::vector<std::string>& mirrors) {
    const auto client = net::HttpClient::create_patch_client();
    return patching::update_game_files(app_, base, game_.path(), client, mirrors);
  }

  void expect_matches_source() {
    for (const char* rel : kFiles) {
      EXPECT_EQ(test::read_file(game_ / rel), test::read_file(source_ / rel)) << rel;
    }
  }

  test::TempDir source_{"dv-src"};
  test::TempDir patch_{"dv-patch"};
  test::TempDir mirror_{"dv-mirror"};
  test::TempDir second_{"dv-mirror2"};
  test::TempDir game_{"dv-game"};
  std::string digest_;
  shell::HeadlessShell shell_{"/nonexistent"};
  TaskPool pool_{1};
  App app_{shell_, pool_};
};

// The patch server's static folder is gone once its release information is served: the run
// completes from the mirror, and the mirror is never asked for the release information.
TEST_F(MirrorTest, APatchServerWithoutContentCompletesFromTheConfiguredMirror) {
  test::NginxServer patch(patch_.path());
  test::NginxServer mirror(mirror_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", patch.ca_file().string());
  fs::remove_all(static_folder(patch_.path()));

  auto r = update(patch.base_url(), {mirror.base_url() + "/"});
  ASSERT_TRUE(r) << r.error();
  expect_matches_source();
  EXPECT_EQ(requests_naming(mirror, "/static/"), std::size(kFiles));
  EXPECT_EQ(requests_naming(mirror, "/current/check"), 0u);
  EXPECT_EQ(requests_naming(mirror, "/fileList"), 0u);
  EXPECT_EQ(requests_naming(patch, "/current/check"), 1u);
}

// The release information names the mirrors a launcher learns without an update; an entry that
// fails the address rule or is no text is skipped, never fatal.
TEST_F(MirrorTest, MirrorsAnnouncedByTheReleaseInformationAreUsedAndBadEntriesSkipped) {
  test::NginxServer patch(patch_.path());
  test::NginxServer mirror(mirror_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", patch.ca_file().string());
  const fs::path check = patch_ / "builds/duskvale/current/check";
  auto info = Json::parse(test::read_file(check));
  info["mirrors"] = Json::array({"http://127.0.0.1:1", 7, mirror.base_url()});
  test::write_file(check, info.dump());
  fs::remove_all(static_folder(patch_.path()));

  auto r = update(patch.base_url(), {});
  ASSERT_TRUE(r) << r.error();
  expect_matches_source();
  EXPECT_EQ(requests_naming(mirror, "/static/"), std::size(kFiles));
}

// A mirror that serves one changed byte is refused, logged with its address, and the file is
// fetched from the next base.
TEST_F(MirrorTest, AMirrorServingAChangedByteIsRefusedAndTheFileComesFromElsewhere) {
  static test::TempDir logs{"dv-logs"};
  logging::init_logging(logs.path());  // the first call of this program wins
  test::NginxServer patch(patch_.path());
  test::NginxServer mirror(mirror_.path());
  test::NginxServer second(second_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", patch.ca_file().string());
  const fs::path damaged = content_file(mirror_.path(), "data.grf");
  std::string bytes = test::read_file(damaged);
  bytes[1234] = 'X';
  test::write_file(damaged, bytes);
  fs::remove(content_file(patch_.path(), "data.grf"));

  auto r = update(patch.base_url(), {mirror.base_url(), second.base_url()});
  ASSERT_TRUE(r) << r.error();
  expect_matches_source();
  const std::string name = damaged.filename().string();
  EXPECT_EQ(requests_naming(mirror, name), 1u);
  EXPECT_EQ(requests_naming(second, name), 1u);
  EXPECT_EQ(requests_naming(second, "/static/"), 1u);  // nothing else was needed from it

  logging::flush_logs();
  const auto log_file = logging::current_log_file();
  ASSERT_TRUE(log_file.has_value());
  std::size_t named = 0;
  for (std::istringstream in(test::read_file(*log_file)); !in.eof();) {
    std::string line;
    std::getline(in, line);
    if (line.find("a mirror served content that does not match") == std::string::npos) continue;
    EXPECT_NE(line.find(mirror.base_url()), std::string::npos) << line;
    EXPECT_NE(line.find("data.grf"), std::string::npos) << line;
    ++named;
  }
  EXPECT_EQ(named, 1u);
}

// Every base is down (each answers 404 for the content): the run ends with the text a single
// server gives, naming the address asked last, after every base was asked for the file.
TEST_F(MirrorTest, EveryBaseDownEndsWithTheUsualFailureText) {
  test::NginxServer patch(patch_.path());
  test::NginxServer mirror(mirror_.path());
  test::ScopedEnv trust("SSL_CERT_FILE", patch.ca_file().string());
  fs::remove_all(static_folder(patch_.path()));
  fs::remove_all(static_folder(mirror_.path()));
  auto alone = update(patch.base_url(), {});
  ASSERT_FALSE(alone);
  const std::size_t at = alone.error().find(patch.base_url());
  ASSERT_NE(at, std::string::npos) << alone.error();
  const std::string head = alone.error().substr(0, at);
  const std::size_t patch_requests = requests_naming(patch, "/static/");

  auto r = update(patch.base_url(), {mirror.base_url()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(head + patch.base_url() + "/builds/") ||
              r.error().starts_with(head + mirror.base_url() + "/builds/"))
      << r.error() << "\nalone: " << alone.error();
  EXPECT_GT(requests_naming(patch, "/static/"), patch_requests);
  EXPECT_GE(requests_naming(mirror, "/static/"), 1u);
  EXPECT_FALSE(fs::exists(game_ / "data.grf"));
}

// A chunked update takes the chunks it lacks from a mirror when the patch server cannot give
// them: its chunk store gone, or serving a changed byte in every pack. The file is put together
// from ranges all the same, never downloaded whole.
TEST_F(MirrorTest, ChunkRangesComeFromAMirrorWhenThePatchServerCannotServeThem) {
  constexpr std::size_t kSize = 3 << 20;
  const std::string old = test::random_bytes(kSize, 61);
  std::string changed = old;
  changed.replace(kSize / 2, 200000, test::random_bytes(200000, 62));
  const fs::path packs = patch_ / "builds/duskvale/chunks";
  const struct {
    const char* name;
    bool damaged;  // else removed
  } cases[] = {{"the patch server's chunk store is gone", false},
               {"the patch server's packs each have a changed byte", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const test::TempDir* tree : {&patch_, &mirror_}) {
      for (const auto& e : fs::directory_iterator(tree->path())) fs::remove_all(e.path());
    }
    test::write_file(source_ / "data.grf", old);
    ASSERT_TRUE(release::publish_release({source_.path(), "1.1", patch_.path(), true}));
    {
      test::NginxServer patch(patch_.path());
      test::ScopedEnv trust("SSL_CERT_FILE", patch.ca_file().string());
      ASSERT_TRUE(update(patch.base_url(), {}));
    }
    test::write_file(source_ / "data.grf", changed);
    auto published = release::publish_release({source_.path(), "1.2", patch_.path(), true});
    ASSERT_TRUE(published) << published.error();
    ASSERT_GE(published->chunked_files, 1u);
    copy_tree(patch_.path(), mirror_.path());
    for (const auto& e : fs::directory_iterator(packs)) {
      if (e.path().filename() == "catalog") continue;
      std::string bytes = test::read_file(e.path());
      // A pack shares its bytes with its file's static copy (a hard link): a file of its own.
      fs::remove(e.path());
      if (!c.damaged) continue;
      for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(~bytes[i]);
      test::write_file(e.path(), bytes);
    }
    test::NginxServer patch(patch_.path());
    test::NginxServer mirror(mirror_.path());
    test::ScopedEnv trust("SSL_CERT_FILE", patch.ca_file().string());
    auto r = update(patch.base_url(), {mirror.base_url()});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(test::read_file(game_ / "data.grf"), changed);
    const std::string hash_name = crypto::sha256_hex(changed);
    EXPECT_EQ(requests_naming(patch, "/static/" + hash_name), 0u);
    EXPECT_EQ(requests_naming(mirror, "/static/" + hash_name), 0u);
    EXPECT_GE(requests_naming(mirror, "/chunks/"), 1u);
  }
}

}  // namespace
}  // namespace dv
