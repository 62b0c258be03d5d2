// The release tool's mirror commands against real nginx servers on loopback: the list of what a
// mirror must hold, and the check of a mirror over HTTPS, run as the operator runs the tool.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "lib/json.h"
#include "mirror_check.h"
#include "release_builder.h"
#include "services/patching/protocol.h"
#include "services/patching/server_url.h"
#include "support/case_name.h"
#include "support/installation.h"
#include "support/nginx_server.h"
#include "support/process.h"
#include "support/random_bytes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

namespace fs = std::filesystem;

using test::random_bytes;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  for (const auto& line : lines_of(out)) {
    EXPECT_NO_THROW(lines.push_back(Json::parse(line))) << line;
  }
  return lines;
}

void flip_byte(const fs::path& file, std::size_t at) {
  std::string bytes = test::read_file(file);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  fs::remove(file);  // a copy may share its bytes with another name
  test::write_file(file, bytes);
}

// Two releases (1.1 current), each with two chunked archives, one content under two names, and
// the tree served by a patch server; a mirror's folder beside it, served by a second nginx.
class MirrorCheckTest : public ::testing::Test {
 public:
  MirrorCheckTest() {
    test::write_file(source_ / "game.exe", "MZ sample client");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=rdata.grf\r\n1=data.grf\r\n");
    std::string grf = random_bytes(3 << 20, 31);
    test::write_file(source_ / "data.grf", grf);
    test::write_file(source_ / "rdata.grf", random_bytes(3 << 19, 32));
    test::write_file(source_ / "data/a.txt", "one content");
    test::write_file(source_ / "copy/a.txt", "one content");
    publish("1.0");
    grf.replace(1000000, 30000, random_bytes(30000, 33));
    test::write_file(source_ / "data.grf", grf);
    test::write_file(source_ / "game.exe", "MZ sample client, 1.1");
    publish("1.1");
  }

  void publish(const std::string& version) {
    auto r = release::publish_release({source_.path(), version, patch_.path(), true});
    ASSERT_TRUE(r) << r.error();
    digests_[version] = r->manifest_digest;
  }
  std::string release_dir(const std::string& version) {
    return "builds/duskvale/releases/" + version + "/" + digests_[version];
  }
  // The tree-relative path of a content of the release by the file it came from.
  std::string content_path(const std::string& version, const std::string& bytes) {
    return release_dir(version) + "/static/" + crypto::sha256_hex(bytes);
  }
  std::string pack_path(const std::string& bytes) {
    return "builds/duskvale/chunks/" + crypto::sha256_hex(bytes);
  }

  // What a mirror of these releases holds, from the patch tree's layout: every file of their
  // static folders (content and chunk indexes) and the pack under chunks/ of each chunked file
  // (named by its content).
  std::set<std::string> held_by_a_mirror(const std::vector<std::string>& versions) {
    std::set<std::string> paths;
    for (const auto& v : versions) {
      for (const auto& e : fs::directory_iterator(patch_ / release_dir(v) / "static")) {
        const std::string name = e.path().filename().string();
        paths.insert(release_dir(v) + "/static/" + name);
        if (fs::exists(patch_ / "builds/duskvale/chunks" / name)) {
          paths.insert("builds/duskvale/chunks/" + name);
        }
      }
    }
    return paths;
  }

  test::ProcessResult tool(std::vector<std::string> args) {
    args.insert(args.begin(), test::built_program(DV_RELEASE_TOOL).string());
    test::ProcessOptions o;
    o.env["SSL_CERT_FILE"] = patch_server_.ca_file().string();
    return test::run_process(args, o);
  }
  std::vector<std::string> listed(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"mirror-list", "--out", patch_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = tool(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines_of(r.out);
  }
  // The mirror made as an operator's script makes it: the listed paths copied, nothing else.
  void fill_mirror(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      fs::create_directories((mirror_ / p).parent_path());
      fs::copy_file(patch_ / p, mirror_ / p, fs::copy_options::overwrite_existing);
    }
  }
  struct Checked {
    int exit_code = -1;
    std::map<std::string, Json> problems;  // by path
    Json result;
  };
  Checked check_mirror(const std::string& mirror_base, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--json", "mirror-check", "--out", patch_.path().string(),
                                  "--mirror", mirror_base};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = tool(args);
    Checked c;
    c.exit_code = r.exit_code;
    for (const auto& line : json_lines(r.out)) {
      if (line.contains("event") && line["event"] == "problem") {
        EXPECT_TRUE(c.problems.emplace(line["payload"]["path"], line["payload"]).second)
            << "named twice: " << line.dump();
      }
      if (line.contains("result")) c.result = line["result"];
      if (line.contains("error")) ADD_FAILURE() << line.dump();
    }
    EXPECT_TRUE(c.result.is_object()) << r.out << r.err;
    return c;
  }

  test::TempDir source_{"dv-src"};
  test::TempDir patch_{"dv-patch"};
  test::TempDir mirror_{"dv-mirror"};
  std::map<std::string, std::string> digests_;
  test::NginxServer patch_server_{patch_.path()};
  test::NginxServer mirror_server_{mirror_.path()};
};

