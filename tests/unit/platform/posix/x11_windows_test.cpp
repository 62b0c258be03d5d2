// Top-level windows and their owners on a real X display (Xvfb).
// Linux only: X11 windows under Xvfb; Windows' top-level windows are tested in
// windows/services_test.cpp.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/processes.h"
#include "support/client_processes.h"

namespace dv::platform {
namespace {

using test::install_test_client;
using test::ScratchFolder;
using test::TestClient;

constexpr std::string_view kWanted = "Wanted | title";

// Keeps the windows whose title matches exactly. A pid of 0 stands for any owner, which also finds
// windows listed without an owner.
std::vector<TopLevelWindow> windows_of(std::uint32_t pid, const std::vector<TopLevelWindow>& all,
                                       std::string_view title) {
  std::vector<TopLevelWindow> out;
  for (const auto& w : all) {
    if (w.title == title && (pid == 0 || w.pid == pid)) out.push_back(w);
  }
  return out;
}

// GoogleTest builds the fixture before the test body and destroys it afterwards. The clients are
// locals of the body, so they are gone before the display and the folder they use.
class TopLevelWindows : public ::testing::Test {
 protected:
  ScratchFolder folder_;
  test::DisplayScope display_;
};

struct WindowCase {
  const char* behaviour;
  std::vector<std::string> args;
  std::size_t windows_with_owner;  // windows titled kWanted that name the client as owner
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.behaviour; }

// Takes WithParamInterface and not TestWithParam, because the latter would bring in
// ::testing::Test a second time beside the one from TopLevelWindows.
class WindowOwners : public TopLevelWindows, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowOwners, NamesTheOwnerOfEveryWindowWithTheWantedTitle) {
  // The windows are listed once, without a retry, so start() must not return before the client has
  // made them.
  auto client = TestClient::start(install_test_client(folder_.path(), "viewer"), GetParam().args);
  const auto all = list_top_level_windows(kWanted);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(windows_of(client.pid(), *all, kWanted).size(), GetParam().windows_with_owner);
}

// Two windows of one process must give two entries, not one per pid. The title with a trailing
// blank must give none, which shows that titles are compared whole and not trimmed.
INSTANTIATE_TEST_SUITE_P(
    Titles, WindowOwners,
    ::testing::Values(
        WindowCase{"ModernTitle", {"--title", std::string(kWanted)}, 1},
        WindowCase{"OlderWmNameTitle", {"--wm-name", std::string(kWanted)}, 1},
        WindowCase{"HiddenWindowCountsToo", {"--hidden", "--title", std::string(kWanted)}, 1},
        WindowCase{"TwoWindowsOneProcess",
                   {"--title", std::string(kWanted), "--title", std::string(kWanted)}, 2},
        WindowCase{"TitleWithATrailingBlankIsAnotherTitle",
                   {"--title", std::string(kWanted) + " "}, 0}),
    [](const auto& case_info) { return case_info.param.behaviour; });

TEST_F(TopLevelWindows, OwnerIsTheProgramThatMadeTheWindowNotTheOneItClaims) {
  // A real process, so the claimed pid is a valid one. A listing that believed the claim would
  // count one window for the bystander and none for the liar.
  auto bystander = TestClient::start(install_test_client(folder_.path(), "bystander"));
  auto liar = TestClient::start(
      install_test_client(folder_.path(), "liar"),
      {"--title", std::string(kWanted), "--claim-pid", std::to_string(bystander.pid())});
  const auto all = list_top_level_windows(kWanted);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(windows_of(liar.pid(), *all, kWanted).size(), 1U);
  EXPECT_TRUE(windows_of(bystander.pid(), *all, kWanted).empty());
}

TEST_F(TopLevelWindows, ReadsOwnersOnlyForTheWantedTitle) {
  auto client = TestClient::start(install_test_client(folder_.path(), "viewer"),
                                  {"--title", "Some other window"});
  const auto all = list_top_level_windows(kWanted);
  ASSERT_TRUE(all.has_value());
  // The pid 0 accepts any owner here, since the owner is exactly what is not known yet.
  const auto others = windows_of(0, *all, "Some other window");
  ASSERT_EQ(others.size(), 1U);
  // A window with another title is still listed, but its pid stays 0 because its owner was not
  // read.
  EXPECT_EQ(others.front().pid, 0U);
}

TEST_F(TopLevelWindows, ForgetsTheWindowsOfAnEndedProgram) {
  auto client = TestClient::start(install_test_client(folder_.path(), "viewer"),
                                  {"--title", std::string(kWanted)});
  // Kept for the checks after end(), which look for windows under the pid of a program that no
  // longer runs.
  const auto pid = client.pid();
  ASSERT_EQ(windows_of(pid, *list_top_level_windows(kWanted), kWanted).size(), 1U);
  client.end();
  // The server drops the windows once it has seen the connection close.
  bool gone = false;
  // Tries for about 2 seconds, 200 rounds of 10 ms, and stops at the first listing without the
  // window.
  for (int i = 0; i < 200 && !gone; ++i) {
    const auto all = list_top_level_windows(kWanted);
    // A failed listing stops the test here and is not mistaken for a window that is gone.
    ASSERT_TRUE(all.has_value());
    gone = windows_of(pid, *all, kWanted).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST_F(TopLevelWindows, SurvivesWindowsThatVanishWhileTheyAreListed) {
  std::vector<std::string> args{"--churn"};
  // Adds 20 title pairs, so the client gets 41 arguments together with "--churn".
  for (int i = 0; i < 20; ++i) args.insert(args.end(), {"--title", std::string(kWanted)});
  auto churner = TestClient::start(install_test_client(folder_.path(), "churner"), args);
  // The many rounds raise the chance that a window disappears between being listed and being asked
  // about. The number of windows found varies, so only the success of each listing is checked.
  for (int i = 0; i < 300; ++i) {
    const auto all = list_top_level_windows(kWanted);
    ASSERT_TRUE(all.has_value()) << all.error().message();
  }
  // Had the client ended early, the later rounds would have tested nothing.
  EXPECT_TRUE(churner.running());
}

// Both parts run in one process, so whatever the listing keeps between calls is carried from the
// first server to the second. That makes the order of the steps part of the test.
TEST(DisplayServer, ThatGoesAwayLeavesNoDesktopAndThenAServerThatComesIsUsed) {
  ScratchFolder folder;
  {
    auto first = test::XvfbServer::start(320, 240);
    ASSERT_NE(first, nullptr);
    const test::EnvironmentScope display("DISPLAY", first->display());
    auto client = TestClient::start(install_test_client(folder.path(), "viewer"),
                                    {"--title", std::string(kWanted)});
    // Besides checking the window, this call makes the listing connect to the first server, which
    // is the connection that must be found dead later.
    ASSERT_EQ(windows_of(client.pid(), *list_top_level_windows(kWanted), kWanted).size(), 1U);
    client.end();
    // The server stops while DISPLAY still names it, so the next call meets a dead connection and
    // cannot replace it.
    first.reset();
    // The kept connection is dead and no server answers on that display any more.
    const auto after = list_top_level_windows(kWanted);
    ASSERT_TRUE(after.has_value()) << after.error().message();
    // A lost display counts as no windows, not as an error.
    EXPECT_TRUE(after->empty());
  }
  const auto second = test::XvfbServer::start(320, 240);
  ASSERT_NE(second, nullptr);
  const test::EnvironmentScope display("DISPLAY", second->display());
  auto client = TestClient::start(install_test_client(folder.path(), "viewer"),
                                  {"--title", std::string(kWanted)});
  const auto all = list_top_level_windows(kWanted);
  ASSERT_TRUE(all.has_value());
  // Finding the window needs a new connection to the second server; a listing that held on to the
  // dead one, or to its failure, would find none.
  EXPECT_EQ(windows_of(client.pid(), *all, kWanted).size(), 1U);
}

// The optional keeps two states apart: nullopt leaves DISPLAY unset, while an empty string sets it
// to nothing.
struct NoDesktopCase {
  const char* behaviour;
  std::optional<std::string> display;
};

void PrintTo(const NoDesktopCase& c, std::ostream* os) { *os << c.behaviour; }

class NoDesktop : public ::testing::TestWithParam<NoDesktopCase> {};

// Callers can thus treat a machine without a desktop like one without matching windows, and an
// error keeps its meaning of a listing that went wrong.
TEST_P(NoDesktop, MeansNoWindowsRatherThanAFailure) {
  const test::EnvironmentScope display("DISPLAY", GetParam().display);
  const auto all = list_top_level_windows(kWanted);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
}

// The last case names a display in valid form on which no server is expected, so it gets as far as
// the attempt to connect.
INSTANTIATE_TEST_SUITE_P(Displays, NoDesktop,
                         ::testing::Values(NoDesktopCase{"Unset", std::nullopt},
                                           NoDesktopCase{"Empty", ""},
                                           NoDesktopCase{"NobodyAnswers", ":4711"}),
                         [](const auto& case_info) { return case_info.param.behaviour; });

}  // namespace
}  // namespace dv::platform

#endif  // !_WIN32
