// What only the WinHTTP backend does, under Wine, on the shared fixtures (the fault server runs as
// the host's program there). Everything both backends must do alike is in ../http_client_test.cpp,
// which runs here too.

#include "platform/windows/windows_api.h"
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "support/fault_server.h"
#include "support/scoped_env.h"
#include "support/test_certificates.h"
#include "support/windows/host_programs.h"

namespace dv::net {
namespace {

using namespace std::chrono_literals;

// A listening socket that accepts connections and never answers them.
class SilentListener {
 public:
  SilentListener() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket_, 4) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    int length = sizeof(address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    ::closesocket(socket_);
    ::WSACleanup();
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

class WinHttpTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::running_under_wine()) GTEST_SKIP() << "the host's servers start only under Wine";
  }
};

// The connection limit covers the TLS handshake (WinHTTP's own time-outs do not all do so under
// Wine), and the failure names the time-out.
TEST_F(WinHttpTest, SilentServerTimesOutInTheHandshake) {
  const SilentListener listener;
  const std::string url = "https://localhost:" + std::to_string(listener.port()) + "/x";
  const HttpClient client = HttpClient::create_patch_client(HttpLimits{1s, 1s});
  const auto started = std::chrono::steady_clock::now();
  const auto result = client.get(url, {}, {});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("timed out"), std::string::npos) << result.error().text;
  EXPECT_EQ(result.error().text.find(" for url (" + url + "): "), result.error().text.find(" for url ("))
      << result.error().text;
  EXPECT_EQ(result.error().kind, FailureKind::kTimeout);
  EXPECT_LT(elapsed, 10s);
}

// ---- trust: the extra CA is checked by our own code after the handshake ----------------------

struct TrustCase {
  const char* name;
  const char* extra;     // SSL_CERT_FILE: "ca", "other", "" (unset), "missing"
  const char* stand_in;  // the stand-in for the system store: "ca", "other" or ""
  bool trusted;
  bool fallback;
};

class WinHttpTrustTest : public WinHttpTest, public testing::WithParamInterface<TrustCase> {
 protected:
  static std::string file(const std::string& which) {
    if (which == "missing") return "Z:\\nonexistent\\ca.pem";
    const auto& certificates = test::test_certificates();
    return (which == "ca" ? certificates.ca_file : certificates.other_ca_file).string();
  }
};

TEST_P(WinHttpTrustTest, ChainMustEndInATrustedRoot) {
  const TrustCase& c = GetParam();
  test::FaultServer server;
  server.route("/doc", {test::FaultResponse::ok("trusted")});
  const test::ScopedEnv extra("SSL_CERT_FILE", c.extra[0] == '\0' ? std::nullopt
                                                                  : std::optional(file(c.extra)));
  std::optional<HttpClient> client;
  if (c.stand_in[0] != '\0') {
    auto settings = patch_client_settings(kPatchHttpLimits);
    ASSERT_TRUE(settings) << settings.error();
    settings->system_ca_file = file(c.stand_in);
    client.emplace(*settings);
  } else {
    client.emplace(HttpClient::create_patch_client());
  }
  EXPECT_EQ(client->is_fallback(), c.fallback);
  std::string body;
  const auto result = client->get(server.base_url() + "/doc", {}, [&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (c.trusted) {
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(body, "trusted");
  } else {
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
    EXPECT_TRUE(body.empty());
    // Wine: the chain is checked once the handshake is done, before the request head goes out,
    // and the request handle is closed there. Windows then sends nothing; Wine sends the head
    // anyway (its send holds its own reference to the request), so only the store's own refusal
    // in the handshake keeps the request from the server here.
    if (c.stand_in[0] == '\0' && c.extra[0] != 'o') {
      EXPECT_EQ(server.request_count("/doc"), 0u);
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

}  // namespace
}  // namespace dv::net
