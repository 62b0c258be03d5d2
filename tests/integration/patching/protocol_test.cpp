/*
 * Downloads version documents and release file lists from test servers and checks both the
 * accepted results and the exact error texts. The tests on the shared fixture set scripted
 * answers, call fetch_limited or fetch_release_manifest with the fixture's client, and compare
 * what comes back; the last test serves a release tree through nginx instead. Two parameter tables
 * drive the limit and manifest cases. Routes must be set before the fetch, and request counts and
 * access logs are read after it.
 */
#include "services/patching/protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256.h"
#include "lib/text.h"
#include "services/patching/file_rules.h"
#include "support/case_name.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/release_tree.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace dv::patching {
namespace {

// The order matters: tests look at index 0 for game.exe and at index 2 for the three bytes of
// data.grf, and compare the number of files with this list.
const std::vector<test::ReleaseFileSpec> kFiles = {
    {"game.exe", "MZ game"}, {"DATA.INI", "[Data]\r\n0=data.grf\r\n"}, {"data.grf", "grf"}};

const std::string kCheckPath = "/builds/duskvale/current/check";

// Builds the server path where a release's file list is expected. The digest goes in exactly as
// given, so an upper-case digest gives an upper-case folder: version 1.0 with digest AB ends in
// releases/1.0/AB/fileList.
std::string list_path(const Release& r) {
  return "/builds/duskvale/releases/" + r.version + "/" + r.manifest_digest + "/fileList";
}

std::string version_info(const std::string& version, const std::string& digest) {
  return R"({"version":")" + version + R"(","manifestDigest":")" + digest + R"("})";
}

class ProtocolTest : public testing::Test {
 protected:
  test::FaultServer server_;
  // Declared before client_ because members are initialised in this order: the variable is already
  // set when the client is created.
  test::ScopedEnv trust_{"SSL_CERT_FILE", test::test_certificates().ca_file.string()};
  net::HttpClient client_ = create_patch_http_client();
  std::string url(const std::string& path) const { return server_.base_url() + path; }
};

// ---- fetch_limited ----------------------------------------------------------------------------

struct LimitCase {
  const char* behaviour;
  std::size_t body_size;
  std::size_t piece_size;
  bool accepted;
};

class FetchLimitedTest : public ProtocolTest, public testing::WithParamInterface<LimitCase> {};

// The limit itself is allowed: 4096 bytes must come back whole and 4097 must be refused. In pieces
// of 1000 the 4096 bytes make four full pieces and one of 96, so the limit has to hold for the
// sum, not for a single piece.
TEST_P(FetchLimitedTest, RefusesBodiesAboveTheLimit) {
  const LimitCase& c = GetParam();
  test::FaultResponse answer = test::FaultResponse::ok(std::string(c.body_size, 'b'));
  answer.piece_size = c.piece_size;
  server_.route("/doc", {answer});
  const auto body = fetch_limited(client_, url("/doc"), kVersionInfoLimit);
  if (c.accepted) {
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(*body, answer.body);
  } else {
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text, kResponseTooLargeText);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, FetchLimitedTest,
                         testing::Values(LimitCase{"exactly_4096_bytes", 4096, 0, true},
                                         LimitCase{"exactly_4096_bytes_in_pieces", 4096, 1000, true},
                                         LimitCase{"bytes_4097", 4097, 0, false},
                                         LimitCase{"bytes_4097_last_piece_one_byte", 4097, 4096, false},
                                         LimitCase{"empty_body", 0, 0, true},
                                         LimitCase{"far_too_large", 1 << 20, 0, false}),
                         test::BehaviourName());

TEST_F(ProtocolTest, OversizedBodyIsNotReadToTheEnd) {
  // 64 MiB announced and trickled: the refusal comes with the first piece past the limit.
  test::FaultResponse answer = test::FaultResponse::ok(std::string(5000, 'x'));
  answer.announced_length = 64u << 20;
  // The whole real body is sent before the stall, so the 904 bytes over the limit of 4096 do
  // arrive and the rest of the announced length never does. A stall at 4096 or earlier would leave
  // a reader that counts bytes nothing to refuse.
  answer.stall_after = 5000;
  server_.route("/doc", {answer});
  const auto body = fetch_limited(client_, url("/doc"), kVersionInfoLimit);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, kResponseTooLargeText);
}

TEST_F(ProtocolTest, ErrorStatusIsTheClientsDescription) {
  server_.route("/doc", {test::FaultResponse::with_status(503)});
  const auto body = fetch_limited(client_, url("/doc"), kVersionInfoLimit);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text, "HTTP status server error (503 Service Unavailable) for url (" + url("/doc") + ")");
  EXPECT_EQ(body.error().kind, FailureKind::kHttpStatus);
  EXPECT_EQ(body.error().http_status, 503);
}

// ---- fetch_release_manifest -------------------------------------------------------------------------

struct Served {
  test::FaultResponse check;
  std::string list_digest;  // the list is served under this digest
  test::FaultResponse list;
};

struct ManifestCase {
  const char* behaviour;
  // A plain function pointer, so the lambdas in the table must not capture. The answers, with
  // their digests and large bodies, are built when a test runs and not when the table is
  // registered.
  Served (*serve)();
  std::string error;  // empty: accepted
  // Tells failures of the version information, which must end before the list is asked for, from
  // failures of the list itself.
  bool list_requested;
};

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The version information names `digest` and the list body is `list`.
Served serve(const std::string& version, const std::string& digest, std::string list) {
  return {test::FaultResponse::ok(version_info(version, digest)), digest,
          test::FaultResponse::ok(std::move(list))};
}

