// The one router of bridge calls that both window backends (GTK and WebView2) use, driven through
// a recording backend: every call answered once under its id, the window's permissions, the
// listener table per page, events to one window or all, and the application commands.

#include "shell/command_router.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "shell/bridge.h"
#include "shell/invoke.h"

namespace dv::shell {
namespace {

// Records what the router asks for instead of doing it. Posted work waits in a queue until the
// test calls run_posted(), so a test can look at the state, or change it, between a call's answer
// and the work it left behind.
class RecordingBackend : public RouterBackend {
 public:
  void post(std::function<void()> work) override { posted.push_back(std::move(work)); }
  // Looked up afresh at each call, so a test closes or reopens a window for the router by changing
  // the set.
  bool window_exists(std::string_view label) override { return windows.contains(std::string(label)); }
  void deliver_event(std::string_view label, const std::string& message_json) override {
    delivered.push_back(std::string(label) + " " + message_json);
  }
  // Kept as the finished message text, so a test compares the exact JSON, key order included.
  void emit_all(std::string_view event, const Json& payload) override {
    emitted.push_back(event_message_json(event, payload));
  }
  std::string app_version() override { return "1.2.7"; }
  void close_window(std::string_view label) override { closed.emplace_back(label); }
  Result<> start_dragging(std::string_view label) override {
    dragged.emplace_back(label);
    return {};
  }
  // One accepted prefix and one failure are enough to show how both outcomes of the backend reach
  // the page.
  Result<> open_url(const std::string& url) override {
    if (url.starts_with("https://duskvale.gg/")) return {};
    return fail("That address is not opened.");
  }
  // Runs what the router left for the UI thread, as the backend's queue would.
  void run_posted() {
    // Each piece of work leaves the queue before it runs, so it may post more; the loop runs that
    // too and ends when the queue is empty.
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.pop_front();
      work();
    }
  }

  std::set<std::string> windows{"main", "overlay", "debug"};
  std::deque<std::function<void()>> posted;
  std::vector<std::string> delivered, emitted, closed, dragged;
};

class CommandRouterTest : public testing::Test {
 protected:
  // Routes one message from the page of `label`; the answers it got (at most one, by design).
  std::vector<Json> call(std::string_view label, std::string_view text) {
    // Shared with the callback, which may be kept by a command that replies after this function
    // has returned.
    auto answers = std::make_shared<std::vector<Json>>();
    {
      // This function's own hold on the answer must end before the list is copied: a call whose
      // reply was dropped is expected to have its error in the returned list.
      auto answer = std::make_shared<PageAnswer>(
          [answers](std::string answer_text) { answers->push_back(Json::parse(answer_text)); });
      router_.route(label, text, answer);
    }  // the router keeps the answer only as long as a command still runs
    return *answers;
  }
  // The shape of a successful answer. The id is Json rather than a number because an answer can
  // also carry null as its id.
  static Json ok(const Json& id, const Json& value) {
    return Json{{"id", id}, {"ok", true}, {"value", value}};
  }
  static Json error(const Json& id, const std::string& text) {
    return Json{{"id", id}, {"ok", false}, {"error", text}};
  }

