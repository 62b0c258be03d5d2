// The diagnostics report as the launcher prints it (`duskvale-launcher --json diagnostics`), in a
// temporary installation against a real nginx over HTTPS.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "services/app/state.h"
#include "services/auto_updater.h"
#include "services/patching/server_url.h"
#include "support/case_name.h"
#include "support/installation.h"
#include "support/links.h"
#include "support/nginx_server.h"
#include "support/release_tree.h"
#include "support/temp_dir.h"

namespace dv {
namespace {

const std::regex kTimePrefix(R"(\[\d\d:\d\d:\d\d\.\d{3}\] )");

// The debug-log lines of a --json run, and its last line.
struct Report {
  std::vector<std::string> lines;
  std::string last;
};

Report report_of(const std::string& out) {
  Report r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line);
    if (j.contains("event")) {
      EXPECT_EQ(j["event"], "debug-log");
      r.lines.push_back(j["payload"].get<std::string>());
    } else {
      r.last = line;
    }
  }
  return r;
}

// Every line but the updater line carries the time prefix; returns the lines without it.
std::vector<std::string> without_time(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, kTimePrefix, std::regex_constants::match_continuous)) {
      out.push_back(line.substr(static_cast<std::size_t>(m.length(0))));
    } else {
      out.push_back("(no time) " + line);
    }
  }
  return out;
}

std::vector<std::string> expected_report(const test::Installation& inst, const std::string& manifest,
                                         const std::optional<std::string>& scan) {
  std::vector<std::string> lines = {"=== Duskvale Launcher Diagnostics ===",
                                    "Game directory: " + inst.game_folder().string(), manifest};
  if (scan) lines.push_back(*scan);
  lines.push_back("(no time) " + updater::updater_debug_line());
  lines.push_back("Launcher updates are checked at startup only.");
  lines.push_back("State: starting; clients: 0; status: ");
  return lines;
}

TEST(DiagnosticsReportTest, VerifiedManifestAndAScanThatSkipsLinks) {
  test::TempDir served("dv-diag-served");
  const auto release = test::write_release_tree(
      served.path(), "2.14",
      {{"game.exe", "MZ"}, {"DATA.INI", "[Data]\r\n0=data.grf\r\n"}, {"data.grf", "grf"}});
  test::NginxServer server(served.path());

  test::Installation inst;
  const auto game = inst.game_folder();
  test::write_file(game / "game.exe", "MZ");
  test::write_file(game / "System" / "x.lub", "lub");
  test::write_file(game / "System" / "deeper" / "y.txt", "y");
  // (Wine shows a host link to a file as the file itself: there only the folder link is made.)
  if (test::file_links_visible()) dv::test::make_symlink(game / "game.exe", game / "link-to-file");
  dv::test::make_symlink(game / "System", game / "link-to-folder");

  auto options = inst.options();
  options.env["PATCHING_URL"] = server.base_url() + "/";
  options.env["SSL_CERT_FILE"] = server.ca_file().string();
  const auto r = inst.run({"--json", "diagnostics"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Report report = report_of(r.out);
  EXPECT_EQ(report.last, R"({"result":null})");
  // game.exe, System/x.lub, System/deeper/y.txt and the launcher's own lock file; the two links
  // are neither counted nor followed.
  EXPECT_EQ(without_time(report.lines),
            expected_report(inst,
                            "Verified manifest: 2.14/" + release.release.manifest_digest + "; 3 files",
                            "Local regular files: 4 (full SHA-256 scanned)"));
  // Only the two documents were fetched: no content file.
  const std::string log = server.access_log();
  EXPECT_NE(log.find("/builds/duskvale/current/check"), std::string::npos) << log;
  EXPECT_NE(log.find("/fileList"), std::string::npos) << log;
  EXPECT_EQ(log.find("/static/"), std::string::npos) << log;
}

struct AddressCase {
  const char* behaviour;
  std::string patching_url;
  std::string manifest_line;
};

class DiagnosticsAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(DiagnosticsAddressTest, ManifestLineAndTheReportGoesOn) {
  const auto& c = GetParam();
  test::Installation inst;
  auto options = inst.options();
  options.env["PATCHING_URL"] = c.patching_url;
  const auto r = inst.run({"--json", "diagnostics"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Report report = report_of(r.out);
  // The game folder holds only the lock file the start-up made.
  EXPECT_EQ(without_time(report.lines),
            expected_report(inst, c.manifest_line, "Local regular files: 1 (full SHA-256 scanned)"));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DiagnosticsAddressTest,
    testing::Values(
        AddressCase{"BlanksOnlyMeanNotConfigured", "   ", "Patch service is not configured."},
        AddressCase{"PlainHttpIsRefused", "http://127.0.0.1:9",
                    "Patch manifest FAILED: " + std::string(patching::kInsecureServerUrlMessage)},
        AddressCase{"QueryIsRefused", "https://127.0.0.1:9/?x=1",
                    "Patch manifest FAILED: " + std::string(patching::kInsecureServerUrlMessage)},
        // Sent as written, this address would fail every request; it is refused up front.
        AddressCase{"BlankInThePathIsRefused", "https://127.0.0.1:9/a b",
                    "Patch manifest FAILED: " + std::string(patching::kInsecureServerUrlMessage)},
        // The parser supplies the missing slashes; sent as written, every request would fail.
        AddressCase{"SlashesLeftOutAreRefused", "https:127.0.0.1:9",
                    "Patch manifest FAILED: " + std::string(patching::kInsecureServerUrlMessage)}),
    test::BehaviourName{});

TEST(DiagnosticsReportTest, ServerDownIsAFailedLineAndTheCommandStillSucceeds) {
  test::Installation inst;
  auto options = inst.options();
  const int port = test::free_loopback_port();
  options.env["PATCHING_URL"] = "https://127.0.0.1:" + std::to_string(port);
  const auto r = inst.run({"--json", "diagnostics"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = without_time(report_of(r.out).lines);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("Patch manifest FAILED: ")) << lines[2];
  EXPECT_EQ(lines.back(), "State: starting; clients: 0; status: ");
}

// A folder name need not be UTF-8 on this system; the report shows it with U+FFFD in place of
// the bytes that are not, and every line still reaches the window.
TEST(DiagnosticsReportTest, AGameFolderPathThatIsNotUtf8IsShownWithReplacementCharacters) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names are UTF-16: the byte 0xFF of this case cannot be spelt there";
#endif
  test::Installation inst("dv-diag-\xFF");
  auto options = inst.options();
  options.env["PATCHING_URL"] = "";
  const auto r = inst.run({"--json", "diagnostics"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const Report report = report_of(r.out);
  EXPECT_EQ(report.last, R"({"result":null})");
  std::string shown = inst.game_folder().string();
  const auto at = shown.find('\xFF');
  ASSERT_NE(at, std::string::npos);
  shown.replace(at, 1, "\xEF\xBF\xBD");
  const auto lines = without_time(report.lines);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[1], "Game directory: " + shown);
  EXPECT_EQ(lines[2], "Patch service is not configured.");
  EXPECT_EQ(lines[3], "Local regular files: 1 (full SHA-256 scanned)");
}

}  // namespace
}  // namespace dv
