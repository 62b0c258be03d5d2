/*
 * Checks how progress records become text for the command line. ProgressView::render is tested as
 * a plain function from values to one line. The later cases feed JSON records to a view that
 * remembers what it last drew, once for output that is not a terminal and then for a terminal,
 * where the line is redrawn in place. Time points are passed in where redraw timing matters, so no
 * test has to sleep.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "shell/headless/progress_view.h"

namespace dv::cli {
namespace {

// One set of render arguments with the exact line expected. A speed of -1 leaves out the rate and
// the time left, and a total of 0 leaves out the bar and the sizes. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct RenderCase {
  const char* name;
  std::string state, status;
  std::uint64_t current, total;
  double speed;
  std::string expected;
};

class ProgressRenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ProgressRenderTest, OneLinePerRecord) {
  const auto& c = GetParam();
  EXPECT_EQ(ProgressView::render(c.state, c.status, c.current, c.total, c.speed), c.expected);
}

// The bar has 24 cells, filled from the whole percentage and rounded down: 1048576 of 3145728 is
// 33%, and 33 * 24 / 100 = 7.92 gives 7 cells, not the 8 of an exact third. Sizes are in units of
// 1048576 bytes. The time left is the remaining bytes over the speed: 2097152 / 1048576 = 2
// seconds, and 7200 seconds is written 2:00:00.
INSTANTIATE_TEST_SUITE_P(
    Records, ProgressRenderTest,
    ::testing::Values(
        RenderCase{"unmeasured_step", "checking", "Checking game files", 0, 0, -1,
                   "[checking] Checking game files"},
        RenderCase{"percentage_is_the_integer_part", "downloading", "Downloading and installing files",
                   5000000, 10485760, -1,
                   "[downloading] Downloading and installing files  [###########.............] 47%  "
                   "4.8 / 10.0 MB"},
        RenderCase{"speed_and_time_left", "downloading", "Downloading and installing files",
                   1048576, 3145728, 1048576,
                   "[downloading] Downloading and installing files  [#######.................] 33%  "
                   "1.0 / 3.0 MB  1.0 MB/s  0:02 left"},
        RenderCase{"hours_left", "downloading", "x", 0, 7549747200, 1048576,
                   "[downloading] x  [........................] 0%  0.0 / 7200.0 MB  1.0 MB/s  2:00:00 left"},
        RenderCase{"complete", "downloading", "x", 10, 10, -1,
                   "[downloading] x  [########################] 100%  0.0 / 0.0 MB"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ProgressViewTest, ElsewhereThanATerminalPrintsOneLinePerStatusChange) {
  ProgressView view;
  std::ostringstream out;
  auto record = [](const char* state, const char* status, std::uint64_t cur, std::uint64_t total) {
    return Json{{"state", state}, {"open_clients", 0}, {"status", status},
                {"sub_progress_total", total}, {"sub_progress_current", cur}};
  };
  view.update(out, record("downloading", "Downloading and installing files", 1, 10), false);
  // Only the progress moved, from 1 to 5, so this record must add no line.
  view.update(out, record("downloading", "Downloading and installing files", 5, 10), false);
  view.update(out, record("checking", "Checking installed files", 0, 0), false);
  EXPECT_EQ(out.str(),
            "[downloading] Downloading and installing files\n[checking] Checking installed files\n");
}

TEST(ProgressViewTest, OnATerminalTheLineIsRedrawnAndClosedBeforeOtherText) {
  ProgressView view;
  std::ostringstream out;
  view.update(out, Json{{"state", "checking"}, {"status", "Checking game files"}}, true);
  view.finish_line(out);
  // The second call must write nothing: the newline is due only while a drawn line is still open.
  view.finish_line(out);
  EXPECT_EQ(out.str(), "\r\033[2K[checking] Checking game files\n");
}

TEST(ProgressViewTest, OnATerminalMovingNumbersAreRedrawnAtMostEveryTenthOfASecond) {
  ProgressView view;
  std::ostringstream out;
  // Offsets from one chosen time point make the gaps between drawings exact, whatever the speed of
  // the machine.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto at = [&](std::uint64_t cur, std::chrono::milliseconds after) {
    view.update(out,
                Json{{"state", "downloading"}, {"status", "Downloading and installing files"},
                     {"sub_progress_total", 4000000}, {"sub_progress_current", cur}},
                true, t0 + after);
  };
  using std::chrono::milliseconds;
  at(1000000, milliseconds(0));    // drawn: a new status
  at(2000000, milliseconds(40));   // skipped
  at(3000000, milliseconds(120));  // drawn: 120 ms after the last drawing
  at(3500000, milliseconds(150));  // skipped
  at(4000000, milliseconds(160));  // drawn: complete
  const std::string text = out.str();
  std::vector<std::string> drawn;
  // Splits the output at each redraw. The marker is five bytes (carriage return, escape, "[2K"),
  // hence p + 5. The last piece has no marker after it and runs to the end.
  for (std::size_t p = text.find("\r\033[2K"); p != std::string::npos;) {
    const std::size_t next = text.find("\r\033[2K", p + 1);
    drawn.push_back(text.substr(p + 5, next == std::string::npos ? next : next - p - 5));
    p = next;
  }
  ASSERT_EQ(drawn.size(), 3u) << text;
  EXPECT_NE(drawn[0].find(" 25%"), std::string::npos) << drawn[0];
  EXPECT_NE(drawn[1].find(" 75%"), std::string::npos) << drawn[1];
  EXPECT_NE(drawn[2].find("100%"), std::string::npos) << drawn[2];
}


TEST(ProgressViewTest, DownloadRecordsMoveTheLineInsideAFile) {
  ProgressView view;
  std::ostringstream out;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  using std::chrono::milliseconds;
  const Json state{{"state", "downloading"}, {"status", "Downloading and installing files"},
                   {"sub_progress_total", 4194304}, {"sub_progress_current", 0}};
  const auto progress = [](std::uint64_t received, std::uint64_t reused, std::uint64_t rate) {
    return Json{{"receivedBytes", received}, {"reusedBytes", reused}, {"resumedBytes", 0},
                {"totalBytes", 4194304}, {"bytesPerSecond", rate}};
  };
  view.update(out, state, true, t0);
  // Received and reused bytes both count as done. Here 1048576 of 4194304 is 25% with 3 seconds
  // left; the later record has 2097152 + 1048576, which is 75% with 1 second left.
  view.update_download(out, progress(1048576, 0, 1048576), true, t0 + milliseconds(250));
  // The whole-file record of the same moment keeps the numbers of the download.
  view.update(out, state, true, t0 + milliseconds(400));
  view.update_download(out, progress(2097152, 1048576, 1048576), true, t0 + milliseconds(500));
  const std::string text = out.str();
  // The closing carriage return belongs to the next redraw, so this also shows that the 25% line
  // was followed by another drawing.
  EXPECT_NE(text.find("] 25%  1.0 / 4.0 MB  1.0 MB/s  0:03 left\r"), std::string::npos) << text;
  // The search starts at "25%" because the very first drawing rightly shows 0%. After that point
  // the line must not fall back.
  EXPECT_EQ(text.find("] 0%  0.0 / 4.0 MB", text.find("25%")), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("] 75%  3.0 / 4.0 MB  1.0 MB/s  0:01 left")) << text;
  // Another state drops the numbers of the download.
  view.update(out, Json{{"state", "checking"}, {"status", "Checking installed files"}}, true,
              t0 + milliseconds(600));
  // The state is now "checking", so even a complete download record must leave the line as it is.
  view.update_download(out, progress(4194304, 0, 0), true, t0 + milliseconds(700));
  EXPECT_TRUE(out.str().ends_with("[checking] Checking installed files")) << out.str();
}

}  // namespace
}  // namespace dv::cli