// The list names exactly what a mirror of the patch tree holds, read from the folder or from the
// patch server alike; a mirror made from it passes the check, is never asked for the version
// information or a file list, and serves a launcher's whole update when the patch server serves
// no content at all.
TEST_F(MirrorCheckTest, AMirrorMadeFromTheListIsCompleteAndPasses) {
  const auto current = listed();
  EXPECT_EQ(std::set<std::string>(current.begin(), current.end()), held_by_a_mirror({"1.1"}));
  EXPECT_EQ(std::set<std::string>(current.begin(), current.end()).size(), current.size());
  const auto all = listed({"--all"});
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), held_by_a_mirror({"1.0", "1.1"}));
  const auto from_server = tool({"mirror-list", "--base", patch_server_.base_url()});
  ASSERT_EQ(from_server.exit_code, 0) << from_server.err;
  EXPECT_EQ(lines_of(from_server.out), current);

  fill_mirror(current);
  auto c = check_mirror(mirror_server_.base_url() + "/");
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_TRUE(c.problems.empty()) << c.problems.begin()->second.dump();
  EXPECT_EQ(c.result["checked"], current.size());
  EXPECT_EQ(c.result["problems"], 0);
  EXPECT_EQ(c.result["mirror"], mirror_server_.base_url());
  const std::string log = mirror_server_.access_log();
  EXPECT_EQ(log.find("/current/check"), std::string::npos) << log;
  EXPECT_EQ(log.find("/fileList"), std::string::npos) << log;

  // The current release lacks what only 1.0 needs.
  c = check_mirror(mirror_server_.base_url(), {"--all"});
  EXPECT_EQ(c.exit_code, 1);
  EXPECT_EQ(c.problems.size(), all.size() - current.size());
  EXPECT_TRUE(c.problems.contains(content_path("1.0", "MZ sample client")));

  // A launcher updates a new installation from that mirror alone.
  fs::remove_all(patch_ / release_dir("1.1") / "static");
  fs::remove_all(patch_ / "builds/duskvale/chunks");
  test::Installation inst;
  test::ProcessOptions o;
  o.env["PATCHING_URL"] = patch_server_.base_url();
  o.env["PATCHING_MIRRORS"] = mirror_server_.base_url();
  o.env["SSL_CERT_FILE"] = patch_server_.ca_file().string();
  const auto run = inst.run({"patch"}, o);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* name : {"game.exe", "data.grf", "rdata.grf", "copy/a.txt"}) {
    EXPECT_EQ(test::read_file(inst.game_folder() / name), test::read_file(source_ / name)) << name;
  }
}

struct Damage {
  const char* behaviour;
  // Damages the complete mirror; returns each path the check must name with its kind.
  std::function<std::map<std::string, std::string>(MirrorCheckTest& t, const fs::path& mirror)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.behaviour; }

class MirrorDamageTest : public MirrorCheckTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(MirrorDamageTest, EachPathTheMirrorLacksOrServesWrongIsNamed) {
  fill_mirror(listed());
  const auto expected = GetParam().apply(*this, mirror_.path());
  const auto c = check_mirror(mirror_server_.base_url());
  EXPECT_EQ(c.exit_code, 1);
  std::map<std::string, std::string> kinds;
  for (const auto& [path, p] : c.problems) kinds[path] = p["kind"];
  EXPECT_EQ(kinds, expected);
  for (const auto& [path, p] : c.problems) {
    if (p["kind"] == "missing") {
      EXPECT_EQ(p["http_status"], 404) << p.dump();
    }
  }
  EXPECT_EQ(c.result["problems"], expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Mirrors, MirrorDamageTest,
    ::testing::Values(
        Damage{"a_missing_file_and_a_missing_chunk_pack",
               [](MirrorCheckTest& fixture, const fs::path& m) {
                 const std::string file = fixture.content_path("1.1", "one content");
                 const std::string pack = fixture.pack_path(test::read_file(fixture.source_ / "rdata.grf"));
                 fs::remove(m / file);
                 fs::remove(m / pack);
                 return std::map<std::string, std::string>{{file, "missing"}, {pack, "missing"}};
               }},
        Damage{"a_changed_byte_in_a_file",
               [](MirrorCheckTest& fixture, const fs::path& m) {
                 const std::string file = fixture.content_path("1.1", test::read_file(fixture.source_ / "rdata.grf"));
                 flip_byte(m / file, 700000);
                 return std::map<std::string, std::string>{{file, "wrong_digest"}};
               }},
        Damage{"a_changed_byte_in_a_chunk_pack",
               [](MirrorCheckTest& fixture, const fs::path& m) {
                 const std::string pack = fixture.pack_path(test::read_file(fixture.source_ / "data.grf"));
                 flip_byte(m / pack, (3 << 20) - 1);
                 return std::map<std::string, std::string>{{pack, "wrong_digest"}};
               }},
        Damage{"a_file_cut_short_and_one_grown",
               [](MirrorCheckTest& fixture, const fs::path& m) {
                 const std::string exe = fixture.content_path("1.1", "MZ sample client, 1.1");
                 const std::string ini = fixture.content_path("1.1", test::read_file(fixture.source_ / "DATA.INI"));
                 test::write_file(m / exe, "MZ");
                 test::write_file(m / ini, test::read_file(fixture.source_ / "DATA.INI") + "2=x.grf\r\n");
                 return std::map<std::string, std::string>{{exe, "wrong_size"}, {ini, "wrong_size"}};
               }}),
    test::BehaviourName());

// A mirror that serves every pack whole but ignores range requests (nginx's max_ranges 0, as
// some proxies and object stores behave) is named for each pack: chunked updates could not read
// it. Its files are fine.
TEST_F(MirrorCheckTest, AMirrorWithoutRangeRequestsIsNamedForEachChunkPack) {
  const auto paths = listed();
  fill_mirror(paths);
  test::NginxServer whole_only(mirror_.path(), "max_ranges 0;");
  const auto c = check_mirror(whole_only.base_url());
  EXPECT_EQ(c.exit_code, 1);
  std::map<std::string, std::string> kinds;
  for (const auto& [path, p] : c.problems) kinds[path] = p["kind"];
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {pack_path(test::read_file(source_ / "data.grf")), "no_ranges"},
                       {pack_path(test::read_file(source_ / "rdata.grf")), "no_ranges"}}));
  EXPECT_EQ(c.result["no_ranges"], 2);
  // The same mirror with ranges passes, so the range requests themselves are right.
  EXPECT_EQ(check_mirror(mirror_server_.base_url()).exit_code, 0);
  EXPECT_NE(mirror_server_.access_log().find(" 206 "), std::string::npos);
}

