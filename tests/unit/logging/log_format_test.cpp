#include <gtest/gtest.h>

#include <ctime>

#include "services/diagnostics/logging.h"

namespace dv::logging {
namespace {

struct FormatCase {
  const char* name;
  std::string line;
  std::string expected;
};

class LogFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormatTest, RecordIsByteForByte) { EXPECT_EQ(GetParam().line, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Records, LogFormatTest,
    ::testing::Values(
        FormatCase{"info_without_value",
                   format_record("09:05:03.042", "INFO", "Diagnostics initialized", std::nullopt),
                   "[09:05:03.042] [INFO] Diagnostics initialized\n"},
        FormatCase{"info_value_members_sorted",
                   format_record("09:05:03.118", "INFO", "Launcher updater configuration",
                                 info_value_text(nlohmann::json{
                                     {"reason", "Signing public key is not configured in this build"},
                                     {"enabled", false}})),
                   "[09:05:03.118] [INFO] Launcher updater configuration | "
                   "{\"enabled\":false,\"reason\":\"Signing public key is not configured in this "
                   "build\"}\n"},
        FormatCase{"value_escapes_quote_backslash_and_line_break",
                   format_record("00:00:00.000", "INFO", "say \"hi\"\\ now",
                                 info_value_text(nlohmann::json{{"t", "a\"b\\c\nd\x01"}})),
                   "[00:00:00.000] [INFO] say \"hi\"\\ now | {\"t\":\"a\\\"b\\\\c\\nd\\u0001\"}\n"},
        FormatCase{"message_line_break_written_unchanged",
                   format_record("00:00:00.000", "INFO", "two\nlines", std::nullopt),
                   "[00:00:00.000] [INFO] two\nlines\n"},
        FormatCase{"utf8_value_written_as_is",
                   format_record("00:00:00.000", "INFO", "x",
                                 info_value_text(nlohmann::json{{"name", "Åsa"}})),
                   "[00:00:00.000] [INFO] x | {\"name\":\"Åsa\"}\n"},
        FormatCase{"unserializable_value",
                   format_record("00:00:00.000", "INFO", "x",
                                 info_value_text(nlohmann::json(std::string("\xff\xfe")))),
                   "[00:00:00.000] [INFO] x | [unserializable]\n"},
        FormatCase{"error_with_message",
                   format_record("09:06:41.907", "ERROR", "start_patching: failed",
                                 error_value_text(
                                     "The update server response exceeds the supported size.",
                                     std::nullopt)),
                   "[09:06:41.907] [ERROR] start_patching: failed | {\"error\":{\"message\":\"The "
                   "update server response exceeds the supported size.\"}}\n"},
        FormatCase{"error_with_empty_message",
                   format_record("00:00:00.000", "ERROR", "e", error_value_text("", std::nullopt)),
                   "[00:00:00.000] [ERROR] e | {\"error\":{\"message\":\"\"}}\n"},
        FormatCase{"error_with_details_and_message_sorted",
                   format_record("00:00:00.000", "ERROR", "e", error_value_text("boom", "ctx")),
                   "[00:00:00.000] [ERROR] e | {\"details\":\"ctx\",\"error\":{\"message\":\"boom\"}}\n"},
        // A failure text may carry a path that is not UTF-8; the record keeps the text with the
        // invalid bytes replaced rather than losing it.
        FormatCase{"error_message_not_utf8_keeps_its_text",
                   format_record("00:00:00.000", "ERROR", "start_patching: failed",
                                 error_value_text("Cannot open /games/\xff\xfe/a\xe2\x82", "in \xc0")),
                   "[00:00:00.000] [ERROR] start_patching: failed | {\"details\":\"in \xEF\xBF\xBD\","
                   "\"error\":{\"message\":\"Cannot open /games/\xEF\xBF\xBD\xEF\xBF\xBD/a\xEF\xBF\xBD\"}}\n"},
        FormatCase{"error_without_parts_has_no_value",
                   format_record("00:00:00.000", "ERROR", "e",
                                 error_value_text(std::nullopt, std::nullopt)),
                   "[00:00:00.000] [ERROR] e\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LogFileNameTest, ZeroPaddedStartTime) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  EXPECT_EQ(log_file_name(tm), "launcher-2026-03-04T09-05-03.log");
}

TEST(LogClockTest, HoursMinutesSecondsMilliseconds) {
  const std::string t = local_clock_text();
  ASSERT_EQ(t.size(), 12u) << t;
  for (std::size_t i : {2u, 5u}) EXPECT_EQ(t[i], ':');
  EXPECT_EQ(t[8], '.');
}

TEST(LoggingBeforeStartTest, RecordsBeforeTheServiceStartsAreDropped) {
  // This program never starts the service: nothing is queued and no file is named.
  log_info("before start");
  log_error("before start", "x");
  EXPECT_FALSE(current_log_file().has_value());
}

}  // namespace
}  // namespace dv::logging
