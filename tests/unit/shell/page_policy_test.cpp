// The pages' addresses, their security policy and the browser's allowed addresses.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "build_config.h"
#include "shell/browser_links.h"
#include "shell/media_types.h"
#include "shell/page_policy.h"

namespace dv::shell {
namespace {

// Turns a policy into a map from directive name to value, so that the comparisons ignore the order
// of directives and the blanks after semicolons. For example "img-src 'self' data:; base-uri
// 'none'" gives img-src with "'self' data:" and base-uri with "'none'". If a name came twice, the
// later value would replace the earlier one.
std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::stringstream in(policy);
  for (std::string part; std::getline(in, part, ';');) {
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    // Only the first blank separates name from value; later ones belong to the source list.
    // Without a blank, find gives npos, substr takes the whole part as the name, and the value is
    // empty.
    const auto space = part.find(' ');
    out[part.substr(0, space)] = space == std::string::npos ? "" : part.substr(space + 1);
  }
  return out;
}

// The whole map is compared, so a directive added to the policy fails this test just as a missing
// or changed one does. A new directive needs its row here.
TEST(PagePolicyTest, ProductionPolicyHasEveryDirective) {
  const std::string website = build::kWebsiteOrigin;
  const std::map<std::string, std::string> expected = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data: duskvale://app"},
      {"font-src", "'self' data:"},
      {"connect-src", "'self' duskvale://app"},
      {"frame-src", website},
      {"object-src", "'none'"},
      {"base-uri", "'none'"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
  };
  EXPECT_EQ(directives(content_security_policy(PageSource::kEmbedded)), expected);
}

TEST(PagePolicyTest, DevelopmentPolicyDiffersOnlyWhereTheDevServerNeedsIt) {
  auto production = directives(content_security_policy(PageSource::kEmbedded));
  auto development = directives(content_security_policy(PageSource::kDevServer));
  production.erase("frame-ancestors");
  production["img-src"] = "'self' data:";
  production["connect-src"] = "'self' duskvale://app ws://localhost:1420 ws://localhost:1421";
  EXPECT_EQ(development, production);
}

TEST(PagePolicyTest, VirtualHostPolicyNamesItsOwnOrigin) {
  auto embedded = directives(content_security_policy(PageSource::kEmbedded));
  auto virtual_host = directives(content_security_policy(PageSource::kVirtualHost));
  embedded["img-src"] = "'self' data: https://launcher.duskvale.invalid";
  embedded["connect-src"] = "'self' https://launcher.duskvale.invalid";
  EXPECT_EQ(virtual_host, embedded);
}

TEST(PagePolicyTest, PageAddresses) {
  EXPECT_EQ(page_url(PageSource::kEmbedded, "index.html"), "duskvale://app/index.html");
  // A leading slash in the path is accepted and not doubled in the address.
  EXPECT_EQ(page_url(PageSource::kEmbedded, "/debug.html"), "duskvale://app/debug.html");
  EXPECT_EQ(page_url(PageSource::kDevServer, "index.html"), "http://localhost:1420/index.html");
  EXPECT_TRUE(is_own_page_url(PageSource::kEmbedded, "duskvale://app/assets/x.js"));
  EXPECT_FALSE(is_own_page_url(PageSource::kEmbedded, "duskvale://application/x"));
  EXPECT_FALSE(is_own_page_url(PageSource::kEmbedded, "duskvale://app"));
  EXPECT_FALSE(is_own_page_url(PageSource::kEmbedded, "https://duskvale.gg/"));
  EXPECT_FALSE(is_own_page_url(PageSource::kDevServer, "http://localhost:14200/x"));
  EXPECT_EQ(page_url(PageSource::kVirtualHost, "index.html"),
            "https://launcher.duskvale.invalid/index.html");
  EXPECT_TRUE(is_own_page_url(PageSource::kVirtualHost, "https://launcher.duskvale.invalid/a.js"));
  // The host only begins like ours and goes on with another domain; the next address has the right
  // host but the wrong scheme. Host and scheme must both match.
  EXPECT_FALSE(is_own_page_url(PageSource::kVirtualHost, "https://launcher.duskvale.invalid.evil/"));
  EXPECT_FALSE(is_own_page_url(PageSource::kVirtualHost, "http://launcher.duskvale.invalid/a.js"));
}

// The type follows the last extension, compared without regard to case: app.CSS is a style sheet,
// while archive.js.gz is judged by gz and not by js. An unknown or absent extension gives
// application/octet-stream.
TEST(PagePolicyTest, MediaTypesByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-3f.js", "text/javascript; charset=utf-8"},
      {"assets/app.CSS", "text/css; charset=utf-8"},
      {"assets/inter.woff2", "font/woff2"},
      {"emblem.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"notes", "application/octet-stream"},
      {"archive.js.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(media_type_for(path), type) << path;
}

struct Address {
  std::string name;
  std::string url;
  bool allowed;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Address& c, std::ostream* os) { *os << c.name; }


class BrowserAddressTest : public ::testing::TestWithParam<Address> {};

// Every refusal must give the same text whatever its reason. The error is read only for refused
// rows, since an accepted address holds none.
TEST_P(BrowserAddressTest, OnlyTheWebsiteAndTheInvitationOpen) {
  const auto& c = GetParam();
  const auto checked = check_browser_address(c.url);
  EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
  if (!c.allowed) {
    EXPECT_EQ(checked.error(), kBrowserRefusedText);
  }
}

// Several refused rows begin with the website's origin, so comparing prefixes alone would let them
// through. In UserInfoTrick the origin's host becomes the user name and evil.example the real
// host; a port makes it a different origin; browsers read a backslash in a web address as a slash.
// The invitation must match in full, so a single added character is refused.
INSTANTIATE_TEST_SUITE_P(
    Addresses, BrowserAddressTest,
    ::testing::Values(
        Address{"WebsiteRoot", build::kWebsiteOrigin, true},
        Address{"WebsiteRootWithSlash", std::string(build::kWebsiteOrigin) + "/", true},
        Address{"WebsitePage", std::string(build::kWebsiteOrigin) + "/info/rates?x=1#top", true},
        Address{"DiscordInvitation", build::kDiscordInvite, true},
        Address{"OtherDiscordInvitation", std::string(build::kDiscordInvite) + "x", false},
        Address{"LookalikeHost", std::string(build::kWebsiteOrigin) + ".example.com/", false},
        Address{"UserInfoTrick", std::string(build::kWebsiteOrigin) + "@evil.example/", false},
        Address{"PortTrick", std::string(build::kWebsiteOrigin) + ":8443/", false},
        Address{"PlainHttp", "http://duskvale.gg/", false},
        Address{"Backslash", std::string(build::kWebsiteOrigin) + "/\\evil.example", false},
        Address{"Space", std::string(build::kWebsiteOrigin) + "/a b", false},
        Address{"NonAscii", std::string(build::kWebsiteOrigin) + "/\xc3\xa9", false},
        Address{"FileAddress", "file:///etc/passwd", false},
        Address{"Empty", "", false}),
    [](const ::testing::TestParamInfo<Address>& p) { return p.param.name; });

}  // namespace
}  // namespace dv::shell