  // Declared before router_, which is built with a reference to it; members are destroyed in
  // reverse order, so the backend also outlives the router.
  RecordingBackend backend_;
  CommandRouter router_{backend_};
};

TEST_F(CommandRouterTest, AMalformedCallIsAnsweredUnderItsOwnId) {
  // at(0) throws when no answer came, which fails the test instead of reading past the end of the
  // vector.
  EXPECT_EQ(call("main", R"({"id":4,"kind":"nonsense"})").at(0)["id"], Json(4));
  EXPECT_EQ(call("main", R"({"id":4,"kind":"nonsense"})").at(0)["ok"], Json(false));
  // Text that does not parse has no id to give back, so the one answer carries null.
  const auto not_json = call("main", "not json");
  ASSERT_EQ(not_json.size(), 1u);
  EXPECT_EQ(not_json[0]["id"], Json(nullptr));
}

TEST_F(CommandRouterTest, CommandsGoToTheInvokeHandlerAndTheirReplyIsTheAnswer) {
  // No handler is set yet, and the call is still answered, as an unknown command.
  EXPECT_EQ(call("main", R"({"id":1,"kind":"invoke","command":"get_patching_url"})"),
            std::vector<Json>{error(1, unknown_command_text("get_patching_url"))});

  std::vector<std::string> seen;
  std::function<void(Result<Json>)> later;
  // The handler refers to this test's locals while router_ belongs to the fixture, so no invoke
  // may be routed once the test body has ended.
  router_.set_invoke_handler([&](std::string window, std::string command, Json args,
                                 std::function<void(Result<Json>)> reply) {
    seen.push_back(window + " " + command + " " + args.dump());
    if (command == "start_game") {
      later = std::move(reply);  // answered when the task ends
    } else {
      reply(Json("https://patch.example"));
    }
  });
  EXPECT_EQ(call("main", R"({"id":2,"kind":"invoke","command":"get_patching_url"})"),
            std::vector<Json>{ok(2, "https://patch.example")});
  // call() would return a copy of the list taken before the late reply. Routing by hand keeps the
  // list itself in reach.
  auto answers = std::make_shared<std::vector<Json>>();
  router_.route("main", R"({"id":3,"kind":"invoke","command":"start_game","args":{"a":1}})",
                std::make_shared<PageAnswer>(
                    [answers](std::string text) { answers->push_back(Json::parse(text)); }));
  EXPECT_TRUE(answers->empty());
  // The failure's text becomes the error under id 3, the id of the call that started the command.
  later(fail(std::string("The game could not be started.")));
  later(Json(nullptr));  // a second answer is never sent
  EXPECT_EQ(*answers, std::vector<Json>{error(3, "The game could not be started.")});
  // A call without args reaches the handler with an empty object. The first call is missing
  // because it came before the handler was set.
  EXPECT_EQ(seen, (std::vector<std::string>{"main get_patching_url {}", "main start_game {\"a\":1}"}));
}

TEST_F(CommandRouterTest, ACallDroppedWithoutAReplyIsAnsweredWithAnError) {
  // The handler's reply parameter is destroyed unused when the handler returns. The page must get
  // an error then, or it would wait for an answer that cannot come.
  router_.set_invoke_handler([](std::string, std::string, Json, std::function<void(Result<Json>)>) {});
  EXPECT_EQ(call("main", R"({"id":5,"kind":"invoke","command":"verify_files"})"),
            std::vector<Json>{error(5, std::string(kUnansweredText))});
}

TEST_F(CommandRouterTest, ShellOperationsFollowTheWindowsPermissions) {
  EXPECT_EQ(call("main", R"({"id":1,"kind":"app_version"})"), std::vector<Json>{ok(1, "1.2.7")});
  EXPECT_EQ(call("debug", R"({"id":2,"kind":"app_version"})"),
            std::vector<Json>{error(2, refused_text(operation_name(ShellOperation::kAppVersion), "debug"))});
  // The backend would accept this address, so the refusal can come from the overlay's permissions
  // alone.
  EXPECT_EQ(call("overlay", R"({"id":3,"kind":"open_url","url":"https://duskvale.gg/"})"),
            std::vector<Json>{error(3, refused_text(operation_name(ShellOperation::kOpenUrl), "overlay"))});
  EXPECT_EQ(call("main", R"({"id":4,"kind":"open_url","url":"https://duskvale.gg/"})"),
            std::vector<Json>{ok(4, nullptr)});
  // Here the window has the permission and the backend refuses; its own text is passed on as the
  // error.
  EXPECT_EQ(call("main", R"({"id":5,"kind":"open_url","url":"https://elsewhere.example/"})"),
            std::vector<Json>{error(5, "That address is not opened.")});
  EXPECT_EQ(call("main", R"({"id":6,"kind":"start_dragging"})"), std::vector<Json>{ok(6, nullptr)});
  EXPECT_EQ(backend_.dragged, std::vector<std::string>{"main"});
  // An unknown window may do nothing at all.
  EXPECT_EQ(call("stranger", R"({"id":7,"kind":"listen","event":"x"})").at(0)["ok"], Json(false));
}

TEST_F(CommandRouterTest, CloseIsAnsweredBeforeTheWindowGoes) {
  EXPECT_EQ(call("debug", R"({"id":1,"kind":"close_window"})"), std::vector<Json>{ok(1, nullptr)});
  // The close is still queued although the answer has arrived. Closing at once could take the page
  // away before its answer reached it.
  EXPECT_TRUE(backend_.closed.empty());
  backend_.run_posted();
  EXPECT_EQ(backend_.closed, std::vector<std::string>{"debug"});
}

TEST_F(CommandRouterTest, EventsReachOnlyThePagesThatListen) {
  ASSERT_EQ(call("main", R"({"id":1,"kind":"listen","event":"patcher-state"})").at(0)["ok"], Json(true));
  ASSERT_EQ(call("main", R"({"id":2,"kind":"listen","event":"patcher-state"})").at(0)["ok"], Json(true));
  ASSERT_EQ(call("debug", R"({"id":3,"kind":"listen","event":"debug-log"})").at(0)["ok"], Json(true));
  // main listens twice but must get the message once, and debug, which listens for another event,
  // gets nothing. Delivery here needs no run_posted().
  router_.deliver("patcher-state", R"({"event":"patcher-state","payload":1})");
  EXPECT_EQ(backend_.delivered,
            std::vector<std::string>{R"(main {"event":"patcher-state","payload":1})"});
  // Two listeners, one gone: the page still listens.
  ASSERT_EQ(call("main", R"({"id":4,"kind":"unlisten","event":"patcher-state"})").at(0)["ok"], Json(true));
  // Listeners are counted per window and event: two listens and one unlisten leave one, and the
  // second unlisten leaves none.
  EXPECT_TRUE(router_.listens("main", "patcher-state"));
  ASSERT_EQ(call("main", R"({"id":5,"kind":"unlisten","event":"patcher-state"})").at(0)["ok"], Json(true));
  EXPECT_FALSE(router_.listens("main", "patcher-state"));
  // A new page in a window starts without listeners; a closed window has none.
  router_.page_started("debug");
  EXPECT_FALSE(router_.listens("debug", "debug-log"));
  // Listening again gives window_closed() an entry to remove; without it the last check would pass
  // whatever that call did.
  ASSERT_EQ(call("debug", R"({"id":6,"kind":"listen","event":"debug-log"})").at(0)["ok"], Json(true));
  router_.window_closed("debug");
  EXPECT_FALSE(router_.listens("debug", "debug-log"));
}

TEST_F(CommandRouterTest, EmitGoesToEveryWindowAndEmitToOnlyToAListeningTarget) {
  EXPECT_EQ(call("overlay", R"({"id":1,"kind":"emit","event":"overlay-mode","payload":true})"),
            std::vector<Json>{ok(1, nullptr)});
  // emit reaches the backend during the call itself, unlike emit_to, whose delivery waits in the
  // queue.
  EXPECT_EQ(backend_.emitted, std::vector<std::string>{R"({"event":"overlay-mode","payload":true})"});

  // A target that does not exist is an error at the time of the call.
  EXPECT_EQ(call("main", R"({"id":2,"kind":"emit_to","target":"nowhere","event":"e"})"),
            std::vector<Json>{error(2, no_window_text("nowhere"))});
  // The target exists, so the sender gets a success even though no page there listens.
  EXPECT_EQ(call("main", R"({"id":3,"kind":"emit_to","target":"overlay","event":"e","payload":2})"),
            std::vector<Json>{ok(3, nullptr)});
  backend_.run_posted();
  EXPECT_TRUE(backend_.delivered.empty()) << "the overlay's page does not listen to e";
  ASSERT_EQ(call("overlay", R"({"id":4,"kind":"listen","event":"e"})").at(0)["ok"], Json(true));
  // The window is looked up twice, now for the answer and again when the queued work runs.
  // window_closed() is not called below, so the listener entry stays and the missing window alone
  // stops this event.
  EXPECT_EQ(call("main", R"({"id":5,"kind":"emit_to","target":"overlay","event":"e","payload":2})"),
            std::vector<Json>{ok(5, nullptr)});
  // The target closes before the event is delivered: nothing is sent.
  backend_.windows.erase("overlay");
  backend_.run_posted();
  EXPECT_TRUE(backend_.delivered.empty());
  // The listener entry is still there, so the label's return is enough for the next event to
  // arrive.
  backend_.windows.insert("overlay");
  EXPECT_EQ(call("main", R"({"id":6,"kind":"emit_to","target":"overlay","event":"e","payload":3})"),
            std::vector<Json>{ok(6, nullptr)});
  backend_.run_posted();
  // Payload 3 alone arrives: the two events sent with payload 2 were dropped, not kept for later.
  EXPECT_EQ(backend_.delivered, std::vector<std::string>{R"(overlay {"event":"e","payload":3})"});
}

}  // namespace
}  // namespace dv::shell