// Without --json: one line per problem, its path first, then the summary; status 1.
TEST_F(MirrorCheckTest, TheProblemsArePrintedWithTheirPathsAndASummary) {
  const auto paths = listed();
  fill_mirror(paths);
  const std::string file = content_path("1.1", "one content");
  fs::remove(mirror_ / file);
  const auto r = tool({"mirror-check", "--out", patch_.path().string(), "--mirror",
                       mirror_server_.base_url()});
  EXPECT_EQ(r.exit_code, 1);
  const auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], file + ": missing: status 404 Not Found");
  EXPECT_TRUE(out[1].starts_with("checked " + mirror_server_.base_url() + " for 1.1/" +
                                 digests_["1.1"] + ": " + std::to_string(paths.size()) +
                                 " paths, "))
      << out[1];
  EXPECT_TRUE(out[1].ends_with("; 1 problem (1 missing)")) << out[1];
}

// A mirror that does not answer: every path it was asked for is unreachable, and the check stops
// after the unanswered requests in a row it allows instead of waiting for each path in turn.
TEST_F(MirrorCheckTest, AMirrorThatDoesNotAnswerIsReportedAndTheCheckStops) {
  const std::string closed = "https://" + std::string(test::loopback_host_name()) + ":" +
                             std::to_string(test::free_loopback_port());
  const auto c = check_mirror(closed);
  EXPECT_EQ(c.exit_code, 1);
  ASSERT_FALSE(c.problems.empty());
  for (const auto& [path, p] : c.problems) EXPECT_EQ(p["kind"], "unreachable") << p.dump();
  EXPECT_EQ(c.result["unreachable"].get<std::size_t>() + c.result["not_checked"].get<std::size_t>(),
            listed().size());

  test::ScopedEnv trust("SSL_CERT_FILE", patch_server_.ca_file().string());
  auto source = release::folder_source(patch_.path());
  auto contents = release::mirror_contents(*source, {});
  ASSERT_TRUE(contents) << contents.error();
  std::vector<std::string> named;
  auto summary = release::check_mirror(
      patching::create_patch_http_client(), closed, contents->paths,
      [&](const release::MirrorProblem& p) { named.push_back(p.path); }, {}, {1, 2});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->unreachable, 2u);
  EXPECT_EQ(summary->not_checked, contents->paths.size() - 2);
  EXPECT_EQ(named, (std::vector<std::string>{contents->paths[0].path, contents->paths[1].path}));
}

// The mirror's address is held to the launcher's rule for mirrors; the release must be readable
// whole before anything is listed.
TEST_F(MirrorCheckTest, ARefusedAddressOrABrokenReleaseIsAnErrorBeforeAnyRequest) {
  for (const std::string& bad : std::vector<std::string>{"http://" + std::string(test::loopback_host_name()),
                                mirror_server_.base_url() + "/?x=1",
                                "https://user@" + std::string(test::loopback_host_name())}) {
    const auto r = tool({"--json", "mirror-check", "--out", patch_.path().string(), "--mirror", bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
    const auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["error"], "the mirror's address " + bad + " is refused: " +
                                     std::string(patching::kInsecureServerUrlMessage));
  }
  EXPECT_EQ(mirror_server_.access_log(), "");

  const fs::path list = patch_ / release_dir("1.1") / "fileList";
  test::write_file(list, test::read_file(list) + " ");
  const auto r = tool({"mirror-list", "--out", patch_.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("fileList: the file list does not match the digest"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dv
