// The real WebView2 window code driven through a stand-in runtime (fake_webview2_runtime.h): the
// runtime itself cannot run under Wine, so what its browser would do (ask for a page, start a
// navigation, send a page's message, lose a process) is played by the test through the handlers
// the window code registered, and what the window code did is read back from the stand-in.
// Only a real runtime can show: the pages' scripts running, the bridge script's guard taking
// effect in a real frame, and the runtime's own timing of its callbacks.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_webview2_runtime.h"
#include "shell/main_window.h"
#include "shell/page_policy.h"
#include "shell/webview2/webview2_shell.h"

namespace dv::webview2 {
namespace {

using testing::FakeController;
using testing::FakeMessage;
using testing::FakeNavigation;
using testing::FakeNewWindow;
using testing::FakePermission;
using testing::FakeProcessFailure;
using testing::FakeRequest;
using testing::FakeResourceRequest;
using testing::FakeView;
using testing::fake_runtime;

const std::string kOrigin = shell::page_origin(shell::PageSource::kVirtualHost);

struct Invocation {
  std::string window;
  std::string command;
  Json args;
  std::function<void(Result<Json>)> reply;
};

void pump() {
  // Twice over: work run from the queue may queue more.
  for (int round = 0; round < 2; ++round) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

template <class Args, class Handler>
void fire(const ComPtr<Handler>& handler, Args* args) {
  ASSERT_TRUE(handler) << "the window code registered no handler for this event";
  handler->Invoke(nullptr, args);
}

class WebView2ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    fake_runtime() = {};
    Loader loader;
    loader.create_environment = &testing::create_fake_environment;
    loader.runtime_version = "131.0.2903.40";
    auto made = WebView2Shell::create(loader);
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    shell_->set_invoke_handler([this](std::string window, std::string command, Json args,
                                      std::function<void(Result<Json>)> reply) {
      invocations_.push_back({std::move(window), std::move(command), std::move(args), std::move(reply)});
    });
    auto opened = shell_->open_environment();
    ASSERT_TRUE(opened) << opened.error();
    auto window = shell_->create_window(shell::main_window_config());
    ASSERT_TRUE(window) << window.error();
    pump();
    ASSERT_EQ(fake_runtime().controllers.size(), 1U);
  }

  void TearDown() override {
    invocations_.clear();
    shell_.reset();
    pump();
    fake_runtime() = {};
    CoUninitialize();
  }

  FakeController& controller() { return *fake_runtime().controllers.back().Get(); }
  FakeView& view() { return controller().view(); }

  // The page's own address, as a navigation or a message source gives it.
  static std::string own_page() { return kOrigin + "/" + shell::main_window_config().page; }

  bool navigate(const std::string& uri, bool frame = false) {
    ComPtr<FakeNavigation> args = adopt(new FakeNavigation(uri));
    fire(frame ? view().on_frame_navigation : view().on_navigation, args.Get());
    return !args->cancelled;
  }

  void send_from_page(const std::string& source, const std::string& text) {
    ComPtr<FakeMessage> args = adopt(new FakeMessage(source, text));
    fire(view().on_message, args.Get());
    pump();
  }

