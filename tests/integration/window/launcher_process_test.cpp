// The launcher program with its window, as a player starts it: one per game folder, any number
// side by side in different folders, and the process ends when its main window is closed.

#include <future>
#include <set>

#include "integration/window/window_harness.h"
#include "services/patching/game_folder_access.h"
#include "support/installation.h"
#include "support/x_windows.h"

namespace dv::test {
namespace {

constexpr const char* kMainTitle = "Duskvale Launcher";

class LauncherProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window_environment().ready);
    if (!std::filesystem::exists(std::filesystem::path(DV_BINARY_DIR) / "web-dist" / "index.html")) {
      GTEST_SKIP() << "this build embeds no pages (web/node_modules missing): the launcher has no "
                      "main page to show";
    }
  }

  static const std::string& display() { return window_environment().server->display(); }

  // Starts the installed launcher without arguments; its result when it ends.
  static std::future<ProcessResult> start(const Installation& inst) {
    ProcessOptions options = inst.options();
    options.env["DISPLAY"] = display();
    options.env["NO_AT_BRIDGE"] = "1";
    options.timeout = std::chrono::seconds(120);
    return std::async(std::launch::async, [&inst, options] { return inst.run({}, options); });
  }

  // The main windows on the display, once there are `count` of them.
  static std::vector<XWindowInfo> main_windows(std::size_t count) {
    std::vector<XWindowInfo> found;
    (void)pump_until([&] {
      found = find_windows(display(), kMainTitle);
      return found.size() == count;
    }, 30s);
    return found;
  }

  static void wait_gone() {
    (void)pump_until([&] { return find_windows(display(), kMainTitle).empty(); }, 30s);
  }
};

TEST_F(LauncherProcessTest, ClosingTheMainWindowEndsTheProcess) {
  Installation inst;
  auto running = start(inst);
  const auto windows = main_windows(1);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(inst.game_folder() / patching::kLockFileName));
  ASSERT_TRUE(request_close(display(), windows[0].id));
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  const ProcessResult r = running.get();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(find_windows(display(), kMainTitle).empty());
}

TEST_F(LauncherProcessTest, SecondLauncherOnTheSameFolderEndsWithoutAWindow) {
  Installation inst;
  auto first = start(inst);
  const auto windows = main_windows(1);
  ASSERT_EQ(windows.size(), 1u);

  ProcessOptions options = inst.options();
  options.env["DISPLAY"] = display();
  options.timeout = std::chrono::seconds(60);
  const ProcessResult second = inst.run({}, options);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, std::string(patching::kFolderBusyText) + "\n");
  EXPECT_EQ(second.out, "");
  // Still the first launcher's window only, and that launcher keeps running.
  const auto after = find_windows(display(), kMainTitle);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].pid, windows[0].pid);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  ASSERT_TRUE(request_close(display(), windows[0].id));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get().exit_code, 0);
}

TEST_F(LauncherProcessTest, LaunchersInDifferentFoldersRunSideBySide) {
  Installation one;
  Installation two;
  auto first = start(one);
  auto second = start(two);
  const auto windows = main_windows(2);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_NE(windows[0].pid, windows[1].pid);
  EXPECT_TRUE(std::filesystem::is_regular_file(one.game_folder() / patching::kLockFileName));
  EXPECT_TRUE(std::filesystem::is_regular_file(two.game_folder() / patching::kLockFileName));
  // Each holds its own folder: a third launcher in either folder is refused.
  ProcessOptions options = one.options();
  options.env["DISPLAY"] = display();
  EXPECT_EQ(one.run({}, options).exit_code, 1);

  for (const auto& w : windows) ASSERT_TRUE(request_close(display(), w.id));
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get().exit_code, 0);
  EXPECT_EQ(second.get().exit_code, 0);
  wait_gone();
}

}  // namespace
}  // namespace dv::test
