// The page bridge of the real window: commands and shell operations called from a page, their
// permissions, events to the pages, and calls that take their time.

#include <atomic>
#include <fstream>
#include <thread>

#include "integration/window/window_harness.h"
#include "services/app/app.h"
#include "settings/settings.h"
#include "shell/browser_links.h"
#include "shell/invoke.h"

namespace dv::test {
namespace {

// Opens windows of the shell on a small page and checks what the page's calls through
// window.__DUSKVALE__ answer and what they do to the windows. The BridgeTest tests share one
// harness with the windows main, debug and overlay, so a test that collects events empties the
// page's arrays before it ends, and the next one counts from zero. Tests that close windows, swap
// the invoke handler or need a folder or PATH of their own build a separate harness. Results reach
// the page later than the call that causes them, so the checks poll through pump_until, and a
// fixed pump_for gives an unwanted effect time to show.
constexpr const char* kBridgePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge</title><script src="bridge.js"></script></head>
<body><p>bridge test page</p></body></html>
)HTML";

// The page itself calls through the interface as soon as it loads, and records every
// patcher-state event it receives.
constexpr const char* kBridgeScript = R"JS(
window.events = [];
window.custom = [];
window.loaded = (async () => {
  window.stopStates = await window.__DUSKVALE__.listen('patcher-state', (p) => window.events.push(p));
  await window.__DUSKVALE__.listen('custom-note', (p) => window.custom.push(p));
  // Main-window calls: the other windows get the shell's refusal instead.
  const refused = (e) => ({ refused: e });
  const url = await window.__DUSKVALE__.invoke('get_patching_url').catch(refused);
  const version = await window.__DUSKVALE__.app.getVersion().catch(refused);
  return { url, version };
})().then((v) => { window.loadResult = v; }, (e) => { window.loadResult = { error: String(e) }; });
)JS";

// The names matter: bridge.html loads its script by the relative name bridge.js, and test_window
// is given bridge.html. Each call builds a fresh list for one harness.
std::vector<gtk::PageFile> bridge_pages() {
  return {{"bridge.html", "text/html", kBridgePage}, {"bridge.js", "text/javascript", kBridgeScript}};
}

// Holds the shared harness in a static member, because the suite's setup and teardown run once,
// outside any test object. Tests leave the three windows open and their listeners registered for
// the ones that follow.
class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // When this fails, harness_ is still null, and the check in SetUp keeps a test body from
    // dereferencing it.
    ASSERT_TRUE(window_environment().ready) << "no X server for the window tests";
    harness_ = new WindowHarness(bridge_pages());
    // The same page goes into all three windows, so a difference in the answers comes from the
    // window's label and not from the script.
    for (const char* label : {"main", "debug", "overlay"}) {
      ASSERT_TRUE(harness_->shell().create_window(test_window(label, "bridge.html")));
    }
    for (const char* label : {"main", "debug", "overlay"}) {
      ASSERT_TRUE(harness_->page_ready(label)) << label;
      // The script awaits both listen calls before its other calls and sets loadResult last, so a
      // value here means the listeners are in place and no later event can be missed. A failure in
      // the script sets loadResult too, as an object with error, so the wait ends and the
      // comparisons show the text.
      ASSERT_TRUE(pump_until([&] {
        auto v = harness_->value(label, "window.loadResult");
        return v && !v->is_null();
      })) << label;
    }
  }
  static void TearDownTestSuite() {
    delete harness_;
    // BridgeRefusalTest runs this setup and teardown again for its own suite, so the pointer must
    // not keep the address of the deleted harness.
    harness_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(harness_, nullptr); }

  static WindowHarness* harness_;
};

WindowHarness* BridgeTest::harness_ = nullptr;

