// When the client trusts roots of its own (SSL_CERT_FILE), WinHTTP is told to let an unknown root
// through and the client checks the chain itself in a status callback during the send. Whether a
// response may then be accepted is decided here. Under Wine and on Windows the callback runs on
// every send this suite can make, so the send that ends without it cannot be produced: the
// decision is tested directly (the real check is tested against nginx in
// tests/integration/net/winhttp).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/http_failure.h"
#include "support/case_name.h"

namespace dv::net::detail {
namespace {

constexpr const char* kUnknownIssuer = "SSL certificate problem: unable to get local issuer certificate";

struct OwnRootsCase {
  const char* behaviour;
  bool own_roots;
  bool chain_checked;
  std::optional<std::string> chain_failure;
  std::optional<std::string> refused;
};

class OwnRootsTest : public testing::TestWithParam<OwnRootsCase> {};

TEST_P(OwnRootsTest, AResponseIsAcceptedOnlyAfterTheCheckRanAndPassed) {
  const auto& c = GetParam();
  EXPECT_EQ(own_roots_failure(c.own_roots, c.chain_checked, c.chain_failure), c.refused);
}

INSTANTIATE_TEST_SUITE_P(
    Sends, OwnRootsTest,
    testing::Values(
        // The system's own check is the whole check: nothing of ours to wait for.
        OwnRootsCase{"SystemStoreAlone", false, false, std::nullopt, std::nullopt},
        OwnRootsCase{"CheckRanAndPassed", true, true, std::nullopt, std::nullopt},
        OwnRootsCase{"CheckRanAndFailed", true, true, kUnknownIssuer, kUnknownIssuer},
        // The fault this closes: the send ended and the callback never ran, so any root would
        // have been accepted.
        OwnRootsCase{"CheckNeverRan", true, false, std::nullopt, std::string(kChainNotCheckedText)}),
    test::BehaviourName{});

}  // namespace
}  // namespace dv::net::detail
