// The parts of the WebView2 backend that run without the WebView2 runtime (which cannot run under
// Wine): the window thread's queue, the COM handler objects, the script put into documents, the
// messages posted to pages, the loader check and the system's error texts.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "lib/json.h"
#include "platform/paths.h"
#include "shell/script_interface.h"
#include "shell/web_runtime.h"
#include "shell/webview2/bridge_script.h"
#include "shell/webview2/com_callback.h"
#include "shell/webview2/loader.h"
#include "shell/webview2/ui_queue.h"

namespace dv::webview2 {
namespace {

// Runs the window thread's messages until `done` or about five seconds.
void pump_until(const std::function<bool()>& done) {
  for (int round = 0; round < 500 && !done(); ++round) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

TEST(UiQueueTest, RunsWorkFromOtherThreadsOnTheWindowThreadInOrder) {
  auto made = UiQueue::create();
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<UiQueue> queue = *made;
  const auto ui_thread = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<int> wrong_thread{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(queue->post([&, i] {
        if (std::this_thread::get_id() != ui_thread) ++wrong_thread;
        order.push_back(i);
      }));
    }
  });
  producer.join();
  pump_until([&] { return order.size() == 100; });
  ASSERT_EQ(order.size(), 100U);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(wrong_thread.load(), 0);
}

TEST(UiQueueTest, CallWaitsForTheWindowThreadsAnswerAndFailsOnceStopped) {
  auto made = UiQueue::create();
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<UiQueue> queue = *made;
  const auto ui_thread = std::this_thread::get_id();
  Result<int> answer = fail("not yet");
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    answer = queue->call<int>([&]() -> Result<int> {
      return std::this_thread::get_id() == ui_thread ? 42 : -1;
    });
    answered = true;
  });
  pump_until([&] { return answered.load(); });
  caller.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, 42);

  // On the window thread itself the work runs at once.
  EXPECT_EQ(queue->call<int>([]() -> Result<int> { return 7; }).value_or(0), 7);

  queue->stop();
  EXPECT_FALSE(queue->post([] {}));
  Result<int> after = 0;
  std::thread late([&] { after = queue->call<int>([]() -> Result<int> { return 1; }); });
  late.join();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), UiQueue::kStoppedText);
}

using TestHandler = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                             IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                             ICoreWebView2WebMessageReceivedEventArgs*>;

TEST(CallbackTest, AnswersItsInterfaceCallsTheFunctionAndEndsWithItsLastReference) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  int calls = 0;
  {
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> handler = TestHandler::create(
        [&calls, alive = std::move(alive)](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) {
          ++calls;
          return S_FALSE;
        });
    EXPECT_EQ(handler->Invoke(nullptr, nullptr), S_FALSE);
    EXPECT_EQ(calls, 1);

    // mingw's headers carry no __uuidof for the SDK's interfaces: the IIDs are named.
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(handler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.GetAddressOf())), S_OK);
    ComPtr<ICoreWebView2WebMessageReceivedEventHandler> same;
    EXPECT_EQ(unknown->QueryInterface(IID_ICoreWebView2WebMessageReceivedEventHandler,
                                      reinterpret_cast<void**>(same.GetAddressOf())),
              S_OK);
    EXPECT_EQ(same.Get(), handler.Get());
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_ICoreWebView2NavigationStartingEventHandler, &other),
              E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(BridgeScriptTest, RunsOnlyInTheTopFrameOfOurOwnOrigin) {
  const std::string script = document_script();
  EXPECT_TRUE(script.starts_with(
      "if (window.top === window && window.location.origin === 'https://launcher.duskvale.invalid') {"));
  // The page interface and the bridge both sit inside that condition.
  const auto page = script.find(shell::page_script());
  ASSERT_NE(page, std::string::npos);
  const auto bridge = script.find("chrome.webview");
  ASSERT_NE(bridge, std::string::npos);
  EXPECT_EQ(script.substr(script.size() - 2), "}\n");
}

TEST(BridgeScriptTest, MessagesToThePageAreJson) {
  const Json answer = Json::parse(answer_message(R"({"id":3,"ok":true,"value":null})"));
  EXPECT_EQ(answer, Json::parse(R"({"answer":{"id":3,"ok":true,"value":null}})"));
  const Json event = Json::parse(event_message(R"({"event":"debug-log","payload":"x"})"));
  EXPECT_EQ(event, Json::parse(R"({"event":{"event":"debug-log","payload":"x"}})"));
}

TEST(SystemTextTest, HresultsReadAsTheSystemsTextWithTheirNumber) {
  const std::string denied = hresult_text(E_ACCESSDENIED);
  EXPECT_NE(denied.find("(os error 0x80070005)"), std::string::npos) << denied;
  EXPECT_FALSE(denied.starts_with("(")) << "no system text: " << denied;
  EXPECT_EQ(hresult_text(static_cast<HRESULT>(0xA0000001)), "os error 0xA0000001");
}

TEST(LoaderTest, WithoutTheRuntimeTheLoaderCheckNamesWhatToInstall) {
  // Wine has no WebView2 runtime: whether or not a loader sits beside this program, the check
  // fails with the player's text, and which text depends on the loader file.
  const auto program = platform::executable_path();
  ASSERT_TRUE(program);
  const bool loader_here = std::filesystem::exists(program->parent_path() / "WebView2Loader.dll");
  const auto loaded = load_webview2();
  ASSERT_FALSE(loaded);
  const std::string expected_start =
      loader_here ? "The Microsoft Edge WebView2 Runtime is not installed on this computer"
                  : "The launcher's file WebView2Loader.dll could not be loaded (";
  EXPECT_TRUE(loaded.error().starts_with(expected_start)) << loaded.error();
  EXPECT_NE(loaded.error().find(shell::kWebViewRuntimePage), std::string::npos);
}

}  // namespace
}  // namespace dv::webview2