TEST_F(BridgeTest, PageCallsCommandsAtLoadThroughTheInterface) {
  auto result = harness_->value("main", "window.loadResult");
  ASSERT_TRUE(result);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(*result, (Json{{"url", settings::patching_url()}, {"version", "1.2.7"}}));
  result = harness_->value("debug", "window.loadResult");
  ASSERT_TRUE(result);
  // The script catches each call on its own, so one refusal does not hide the other: both texts
  // appear, each under refused.
  EXPECT_EQ(*result,
            (Json{{"url", {{"refused", shell::refused_text("get_patching_url", "debug")}}},
                  {"version", {{"refused", shell::refused_text("app.getVersion", "debug")}}}}));
}

TEST_F(BridgeTest, PatcherStateEventsReachEveryListeningPageInOrder) {
  auto& app = harness_->app();
  set_patcher_state(app, "checking", "Checking game files", 3, 10);
  // Taken before the second change, since a later snapshot would already hold the downloading
  // state and could not be compared with the first event.
  const Json first = app.state().snapshot().to_json();
  set_patcher_state(app, "downloading", "Downloading", 5, 10);
  const Json second = app.state().snapshot().to_json();

  for (const char* label : {"main", "debug", "overlay"}) {
    // Waits for the count first, so that the comparison below sees both events and a missing one
    // is reported for its window.
    ASSERT_TRUE(pump_until([&] {
      auto v = harness_->value(label, "window.events.length");
      return v && *v == Json(2);
    })) << label;
    auto events = harness_->value(label, "window.events");
    ASSERT_TRUE(events);
    // Two objects in the braces make a JSON array, so this checks the order as well as the
    // content.
    EXPECT_EQ(*events, (Json{first, second})) << label;
    // Leaves the array empty for the next test. The closing 0 is the script's value, so a plain
    // number comes back instead of the array.
    ASSERT_TRUE(harness_->eval(label, "window.events = []; 0"));
  }
}

TEST_F(BridgeTest, EventsFromManyThreadsArriveCompleteAndInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // Takes t by value because the loop goes on changing it while the thread runs. harness_ is
    // static and needs no capture.
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        harness_->shell().emit_all("custom-note", Json{{"thread", t}, {"n", i}});
      }
    });
  }
  // The join blocks this thread without pumping, so emit_all has to return without waiting for the
  // window loop, or the test would hang here.
  for (auto& s : senders) s.join();
  ASSERT_TRUE(pump_until([&] {
    auto v = harness_->value("main", "window.custom.length");
    // 4 threads with 25 notes each make 100.
    return v && *v == Json(kThreads * kEach);
  }));
  auto notes = harness_->value("main", "window.custom");
  ASSERT_TRUE(notes);
  // Starting at -1 makes 0 the first number accepted from each thread. Notes of different threads
  // may mix freely, but within one thread a 2 straight after a 0 fails, because 0 + 1 = 1 is
  // expected.
  std::vector<int> last(kThreads, -1);
  for (const auto& note : *notes) {
    const int t = note["thread"].get<int>();
    const int n = note["n"].get<int>();
    EXPECT_EQ(n, last[static_cast<std::size_t>(t)] + 1) << "thread " << t;
    last[static_cast<std::size_t>(t)] = n;
  }
  for (const char* label : {"main", "debug", "overlay"}) {
    ASSERT_TRUE(harness_->eval(label, "window.custom = []; 0"));
  }
}

