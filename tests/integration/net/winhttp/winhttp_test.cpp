// The WinHTTP backend of the HTTP client under Wine, against a real nginx over HTTPS. nginx is a
// host program: Wine's CreateProcess starts host (ELF) programs, so the test starts nginx and
// the openssl command itself, with their files in a folder under Z:\tmp that both sides see.
// The error paths nginx cannot show (a head that comes late, a body that stalls, a body shorter
// than announced) are covered on Linux by the fault server (../curl/http_client_test.cpp); the
// WinHTTP backend was checked against the same cases by hand under Wine.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace dv::net {
namespace {

using namespace std::chrono_literals;

// Wine's ntdll exports wine_get_version and the one of Windows does not. GetModuleHandleW adds no
// reference, so there is nothing to release.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Turns each char into one wchar_t, which is right for ASCII only. The paths and commands built in
// this test are ASCII; a UTF-8 name would come out garbled.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Starts a host program through Wine (a Unix path as its first word); its process handle.
HANDLE start_host(const std::string& unix_program, const std::string& arguments) {
  // The program is named twice: as a Windows path for CreateProcessW to find it (/bin/sh becomes
  // Z:\bin\sh) and, unchanged, as the first word of the command line.
  std::string windows_program = "Z:" + unix_program;
  for (char& c : windows_program) {
    if (c == '/') c = '\\';
  }
  // CreateProcessW may write into the command line, so it gets a mutable buffer through data() and
  // not a c_str().
  std::wstring command = widen(unix_program + " " + arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(widen(windows_program).c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &info)) {
    throw std::runtime_error("cannot start " + unix_program + ": error " + std::to_string(GetLastError()));
  }
  // The thread handle is of no use to the callers; the process handle goes to them and is theirs
  // to close.
  CloseHandle(info.hThread);
  return info.hProcess;
}

std::string read_file(const std::filesystem::path& path);

// Runs a host program to its end; its exit status. Wine cannot wait for a host program (the
// handle is not waitable, WAIT_FAILED, and its exit code reads 0), so a shell writes the status
// into a file once the program has ended and the test waits for that file.
int run_host(const std::filesystem::path& folder, const std::string& unix_folder,
             const std::string& command) {
  // Gives each call a status file of its own, so the result of an earlier command is never taken
  // for this one.
  static int counter = 0;
  const std::string name = "status-" + std::to_string(++counter);
  // The status goes to a .tmp file first and is then renamed, so the file appears under its final
  // name with the number already in it; stoi would throw on an empty one. The semicolon makes the
  // status get written after a failed command too. The command stands between double quotes and
  // must contain none itself.
  const HANDLE shell = start_host("/bin/sh", "-c \"" + command + "; echo $? > " + unix_folder + "/" +
                                                name + ".tmp && mv " + unix_folder + "/" + name +
                                                ".tmp " + unix_folder + "/" + name + "\"");
  CloseHandle(shell);
  // 2400 rounds of 25 ms, so about a minute before giving up.
  for (int i = 0; i < 2400; ++i) {
    if (std::filesystem::exists(folder / name)) return std::stoi(read_file(folder / name));
    Sleep(25);
  }
  throw std::runtime_error("host command did not end: " + command);
}

// Binary mode keeps "\n" as one byte. In text mode it would become "\r\n", and the served files
// would differ from the bodies that the tests compare.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A file that cannot be opened gives an empty string and no error; ~WineNginx relies on this when
// there is no nginx.pid.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder both Wine and host programs see: Z:\tmp\<name> is /tmp/<name>.
struct SharedFolder {
  std::string unix_path;
  std::filesystem::path path;
  SharedFolder() {
    // Process id and tick count keep the folders of two test runs apart.
    unix_path = "/tmp/dv-winhttp-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(GetTickCount64());
    path = std::filesystem::path("Z:" + unix_path).make_preferred();
    std::filesystem::create_directories(path);
  }
  ~SharedFolder() {
    // The overload with an error code reports a failure instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The zeroed address asks for port 0, which lets the system choose; getsockname then tells which
// port it was. The socket is closed again so that nginx can bind the port, or so that nothing
// answers there. Winsock must already be started.
int free_port() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int length = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

// A completed connect is enough: nothing is sent and no TLS handshake is tried, so this tells only
// that the port is being listened on.
bool port_answers(int port) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  closesocket(s);
  return ok;
}

// One CA pair, a server certificate for localhost and an unrelated CA; nginx serving `root`.
class WineNginx {
 public:
  // The order of the steps matters. The CA must exist before it signs the server certificate, the
  // port must be known before config() writes it into the listen line, and certificates and
  // configuration must be on disk when nginx starts.
  WineNginx() {
    WSADATA data;
    // Needed before the first socket call, which free_port makes below; the tests that open
    // sockets themselves depend on it as well.
    WSAStartup(MAKEWORD(2, 2), &data);
    const std::string d = dir_.unix_path;
    const std::string openssl = "/usr/bin/openssl";
    // Has the same name as the free function, which is why that one is called with its full
    // namespace. It discards what openssl writes to stderr, so a failure shows as the exit status
    // alone.
    const auto run_host = [this](const std::string& program, const std::string& arguments) {
      return dv::net::run_host(dir_.path, dir_.unix_path, program + " " + arguments + " 2>/dev/null");
    };
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    check(run_host(openssl, "req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                                "/ca.pem -days 2 -subj /CN=dv-winhttp-ca -addext "
                                "basicConstraints=critical,CA:TRUE -addext "
                                "keyUsage=critical,keyCertSign,cRLSign"));
    // Signs nothing: it is a valid CA that has no tie to the server certificate, for the cases in
    // which trusting the wrong CA must not help.
    check(run_host(openssl, "req -x509" + ec + " -keyout " + d + "/other.key -out " + d +
                                "/other.pem -days 2 -subj /CN=dv-winhttp-other -addext "
                                "basicConstraints=critical,CA:TRUE"));
    check(run_host(openssl, "req" + ec + " -keyout " + d + "/server.key -out " + d +
                                "/server.csr -subj /CN=localhost"));
    // The signing request carries nothing but a CN, so the names the certificate is valid for are
    // added through this file at signing. The tests connect to localhost, which has to be among
    // them.
    write_file(dir_.path / "server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    check(run_host(openssl, "x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                                "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " +
                                d + "/server.ext"));
    port_ = free_port();
    write_file(dir_.path / "root" / "small.txt", "small body\n");
    // The fixed seed gives the same bytes in each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    // 3 MiB and 17 bytes is 3145745, no multiple of a usual buffer size, so the last read is a
    // partial one.
    big_.resize(3 * 1024 * 1024 + 17);
    for (char& c : big_) c = static_cast<char>(random());
    write_file(dir_.path / "root" / "big.bin", big_);
    write_file(dir_.path / "root" / "raw.gz", std::string("\x1f\x8b\x08\x00raw", 7));
    write_file(dir_.path / "nginx.conf", config());
    // Uses start_host because nginx stays in the foreground ("daemon off"): run_host would wait
    // for an end that does not come.
    nginx_ = start_host("/usr/sbin/nginx", "-p " + d + " -c " + d + "/nginx.conf");
    // Waits up to 200 rounds of 25 ms for nginx to listen, so that the first test does not meet a
    // closed port. If it stays silent the loop just ends, and the first fetch reports the failure.
    for (int i = 0; i < 200 && !port_answers(port_); ++i) Sleep(25);
  }
  // Runs before the members are destroyed, so the folder with nginx.pid is still there; dir_
  // removes it afterwards.
  ~WineNginx() {
    const std::string pid = read_file(dir_.path / "nginx.pid");
    if (!pid.empty()) {
      // run_host throws when its command does not end in time, and that must not leave a
      // destructor.
      try {
        // Cuts the pid at the newline, which would otherwise split the shell command in two.
        run_host(dir_.path, dir_.unix_path, "kill -TERM " + pid.substr(0, pid.find('\n')));
      } catch (const std::exception&) {
      }
    }
    CloseHandle(nginx_);
  }