const std::string& good_list() {
  static const std::string list = test::file_list_json(kFiles);
  return list;
}

class FetchManifestTest : public ProtocolTest, public testing::WithParamInterface<ManifestCase> {};

TEST_P(FetchManifestTest, StopsAtTheFirstFailure) {
  const ManifestCase& c = GetParam();
  const Served served = c.serve();
  server_.route(kCheckPath, {served.check});
  const std::string target = list_path(Release{"1.0", served.list_digest});
  server_.route(target, {served.list});
  const auto manifest = fetch_release_manifest(client_, server_.base_url());
  if (c.error.empty()) {
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->list.files.size(), kFiles.size());
    EXPECT_EQ(manifest->list.files[0].name, "game.exe");
    // The digest must stay as the server wrote it: in the upper-case case a lowered copy would not
    // equal served.list_digest.
    EXPECT_EQ(manifest->release.manifest_digest, served.list_digest);
  } else {
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error(), c.error);
  }
  // Checked for accepted and refused cases alike; it is what proves that a bad version document
  // stops the run before the second request.
  EXPECT_EQ(server_.request_count(target) > 0, c.list_requested);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FetchManifestTest,
    testing::Values(
        ManifestCase{"good_release", [] { return serve("1.0", crypto::sha256_hex(good_list()), good_list()); },
                     "", true},
        ManifestCase{"upper_case_digest_still_verifies",
                     [] { return serve("1.0", upper(crypto::sha256_hex(good_list())), good_list()); }, "",
                     true},
        ManifestCase{"redirect_not_followed_and_fails_as_version_information",
                     [] {
                       Served s = serve("1.0", crypto::sha256_hex(good_list()), good_list());
                       // The body of the 301 is read as the version document, and its opening
                       // angle bracket starts no JSON value, hence the error at column 1. The list
                       // itself stays served and valid.
                       s.check = test::FaultResponse::redirect(301, kCheckPath, "<html>Moved</html>");
                       return s;
                     },
                     std::string(kVersionInfoUnreadablePrefix) + "invalid literal at line 1 column 1",
                     false},
        ManifestCase{"version_with_three_parts",
                     [] {
                       Served s = serve("1.0", crypto::sha256_hex(good_list()), good_list());
                       s.check = test::FaultResponse::ok(version_info("1.0.0", s.list_digest));
                       return s;
                     },
                     std::string(kInvalidReleaseText), false},
        ManifestCase{"digest_of_63_digits",
                     [] { return serve("1.0", crypto::sha256_hex(good_list()).substr(1), good_list()); },
                     std::string(kInvalidReleaseText), false},
        ManifestCase{"one_changed_byte_fails_verification_before_parsing",
                     [] {
                       std::string broken = good_list();
                       broken[0] = '[';  // would also be a parse error
                       return serve("1.0", crypto::sha256_hex(good_list()), broken);
                     },
                     std::string(kFileListVerificationText), true},
        ManifestCase{"list_without_files",
                     [] {
                       // Column 18 is the closing brace: the key takes columns 2 to 14, the colon
                       // 15 and the brackets 16 and 17. The digest is taken from this text, so
                       // verification passes and the parser is reached.
                       const std::string list = R"({"directories":[]})";
                       return serve("1.0", crypto::sha256_hex(list), list);
                     },
                     std::string(kFileListUnreadablePrefix) + "missing member `files` at line 1 column 18",
                     true},
        ManifestCase{"list_breaking_a_rule",
                     [] {
                       const std::string list = test::file_list_json({{"game.exe", "x"}});
                       return serve("1.0", crypto::sha256_hex(list), list);
                     },
                     std::string(kMissingRequiredPrefix) + "DATA.INI", true},
        ManifestCase{"list_too_large_for_its_limit",
                     [] {
                       // One byte over the limit. The digest matches and spaces are no JSON
                       // document, so the size text shows that the refusal came before parsing.
                       const std::string list(kFileListLimit + 1, ' ');
                       return serve("1.0", crypto::sha256_hex(list), list);
                     },
                     std::string(kResponseTooLargeText), true}),
    test::BehaviourName());

TEST_F(ProtocolTest, UnavailableVersionInformationNamesStatusAndUrl) {
  server_.route(kCheckPath, {test::FaultResponse::with_status(503)});
  const auto manifest = fetch_release_manifest(client_, server_.base_url());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(),
            "HTTP status server error (503 Service Unavailable) for url (" + url(kCheckPath) + ")");
}

// ---- a real server --------------------------------------------------------------------------------

TEST(ProtocolNginxTest, ReadsAReleaseFromAPathPrefix) {
  // The tree lies in mirror/a below the server's root, so the base URL has a path of its own that
  // must stay in front of builds.
  test::TempDir root;
  const auto built = test::write_release_tree(root / "mirror/a", "01.2", kFiles, {"/", "data"});
  test::NginxServer server(root.path());
  // Set after the server starts, since the certificate file comes from it, and before the client
  // is created in the next statement.
  const test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  const auto manifest = fetch_release_manifest(create_patch_http_client(), server.base_url() + "/mirror/a");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->release, built.release);
  EXPECT_EQ(manifest->list.directories, (std::vector<std::string>{"/", "data"}));
  ASSERT_EQ(manifest->list.files.size(), 3u);
  EXPECT_EQ(manifest->list.files[2].bytes, 3u);
  EXPECT_NE(server.access_log().find("GET /mirror/a/builds/duskvale/current/check 200"), std::string::npos)
      << server.access_log();
}

}  // namespace
}  // namespace dv::patching