TEST_F(BridgeTest, UnlistenStopsDeliveryToThatPageOnly) {
  // stopStates is the function that listen resolved to while the page loaded. settle reports a
  // resolved promise under ok and a rejected one under err, and a promise without a value shows as
  // null.
  ASSERT_EQ(harness_->settle("overlay", "window.stopStates()"), Json({{"ok", nullptr}}));
  set_patcher_state(harness_->app(), "ready", "Game files are up to date.", 0, 0);
  ASSERT_TRUE(pump_until([&] {
    auto v = harness_->value("main", "window.events.length");
    return v && *v == Json(1);
  }));
  // The main window already has the event, so this extra time is for a delivery to the overlay
  // that should not happen. Checking at once could pass merely because the event was still on its
  // way.
  pump_for(200ms);
  EXPECT_EQ(harness_->value("overlay", "window.events.length"), Json(0));
  // The first event has to go from these two pages, so that after the second one all three windows
  // hold exactly one.
  ASSERT_TRUE(harness_->eval("main", "window.events = []; 0"));
  ASSERT_TRUE(harness_->eval("debug", "window.events = []; 0"));
  // Listening again restores delivery.
  ASSERT_EQ(harness_->settle("overlay",
                             "window.__DUSKVALE__.listen('patcher-state', (p) => window.events.push(p))"
                             ".then((f) => { window.stopStates = f; return 'ok'; })"),
            Json({{"ok", "ok"}}));
  // Sent only after the listen promise has settled, otherwise the event could pass before the
  // overlay is registered again.
  set_patcher_state(harness_->app(), "ready", "Again", 0, 0);
  ASSERT_TRUE(pump_until([&] {
    auto v = harness_->value("overlay", "window.events.length");
    return v && *v == Json(1);
  }));
  for (const char* label : {"main", "debug", "overlay"}) {
    ASSERT_TRUE(pump_until([&] {
      auto v = harness_->value(label, "window.events.length");
      return v && *v == Json(1);
    }));
    ASSERT_TRUE(harness_->eval(label, "window.events = []; 0"));
  }
}

// A plain emit also comes back to the window that sent it, which is why debug is among the labels
// checked. emitTo reaches one label and is rejected when no window has it.
TEST_F(BridgeTest, PagesEmitToAllWindowsOrToOneTarget) {
  ASSERT_EQ(harness_->settle("debug", "window.__DUSKVALE__.emit('custom-note', {from: 'debug'})"),
            Json({{"ok", nullptr}}));
  for (const char* label : {"main", "debug", "overlay"}) {
    ASSERT_TRUE(pump_until([&] {
      auto v = harness_->value(label, "window.custom");
      return v && *v == Json::array({Json{{"from", "debug"}}});
    })) << label;
    ASSERT_TRUE(harness_->eval(label, "window.custom = []; 0"));
  }
  ASSERT_EQ(harness_->settle("main", "window.__DUSKVALE__.emitTo('overlay', 'custom-note', 7)"),
            Json({{"ok", nullptr}}));
  ASSERT_TRUE(pump_until([&] {
    auto v = harness_->value("overlay", "window.custom");
    return v && *v == Json::array({7});
  }));
  // The target has its 7 by now. The further wait lets a copy sent by mistake to another window
  // arrive before the counts are read.
  pump_for(200ms);
  EXPECT_EQ(harness_->value("main", "window.custom.length"), Json(0));
  EXPECT_EQ(harness_->value("debug", "window.custom.length"), Json(0));
  ASSERT_TRUE(harness_->eval("overlay", "window.custom = []; 0"));

  EXPECT_EQ(harness_->settle("main", "window.__DUSKVALE__.emitTo('nowhere', 'custom-note', 1)"),
            Json({{"err", "No window labelled \"nowhere\" is open."}}));
}

// Both checks run as page script, so they see just what the page's own code can see.
TEST_F(BridgeTest, ScriptInterfaceIsFixedAndTheHandlerStaysOutOfThePagesReach) {
  // Only the separate bridge world holds the message handler; the page's own scripts (and so
  // any frame) cannot post to the shell directly, nor replace the interface.
  EXPECT_EQ(harness_->value("main", "typeof (window.webkit && window.webkit.messageHandlers && "
                                    "window.webkit.messageHandlers.duskvale)"),
            Json("undefined"));
  // The assignment may throw or be ignored, and the try accepts either. Had it worked, the
  // interface would be the number 1, whose invoke is undefined, and the result would be
  // "undefined" instead of "function".
  EXPECT_EQ(harness_->value("main", "(() => { try { window.__DUSKVALE__ = 1; } catch (e) {} "
                                    "return typeof window.__DUSKVALE__.invoke; })()"),
            Json("function"));
}