  std::unique_ptr<WebView2Shell> shell_;
  std::vector<Invocation> invocations_;
};

TEST_F(WebView2ShellTest, TheFirstNavigationGoesToTheLaunchersOwnPage) {
  ASSERT_FALSE(view().navigations.empty());
  EXPECT_EQ(view().navigations.front(), shell::page_url(shell::PageSource::kVirtualHost,
                                                        shell::main_window_config().page));
  EXPECT_EQ(view().resource_filters, std::vector<std::string>{kOrigin + "/*"});
  EXPECT_TRUE(controller().visible);
}

TEST_F(WebView2ShellTest, TheBrowsersOwnToolsAndKeysAreOff) {
  const auto& settings = view().settings();
  EXPECT_EQ(settings.dev_tools, 0);
  EXPECT_EQ(settings.context_menus, 0);
  EXPECT_EQ(settings.host_objects, 0);
  EXPECT_EQ(settings.zoom_control, 0);
  EXPECT_EQ(settings.status_bar, 0);
  EXPECT_EQ(settings.accelerator_keys, 0) << "F5, Ctrl+R, Ctrl+P, Ctrl+F, Alt+Left and zoom keys";
  EXPECT_EQ(settings.web_messages, 1);
}

TEST_F(WebView2ShellTest, TheBridgeScriptRunsOnlyInTheTopDocumentOfTheLaunchersOrigin) {
  ASSERT_EQ(view().document_scripts.size(), 1U);
  const std::string& script = view().document_scripts.front();
  // The runtime adds a document script to every frame of every origin: the guard in front of it is
  // what keeps the bridge out of any other document.
  const std::string guard = "if (window.top === window && window.location.origin === '" + kOrigin + "') {";
  EXPECT_EQ(script.rfind(guard, 0), 0U) << script.substr(0, 120);
  EXPECT_EQ(script.back(), '\n');
  EXPECT_EQ(script.substr(script.size() - 2), "}\n") << "the whole script sits inside the guard";
}

TEST_F(WebView2ShellTest, EveryAnswerForAPageCarriesThePolicyAndNosniff) {
  struct Case {
    std::string path;
    std::string method;
    int status;
  };
  const Case cases[] = {
      {"/" + shell::main_window_config().page, "GET", 200},
      {"/no-such-page.js", "GET", 404},
      {"/" + shell::main_window_config().page, "POST", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ComPtr<FakeRequest> request = adopt(new FakeRequest(kOrigin + c.path, c.method));
    request->AddRef();  // the event arguments hold one reference
    ComPtr<FakeResourceRequest> args = adopt(new FakeResourceRequest(request.Get()));
    fire(view().on_resource, args.Get());
    ASSERT_NE(args->response, nullptr) << "the request was left without an answer";
    EXPECT_EQ(args->response->status, c.status);
    EXPECT_NE(args->response->headers.find("Content-Security-Policy: "), std::string::npos)
        << args->response->headers;
    EXPECT_NE(args->response->headers.find("X-Content-Type-Options: nosniff"), std::string::npos)
        << args->response->headers;
    if (c.status == 200) {
      EXPECT_NE(args->response->body.find("<"), std::string::npos) << "the page itself";
    }
  }
}

TEST_F(WebView2ShellTest, NavigationLeavesTheLaunchersOriginNeverNewWindowsNorPermissions) {
  EXPECT_TRUE(navigate(own_page()));
  EXPECT_FALSE(navigate("https://example.com/"));
  EXPECT_FALSE(navigate("http://launcher.duskvale.invalid/index.html"));
  EXPECT_FALSE(navigate("file:///C:/windows/win.ini"));
  EXPECT_FALSE(navigate("https://example.com/", /*frame=*/true));

  ComPtr<FakeNewWindow> window = adopt(new FakeNewWindow);
  fire(view().on_new_window, window.Get());
  EXPECT_TRUE(window->handled) << "a new window would be the browser's own, outside the launcher";

  for (const auto kind : {COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, COREWEBVIEW2_PERMISSION_KIND_CAMERA,
                          COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS,
                          COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ}) {
    ComPtr<FakePermission> permission = adopt(new FakePermission(kind));
    fire(view().on_permission, permission.Get());
    EXPECT_EQ(permission->state, COREWEBVIEW2_PERMISSION_STATE_DENY) << "kind " << static_cast<int>(kind);
  }
}

TEST_F(WebView2ShellTest, ACommandReachesTheDispatcherAndItsAnswerGoesBackToThePage) {
  send_from_page(own_page(), R"({"id":7,"kind":"invoke","command":"get_game_version","args":{}})");
  ASSERT_EQ(invocations_.size(), 1U);
  EXPECT_EQ(invocations_[0].window, shell::kMainWindowLabel);
  EXPECT_EQ(invocations_[0].command, "get_game_version");
  EXPECT_TRUE(view().posted_messages.empty()) << "answered before the command was";

  invocations_[0].reply(Json("1.4.2"));
  pump();
  ASSERT_EQ(view().posted_messages.size(), 1U);
  const Json posted = Json::parse(view().posted_messages[0]);
  EXPECT_EQ(posted["answer"]["id"], 7);
  EXPECT_EQ(posted["answer"]["ok"], true);
  EXPECT_EQ(posted["answer"]["value"], "1.4.2");

  invocations_[0].reply(Json("again"));
  pump();
  EXPECT_EQ(view().posted_messages.size(), 1U) << "every call is answered exactly once";
}

TEST_F(WebView2ShellTest, AMessageFromAnotherOriginNeverReachesTheDispatcher) {
  for (const std::string source : {"https://example.com/", "https://launcher.duskvale.invalid.example.com/",
                                   "about:blank"}) {
    send_from_page(source, R"({"id":1,"kind":"invoke","command":"start_patching","args":{}})");
  }
  EXPECT_TRUE(invocations_.empty());
}

TEST_F(WebView2ShellTest, AnAnswerForAPageThatWasLeftGoesNowhere) {
  send_from_page(own_page(), R"({"id":3,"kind":"invoke","command":"get_game_version","args":{}})");
  ASSERT_EQ(invocations_.size(), 1U);
  ASSERT_TRUE(navigate(own_page()));  // the page loads again before the answer comes
  invocations_[0].reply(Json("1.4.2"));
  pump();
  EXPECT_TRUE(view().posted_messages.empty()) << view().posted_messages[0];
}

TEST_F(WebView2ShellTest, EventsReachOnlyThePagesThatListen) {
  shell_->emit_all("patcher-state", Json{{"state", "checking"}});
  pump();
  EXPECT_TRUE(view().posted_messages.empty());

  send_from_page(own_page(), R"({"id":1,"kind":"listen","event":"patcher-state"})");
  view().posted_messages.clear();  // the listen call's answer
  shell_->emit_all("patcher-state", Json{{"state", "checking"}});
  pump();
  ASSERT_EQ(view().posted_messages.size(), 1U);
  EXPECT_EQ(Json::parse(view().posted_messages[0])["event"]["payload"]["state"], "checking");

  ASSERT_TRUE(navigate(own_page()));  // a new page listens to nothing yet
  shell_->emit_all("patcher-state", Json{{"state", "ready"}});
  pump();
  EXPECT_EQ(view().posted_messages.size(), 1U);
}

TEST_F(WebView2ShellTest, AProcessFailureIsHandledByItsKind) {
  const std::size_t loads = view().navigations.size();
  const auto fail_process = [&](COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    ComPtr<FakeProcessFailure> args = adopt(new FakeProcessFailure(kind));
    fire(view().on_process_failed, args.Get());
    pump();
  };

  // Helper processes: nothing to do, the page goes on.
  fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED);
  fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED);
  fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED);
  EXPECT_EQ(view().navigations.size(), loads);
  EXPECT_EQ(fake_runtime().environments_made, 1);

  // The page's own process ended or hangs: that view loads the launcher's page again.
  fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
  fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
  ASSERT_EQ(view().navigations.size(), loads + 2);
  EXPECT_EQ(view().navigations.back(), view().navigations.front());
  EXPECT_EQ(fake_runtime().environments_made, 1);

  // The browser process ended: a new environment, and the window gets a new view of its page.
  FakeController& old_controller = controller();
  fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  EXPECT_EQ(fake_runtime().environments_made, 2);
  ASSERT_EQ(fake_runtime().controllers.size(), 2U);
  EXPECT_TRUE(old_controller.closed);
  EXPECT_TRUE(controller().visible);
  ASSERT_EQ(view().navigations.size(), 1U);
  EXPECT_EQ(view().navigations.front(), own_page());
  EXPECT_EQ(view().document_scripts.size(), 1U);
  EXPECT_TRUE(view().on_message) << "the new view answers the page again";
  // A second end within a minute shows the error and closes the launcher: a message box, which
  // this test does not open; the rule itself is ProcessFailurePolicy's (process_failures_test).
}

}  // namespace
}  // namespace dv::webview2
