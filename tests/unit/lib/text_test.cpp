// Text that is not UTF-8, and JSON lines that line readers must not split.

#include <gtest/gtest.h>

#include <string>

#include "lib/json_writer.h"
#include "lib/text.h"

namespace dv {
namespace {

struct Utf8Case {
  const char* name;
  std::string input;
  std::string expected;
};

constexpr const char* kFffd = "\xEF\xBF\xBD";

class ValidUtf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(ValidUtf8Test, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(text::to_valid_utf8(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ValidUtf8Test,
    testing::Values(
        Utf8Case{"valid_text_unchanged", "games/caf\xC3\xA9/\xF0\x9F\x98\x80", "games/caf\xC3\xA9/\xF0\x9F\x98\x80"},
        Utf8Case{"lone_ff", "/tmp/a\xFF" "b", std::string("/tmp/a") + kFffd + "b"},
        Utf8Case{"two_bad_bytes_two_replacements", "\xFF\xFE", std::string(kFffd) + kFffd},
        Utf8Case{"truncated_sequence_at_end_is_one", "a\xE2\x82", std::string("a") + kFffd},
        Utf8Case{"truncated_sequence_before_ascii_is_one", "\xF0\x9F\x98" "x", std::string(kFffd) + "x"},
        Utf8Case{"overlong_lead_byte", "\xC0\xAF", std::string(kFffd) + kFffd},
        Utf8Case{"surrogate_is_three", "\xED\xA0\x80", std::string(kFffd) + kFffd + kFffd},
        Utf8Case{"stray_continuation", "a\x80" "b", std::string("a") + kFffd + "b"}),
    [](const auto& p) { return std::string(p.param.name); });

struct LineCase {
  const char* name;
  Json value;
  std::string expected;
};

class JsonLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(JsonLineTest, OneLineThatReadsBackTheSame) {
  const std::string line = json_line(GetParam().value);
  EXPECT_EQ(line, GetParam().expected);
  // No byte sequence a line reader treats as a line end is left.
  for (const char* breaker : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\x1C", "\x1D", "\x1E"}) {
    EXPECT_EQ(line.find(breaker), std::string::npos) << GetParam().name;
  }
  EXPECT_EQ(Json::parse(line), Json::parse(GetParam().value.dump(-1, ' ', false,
                                                                 Json::error_handler_t::replace)));
}

INSTANTIATE_TEST_SUITE_P(
    Values, JsonLineTest,
    testing::Values(
        LineCase{"line_and_paragraph_separators", Json{{"t", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"}},
                 R"({"t":"a\u2028b\u2029c"})"},
        LineCase{"c1_controls", Json{{"t", "\xC2\x80\xC2\x85\xC2\x9F"}}, R"({"t":"\u0080\u0085\u009f"})"},
        LineCase{"neighbours_left_as_they_are", Json{{"t", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9"}},
                 "{\"t\":\"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xC3\xA9\"}"},
        LineCase{"ascii_controls_escaped", Json{{"t", "a\nb\x1C"}}, R"({"t":"a\nb\u001c"})"},
        LineCase{"invalid_bytes_replaced", Json{{"event", "debug-log"}, {"payload", "/g\xFF/x"}},
                 "{\"event\":\"debug-log\",\"payload\":\"/g\xEF\xBF\xBD/x\"}"},
        LineCase{"member_names_too", Json{{"\xE2\x80\xA8", 1}}, R"({"\u2028":1})"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dv
