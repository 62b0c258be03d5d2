#include "lib/command_line.h"

#include <gtest/gtest.h>

namespace dv::command_line {
namespace {

struct QuoteCase {
  const char* argument;
  const char* quoted;
};

// Each line as CommandLineToArgvW reads it back into the argument on its left.
TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const QuoteCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\path\\", "C:\\path\\"},  // no blank: backslashes stay as they are
      {"C:\\my path\\", "\"C:\\my path\\\\\""},  // before the closing quote they double
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},       // two backslashes then a quote: 5 and the quote
      {"a\\b c", "\"a\\b c\""},                  // backslashes not before a quote stay single
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLine, TheInstallersUpdateLineKeepsTheFolderUnquotedAndLast) {
  EXPECT_EQ(windows_command_line("C:\\Users\\p\\AppData\\Local\\Temp\\update-1\\Duskvale_1.3.0_x64-setup.exe",
                                 {"/S", "/UPDATE", "/PID=77", "/D=C:\\Users\\p\\My Games\\Duskvale"}),
            "\"C:\\Users\\p\\AppData\\Local\\Temp\\update-1\\Duskvale_1.3.0_x64-setup.exe\" /S /UPDATE "
            "/PID=77 /D=C:\\Users\\p\\My Games\\Duskvale");
  // Anywhere else a "/D=" argument is an ordinary one.
  EXPECT_EQ(windows_command_line("p.exe", {"/D=a b", "x"}), "\"p.exe\" \"/D=a b\" x");
}

}  // namespace
}  // namespace dv::command_line