  // Uses localhost and not the address, so the host name is checked against the certificate too.
  [[nodiscard]] std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  // The path as this process opens it; nginx and openssl are given unix_path instead.
  [[nodiscard]] std::string windows_file(const std::string& name) const {
    return (dir_.path / name).string();
  }
  [[nodiscard]] std::string access_log() const { return read_file(dir_.path / "access.log"); }
  [[nodiscard]] const std::string& big() const { return big_; }

 private:
  // Throws out of the constructor. dir_ is complete by then, so its destructor still removes the
  // folder, and nginx has not been started yet.
  static void check(int code) {
    if (code != 0) throw std::runtime_error("openssl failed: " + std::to_string(code));
  }
  // Paths here are Unix paths, since nginx reads them. The pid and access log entries must match
  // the names the destructor and access_log() read. The temporary paths keep nginx's own files in
  // the shared folder. At 20 KiB per second /slow.bin needs about 150 s, so it surely outlasts the
  // time limit and the cancellation tried on it.
  std::string config() const {
    const std::string d = dir_.unix_path;
    return "daemon off;\nuser root;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " + d +
           "/access.log;\n  client_body_temp_path " + d + "/t1;\n  proxy_temp_path " + d +
           "/t2;\n  fastcgi_temp_path " + d + "/t3;\n  uwsgi_temp_path " + d +
           "/t4;\n  scgi_temp_path " + d + "/t5;\n  default_type application/octet-stream;\n"
           "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n"
           "    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n"
           "    root " + d + "/root;\n"
           "    location = /headers { return 200 \"$http_user_agent|$http_accept|$http_accept_encoding|$http_cookie|$http_authorization\"; }\n"
           "    location = /cookie { add_header Set-Cookie \"session=1\"; return 200 \"set\"; }\n"
           "    location = /moved { return 301 /never-asked; }\n"
           "    location = /down { return 503; }\n"
           "    location = /raw.gz { add_header Content-Encoding gzip; }\n"
           "    location = /slow.bin { alias " + d + "/root/big.bin; limit_rate 20k; }\n"
           "  }\n}\n";
  }

