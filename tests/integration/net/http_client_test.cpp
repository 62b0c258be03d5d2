// The HTTP client against the fault server and a real nginx, one suite for both backends: it runs
// on Linux against libcurl and under Wine against WinHTTP (the fault server and nginx are then
// the host's programs), so both give a player the same answers and the same texts. What only one
// backend does is tested beside it (curl/, winhttp/).

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "support/case_name.h"
#include "support/fault_server.h"
#include "support/nginx_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#ifdef _WIN32
#include "support/windows/host_programs.h"
#endif

namespace dv::net {
namespace {

using namespace std::chrono_literals;

// Sends requests to servers whose answers each case sets per path, and checks the outcome, the
// error text and kind, and the pieces handed to the receiver. The usual order is to set
// SSL_CERT_FILE, register a route, create the client and then fetch, because the client takes its
// trust settings when it is created. Tables cover statuses and timing, and separate cases cover
// headers, trust and nginx. The last two run transfers through MultiTransfer, where receivers work
// on other threads and completions come back on the thread that called run.
struct Received {
  std::string body;
  int pieces = 0;
};

// The receiver keeps a reference, so the Received must outlive the transfer. Returning true asks
// for the next piece; returning false would end the transfer.
PieceReceiver collect(Received& into) {
  return [&into](std::string_view piece) {
    into.body.append(piece);
    ++into.pieces;
    return true;
  };
}

class FaultServerTest : public testing::Test {
 protected:
  test::FaultServer server_;
  // As a member this is in place before the test body creates a client, and it lasts until the
  // fixture is destroyed.
  test::ScopedEnv trust_{"SSL_CERT_FILE", test::test_certificates().ca_file.string()};
  std::string url(const std::string& path) const { return server_.base_url() + path; }
};

// ---- statuses --------------------------------------------------------------------------------

struct StatusCase {
  const char* behaviour;
  test::FaultResponse answer;
  const char* error;  // empty: accepted; "%URL%" stands for the request URL
  // Compared only in accepted rows. A refused row holds 0 here, and its status is checked against
  // the one the server was told to send.
  long status;
  const char* body;
};

// FaultServerTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class StatusTest : public FaultServerTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, ErrorStatusesFailNamingStatusAndUrl) {
  const StatusCase& c = GetParam();
  server_.route("/doc", {c.answer});
  const HttpClient client = HttpClient::create_patch_client();
  Received received;
  const auto result = client.get(url("/doc"), {}, collect(received));
  std::string expected_error = c.error;
  if (const auto at = expected_error.find("%URL%"); at != std::string::npos) {
    // 5 is the length of "%URL%". The table cannot spell the URL itself, since it depends on the
    // address of the server each test starts.
    expected_error.replace(at, 5, url("/doc"));
  }
  if (expected_error.empty()) {
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, c.status);
    EXPECT_EQ(received.body, c.body);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, expected_error);
    // The kind and the status come with the text, for the retry and the log.
    EXPECT_EQ(result.error().kind, FailureKind::kHttpStatus);
    EXPECT_EQ(result.error().http_status, c.answer.status);
    EXPECT_EQ(received.pieces, 0) << "the body of an error answer is never passed on";
  }
}

// The rows fix both ends of the refused range: 400 and 599 fail, while 399 and 600 pass with their
// bodies. The server's own phrase does not reach the text: it sends "Nope" with 404 and the error
// says "Not Found". 599 has no standard phrase, so its text shows the number alone.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    testing::Values(
        StatusCase{"ok_body_passed_on", test::FaultResponse::ok("hello"), "", 200, "hello"},
        StatusCase{"status_503", test::FaultResponse::with_status(503, "Busy", "down"),
                   "HTTP status server error (503 Service Unavailable) for url (%URL%)", 0, ""},
        StatusCase{"status_404", test::FaultResponse::with_status(404, "Nope", "missing"),
                   "HTTP status client error (404 Not Found) for url (%URL%)", 0, ""},
        StatusCase{"status_400_lowest_refused", test::FaultResponse::with_status(400, "X", "x"),
                   "HTTP status client error (400 Bad Request) for url (%URL%)", 0, ""},
        StatusCase{"status_599_highest_refused", test::FaultResponse::with_status(599, "X", "x"),
                   "HTTP status server error (599) for url (%URL%)", 0, ""},
        StatusCase{"status_399_accepted", test::FaultResponse::with_status(399, "X", "body"), "",
                   399, "body"},
        StatusCase{"status_600_accepted", test::FaultResponse::with_status(600, "X", "body"), "",
                   600, "body"},
        StatusCase{"redirect_not_followed", test::FaultResponse::redirect(301, "/elsewhere", "moved"),
                   "", 301, "moved"},
        StatusCase{"empty_error_body_still_refused", test::FaultResponse::with_status(500, "X", ""),
                   "HTTP status server error (500 Internal Server Error) for url (%URL%)", 0, ""}),
    test::BehaviourName());

