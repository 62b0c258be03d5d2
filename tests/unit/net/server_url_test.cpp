// The address rule for the patch server and the launcher update feed.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "services/patching/server_url.h"

namespace {

using dv::patching::check_patch_server_url;
using dv::patching::kInsecureServerUrlMessage;

struct ServerUrlCase {
  std::string_view name;
  std::string_view base;
  std::string_view error;  // empty when the address is accepted
};

constexpr std::string_view kInsecure = kInsecureServerUrlMessage;

const ServerUrlCase kCases[] = {
    // Accepted
    {"PlainHttpsHost", "https://patch.example.com", ""},
    {"PortAndPathPrefix", "https://patch.example.com:8443/mirror/eu", ""},
    {"UpperCaseScheme", "HTTPS://patch.example.com", ""},
    {"Ipv4Host", "https://127.0.0.1:4443", ""},
    {"Ipv6Host", "https://[::1]:4443/base", ""},
    {"UpperCaseHostPortAndPathPrefix", "https://PATCH.Example.COM:8443/Mirror/EU", ""},
    {"PercentEncodedBlankAsWritten", "https://patch.example.com/a%20b", ""},
    {"FinalSlashWritten", "https://patch.example.com/mirror/", ""},
    {"InternationalDomainInAsciiForm", "https://xn--bcher-kva.example", ""},
    {"UpperCaseIpv6Digits", "https://[::ABCD]:4443", ""},
    // Refused by the rule
    {"HttpScheme", "http://patch.example.com", kInsecure},
    {"OtherSpecialScheme", "wss://patch.example.com", kInsecure},
    {"FileScheme", "file:///srv/patch", kInsecure},
    {"NonSpecialLookalikeScheme", "httpsx://patch.example.com", kInsecure},
    {"UserName", "https://player@patch.example.com", kInsecure},
    {"PasswordWithoutUserName", "https://:secret@patch.example.com", kInsecure},
    {"UserNameAndPassword", "https://player:secret@patch.example.com", kInsecure},
    {"Query", "https://patch.example.com/?channel=beta", kInsecure},
    {"EmptyQuery", "https://patch.example.com/?", kInsecure},
    {"Fragment", "https://patch.example.com/#top", kInsecure},
    {"EmptyFragment", "https://patch.example.com#", kInsecure},
    // Sent as written, so refused when the URL rules would write the path otherwise
    {"BlankInPath", "https://patch.example.com/a b", kInsecure},
    {"BlankInPathAfterPortAndPrefix", "https://patch.example.com:8443/mirror/a b", kInsecure},
    {"DotDotSegment", "https://patch.example.com/x/../", kInsecure},
    {"DotSegment", "https://patch.example.com/./mirror", kInsecure},
    {"EncodedDotDotSegment", "https://patch.example.com/x/%2e%2E", kInsecure},
    {"BackslashInPath", "https://patch.example.com/mirror\\eu", kInsecure},
    {"BackslashesForSlashes", "https:\\\\patch.example.com", kInsecure},
    {"TabInPath", "https://patch.example.com/a\tb", kInsecure},
    {"LeadingBlank", " https://patch.example.com", kInsecure},
    {"NonAsciiInPath", "https://patch.example.com/caf\xC3\xA9", kInsecure},
    {"QuoteInPath", "https://patch.example.com/a\"b", kInsecure},
    {"LessThanInPath", "https://patch.example.com/a<b", kInsecure},
    {"GreaterThanInPath", "https://patch.example.com/a>b", kInsecure},
    {"BacktickInPath", "https://patch.example.com/a`b", kInsecure},
    {"BracesInPath", "https://patch.example.com/{a}", kInsecure},
    {"DeleteInPath", "https://patch.example.com/a\x7F", kInsecure},
    // Sent as written, so refused when the URL rules would write scheme, host or port otherwise:
    // each of these parses, and would then fail every request or reach another address
    {"SlashesLeftOut", "https:patch.example.com", kInsecure},
    {"SlashesLeftOutWithPort", "https:localhost:8443", kInsecure},
    {"OneSlash", "https:/patch.example.com", kInsecure},
    {"ThreeSlashes", "https:///patch.example.com", kInsecure},
    {"DefaultPortWritten", "https://patch.example.com:443", kInsecure},
    {"PortWithLeadingZero", "https://patch.example.com:08443", kInsecure},
    {"EmptyPort", "https://patch.example.com:/mirror", kInsecure},
    {"InternationalDomain", "https://b\xC3\xBC" "cher.example", kInsecure},
    {"FullwidthLetterInHost", "https://p\xEF\xBD\x81tch.example", kInsecure},
    {"PercentEncodedLetterInHost", "https://p%61tch.example.com", kInsecure},
    {"Ipv4AsOneNumber", "https://2130706433:4443", kInsecure},
    {"Ipv4InHexadecimal", "https://0x7f.0.0.1:4443", kInsecure},
    {"Ipv6NotCompressed", "https://[0:0:0:0:0:0:0:1]:4443", kInsecure},
    // Not a URL: the parser's own description
    {"NoScheme", "patch.example.com/builds", "relative URL without a base"},
    {"Empty", "", "relative URL without a base"},
    {"PortOutOfRange", "https://patch.example.com:65536", "invalid port number"},
    {"PortNotANumber", "https://patch.example.com:44x", "invalid port number"},
    {"NoHost", "https://", "empty host"},
    {"CredentialsWithoutHost", "https://player@/", "empty host"},
    {"UnclosedIpv6", "https://[::1", "invalid IPv6 address"},
    {"BadIpv6", "https://[1:2:3]", "invalid IPv6 address"},
    {"BadIpv4", "https://10.0.0.256", "invalid IPv4 address"},
    {"SpaceInHost", "https://patch example.com", "invalid domain character"},
    {"EmptyPunycodeLabel", "https://xn--/", "invalid international domain name"},
};

class ServerUrlTest : public testing::TestWithParam<ServerUrlCase> {};

TEST_P(ServerUrlTest, GivesTheExpectedVerdict) {
  const auto& c = GetParam();
  const auto result = check_patch_server_url(c.base);
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << c.base << " refused: " << result.error();
  } else {
    ASSERT_FALSE(result.has_value()) << c.base << " accepted";
    EXPECT_EQ(result.error(), c.error) << c.base;
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, ServerUrlTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ServerUrlCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