  SharedFolder dir_;
  int port_ = 0;
  std::string big_;
  HANDLE nginx_ = nullptr;
};

// An empty value removes the variable in _putenv_s, so the end of the scope clears it and does not
// bring an earlier value back. When two are alive, as trust_ and `extra` in WinHttpTrustTest, the
// later value counts, and its end removes the variable altogether.
class ScopedSslCertFile {
 public:
  explicit ScopedSslCertFile(const std::string& value) { _putenv_s("SSL_CERT_FILE", value.c_str()); }
  ~ScopedSslCertFile() { _putenv_s("SSL_CERT_FILE", ""); }
};

struct Received {
  std::string body;
  int pieces = 0;
};

// The receiver refers to `into`, so that object must live until the transfer is over.
PieceReceiver collect(Received& into) {
  return [&into](std::string_view piece) {
    into.body.append(piece);
    ++into.pieces;
    return true;
  };
}

// The tests of a suite share one nginx, as making the keys and starting it takes several host
// processes. Its access log therefore also holds the requests of earlier tests, so a search in it
// needs a path that no other test asks for.
class WinHttpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (under_wine()) server_ = new WineNginx();
  }
  static void TearDownTestSuite() {
    delete server_;
    // Reset because WinHttpTrustTest inherits these functions and is a suite of its own: it starts
    // a new server, and a dangling pointer must not be seen in between.
    server_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so server() never follows a null pointer
    // outside Wine.
    if (!under_wine()) GTEST_SKIP() << "needs host nginx and openssl, which only Wine can start";
  }
  static const WineNginx& server() { return *server_; }
  static WineNginx* server_;
  // Members are built before SetUp can skip, so on plain Windows this runs with no server; hence
  // the null check.
  ScopedSslCertFile trust_{server_ != nullptr ? server_->windows_file("ca.pem") : std::string()};
};

WineNginx* WinHttpTest::server_ = nullptr;

TEST_F(WinHttpTest, FetchesSmallAndLargeBodiesExactly) {
  const HttpClient client = HttpClient::create_patch_client();
  // A fallback client would not know the test CA. Checking first points to the CA file when that
  // is the cause, and not to the fetches.
  ASSERT_FALSE(client.is_fallback());
  Received small;
  const auto r1 = client.get(server().url("/small.txt"), RequestOptions{kManifestRequestTimeout, {}},
                             collect(small));
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(*r1, 200);
  EXPECT_EQ(small.body, "small body\n");
  Received big;
  const auto r2 = client.get(server().url("/big.bin"), {}, collect(big));
  ASSERT_TRUE(r2) << r2.error();
  // Compares inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of random bytes.
  EXPECT_TRUE(big.body == server().big()) << big.body.size();
}