TEST_F(FaultServerTest, RedirectTargetIsNeverRequested) {
  server_.route("/doc", {test::FaultResponse::redirect(302, url("/elsewhere"), "moved")});
  // The target would answer 200 with its own body, so a client that followed the redirect would
  // fail both the status check and the request count.
  server_.route("/elsewhere", {test::FaultResponse::ok("followed")});
  Received received;
  const auto result = HttpClient::create_patch_client().get(url("/doc"), {}, collect(received));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 302);
  EXPECT_EQ(server_.request_count("/elsewhere"), 0u);
}

TEST_F(FaultServerTest, SendsExactlyTheLauncherHeaders) {
  server_.route("/doc", {test::FaultResponse::ok("x")});
  Received received;
  ASSERT_TRUE(HttpClient::create_patch_client().get(url("/doc"), {}, collect(received)));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/doc");
  std::map<std::string, std::string> headers;
  // Starts at the end of the request line, so "GET ..." is not taken for a header. Each turn reads
  // the text between one line break and the next, and the last line runs to the end of the head if
  // no break follows it.
  std::size_t at = requests[0].head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t next = requests[0].head.find("\r\n", at + 2);
    const std::string line = requests[0].head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    const auto colon = line.find(": ");
    // Lines without ": ", such as an empty one at the end, are passed over. Names are stored as
    // sent, so the lookups below depend on their upper and lower case.
    if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 2);
    at = next;
  }
  EXPECT_EQ(headers["User-Agent"], kPatchUserAgent);
  // The check above would follow any change to the constant; the fixed length makes an accidental
  // edit of the text show.
  EXPECT_EQ(kPatchUserAgent.size(), 132u);
  EXPECT_EQ(headers["Accept"], "*/*");
  // Uses count() because operator[] would insert the missing name, and the size check at the end
  // would then count it.
  EXPECT_EQ(headers.count("Accept-Encoding"), 0u);
  // Besides the launcher's two headers only the transport's own: Host, and WinHTTP's
  // "Connection: Keep-Alive". No encoding asked for, no cookie, no credentials.
  headers.erase("Host");
  headers.erase("Connection");
  // The two left are User-Agent and Accept; any further header the client sends fails here.
  EXPECT_EQ(headers.size(), 2u) << requests[0].head;
}

TEST_F(FaultServerTest, KeepsNoCookie) {
  test::FaultResponse set = test::FaultResponse::ok("set");
  // Path=/ makes the cookie apply to /doc as well, and one client makes both requests, so a client
  // that stored cookies would send it with the second.
  set.headers.emplace_back("Set-Cookie", "session=1; Path=/");
  server_.route("/cookie", {set});
  server_.route("/doc", {test::FaultResponse::ok("x")});
  const HttpClient client = HttpClient::create_patch_client();
  Received first;
  Received second;
  ASSERT_TRUE(client.get(url("/cookie"), {}, collect(first)));
  ASSERT_TRUE(client.get(url("/doc"), {}, collect(second)));
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.head.find("Cookie"), std::string::npos) << request.head;
  }
}

TEST_F(FaultServerTest, EncodedBodyIsPassedOnUndecoded) {
  // The length is given because the fourth byte is zero: built from the literal alone, the string
  // would end after three bytes.
  test::FaultResponse answer = test::FaultResponse::ok(std::string("\x1f\x8b\x08\x00raw", 7));
  answer.headers.emplace_back("Content-Encoding", "gzip");
  server_.route("/doc", {answer});
  Received received;
  ASSERT_TRUE(HttpClient::create_patch_client().get(url("/doc"), {}, collect(received)));
  EXPECT_EQ(received.body, answer.body);
}