struct Refusal {
  // Also becomes the last part of the test's name, so it must be unique and made of letters,
  // digits or underscores.
  std::string name;
  // The label of the calling window, which must be one of the three that the fixture opens.
  std::string window;
  std::string call;  // a promise expression in the page
  std::string text;  // the rejection
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }


// Counts as a suite of its own, so the inherited setup builds a second harness, which all the
// refusal cases share.
class BridgeRefusalTest : public BridgeTest, public ::testing::WithParamInterface<Refusal> {};

// Compares the whole answer, so a call that succeeds, or is refused with a different text, fails
// as well.
TEST_P(BridgeRefusalTest, IsRejectedWithTheShellsText) {
  const Refusal& r = GetParam();
  EXPECT_EQ(harness_->settle(r.window, r.call), Json({{"err", r.text}}));
}

// The first group is made of known calls from a window that may not make them, the rest of calls
// from main that fail for their name, arguments or address. ForeignAddress begins with the text of
// an allowed address but names another host, so comparing beginnings alone would let it through.
// PlainHttpAddress has the right host and the wrong scheme.
INSTANTIATE_TEST_SUITE_P(
    Calls, BridgeRefusalTest,
    ::testing::Values(
        Refusal{"DiagnosticsFromMain", "main", "window.__DUSKVALE__.invoke('run_diagnostics')",
                shell::refused_text("run_diagnostics", "main")},
        Refusal{"PatchingFromDebug", "debug", "window.__DUSKVALE__.invoke('start_patching')",
                shell::refused_text("start_patching", "debug")},
        Refusal{"GameStartFromDebug", "debug",
                "window.__DUSKVALE__.invoke('start_game', {launchMethod: null})",
                shell::refused_text("start_game", "debug")},
        Refusal{"GameStartFromOverlay", "overlay", "window.__DUSKVALE__.invoke('start_game')",
                shell::refused_text("start_game", "overlay")},
        Refusal{"ToggleOverlayFromMain", "main", "window.__DUSKVALE__.invoke('toggle_overlay')",
                shell::refused_text("toggle_overlay", "main")},
        Refusal{"ToggleOverlayFromOverlay", "overlay",
                "window.__DUSKVALE__.invoke('toggle_overlay')",
                shell::refused_text("toggle_overlay", "overlay")},
        Refusal{"DraggingFromDebug", "debug", "window.__DUSKVALE__.window.startDragging()",
                shell::refused_text("window.startDragging", "debug")},
        Refusal{"BrowserFromOverlay", "overlay",
                "window.__DUSKVALE__.opener.openUrl('https://duskvale.gg/')",
                shell::refused_text("opener.openUrl", "overlay")},
        Refusal{"VersionFromDebug", "debug", "window.__DUSKVALE__.app.getVersion()",
                shell::refused_text("app.getVersion", "debug")},
        Refusal{"UnknownCommand", "main", "window.__DUSKVALE__.invoke('no_such_command')",
                shell::unknown_command_text("no_such_command")},
        Refusal{"MistypedArgument", "main",
                "window.__DUSKVALE__.invoke('set_overlay_enabled', {enabled: 'yes'})",
                shell::invalid_arguments_text("set_overlay_enabled",
                                              "invalid type for key enabled: expected a boolean")},
        Refusal{"MissingArgument", "main", "window.__DUSKVALE__.invoke('set_overlay_enabled')",
                shell::invalid_arguments_text("set_overlay_enabled", "missing required key enabled")},
        Refusal{"ArgumentsNotAnObject", "main", "window.__DUSKVALE__.invoke('get_patching_url', 5)",
                shell::malformed_call_text("args must be a JSON object")},
        Refusal{"CommandNameNotText", "main", "window.__DUSKVALE__.invoke(42)",
                shell::malformed_call_text("command must be a string")},
        Refusal{"BadEventName", "main", "window.__DUSKVALE__.listen('no spaces', () => {})",
                shell::malformed_call_text("invalid event name no spaces")},
        Refusal{"ForeignAddress", "main",
                "window.__DUSKVALE__.opener.openUrl('https://duskvale.gg.example.com/')",
                std::string(shell::kBrowserRefusedText)},
        Refusal{"PlainHttpAddress", "main",
                "window.__DUSKVALE__.opener.openUrl('http://duskvale.gg/')",
                std::string(shell::kBrowserRefusedText)}),
    [](const ::testing::TestParamInfo<Refusal>& p) { return p.param.name; });