// WinHTTP adds "Connection: Keep-Alive" of its own (a transport header, as curl's Host); nothing
// else beyond the launcher's two headers: no encoding asked for, no cookie kept, no credentials.
TEST_F(WinHttpTest, SendsTheLauncherHeadersAndKeepsNoCookie) {
  const HttpClient client = HttpClient::create_patch_client();
  Received set;
  // The cookie must be offered to the same client that makes the next request, or the empty cookie
  // field there would prove nothing.
  ASSERT_TRUE(client.get(server().url("/cookie"), {}, collect(set)));
  Received headers;
  const auto result = client.get(server().url("/headers"), {}, collect(headers));
  ASSERT_TRUE(result) << result.error();
  // The server joins five values with "|": user agent, accept, accept-encoding, cookie and
  // authorization. The last three are empty, which leaves the three bars at the end.
  EXPECT_EQ(headers.body, std::string(kPatchUserAgent) + "|*/*|||");
}

TEST_F(WinHttpTest, EncodedBodyIsPassedOnUndecoded) {
  Received received;
  const auto result = HttpClient::create_patch_client().get(server().url("/raw.gz"), {}, collect(received));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(received.body, std::string("\x1f\x8b\x08\x00raw", 7));
}

TEST_F(WinHttpTest, StatusesAndRedirects) {
  const HttpClient client = HttpClient::create_patch_client();
  struct Case {
    const char* path;
    const char* error;  // empty: accepted
    long status;
  };
  // The error texts stop at the opening bracket because the port is known only at run time; the
  // comparison below appends the URL and the closing bracket.
  for (const Case& c : {Case{"/missing", "HTTP status client error (404 Not Found) for url (", 0},
                        Case{"/down", "HTTP status server error (503 Service Unavailable) for url (", 0},
                        Case{"/moved", "", 301}}) {
    // Names the path in a failure, which the shared assertions in this loop could not tell apart.
    SCOPED_TRACE(c.path);
    Received received;
    const auto result = client.get(server().url(c.path), {}, collect(received));
    if (c.error[0] == '\0') {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.status);
      // A redirect counts as accepted, so nginx's own 301 page reaches the receiver as the body.
      EXPECT_NE(received.body.find("301 Moved Permanently"), std::string::npos);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error + server().url(c.path) + ")");
      EXPECT_EQ(received.pieces, 0) << "the body of an error answer is never passed on";
    }
  }
  EXPECT_EQ(server().access_log().find("/never-asked"), std::string::npos)
      << "the redirect's target is never requested";
}

TEST_F(WinHttpTest, TotalLimitEndsASlowBody) {
  const HttpClient client = HttpClient::create_patch_client();
  Received received;
  // Data keeps trickling in the whole time, so it is the 1500 ms total that ends the transfer and
  // not the limit on silence.
  const auto result = client.get(server().url("/slow.bin"), RequestOptions{1500ms, {}}, collect(received));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("operation timed out for url (" + server().url("/slow.bin") + "): ", 0), 0u)
      << result.error();
}

