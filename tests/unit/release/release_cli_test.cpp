/*
 * Runs the built release tool as a child process and judges it by its exit status and output. The
 * fixture writes a small game folder and leaves an empty output folder; tool() starts one command,
 * and json_lines() turns its output into objects. The long test takes one tree through publish, a
 * dry prune, a passing check and, once a file is damaged, two failing checks, so its steps depend
 * on their order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "lib/json.h"
#include "support/process.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "support/windows/host_programs.h"
#endif

namespace dv {
namespace {

namespace fs = std::filesystem;

test::ProcessResult tool(const std::vector<std::string>& args) {
#ifdef _WIN32
  // The build names the tool by its host path; a Windows program is started by its Windows name.
  std::vector<std::string> argv{test::windows_path_of_host(DV_RELEASE_TOOL).string()};
#else
  std::vector<std::string> argv{DV_RELEASE_TOOL};
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_process(argv);
}

// Every line one JSON object; the last one the result or the error.
std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // An empty line or one that is not JSON fails the test here and adds no element, while the
    // loop reads on. The result can therefore be shorter than the output, or empty.
    EXPECT_NO_THROW(lines.push_back(Json::parse(line))) << line;
  }
  return lines;
}

// gtest builds a new fixture for each test, so a tree published by one test is not there for the
// next.
class ReleaseCliTest : public ::testing::Test {
 protected:
  ReleaseCliTest() {
    test::write_file(source_ / "game.exe", "MZ game");
    test::write_file(source_ / "DATA.INI", "[Data]\r\n0=data.grf\r\n");
    test::write_file(source_ / "data.grf", std::string(2 << 20, 'g'));
  }
  test::TempDir source_{"dv-cli-src"};
  test::TempDir root_{"dv-cli-root"};
};

TEST_F(ReleaseCliTest, EachCommandHasItsOwnHelp) {
  for (const std::string command : {"publish", "prune", "check", "mirror-list", "mirror-check"}) {
    const auto r = tool({command, "--help"});
    EXPECT_EQ(r.exit_code, 0) << command;
    // The space after the name ends it: usage text for a longer name with the same beginning would
    // not match.
    EXPECT_TRUE(r.out.starts_with("Usage: duskvale-release " + command + " ")) << r.out;
  }
  const auto r = tool({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("prune"), std::string::npos);
  EXPECT_NE(r.out.find("mirror-check"), std::string::npos);
}

TEST_F(ReleaseCliTest, EveryCommandWritesOneJsonObjectALine) {
  const auto published = tool({"publish", "--json", "--source", source_.path().string(),
                               "--version", "1.0", "--out", root_.path().string()});
  ASSERT_EQ(published.exit_code, 0) << published.err;
  auto lines = json_lines(published.out);
  ASSERT_FALSE(lines.empty());
  const Json result = lines.back()["result"];
  EXPECT_EQ(result["version"], "1.0");
  // The sizes of the fixture's three files: 2 MiB of data.grf, 7 bytes of game.exe and 20 of
  // DATA.INI (8 for the section line, 12 for the entry), 2097179 in all. A change to their
  // contents must be carried over here.
  EXPECT_EQ(result["bytes"], (2u << 20) + 7u + 20u);
  ASSERT_TRUE(result["added"].is_array());
  for (const auto& a : result["added"]) {
    EXPECT_EQ(fs::file_size(root_ / a["path"].get<std::string>()), a["bytes"].get<std::uint64_t>());
  }
  // Comparing i + 1 leaves out the last line, the result, without subtracting from an unsigned
  // size.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["event"], "progress");

  // A dry run, because the checks below still need the tree.
  const auto pruned = tool({"prune", "--json", "--out", root_.path().string(), "--keep", "1", "--dry-run"});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  lines = json_lines(pruned.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["result"]["dry_run"], true);
  EXPECT_EQ(lines[0]["result"]["kept"].size(), 1u);

  auto checked = tool({"check", "--json", "--out", root_.path().string()});
  ASSERT_EQ(checked.exit_code, 0) << checked.out;
  EXPECT_EQ(json_lines(checked.out).back()["result"]["problems"], 0);

  const std::string digest = result["manifest_digest"];
  // The release's folder is named by its version and manifest digest. Other content in its file
  // list must give one problem line, and the result line still follows it.
  test::write_file(root_ / "builds/duskvale/releases/1.0" / digest / "fileList", "{}");
  checked = tool({"check", "--json", "--out", root_.path().string()});
  EXPECT_EQ(checked.exit_code, 1);
  lines = json_lines(checked.out);
  ASSERT_EQ(lines.size(), 2u) << checked.out;
  EXPECT_EQ(lines[0]["event"], "problem");
  EXPECT_EQ(lines[0]["payload"]["path"], "builds/duskvale/releases/1.0/" + digest + "/fileList");
  EXPECT_EQ(lines[1]["result"]["problems"], 1);

  // Without --json: the problem with its path, and status 1.
  checked = tool({"check", "--out", root_.path().string()});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_TRUE(checked.out.starts_with("builds/duskvale/releases/1.0/" + digest + "/fileList: "))
      << checked.out;
}

TEST_F(ReleaseCliTest, AFailureIsOneJsonErrorAndStatusOne) {
  // Nothing was published in this test, so root_ holds no tree for prune to work on.
  const auto r = tool({"prune", "--json", "--out", root_.path().string(), "--keep", "1"});
  EXPECT_EQ(r.exit_code, 1);
  const auto lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["error"].get<std::string>().starts_with("no published tree at ")) << r.out;
}

}  // namespace
}  // namespace dv
