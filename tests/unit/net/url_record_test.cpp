// What the URL record keeps beyond the getters: the kind of host, a null versus an empty query or
// fragment, and the failure description of each kind of fatal error.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"

namespace {

using dv::net::HostKind;
using dv::net::parse_url;

struct RecordCase {
  std::string_view name;
  std::string_view input;
  HostKind host_kind;
  std::optional<std::string_view> query;  // nothing: the query is null
  std::optional<std::string_view> fragment;
};

const RecordCase kRecordCases[] = {
    {"DomainHost", "https://Example.COM/a", HostKind::kDomain, std::nullopt, std::nullopt},
    {"Ipv4HostFromHexNumber", "http://0x7f.1/", HostKind::kIpv4, std::nullopt, std::nullopt},
    {"Ipv6Host", "http://[::1]/", HostKind::kIpv6, std::nullopt, std::nullopt},
    {"OpaqueHost", "sc://H%41st/", HostKind::kOpaque, std::nullopt, std::nullopt},
    {"EmptyHostOfFile", "file:///etc", HostKind::kEmpty, std::nullopt, std::nullopt},
    {"LocalhostOfFileIsEmpty", "file://localhost/etc", HostKind::kEmpty, std::nullopt, std::nullopt},
    {"EmptyHostOfNonSpecial", "sc:///p", HostKind::kEmpty, std::nullopt, std::nullopt},
    {"NoHostWithOpaquePath", "mailto:a@b", HostKind::kNone, std::nullopt, std::nullopt},
    {"NoHostWithPath", "sc:/p", HostKind::kNone, std::nullopt, std::nullopt},
    {"EmptyQueryIsNotNull", "https://x/?", HostKind::kDomain, "", std::nullopt},
    {"EmptyFragmentIsNotNull", "https://x/#", HostKind::kDomain, std::nullopt, ""},
    {"QueryAndFragment", "https://x/?a#b", HostKind::kDomain, "a", "b"},
    {"HashInsideFragmentStays", "https://x/#a#b?c", HostKind::kDomain, std::nullopt, "a#b?c"},
};

class UrlRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(UrlRecordTest, KeepsHostKindAndNullVersusEmpty) {
  const auto& c = GetParam();
  const auto url = parse_url(c.input);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->host_kind, c.host_kind);
  EXPECT_EQ(url->query, c.query);
  EXPECT_EQ(url->fragment, c.fragment);
}

INSTANTIATE_TEST_SUITE_P(Records, UrlRecordTest, testing::ValuesIn(kRecordCases),
                         [](const testing::TestParamInfo<RecordCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

struct FailureCase {
  std::string_view name;
  std::string_view input;
  std::string_view error;
};

const FailureCase kFailureCases[] = {
    {"NoScheme", "//example.com", "relative URL without a base"},
    {"SchemeWithInvalidCharacter", "ht_tp://x", "relative URL without a base"},
    {"SpecialWithoutHost", "http://", "empty host"},
    {"PortWithoutHost", "http://:80/", "empty host"},
    {"CredentialsWithoutHost", "http://u:p@/", "empty host"},
    {"PortTooLarge", "http://x:65536/", "invalid port number"},
    {"PortWithLetter", "http://x:8a/", "invalid port number"},
    {"Ipv4PartTooLarge", "http://1.256.0.0/", "invalid IPv4 address"},
    {"Ipv4TooManyParts", "http://1.2.3.4.5/", "invalid IPv4 address"},
    {"Ipv4BadOctal", "http://09.0.0.1/", "invalid IPv4 address"},
    {"Ipv6Unclosed", "http://[::1/", "invalid IPv6 address"},
    {"Ipv6DoubleCompression", "http://[1::2::3]/", "invalid IPv6 address"},
    {"Ipv6TooManyPieces", "http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
    {"ForbiddenDomainCharacter", "http://a<b/", "invalid domain character"},
    {"PercentDecodedForbiddenCharacter", "http://a%25b/", "invalid domain character"},
    {"ForbiddenOpaqueHostCharacter", "sc://a<b/", "invalid host character"},
    {"EmptyPunycode", "http://xn--/", "invalid international domain name"},
    {"HostMappedToNothing", "http://%C2%AD/", "invalid international domain name"},
};

class UrlFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(UrlFailureTest, DescribesTheError) {
  const auto& c = GetParam();
  const auto url = parse_url(c.input);
  ASSERT_FALSE(url.has_value()) << c.input << " parsed as " << url->href();
  EXPECT_EQ(url.error(), c.error) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Failures, UrlFailureTest, testing::ValuesIn(kFailureCases),
                         [](const testing::TestParamInfo<FailureCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(UrlInput, InvalidUtf8ReadsAsReplacementCharacter) {
  const auto url = parse_url("https://x/\xFF\xC3");
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD%EF%BF%BD");
}

}  // namespace