// The counterpart of the refusals: calls that main may make resolve, with null where there is
// nothing to return.
TEST_F(BridgeTest, AllowedShellOperationsAnswer) {
  EXPECT_EQ(harness_->settle("main", "window.__DUSKVALE__.app.getVersion()"), Json({{"ok", "1.2.7"}}));
  // The pointer is not pressed here, so nothing moves, but the call is allowed and answered.
  EXPECT_EQ(harness_->settle("main", "window.__DUSKVALE__.window.startDragging()"),
            Json({{"ok", nullptr}}));
  // From any window it is the main window that is asked to minimize.
  EXPECT_EQ(harness_->settle("main", "window.__DUSKVALE__.invoke('minimize_window')"),
            Json({{"ok", nullptr}}));
  // Minimizing must not close the window, which the shell still has to know by its label.
  EXPECT_TRUE(harness_->shell().has_window("main"));
}

// The windows show only the launcher's own pages: a page that navigates away, to the website or
// anywhere else, or opens a window of its own, stays where it was.
TEST(NavigationTest, PagesCannotLeaveTheLaunchersPages) {
  ASSERT_TRUE(window_environment().ready);
  WindowHarness harness(bridge_pages());
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(harness.page_ready("main"));
  // Covers a foreign site, the launcher's own website, which the browser may open but the window
  // may not show, and a local file.
  for (const std::string target : {"https://example.org/", "https://duskvale.gg/", "file:///etc/hostname"}) {
    // The timer lets the evaluation answer before the page tries to leave. dump turns the address
    // into a quoted and escaped string literal for the script.
    ASSERT_TRUE(harness.eval("main", "window.marker = 1; setTimeout(() => { location.href = " +
                                         Json(target).dump() + "; }, 10); 0"));
    // Long enough for the 10 ms timer to fire and for a navigation to take effect, if one were let
    // through.
    pump_for(700ms);
    ASSERT_TRUE(harness.page_ready("main")) << target;
    EXPECT_EQ(harness.value("main", "location.href"), Json("duskvale://app/bridge.html")) << target;
  }
  // window.open returns null when no window was opened, and the comparison stores that as a
  // boolean which can be read back.
  ASSERT_TRUE(harness.eval("main", "window.opened = window.open('https://duskvale.gg/') === null; 0"));
  pump_for(300ms);
  EXPECT_EQ(harness.value("main", "window.opened"), Json(true));
}