TEST_F(FaultServerTest, FailureThenSuccessAreSeparateAnswers) {
  // The answers are served in order, one per request. If get() retried by itself, the first call
  // would already receive "fine" and succeed.
  server_.route("/doc", {test::FaultResponse::with_status(503), test::FaultResponse::ok("fine")});
  const HttpClient client = HttpClient::create_patch_client();
  Received first;
  EXPECT_FALSE(client.get(url("/doc"), {}, collect(first)));
  Received second;
  const auto result = client.get(url("/doc"), {}, collect(second));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(second.body, "fine");
}

// ---- bodies and time-outs ----------------------------------------------------------------------

struct TimingCase {
  const char* behaviour;
  test::FaultResponse answer;
  // Limit for the whole request. 0 ms sets none: the steady slow body runs for about 3 s with it
  // and passes.
  std::chrono::milliseconds total;
  const char* error_contains;  // empty: accepted with the whole body
  FailureKind kind = FailureKind::kOther;  // of the failure
};

// The length of the transfer follows from the three values: 800 bytes in pieces of 100 with 400 ms
// between them make 8 pieces and about 3 s.
test::FaultResponse slow_body(std::size_t size, std::size_t piece, std::chrono::milliseconds pause) {
  test::FaultResponse r = test::FaultResponse::ok(std::string(size, 'x'));
  r.piece_size = piece;
  r.piece_delay = pause;
  return r;
}

// Sends the first bytes of a 100-byte body and then goes silent, so what ends the request must be
// the client's own limit.
test::FaultResponse stalled(std::size_t after) {
  test::FaultResponse r = test::FaultResponse::ok(std::string(100, 'x'));
  r.stall_after = after;
  return r;
}

test::FaultResponse late_head(std::chrono::milliseconds delay) {
  test::FaultResponse r = test::FaultResponse::ok("late");
  r.head_delay = delay;
  return r;
}

// The announced length is independent of the body, so it can be smaller than what is sent or
// larger.
test::FaultResponse announced(std::string body, std::uint64_t length) {
  test::FaultResponse r = test::FaultResponse::ok(std::move(body));
  r.announced_length = length;
  return r;
}

class TimingTest : public FaultServerTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(TimingTest, ReadTimeOutIsTheLongestSilence) {
  const TimingCase& c = GetParam();
  server_.route("/doc", {c.answer});
  // Same constructor as the patch run, shorter limits.
  const HttpClient client = HttpClient::create_patch_client(HttpLimits{2s, 1s});
  Received received;
  const auto result = client.get(url("/doc"), RequestOptions{c.total, {}}, collect(received));
  if (c.error_contains[0] == '\0') {
    ASSERT_TRUE(result) << result.error().text;
    // A body longer than announced is expected only up to the announced length: "abcdef" with 5
    // gives "abcde". Both arms yield a temporary string, which the reference keeps alive to the
    // end of the block.
    const std::string& expected =
        c.answer.announced_length ? c.answer.body.substr(0, *c.answer.announced_length) : c.answer.body;
    EXPECT_EQ(received.body, expected);
  } else {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find(c.error_contains), std::string::npos) << result.error().text;
    EXPECT_NE(result.error().text.find(url("/doc")), std::string::npos) << result.error().text;
    EXPECT_EQ(result.error().kind, c.kind) << failure_kind_name(result.error().kind);
  }
}

// In the row with the total limit each silence is 400 ms, well under 1 s, so only the 1.5 s total
// can end the body. The two stall rows repeat one answer because a row holds a single fragment of
// the text to look for. A body that ends early is a connection failure, not a time-out.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TimingTest,
    testing::Values(
        // 8 pieces 400 ms apart: 3 s in all, never 1 s of silence.
        TimingCase{"steady_slow_body_passes", slow_body(800, 100, 400ms), 0ms, ""},
        TimingCase{"stall_mid_body_times_out", stalled(10), 0ms,
                   "error reading response body for url", FailureKind::kTimeout},
        TimingCase{"stall_message_names_the_silence", stalled(10), 0ms,
                   "no data received for 1 seconds", FailureKind::kTimeout},
        TimingCase{"late_head_times_out", late_head(2500ms), 0ms, "error sending request for url",
                   FailureKind::kTimeout},
        TimingCase{"total_limit_ends_slow_body", slow_body(800, 100, 400ms), 1500ms,
                   "operation timed out for url", FailureKind::kTimeout},
        TimingCase{"one_byte_more_than_announced_is_cut", announced("abcdef", 5), 0ms, ""},
        TimingCase{"body_shorter_than_announced_fails", announced("abc", 10), 0ms,
                   "error reading response body for url", FailureKind::kConnection}),
    test::BehaviourName());

