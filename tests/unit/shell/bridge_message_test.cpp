// Reading the page bridge's messages: every malformed call is refused with the shell's text and,
// when the id could be read, under its own id.

#include <gtest/gtest.h>

#include "shell/bridge.h"
#include "shell/invoke.h"

namespace dv::shell {
namespace {

// One message that must be refused, with the refusal expected for it. The id is null in the rows
// where no usable id could be read, and otherwise the very number or text the message carried, so
// the page can match the refusal to its call.
struct Malformed {
  std::string name;
  std::string message;
  Json id;             // the id the refusal is answered under
  std::string detail;  // malformed_call_text(detail)
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }


class BridgeMalformedTest : public ::testing::TestWithParam<Malformed> {};

// The first check has to end the case when a message is accepted, because the lines after it read
// the error, which only a refused call holds.
TEST_P(BridgeMalformedTest, IsRefusedWithTheShellsText) {
  const auto& c = GetParam();
  auto call = parse_bridge_call(c.message);
  ASSERT_FALSE(call) << c.message;
  EXPECT_EQ(call.error().message, malformed_call_text(c.detail));
  EXPECT_EQ(call.error().id, c.id);
}

// Each row breaks one thing and is otherwise well formed. From MissingKind on, the refusal carries
// the message's own id, so parsing must keep the id before it judges kind, command, event, target
// or url: {"id":4} is answered under 4 although nothing else could be read. The detail of
// EmptyEvent ends in a blank because the refused name is appended to the text and that name is
// empty.
INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeMalformedTest,
    ::testing::Values(
        Malformed{"NotJson", "{kind:", nullptr, "the message is not JSON"},
        Malformed{"NotAnObject", "[1,2]", nullptr, "the message is not a JSON object"},
        Malformed{"IdOfWrongType", R"({"id":[1],"kind":"app_version"})", nullptr,
                  "id must be a number or a string"},
        Malformed{"MissingKind", R"({"id":4})", 4, "missing kind"},
        Malformed{"UnknownKind", R"({"id":5,"kind":"eval"})", 5, "unknown kind eval"},
        Malformed{"InvokeWithoutCommand", R"({"id":"a","kind":"invoke"})", "a", "missing command"},
        Malformed{"CommandNotText", R"({"id":1,"kind":"invoke","command":7})", 1,
                  "command must be a string"},
        Malformed{"ArgumentsNotObject", R"({"id":1,"kind":"invoke","command":"x","args":[1]})", 1,
                  "args must be a JSON object"},
        Malformed{"ListenWithoutEvent", R"({"id":1,"kind":"listen"})", 1, "missing event"},
        Malformed{"EventWithSpace", R"({"id":1,"kind":"emit","event":"a b"})", 1,
                  "invalid event name a b"},
        Malformed{"EmptyEvent", R"({"id":1,"kind":"unlisten","event":""})", 1, "invalid event name "},
        Malformed{"EmitToBadLabel", R"({"id":1,"kind":"emit_to","target":"x y","event":"e"})", 1,
                  "invalid window label x y"},
        Malformed{"OpenUrlWithoutUrl", R"({"id":2,"kind":"open_url"})", 2, "missing url"}),
    [](const ::testing::TestParamInfo<Malformed>& p) { return p.param.name; });

// The message is one byte over the limit and all blanks, which is not JSON either. Getting the
// size text instead of the not-JSON text shows that the length is judged before any parsing.
TEST(BridgeMessageTest, TooLargeMessageIsRefusedUnread) {
  const std::string big(kMaxBridgeMessage + 1, ' ');
  auto call = parse_bridge_call(big);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message, malformed_call_text("the message is too large"));
}

TEST(BridgeMessageTest, WellFormedCallsKeepTheirParts) {
  auto invoke = parse_bridge_call(
      R"({"id":9,"kind":"invoke","command":"start_game","args":{"launchMethod":null}})");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(invoke->kind, BridgeKind::kInvoke);
  EXPECT_EQ(invoke->id, Json(9));
  EXPECT_EQ(invoke->command, "start_game");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. A null argument stays a member of args and is not dropped.
  EXPECT_EQ(invoke->args, (Json{{"launchMethod", nullptr}}));

  // A call may leave out both id and args. The id then reads as null and args as an empty object,
  // so whoever handles the command gets an object either way.
  auto no_args = parse_bridge_call(R"({"kind":"invoke","command":"get_patching_url"})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->id, Json(nullptr));
  EXPECT_EQ(no_args->args, Json::object());

  auto emit_to = parse_bridge_call(
      R"({"id":"x","kind":"emit_to","target":"overlay","event":"overlay-mode","payload":true})");
  ASSERT_TRUE(emit_to);
  EXPECT_EQ(emit_to->kind, BridgeKind::kEmitTo);
  EXPECT_EQ(emit_to->target, "overlay");
  EXPECT_EQ(emit_to->event, "overlay-mode");
  EXPECT_EQ(emit_to->payload, Json(true));

  auto open = parse_bridge_call(R"({"id":3,"kind":"open_url","url":"https://duskvale.gg/"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->url, "https://duskvale.gg/");
}

// Pairs each kind with the operation it maps to. An invoke maps to none, which the table writes as
// nullopt; the other eight kinds each map to their own. The url "u" parses, so whether an address
// may be opened is not decided here.
TEST(BridgeMessageTest, EveryShellKindNeedsItsOperation) {
  const std::vector<std::pair<std::string, std::optional<ShellOperation>>> cases = {
      {R"({"kind":"invoke","command":"x"})", std::nullopt},
      {R"({"kind":"listen","event":"e"})", ShellOperation::kListen},
      {R"({"kind":"unlisten","event":"e"})", ShellOperation::kUnlisten},
      {R"({"kind":"emit","event":"e"})", ShellOperation::kEmit},
      {R"({"kind":"emit_to","target":"main","event":"e"})", ShellOperation::kEmitTo},
      {R"({"kind":"app_version"})", ShellOperation::kAppVersion},
      {R"({"kind":"close_window"})", ShellOperation::kCloseWindow},
      {R"({"kind":"start_dragging"})", ShellOperation::kStartDragging},
      {R"({"kind":"open_url","url":"u"})", ShellOperation::kOpenUrl},
  };
  for (const auto& [message, operation] : cases) {
    auto call = parse_bridge_call(message);
    ASSERT_TRUE(call) << message;
    EXPECT_EQ(operation_of(call->kind), operation) << message;
  }
}

// Answers are parsed back before they are compared, so the order of members in the text does not
// matter. A success has ok true and a value, a failure has ok false and an error, and neither
// carries the other's member.
TEST(BridgeMessageTest, AnswersCarryTheIdAndEitherValueOrError) {
  EXPECT_EQ(Json::parse(bridge_answer(7, Json("ok"))), (Json{{"id", 7}, {"ok", true}, {"value", "ok"}}));
  EXPECT_EQ(Json::parse(bridge_answer("a", Result<Json>(fail("Busy.")))),
            (Json{{"id", "a"}, {"ok", false}, {"error", "Busy."}}));
  // A path that is not UTF-8 must not cost the page its answer.
  const auto answer = Json::parse(bridge_answer(1, Result<Json>(fail("bad \xff name"))));
  EXPECT_EQ(answer["ok"], Json(false));
  // The byte 0xff cannot occur in UTF-8. It comes back as U+FFFD, whose encoding is EF BF BD,
  // while the text on both sides of it is kept.
  EXPECT_EQ(answer["error"], Json("bad \xef\xbf\xbd name"));
}

}  // namespace
}  // namespace dv::shell