// Local storage lives in the per-user application data folder and outlasts the shell.
TEST(StorageTest, LocalStorageIsKeptAcrossRunsUnderTheApplicationDataFolder) {
  ASSERT_TRUE(window_environment().ready);
  // Declared outside the block, so the folder outlasts the first harness and is still there for
  // the second.
  TempDir data("dv-window-storage");
  {
    // The inner block ends this harness before the second one starts on the same folder, so the
    // value read later has to come from disk and not from a page still open.
    WindowHarness first(bridge_pages(), data.path());
    ASSERT_TRUE(first.shell().create_window(test_window("main", "bridge.html")));
    ASSERT_TRUE(first.page_ready("main"));
    ASSERT_TRUE(first.eval("main", "localStorage.setItem('duskvale.test', 'kept'); 0"));
    // Storage is written in the background, so the loop runs a little longer before the harness
    // goes away.
    pump_for(500ms);
  }
  const auto folder = data.path() / "com.duskvale.launcher" / "webview";
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  WindowHarness second(bridge_pages(), data.path());
  ASSERT_TRUE(second.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(second.page_ready("main"));
  EXPECT_EQ(second.value("main", "localStorage.getItem('duskvale.test')"), Json("kept"));
}

TEST(OverlayWindowTest, OverlayPageClosesItsWindowThroughCloseOverlay) {
  ASSERT_TRUE(window_environment().ready);
  WindowHarness harness(bridge_pages());
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(harness.shell().create_window(test_window("overlay", "bridge.html")));
  ASSERT_TRUE(harness.page_ready("overlay"));
  // The 50 ms delay lets the evaluation return its 0 first, since an answer still pending would be
  // lost when the page goes. The overlay may call close_overlay although toggle_overlay is refused
  // to it.
  ASSERT_TRUE(harness.eval("overlay",
                           "setTimeout(() => window.__DUSKVALE__.invoke('close_overlay'), 50); 0"));
  EXPECT_TRUE(pump_until([&] { return !harness.shell().has_window("overlay"); }));
  EXPECT_TRUE(harness.shell().has_window("main"));
}

// A command that answers only after seconds, on the dispatcher's threads, must hold up neither
// the other calls nor the window.
TEST(BridgeTimingTest, SlowCallBlocksNeitherOtherCallsNorTheWindow) {
  ASSERT_TRUE(window_environment().ready);
  WindowHarness harness(bridge_pages());
  std::atomic<bool> release{false};
  // The handler for ordinary commands, kept so that the replacement can pass on everything except
  // test_slow. The call the page makes while loading takes this way too.
  auto base = gtk::dispatch_on(harness.dispatcher_threads(), harness.dispatcher());
  harness.shell().set_invoke_handler([&](std::string window, std::string command, Json args,
                                         commands::Reply reply) {
    if (command != "test_slow") {
      base(std::move(window), std::move(command), std::move(args), std::move(reply));
      return;
    }
    // Uses the same threads that base was given, so another command can be answered during the
    // wait only if the slow one does not hold them all up.
    harness.dispatcher_threads().submit([&release, reply = std::move(reply)] {
      // Ends the wait after 30 seconds even without release, so a test that fails early does not
      // leave a thread looping for good.
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (!release.load() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
      }
      reply(Json("slow done"));
    });
  });
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(harness.page_ready("main"));

  // Sets slow to null first, so that null means no answer yet. The script ends in 0 and does not
  // wait for the promise, or this line itself would block on the slow call.
  ASSERT_TRUE(harness.eval("main", "window.slow = null; window.__DUSKVALE__.invoke('test_slow')"
                                   ".then((v) => { window.slow = v; }); 0"));
  // While the slow call waits: another command, a shell operation and the page itself answer.
  EXPECT_EQ(harness.settle("main", "window.__DUSKVALE__.invoke('get_patching_url')"),
            Json({{"ok", settings::patching_url()}}));
  EXPECT_EQ(harness.settle("main", "window.__DUSKVALE__.app.getVersion()"), Json({{"ok", "1.2.7"}}));
  EXPECT_EQ(harness.value("main", "1 + 1"), Json(2));
  // Still null after the three answers above, which shows that they came while the slow call was
  // open and not after it.
  EXPECT_EQ(harness.value("main", "window.slow"), Json(nullptr));

  release = true;
  EXPECT_TRUE(pump_until([&] {
    auto v = harness.value("main", "window.slow");
    return v && *v == Json("slow done");
  }));
}

// The browser opens only the allowed addresses, each as one argument of xdg-open.
TEST(BrowserTest, AllowedAddressesReachXdgOpenAndOthersNever) {
  ASSERT_TRUE(window_environment().ready);
  TempDir bin("dv-fake-xdg");
  const auto record = bin.path() / "opened.txt";
  {
    // The inner block closes the script before it is used. Unwritten text would be missing, and
    // Linux refuses to run a file that is still open for writing.
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
  }
  // The new file has no execute permission by itself, and the search through PATH would not run
  // it.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);

  WindowHarness harness(bridge_pages());
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(harness.page_ready("main"));
  const std::vector<std::string> allowed = {
      "https://duskvale.gg", "https://duskvale.gg/", "https://duskvale.gg/server-info?x=1",
      "https://discord.gg/duskvale"};
  // Each is wrong in its own way: another invitation on an allowed host, an allowed name placed
  // before the @ so that the host is really evil.example, a local file, a space in the path, and a
  // script instead of an address.
  const std::vector<std::string> refused = {
      "https://discord.gg/another", "https://duskvale.gg@evil.example/", "file:///etc/passwd",
      "https://duskvale.gg/a b", "javascript:alert(1)"};
  for (const auto& url : allowed) {
    EXPECT_EQ(harness.settle("main", "window.__DUSKVALE__.opener.openUrl(" + Json(url).dump() + ")"),
              Json({{"ok", nullptr}}))
        << url;
  }
  for (const auto& url : refused) {
    EXPECT_EQ(harness.settle("main", "window.__DUSKVALE__.opener.openUrl(" + Json(url).dump() + ")"),
              Json({{"err", shell::kBrowserRefusedText}}))
        << url;
  }
  std::vector<std::string> lines;
  // The script runs as a separate process and may write after openUrl has answered, so the record
  // is read again from the start on each try. With >= instead of ==, surplus lines end the wait
  // too and then fail the comparison.
  ASSERT_TRUE(pump_until([&] {
    lines.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines.size() >= allowed.size();
  }));
  pump_for(200ms);
  // The processes may finish in any order, so both lists are sorted before they are compared.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected;
  for (const auto& url : allowed) expected.push_back("1|" + url);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(WindowCloseTest, PageClosesItsOwnWindow) {
  ASSERT_TRUE(window_environment().ready);
  WindowHarness harness(bridge_pages());
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(harness.shell().create_window(test_window("debug", "bridge.html")));
  ASSERT_TRUE(harness.page_ready("debug"));
  // Later than the evaluation's own answer, which would be lost with the page.
  ASSERT_TRUE(harness.eval("debug", "setTimeout(() => window.__DUSKVALE__.window.close(), 50); 0"));
  // Closing takes effect after the call, so the test waits until the label is gone. Main must
  // stay, and the loop must not have ended.
  EXPECT_TRUE(pump_until([&] { return !harness.shell().has_window("debug"); }));
  EXPECT_TRUE(harness.shell().has_window("main"));
  EXPECT_FALSE(harness.shell().finished());
}

// Main is the window that carries the application: closing it must also take away debug, which
// nobody closed here.
TEST(WindowCloseTest, ClosingTheMainWindowClosesEveryWindowAndEndsTheLoop) {
  ASSERT_TRUE(window_environment().ready);
  WindowHarness harness(bridge_pages());
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(harness.shell().create_window(test_window("debug", "bridge.html")));
  ASSERT_TRUE(harness.page_ready("main"));
  // As the window manager's close button does.
  gtk_window_close(harness.shell().native_window("main"));
  EXPECT_TRUE(pump_until([&] { return harness.shell().finished(); }));
  EXPECT_FALSE(harness.shell().has_window("main"));
  EXPECT_FALSE(harness.shell().has_window("debug"));
}

// Closes debug from outside, as a window manager does, where PageClosesItsOwnWindow closes it from
// the page. Either way the application goes on.
TEST(WindowCloseTest, ClosingAnotherWindowKeepsTheApplication) {
  ASSERT_TRUE(window_environment().ready);
  WindowHarness harness(bridge_pages());
  ASSERT_TRUE(harness.shell().create_window(test_window("main", "bridge.html")));
  ASSERT_TRUE(harness.shell().create_window(test_window("debug", "bridge.html")));
  ASSERT_TRUE(harness.page_ready("debug"));
  gtk_window_close(harness.shell().native_window("debug"));
  EXPECT_TRUE(pump_until([&] { return !harness.shell().has_window("debug"); }));
  // Gives the shell time to end by mistake after the window has gone, so that the check of
  // finished means something.
  pump_for(100ms);
  EXPECT_FALSE(harness.shell().finished());
  EXPECT_TRUE(harness.shell().has_window("main"));
}

}  // namespace
}  // namespace dv::test