TEST_F(WinHttpTest, ReceiverCanEndTheTransfer) {
  int pieces = 0;
  // The third call returns false; the count stays at 3 only if no further piece is handed over
  // after it.
  const auto result = HttpClient::create_patch_client().get(server().url("/big.bin"), {},
                                                            [&](std::string_view) { return ++pieces < 3; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kAbortedByReceiverText);
  EXPECT_EQ(pieces, 3);
}

TEST_F(WinHttpTest, PlainHttpAndClosedPortFailBeforeAnyAnswer) {
  const HttpClient client = HttpClient::create_patch_client();
  const auto plain = client.get("http://localhost:9/x", {}, {});
  ASSERT_FALSE(plain);
  // The full text is compared, as it must be the scheme that is refused and not a connection to
  // port 9 that failed.
  EXPECT_EQ(plain.error(), "error sending request for url (http://localhost:9/x): Protocol \"http\" not supported");
  const std::string closed = "https://localhost:" + std::to_string(free_port()) + "/x";
  const auto refused = client.get(closed, {}, {});
  ASSERT_FALSE(refused);
  // Checks the beginning only: the detail after "Failed to connect" is left open.
  EXPECT_EQ(refused.error().rfind("error sending request for url (" + closed + "): Failed to connect", 0), 0u)
      << refused.error();
}

// A server that accepts the connection and never answers the handshake: the connection limit
// covers the handshake, and the failure names the time-out.
TEST_F(WinHttpTest, SilentServerTimesOutInTheHandshake) {
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // accept is never called. The system completes the TCP connection from the backlog by itself, so
  // the client gets as far as sending its first handshake message and then waits for a reply.
  ASSERT_EQ(listen(listener, 4), 0);
  int length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/x";
  const HttpClient client = HttpClient::create_patch_client(HttpLimits{1s, 1s});
  const auto started = std::chrono::steady_clock::now();
  const auto result = client.get(url, {}, {});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Closed before the assertions, because a failed ASSERT returns at once and would leave the
  // listener open.
  closesocket(listener);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  // Equal positions mean that the first " for url (" in the text is followed by exactly this URL.
  EXPECT_EQ(result.error().find(" for url (" + url + "): "), result.error().find(" for url ("))
      << result.error();
  // Far above the 1 s limits to allow for a slow machine, yet low enough to show that they were
  // applied.
  EXPECT_LT(elapsed, 10s);
}

// ---- trust -------------------------------------------------------------------------------------

struct TrustCase {
  // Serves as the test's name and as the query of its request, so each case can be found in the
  // shared access log.
  const char* name;
  const char* extra;      // SSL_CERT_FILE: "ca", "other", "" (unset), "missing"
  const char* stand_in;   // the stand-in for the system store: "ca", "other" or ""
  bool trusted;
  bool fallback;
};

class WinHttpTrustTest : public WinHttpTest, public testing::WithParamInterface<TrustCase> {};

TEST_P(WinHttpTrustTest, ChainMustEndInATrustedRoot) {
  const TrustCase& c = GetParam();
  // "ca" becomes ca.pem in the server's folder, while "missing" gives a path that does not exist,
  // so that reading it fails.
  const auto file = [](const std::string& which) {
    return which == "missing" ? std::string("Z:\\nonexistent\\ca.pem") : server().windows_file(which + ".pem");
  };
  // Overrides the CA that trust_ has set for the other tests. An empty value removes the variable,
  // which leaves the system store alone to decide.
  const ScopedSslCertFile extra(c.extra[0] == '\0' ? std::string() : file(c.extra));
  auto settings = patch_client_settings(kPatchHttpLimits);
  // Empty at first because the two branches build the client differently: from changed settings
  // where the store is replaced, otherwise the way the launcher does it.
  std::optional<HttpClient> client;
  if (c.stand_in[0] != '\0') {
    ASSERT_TRUE(settings);
    settings->system_ca_file = file(c.stand_in);
    client.emplace(*settings);
  } else {
    client.emplace(HttpClient::create_patch_client());
  }
  EXPECT_EQ(client->is_fallback(), c.fallback);
  Received received;
  // nginx leaves the query out when it picks the file, so the cases all ask for small.txt, but the
  // log keeps the name.
  const std::string path = std::string("/small.txt?") + c.name;
  const auto result = client->get(server().url(path), {}, collect(received));
  if (c.trusted) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(received.body, "small body\n");
  } else {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("certificate"), std::string::npos) << result.error();
    EXPECT_EQ(received.pieces, 0);
    // The chain is checked once the handshake is done, before the request head goes out, and
    // the request handle closed there. Windows then sends nothing; Wine sends the head anyway
    // (its send holds its own reference to the request): the head carries nothing but the
    // launcher's two headers and the answer is never read. So only the store's own refusal
    // (in the handshake) keeps the request from the server's log here.
    if (c.stand_in[0] == '\0' && c.extra[0] != 'o') {
      // Reached with SSL_CERT_FILE unset and with the unreadable file. The first letter rules out
      // "other", and a replaced store is ruled out by the first half of the condition.
      EXPECT_EQ(server().access_log().find(path), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Trust, WinHttpTrustTest,
    testing::Values(TrustCase{"ca_from_ssl_cert_file", "ca", "", true, false},
                    TrustCase{"store_alone_does_not_know_the_ca", "", "", false, false},
                    TrustCase{"unrelated_ca_is_not_enough", "other", "", false, false},
                    TrustCase{"unreadable_file_falls_back", "missing", "", false, true},
                    TrustCase{"store_stays_trusted_beside_the_file", "other", "ca", true, false},
                    TrustCase{"stand_in_replaces_the_store", "", "other", false, false}),
    [](const testing::TestParamInfo<TrustCase>& param_info) { return std::string(param_info.param.name); });

// ---- several at once -----------------------------------------------------------------------------

TEST_F(WinHttpTest, MultiTransferRunsFourAtOnceAndReportsEachOnItsThread) {
  const HttpClient client = HttpClient::create_patch_client();
  auto multi = MultiTransfer::create();
  ASSERT_TRUE(multi);
  std::map<std::uint64_t, std::string> bodies;
  std::map<std::uint64_t, Result<long>> outcomes;
  std::uint64_t next = 0;
  std::size_t most_active = 0;
  const std::thread::id runner = std::this_thread::get_id();
  // Starts true and, despite its name, stays true only while completions arrive on the runner's
  // thread; a single one from elsewhere turns it false for good.
  bool other_thread = true;
  const auto start_next = [&] {
    const std::uint64_t tag = next++;
    const std::string path = tag == 6 ? "/down" : "/big.bin";
    // Entries of a std::map stay in place when others are added, so the pointer holds while later
    // transfers start. The receiver writes through it and never looks into the map, so it cannot
    // collide with an insertion made here.
    std::string* body = &bodies[tag];
    ASSERT_TRUE(multi->add(client.make_transfer(server().url(path), {}, [body](std::string_view p) {
      body->append(p);
      return true;
    }), tag));
  };
  for (int i = 0; i < 4; ++i) start_next();
  most_active = multi->active();
  const auto run = multi->run([&](MultiTransfer::Completion done) {
    other_thread = other_thread && std::this_thread::get_id() == runner;
    outcomes.emplace(done.tag, std::move(done.outcome));
    // Called from within the completion handler, so a slot is filled again as soon as it is free.
    // Four transfers are started beforehand; the first three completions add tags 4, 5 and 6.
    if (next < 7) start_next();
    most_active = std::max(most_active, multi->active());
    return true;
  });
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(other_thread) << "completions are reported on the thread that runs the transfers";
  EXPECT_EQ(most_active, 4u);
  ASSERT_EQ(outcomes.size(), 7u);
  for (std::uint64_t tag = 0; tag < 6; ++tag) {
    ASSERT_TRUE(outcomes.at(tag)) << outcomes.at(tag).error();
    // Tags 0 to 5 fetch the same file, so each must hold a whole copy; pieces that went to the
    // wrong transfer would break at least one.
    EXPECT_TRUE(bodies[tag] == server().big()) << tag;
  }
  ASSERT_FALSE(outcomes.at(6));
  EXPECT_EQ(outcomes.at(6).error(),
            "HTTP status server error (503 Service Unavailable) for url (" + server().url("/down") + ")");
}

TEST_F(WinHttpTest, WakerEndsTheWaitAndCancelStopsTheReceiver) {
  const HttpClient client = HttpClient::create_patch_client();
  auto multi = MultiTransfer::create();
  ASSERT_TRUE(multi);
  const auto wake = multi->waker();
  auto started = std::chrono::steady_clock::now();
  std::thread waker([&] {
    // Gives run_once time to begin its wait, so that the wake-up reaches a thread that is really
    // waiting.
    std::this_thread::sleep_for(200ms);
    wake();
  });
  // No transfer has been added, so only the waker can end this early; the 10 s bound below tells a
  // wake-up from the 20 s running out.
  const auto nothing = multi->run_once(20s);
  // Joined before the assertions: a failed ASSERT would return and destroy a joinable std::thread,
  // which terminates the program.
  waker.join();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A slow body, cancelled while it runs: no piece arrives once cancel_all has returned.
  std::atomic<int> pieces{0};
  // Atomic, like its neighbours, so that the receiver may run on a thread other than the one that
  // cancels.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> late_piece{false};
  ASSERT_TRUE(multi->add(client.make_transfer(server().url("/slow.bin"), {}, [&](std::string_view) {
    if (cancelled) late_piece = true;
    ++pieces;
    return true;
  }), 1));
  // Waits for the first piece, so that the cancellation meets a transfer that is delivering data
  // and not one still connecting.
  while (pieces == 0) {
    ASSERT_TRUE(multi->run_once(100ms));
  }
  started = std::chrono::steady_clock::now();
  multi->cancel_all();
  // Set only after cancel_all has returned: a piece that arrives during the call is allowed, a
  // later one is not.
  cancelled = true;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(multi->active(), 0u);
  // At 20 KiB per second a transfer still running would bring about 6 KiB in this time and set
  // late_piece. The receiver refers to locals of this test, so a late call would also reach
  // variables that are about to go.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(late_piece);
}

}  // namespace
}  // namespace dv::net
