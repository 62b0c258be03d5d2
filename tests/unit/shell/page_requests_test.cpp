// What the window backends answer for our own addresses, where pages may go, the window
// placement arithmetic and the text shown when the web view's runtime is missing.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "build_config.h"
#include "shell/page_requests.h"
#include "shell/web_runtime.h"
#include "shell/window_geometry.h"

namespace dv::shell {
namespace {

// The second path holds a plain blank, so a request for it can only succeed after its %20 has been
// decoded.
const std::vector<PageFile> kPages = {
    {"index.html", "text/html; charset=utf-8", "<p>main</p>"},
    {"assets/app 1.js", "text/javascript; charset=utf-8", "run()"},
};

// Collects the headers by name for lookup. Names are compared exactly as written, and if a header
// were sent twice only its last value would be seen.
std::map<std::string, std::string> fields(const PageResponse& response) {
  std::map<std::string, std::string> out;
  for (const auto& field : response.headers) out[field.name] = field.value;
  return out;
}

// One request and the answer expected for it. The source decides both which origin counts as ours
// and which policy the answer must carry.
struct RequestCase {
  std::string name;
  PageSource source;
  std::string method;
  std::string url;
  int status;
  std::string body;
  std::string media_type;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class PageResponseTest : public ::testing::TestWithParam<RequestCase> {};

// A header that is missing makes at() throw, which fails the case. The Allow header must be there
// exactly when the status is 405, as HTTP requires of that answer.
TEST_P(PageResponseTest, AnswersOnlyOurOwnPagesWithThePolicy) {
  const auto& c = GetParam();
  const PageStore store({}, kPages);
  const PageResponse response = page_response(store, c.source, c.method, c.url);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.body, c.body);
  const auto headers = fields(response);
  EXPECT_EQ(headers.at("Content-Type"), c.media_type);
  // Error answers carry the policy too: no page of ours ever runs without it.
  EXPECT_EQ(headers.at("Content-Security-Policy"), content_security_policy(c.source));
  EXPECT_EQ(headers.at("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(headers.contains("Allow"), c.status == 405);
}

const std::string kHost = "https://launcher.duskvale.invalid";
const std::string kText = "text/plain; charset=utf-8";
const std::string kHtml = "text/html; charset=utf-8";
const std::string kScript = "text/javascript; charset=utf-8";

// A query or fragment is cut off before the lookup, and "/" stands for index.html. HEAD keeps the
// status and media type of the page but has no body. A broken escape such as "%2." and an encoded
// NUL are answered 404 like an unknown path. So is a foreign origin, even when its path names a
// page we have, and even when it is the origin another source uses.
INSTANTIATE_TEST_SUITE_P(
    Requests, PageResponseTest,
    ::testing::Values(
        RequestCase{"Page", PageSource::kVirtualHost, "GET", kHost + "/index.html", 200, "<p>main</p>", kHtml},
        RequestCase{"RootIsIndex", PageSource::kVirtualHost, "GET", kHost + "/", 200, "<p>main</p>", kHtml},
        RequestCase{"QueryAndFragmentIgnored", PageSource::kVirtualHost, "GET",
                    kHost + "/index.html?x=1#top", 200, "<p>main</p>", kHtml},
        RequestCase{"EscapedPath", PageSource::kVirtualHost, "GET", kHost + "/assets/app%201.js", 200,
                    "run()", kScript},
        RequestCase{"HeadHasNoBody", PageSource::kVirtualHost, "HEAD", kHost + "/index.html", 200, "", kHtml},
        RequestCase{"SchemePage", PageSource::kEmbedded, "GET", "duskvale://app/index.html", 200,
                    "<p>main</p>", kHtml},
        RequestCase{"UnknownPath", PageSource::kVirtualHost, "GET", kHost + "/secret.txt", 404, "Not found", kText},
        RequestCase{"BadEscape", PageSource::kVirtualHost, "GET", kHost + "/index%2.html", 404, "Not found", kText},
        RequestCase{"EscapedNul", PageSource::kVirtualHost, "GET", kHost + "/index.html%00", 404, "Not found", kText},
        RequestCase{"OtherOrigin", PageSource::kVirtualHost, "GET", "https://evil.example/index.html", 404,
                    "Not found", kText},
        RequestCase{"OtherBackendsOrigin", PageSource::kVirtualHost, "GET", "duskvale://app/index.html", 404,
                    "Not found", kText},
        RequestCase{"PlainHttpOfOurHost", PageSource::kVirtualHost, "GET",
                    "http://launcher.duskvale.invalid/index.html", 404, "Not found", kText},
        RequestCase{"PostRefused", PageSource::kVirtualHost, "POST", kHost + "/index.html", 405,
                    "Method not allowed", kText}),
    [](const ::testing::TestParamInfo<RequestCase>& p) { return p.param.name; });

// Lines are joined with CRLF and the last one has none after it, so a caller that needs a closing
// line break must add it. No headers give an empty text.
TEST(PageRequestsTest, HeaderBlockIsCrlfSeparatedLines) {
  EXPECT_EQ(header_block({{"A", "1"}, {"B", "x y"}}), "A: 1\r\nB: x y");
  EXPECT_EQ(header_block({}), "");
}

// Each escape gives one byte, and hex digits may be of either case: %e2%9c%93 becomes the three
// UTF-8 bytes of U+2713, and %2F becomes a real slash. One escape that is cut short, is not hex or
// stands for NUL makes the whole result nullopt, so no partly decoded path comes back.
TEST(PageRequestsTest, DecodesPercentEscapes) {
  EXPECT_EQ(decode_path("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(decode_path("%e2%9c%93"), "\xe2\x9c\x93");
  EXPECT_EQ(decode_path("a%"), std::nullopt);
  EXPECT_EQ(decode_path("a%4"), std::nullopt);
  EXPECT_EQ(decode_path("a%zz"), std::nullopt);
  EXPECT_EQ(decode_path("%00"), std::nullopt);
}

// Each address is judged twice, as the window's own page and as a frame inside it. The answer
// rests on the address alone: no page store is passed in, so debug.html is allowed without being
// looked up.
TEST(PageRequestsTest, NavigationStaysOnOurPages) {
  const std::string website = std::string(build::kWebsiteOrigin) + "/server-info";
  struct Case {
    std::string url;
    bool top_level;
    bool subframe;
  };
  // Our own pages may load in both places. The website and the two about: addresses may only fill
  // a frame, so they can never replace the page that holds the bridge. Everything after them is
  // refused in both, including a host that merely starts with ours.
  const std::vector<Case> cases = {
      {kHost + "/index.html", true, true},
      {kHost + "/debug.html", true, true},
      {website, false, true},
      {"about:blank", false, true},
      {"about:srcdoc", false, true},
      {"https://evil.example/", false, false},
      {"https://launcher.duskvale.invalid.evil.example/", false, false},
      {"file:///C:/Windows/win.ini", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_allowed(PageSource::kVirtualHost, c.url, FrameKind::kTopLevel), c.top_level) << c.url;
    EXPECT_EQ(navigation_allowed(PageSource::kVirtualHost, c.url, FrameKind::kSubframe), c.subframe) << c.url;
  }
}

// The second argument is the monitor's DPI, where 96 means a scale of one. The result is pixels
// times DPI divided by 96, rounded to the nearest whole: 680 at 120 gives 680 * 120 / 96 = 850.
TEST(WindowGeometryTest, ScalesLogicalPixelsToTheMonitor) {
  EXPECT_EQ(to_physical(1000, 96), 1000);
  EXPECT_EQ(to_physical(1000, 144), 1500);
  EXPECT_EQ(to_physical(680, 120), 850);
  EXPECT_EQ(to_physical(5, 120), 6);  // 6.25 rounds down
  EXPECT_EQ(to_physical(3, 144), 5);  // 4.5 rounds up
}

// Half of the free space goes before the window on each axis, counted from the area's own corner.
// In the first row that is (1920 - 1000) / 2 = 460 and (1040 - 680) / 2 = 180. In the second the
// area starts at -1920 and 40, so the window starts at -1920 + 460 = -1460 and 40 + 180 = 220.
TEST(WindowGeometryTest, CentresInTheWorkArea) {
  struct Case {
    int width;
    int height;
    ScreenRect area;
    ScreenRect expected;
  };
  const std::vector<Case> cases = {
      {1000, 680, {0, 0, 1920, 1040}, {460, 180, 1460, 860}},
      // A second monitor left of the first, with the taskbar on top.
      {1000, 680, {-1920, 40, 0, 1080}, {-1460, 220, -460, 900}},
      {1500, 1020, {0, 0, 1280, 720}, {0, 0, 1500, 1020}},
  };
  for (const auto& c : cases) {
    const ScreenRect placed = centred_in(c.width, c.height, c.area);
    EXPECT_EQ(placed.left, c.expected.left);
    EXPECT_EQ(placed.top, c.expected.top);
    EXPECT_EQ(placed.right, c.expected.right);
    EXPECT_EQ(placed.bottom, c.expected.bottom);
  }
}

// The whole texts are compared, so any change of wording must be made here too. The system's
// message appears only in the loader's text, inside parentheses and with its own parentheses kept.
// That text also asks for the launcher to be reinstalled, as the missing file belongs to it.
TEST(WebRuntimeTextTest, NamesWhatToInstallAndWhere) {
  const std::string runtime = web_runtime_text(WebRuntimeProblem::kRuntimeMissing, "");
  EXPECT_EQ(runtime,
            "The Microsoft Edge WebView2 Runtime is not installed on this computer. Duskvale "
            "Launcher shows its window with it. Install the Evergreen WebView2 Runtime from "
            "https://developer.microsoft.com/microsoft-edge/webview2/ and start the launcher again.");
  const std::string loader =
      web_runtime_text(WebRuntimeProblem::kLoaderMissing, "The specified module could not be found. (os error 126)");
  EXPECT_EQ(loader,
            "The launcher's file WebView2Loader.dll could not be loaded (The specified module could "
            "not be found. (os error 126)). Duskvale Launcher shows its window with it. Install the "
            "Evergreen WebView2 Runtime from https://developer.microsoft.com/microsoft-edge/webview2/, "
            "reinstall Duskvale Launcher and start the launcher again.");
}

}  // namespace
}  // namespace dv::shell
