// The real windows under Xvfb: the main window's geometry and frame, its drag region, the pages'
// security policy, and the diagnostics window opened from the main page.

#include <unistd.h>

#include <regex>

#include "integration/window/window_harness.h"
#include "services/diagnostics/report.h"
#include "shell/main_window.h"
#include "support/process.h"
#include "support/x_windows.h"

namespace dv::test {
namespace {

// The drag test relies on this layout: with no body margin, page coordinates equal window
// coordinates, so the button covers x 600 to 680 inside the 60-pixel header. A press at (640, 20)
// therefore lands on the button and one at (200, 20) on the bare drag region.
constexpr const char* kMainPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>main</title><script src="main.js"></script></head>
<body style="margin:0">
<header data-drag-region style="height:60px;background:#223">
  <button id="minimize" style="margin-left:600px;width:80px;height:40px">-</button>
</header>
<p>main test page</p></body></html>
)HTML";

// Listens on the document, so a press on the button and one on the bare header both count. The
// count is never reset while the page lives.
constexpr const char* kMainScript = R"JS(
window.presses = 0;
document.addEventListener('mousedown', () => { window.presses += 1; });
)JS";

constexpr const char* kDebugPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>debug</title></head><body>debug test page</body></html>
)HTML";

// The policy must stop the inline script, a connection to a foreign server, a frame from another
// origin and eval; the page's own script reports what got through and what was refused.
constexpr const char* kCspPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>csp</title><script src="csp.js"></script>
<script>window.inlineRan = true;</script></head>
<body><p>csp test page</p></body></html>
)HTML";

// Loaded before the page's inline script, so the violation listener is in place when that script
// is refused. A blocked eval throws and leaves evalRan false. The 300 ms pause gives the frame's
// violation time to arrive before cspResult is set, which is the value the test waits for.
constexpr const char* kCspScript = R"JS(
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push(e.effectiveDirective + ' ' + e.blockedURI);
});
window.cspDone = (async () => {
  let evalRan = false;
  try { evalRan = eval('true'); } catch (e) { evalRan = false; }
  let fetched = 'no answer';
  try { await fetch('https://example.org/data.json'); fetched = 'answered'; } catch (e) { fetched = 'refused'; }
  const frame = document.createElement('iframe');
  frame.src = 'https://example.org/';
  document.body.appendChild(frame);
  await new Promise((resolve) => setTimeout(resolve, 300));
  return { inlineRan: window.inlineRan === true, evalRan, fetched };
})().then((r) => { window.cspResult = r; });
)JS";

std::vector<gtk::PageFile> pages() {
  return {{"index.html", "text/html", kMainPage},
          {"main.js", "text/javascript", kMainScript},
          {"debug.html", "text/html", kDebugPage},
          {"csp.html", "text/html", kCspPage},
          {"csp.js", "text/javascript", kCspScript}};
}

// Needs a ready window_environment(): when the X server did not start, `server` is null. The tests
// assert `ready` first for that reason.
const std::string& display() { return window_environment().server->display(); }

// A field stays -1 when xwininfo printed no such value.
struct Geometry {
  int x = -1;
  int y = -1;
  int width = -1;
  int height = -1;
};

// Asks the X server through xwininfo rather than GTK, so the numbers are what is really on the
// screen. The tool finds the display through the DISPLAY variable that window_environment() sets.
Geometry geometry_of(unsigned long window) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", window);
  const auto r = run_process({"xwininfo", "-id", id});
  Geometry g;
  auto field = [&](const char* name) {
    // Takes the first "name: number" in the output, so "Width: 1000" gives 1000. The sign is
    // optional because a window can lie left of or above the screen's origin.
    std::smatch m;
    const std::regex re(std::string(name) + R"(:\s+(-?\d+))");
    return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : -1;
  };
  g.x = field("Absolute upper-left X");
  g.y = field("Absolute upper-left Y");
  g.width = field("Width");
  g.height = field("Height");
  return g;
}

std::string motif_hints(unsigned long window) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", window);
  return run_process({"xprop", "-id", id, "_MOTIF_WM_HINTS"}).out;
}

// Turns the loop until this process has at least one window with the title, then returns its id.
// None before the time runs out, or more than one, gives 0, so a non-zero result also proves the
// title is unique at that moment.
unsigned long only_window(const std::string& title) {
  std::vector<XWindowInfo> found;
  (void)pump_until([&] {
    found = find_windows(display(), title, ::getpid());
    return !found.empty();
  });
  return found.size() == 1 ? found.front().id : 0;
}

// Each test gets its own harness, with the main window open and its page loaded before the body
// runs. A failed assertion in SetUp skips the body, so tests can use `window_` unchecked.
class MainWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_environment().ready);
    harness_ = std::make_unique<WindowHarness>(pages());
    ASSERT_TRUE(harness_->shell().create_window(shell::main_window_config()));
    ASSERT_TRUE(harness_->page_ready("main"));
    window_ = only_window("Duskvale Launcher");
    ASSERT_NE(window_, 0u);
  }
  std::unique_ptr<WindowHarness> harness_;
  unsigned long window_ = 0;
};