TEST_F(FaultServerTest, ReceiverCanEndTheTransfer) {
  server_.route("/doc", {slow_body(1000, 100, 10ms)});
  int pieces = 0;
  const auto result = HttpClient::create_patch_client().get(url("/doc"), {}, [&](std::string_view) {
    // Pieces 1 and 2 return true and the third returns false. The count must then stay at 3, which
    // shows that the receiver is not called again after refusing.
    return ++pieces < 3;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, kAbortedByReceiverText);
  EXPECT_EQ(result.error().kind, FailureKind::kCancelled);
  EXPECT_EQ(pieces, 3);
}

TEST(HttpClientTest, PlainHttpIsRefusedBeforeConnecting) {
  // The empty receiver will do because no body can arrive. An attempt to connect would end as
  // kConnection, so the kOther below shows that the scheme was refused first.
  const auto result = HttpClient::create_patch_client().get("http://127.0.0.1:9/x", {}, {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("error sending request for url (http://127.0.0.1:9/x)"),
            std::string::npos)
      << result.error().text;
  EXPECT_NE(result.error().text.find("not supported"), std::string::npos) << result.error().text;
  EXPECT_EQ(result.error().kind, FailureKind::kOther) << "no attempt can help";
}

TEST(HttpClientTest, ClosedPortFailsToConnect) {
  const int port = test::free_loopback_port();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  const auto result = HttpClient::create_patch_client().get(url, {}, {});
  ASSERT_FALSE(result);
  // rfind with position 0 tests for a prefix. What follows the colon is the backend's own
  // description and is left unchecked.
  EXPECT_EQ(result.error().text.rfind("error sending request for url (" + url + "): ", 0), 0u)
      << result.error().text;
  EXPECT_EQ(result.error().kind, FailureKind::kConnection);
}

// ---- trust -----------------------------------------------------------------------------------

class TrustTest : public testing::Test {
 protected:
  // This fixture does not build on FaultServerTest, which would set SSL_CERT_FILE for every case;
  // here each case chooses the value itself before it creates a client.
  test::FaultServer server_;
  void SetUp() override { server_.route("/doc", {test::FaultResponse::ok("trusted")}); }
  // The body is dropped, since the trust cases need only know whether the request went through.
  Outcome<long> fetch(const HttpClient& client) {
    Received received;
    return client.get(server_.base_url() + "/doc", {}, collect(received));
  }
};

TEST_F(TrustTest, UntrustedCertificateIsRefused) {
  const test::ScopedEnv no_extra("SSL_CERT_FILE", std::nullopt);
  const auto result = fetch(HttpClient::create_patch_client());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
#ifdef _WIN32
  // Wine: WinHTTP answers an unknown root with the failed secure channel that Windows gives for a
  // broken handshake (Windows answers ERROR_WINHTTP_SECURE_INVALID_CA), and that error stays a
  // connection failure, so under Wine the kind cannot name the certificate.
  if (test::running_under_wine()) {
    EXPECT_EQ(result.error().kind, FailureKind::kConnection);
    return;
  }
#endif
  EXPECT_EQ(result.error().kind, FailureKind::kCertificate);
}

TEST_F(TrustTest, UnrelatedCaInSslCertFileIsNotEnough) {
  // This file loads properly but holds a CA that did not sign the server's certificate, so having
  // an extra CA must not by itself open the connection.
  const test::ScopedEnv extra("SSL_CERT_FILE", test::test_certificates().other_ca_file.string());
  EXPECT_FALSE(fetch(HttpClient::create_patch_client()));
}

TEST_F(TrustTest, CaFromSslCertFileIsTrusted) {
  const test::ScopedEnv extra("SSL_CERT_FILE", test::test_certificates().ca_file.string());
  const HttpClient client = HttpClient::create_patch_client();
  // Shows that the file was really loaded. The plain client used as a fallback does not know the
  // test CA.
  EXPECT_FALSE(client.is_fallback());
  const auto result = fetch(client);
  EXPECT_TRUE(result) << result.error().text;
}

TEST_F(TrustTest, SystemStoreStaysTrustedBesideSslCertFile) {
  // Stand the test CA in for the system store and an unrelated CA for SSL_CERT_FILE: the server
  // is trusted through the store, so both sources are in use at once.
  const test::ScopedEnv extra("SSL_CERT_FILE", test::test_certificates().other_ca_file.string());
  // The settings are built by hand because create_patch_client() takes no other system store. They
  // come after the ScopedEnv so that the unrelated CA is in them.
  auto settings = patch_client_settings(kPatchHttpLimits);
  ASSERT_TRUE(settings);
  settings->system_ca_file = test::test_certificates().ca_file;
  const auto result = fetch(HttpClient(*settings));
  EXPECT_TRUE(result) << result.error().text;
}

TEST_F(TrustTest, UnreadableSslCertFileFallsBackToThePlainClient) {
  // A file that cannot be read does not make creation fail. The client keeps the launcher's user
  // agent, and the failed fetch shows that certificates are still checked in this mode.
  const test::ScopedEnv extra("SSL_CERT_FILE", "/nonexistent/ca.pem");
  const HttpClient client = HttpClient::create_patch_client();
  EXPECT_TRUE(client.is_fallback());
  EXPECT_EQ(client.settings().user_agent, kPatchUserAgent);
  EXPECT_FALSE(fetch(client));  // the test CA is not in the system store
}

// ---- nginx -----------------------------------------------------------------------------------

TEST(NginxTest, ServesAFolderOverHttps) {
  test::TempDir root;
  std::string content;
  // The letters run from a to z over and over, so a lost piece changes the length and a misplaced
  // one generally breaks the pattern.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  test::write_file(root / "builds/duskvale/current/check", "{\"version\":\"1.0\"}");
  test::write_file(root / "big.bin", content);
  test::NginxServer server(root.path());
  const test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
  const HttpClient client = HttpClient::create_patch_client();
  Received small;
  const auto r1 = client.get(server.base_url() + "/builds/duskvale/current/check",
                             RequestOptions{kManifestRequestTimeout, {}}, collect(small));
  ASSERT_TRUE(r1) << r1.error().text;
  EXPECT_EQ(*r1, 200);
  EXPECT_EQ(small.body, "{\"version\":\"1.0\"}");
  Received big;
  ASSERT_TRUE(client.get(server.base_url() + "/big.bin", {}, collect(big)));
  EXPECT_EQ(big.body, content);
  // No receiver is needed: the body of an error answer is not passed on.
  const auto missing = client.get(server.base_url() + "/missing", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "HTTP status client error (404 Not Found) for url (" +
                                 server.base_url() + "/missing)");
  EXPECT_EQ(missing.error().http_status, 404);
  // Confirms from the server's side that the user agent was sent, not just stored in the settings.
  EXPECT_NE(server.access_log().find(std::string(kPatchUserAgent)), std::string::npos);
}

// ---- several transfers at once -------------------------------------------------------------------

TEST_F(FaultServerTest, MultiTransferRunsFourAtOnceAndReportsEach) {
  for (int i = 0; i < 6; ++i) {
    test::FaultResponse r = slow_body(400, 100, 150ms);
    // A letter for each file, a to f, reveals a piece delivered to the wrong receiver.
    r.body = std::string(400, static_cast<char>('a' + i));
    server_.route("/f" + std::to_string(i), {r});
  }
  server_.route("/bad", {test::FaultResponse::with_status(502)});
  const HttpClient client = HttpClient::create_patch_client();
  auto multi = MultiTransfer::create();
  ASSERT_TRUE(multi);
  std::map<std::uint64_t, std::string> bodies;
  std::map<std::uint64_t, Outcome<long>> outcomes;
  std::size_t next = 0;
  std::size_t most_active = 0;
  const std::thread::id runner = std::this_thread::get_id();
  bool on_runner = true;
  const auto start_next = [&] {
    const std::uint64_t tag = next++;
    // Tags 0 to 5 fetch the slow files and tag 6 the failing address, seven transfers in all.
    const std::string path = tag == 6 ? "/bad" : "/f" + std::to_string(tag);
    // The receivers run on other threads: each gets its own string, and none touches the map.
    std::string& body = bodies[tag];
    ASSERT_TRUE(multi->add(client.make_transfer(url(path), {}, [&body](std::string_view p) {
      body.append(p);
      return true;
    }), tag));
  };
  // Four transfers are started before run(); each completion then starts one more until all seven
  // have been added.
  for (int i = 0; i < 4; ++i) start_next();
  most_active = multi->active();
  const auto started = std::chrono::steady_clock::now();
  const auto run = multi->run([&](MultiTransfer::Completion done) {
    // The callback changes outcomes, next and bodies without a lock, which holds only while
    // completions come on the thread that called run().
    on_runner = on_runner && std::this_thread::get_id() == runner;
    outcomes.emplace(done.tag, std::move(done.outcome));
    if (next < 7) start_next();
    // The finished transfer must have left the active count before its completion is reported:
    // still counted, it would make five together with the one just started.
    most_active = std::max(most_active, multi->active());
    return true;
  });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(on_runner) << "completions are reported on the thread that runs the transfers";
  EXPECT_EQ(most_active, 4u);
  ASSERT_EQ(outcomes.size(), 7u);
  for (std::uint64_t tag = 0; tag < 6; ++tag) {
    ASSERT_TRUE(outcomes.at(tag)) << outcomes.at(tag).error().text;
    EXPECT_EQ(bodies[tag], std::string(400, static_cast<char>('a' + tag)));
  }
  ASSERT_FALSE(outcomes.at(6));
  EXPECT_EQ(outcomes.at(6).error().text,
            "HTTP status server error (502 Bad Gateway) for url (" + url("/bad") + ")");
  EXPECT_EQ(outcomes.at(6).error().kind, FailureKind::kHttpStatus);
  EXPECT_EQ(outcomes.at(6).error().http_status, 502);
  // Six bodies of about 600 ms each, four at a time: far less than one after the other.
  EXPECT_LT(elapsed, 3000ms);
}

TEST_F(FaultServerTest, WakerEndsTheWaitAndCancelStopsTheReceiver) {
  const HttpClient client = HttpClient::create_patch_client();
  auto multi = MultiTransfer::create();
  ASSERT_TRUE(multi);
  const auto wake = multi->waker();
  auto started = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(200ms);
    wake();
  });
  // Nothing has been added, so only the wake-up or the 20 s limit can end this wait. The 10 s
  // bound below tells which of them it was.
  const auto nothing = multi->run_once(20s);
  // Joined before the first assertion, because a failed ASSERT leaves the test at once and
  // destroying a thread that is still joinable terminates the program.
  waker.join();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A slow body, cancelled while it runs: no piece arrives once cancel_all has returned.
  server_.route("/slow", {slow_body(100000, 1000, 50ms)});
  // Atomic because the receiver runs on another thread while this one reads and sets them.
  std::atomic<int> pieces{0};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> late_piece{false};
  ASSERT_TRUE(multi->add(client.make_transfer(url("/slow"), {}, [&](std::string_view) {
    if (cancelled) late_piece = true;
    ++pieces;
    return true;
  }), 1));
  // The body lasts five seconds: a transfer that ends before its first piece failed (and would
  // leave this loop waiting for ever).
  while (pieces == 0) {
    // Waits in slices of 100 ms so that the loop looks at the piece count again even when no
    // transfer completes.
    auto done = multi->run_once(100ms);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->empty()) << "the slow transfer ended before its first piece";
  }
  started = std::chrono::steady_clock::now();
  multi->cancel_all();
  // Set only after cancel_all() has returned: a piece that arrives during the call is allowed, one
  // after it is not.
  cancelled = true;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(multi->active(), 0u);
  // The server sends a piece every 50 ms, so 300 ms is time for about six; a transfer still
  // running would show itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(late_piece);
}

}  // namespace
}  // namespace dv::net