TEST_F(MainWindowTest, OpensAt1000x680CentredFocusedAndWithoutDecorations) {
  const Geometry g = geometry_of(window_);
  EXPECT_EQ(g.width, 1000);
  EXPECT_EQ(g.height, 680);
  // The screen is 1280x800.
  EXPECT_EQ(g.x, 140);
  // Centred means (1280 - 1000) / 2 = 140 and (800 - 680) / 2 = 60.
  EXPECT_EQ(g.y, 60);
  // Motif hints: flags "decorations", and no decorations at all.
  EXPECT_TRUE(std::regex_search(motif_hints(window_), std::regex(R"(= 0x2, 0x[0-9a-f]+, 0x0\b)")))
      << motif_hints(window_);
  GtkWindow* native = harness_->shell().native_window("main");
  EXPECT_FALSE(gtk_window_get_resizable(native));
  // Activation arrives as an X event, so the loop has to turn before GTK reports it.
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(native) == TRUE; }));
  // The page's clear areas stay clear: the view draws no background of its own.
  GdkRGBA background{};
  webkit_web_view_get_background_color(harness_->shell().web_view("main"), &background);
  EXPECT_EQ(background.alpha, 0.0);
}

TEST_F(MainWindowTest, DragRegionMovesTheWindowButItsButtonDoesNot) {
  const Geometry before = geometry_of(window_);
  // Takes screen coordinates, which is why callers add the window's position. The pointer moves
  // five steps of 10 and 6 pixels, ending 50 right of and 30 below the press.
  auto drag = [&](int from_x, int from_y) {
    const auto press = run_process({"xdotool", "mousemove", std::to_string(from_x),
                                    std::to_string(from_y), "mousedown", "1"});
    EXPECT_EQ(press.exit_code, 0) << press.err;
    pump_for(400ms);  // the page sees the press and asks for the drag while the button is down
    for (int step = 1; step <= 5; ++step) {
      (void)run_process({"xdotool", "mousemove", std::to_string(from_x + 10 * step),
                         std::to_string(from_y + 6 * step)});
      // The loop turns between steps because xdotool runs outside it and the window's events are
      // handled on this thread.
      pump_for(60ms);
    }
    (void)run_process({"xdotool", "mouseup", "1"});
    pump_for(300ms);
  };

  // On the button inside the region: the page gets the press, the window stays.
  drag(before.x + 640, before.y + 20);
  // Proves the press reached the page, so a window that stayed put cannot be explained by a missed
  // click.
  EXPECT_EQ(harness_->value("main", "window.presses"), Json(1));
  Geometry after = geometry_of(window_);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);

  // On the region itself: the window follows the pointer.
  drag(before.x + 200, before.y + 20);
  // The count carries on from the first drag: 2 means the region's press reached the page as well.
  EXPECT_EQ(harness_->value("main", "window.presses"), Json(2));
  after = geometry_of(window_);
  EXPECT_EQ(after.x, before.x + 50);
  EXPECT_EQ(after.y, before.y + 30);
}

TEST_F(MainWindowTest, DiagnosticsWindowOpensOnceAndIsFocusedOnTheSecondCall) {
  // settle() turns an undefined result into null, so a command that returns nothing also reads as
  // {"ok": null}.
  EXPECT_EQ(harness_->settle("main", "window.__DUSKVALE__.invoke('open_debug_window')"),
            Json({{"ok", nullptr}}));
  // The escapes are the UTF-8 bytes of an em dash. The space after \x94 must stay: a hex escape
  // takes in every hex digit that follows, and the D would be one.
  const std::string title = "Duskvale \xe2\x80\x94 Diagnostics";
  const unsigned long debug = only_window(title);
  ASSERT_NE(debug, 0u);
  const Geometry g = geometry_of(debug);
  EXPECT_EQ(g.width, 720);
  EXPECT_EQ(g.height, 560);
  GtkWindow* debug_native = harness_->shell().native_window("debug");
  GtkWindow* main_native = harness_->shell().native_window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(debug_native) == TRUE; }));

  // Moves the focus away first, so the diagnostics window has to become active again after the
  // second call.
  ASSERT_TRUE(harness_->shell().focus_window("main"));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(main_native) == TRUE; }));
  EXPECT_EQ(harness_->settle("main", "window.__DUSKVALE__.invoke('open_debug_window')"),
            Json({{"ok", nullptr}}));
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_active(debug_native) == TRUE; }));
  EXPECT_EQ(find_windows(display(), title, ::getpid()).size(), 1u);
  // The same native pointer, together with the single window found above, shows that the call
  // reused the open window.
  EXPECT_EQ(harness_->shell().native_window("debug"), debug_native);
}

TEST(ContentPolicyTest, BlocksInlineScriptEvalForeignConnectionAndForeignFrame) {
  ASSERT_TRUE(window_environment().ready);
  WindowHarness harness(pages());
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "csp.html")));
  ASSERT_TRUE(harness.page_ready("main"));
  // Until the script finishes, cspResult is undefined, which value() delivers as null.
  ASSERT_TRUE(pump_until([&] {
    auto v = harness.value("main", "window.cspResult");
    return v && !v->is_null();
  }));
  EXPECT_EQ(harness.value("main", "window.cspResult"),
            (Json{{"inlineRan", false}, {"evalRan", false}, {"fetched", "refused"}}));
  auto violations = harness.value("main", "window.violations");
  ASSERT_TRUE(violations);
  const std::string all = violations->dump();
  // Searches the dumped JSON with the quotes included, so each expected text must be a whole
  // entry. Order does not matter and additional violations are tolerated.
  for (const char* expected : {"\"script-src-elem inline\"", "\"script-src eval\"",
                               "\"connect-src https://example.org/data.json\"",
                               "\"frame-src https://example.org\""}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " in " << all;
  }
}

}  // namespace
}  // namespace dv::test
