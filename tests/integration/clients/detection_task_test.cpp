// The client detection task against the headless shell: what it publishes in each state and
// when it closes the overlay window, with real game client processes.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "services/app/app.h"
#include "services/client_detector.h"
#include "services/diagnostics/logging.h"
#include "shell/headless/headless_shell.h"
#include "support/client_processes.h"

namespace dv::clients {
namespace {

using test::install_test_client;
using test::ScratchFolder;
using test::TestClient;

// Each case runs a polling task against real client processes and watches it from outside: the
// events the shell listener records, the open_clients count in the app's snapshot, and the shell's
// list of window actions. A case changes the launcher state or ends a process, calls settle() so
// that a whole poll has seen the change, and then compares. The listener and the test share
// published_, so both reach it under mutex_.
constexpr auto kFastPeriod = std::chrono::milliseconds(40);
constexpr auto kWait = std::chrono::seconds(10);

WindowConfig overlay_window() {
  WindowConfig config;
  config.label = "overlay";
  config.page = "overlay.html";
  return config;
}

class DetectionTask : public ::testing::Test {
 protected:
  // Clients running outside the test would be counted with its own, so the test is skipped when
  // the scan finds any. The overlay window is created here because the cases count how often the
  // task closes it.
  void SetUp() override {
    const auto scan = scan_game_processes();
    ASSERT_TRUE(scan.has_value());
    if (!scan->game_clients.empty()) GTEST_SKIP() << "game clients run outside this test";
    shell_.add_listener([this](std::string_view event, const Json& payload) {
      if (event != kPatcherStateEvent) return;
      std::lock_guard lock(mutex_);
      published_.push_back(payload);
    });
    ASSERT_TRUE(shell_.create_window(overlay_window()).has_value());
  }

  // mutex_ and published_ are declared after task_ and so are destroyed before it. Ending the task
  // here keeps a late poll from calling the listener once they are gone.
  void TearDown() override { task_.reset(); }

  void start_task() { task_ = std::make_unique<ClientDetectionTask>(app_, kFastPeriod); }

  // Waits for two more polls, so that at least one whole poll began after the caller's change.
  void settle() {
    // With polls() at 7, the eighth poll may have begun before the change but the ninth cannot
    // have, so the wait is for 9. A failed wait returns only from settle(); the test itself goes
    // on.
    ASSERT_TRUE(task_->wait_for_polls(task_->polls() + 2, kWait));
  }

  void set_state(std::string_view state) { set_patcher_state(app_, state, "", 0, 0); }

  TestClient start_client() {
    // A folder for each client lets several run under the same name, game.exe, without one
    // installation writing over another.
    const auto folder = scratch_.path() / std::to_string(next_folder_++);
    std::filesystem::create_directories(folder);
    return TestClient::start(install_test_client(folder, "game.exe"));
  }

  std::vector<Json> take_published() {
    std::lock_guard lock(mutex_);
    // Emptying the list under the lock means the next call returns only what came after this one;
    // a call that ignores the result just discards old records.
    return std::exchange(published_, {});
  }

  std::size_t overlay_closes() {
    std::size_t n = 0;
    for (const auto& a : shell_.window_actions()) n += a == "close:overlay" ? 1U : 0U;
    return n;
  }

  std::uint64_t open_clients() { return app_.state().snapshot().open_clients; }

  ScratchFolder scratch_;
  int next_folder_ = 0;
  // Declaration order matters from here: the shell takes its folder from scratch_, and app_ takes
  // the shell and the pool.
  shell::HeadlessShell shell_{scratch_.path()};
  TaskPool pool_{1};
  App app_{shell_, pool_};
  std::unique_ptr<ClientDetectionTask> task_;
  std::mutex mutex_;
  std::vector<Json> published_;
};

TEST_F(DetectionTask, PublishesTheWholeRecordAtEveryPollWhileReady) {
  set_state("ready");
  auto a = start_client();
  auto b = start_client();
  start_task();
  settle();
  // Drops the record of the state change itself, which may carry a count below 2.
  take_published();
  settle();
  const auto published = take_published();
  ASSERT_GE(published.size(), 2U);
  for (const auto& record : published) {
    EXPECT_EQ(record.dump(),
              R"({"state":"ready","open_clients":2,"status":"","sub_progress_total":0,)"
              R"("sub_progress_current":0})");
  }
}

TEST_F(DetectionTask, KeepsTheCountAtZeroOutsideReadyAndPublishesOnlyTheReset) {
  set_state("ready");
  auto client = start_client();
  start_task();
  settle();
  ASSERT_EQ(open_clients(), 1U);

  take_published();
  set_state("downloading");
  settle();
  settle();
  const auto published = take_published();
  EXPECT_EQ(open_clients(), 0U);
  // The state change itself keeps the old count (and so may a poll that was counting when it
  // came); then one reset to 0, and silence after it.
  ASSERT_GE(published.size(), 2U);
  EXPECT_EQ(published.front()["open_clients"], 1);
  EXPECT_EQ(published.back()["open_clients"], 0);
  for (std::size_t i = 0; i < published.size(); ++i) {
    EXPECT_EQ(published[i]["state"], "downloading");
    // Every record before the last must still show 1: counts of 1, 1, 0 pass, while 1, 0, 0 would
    // mean the reset was published twice.
    if (i + 1 < published.size()) {
      EXPECT_EQ(published[i]["open_clients"], 1);
    }
  }

  set_state("ready");
  settle();
  EXPECT_EQ(open_clients(), 1U);
  // The count fell from 1 to 0 because the state left ready, not because a client ended, so
  // nothing may have been closed.
  EXPECT_EQ(overlay_closes(), 0U);
}

TEST_F(DetectionTask, ClosesTheOverlayOnceWhenTheLastClientOfAReadyLauncherEnds) {
  ScratchFolder logs;
  logging::init_logging(logs.path());  // the first call of this program wins
  set_state("ready");
  auto a = start_client();
  auto b = start_client();
  start_task();
  settle();
  ASSERT_EQ(open_clients(), 2U);

  // Both close between two polls: one close, however many polls follow.
  a.end();
  b.end();
  settle();
  EXPECT_EQ(open_clients(), 0U);
  EXPECT_EQ(overlay_closes(), 1U);
  // With a new overlay in place, a repeated close would have a window to act on and would show in
  // both checks below.
  ASSERT_TRUE(shell_.create_window(overlay_window()).has_value());
  settle();
  settle();
  EXPECT_EQ(overlay_closes(), 1U);
  EXPECT_TRUE(shell_.has_window("overlay"));

  logging::flush_logs();
  const auto log_file = logging::current_log_file();
  ASSERT_TRUE(log_file.has_value());
  std::ifstream in(*log_file);
  std::size_t closing_lines = 0;
  for (std::string line; std::getline(in, line);) {
    closing_lines += line.find("Closing overlay window") != std::string::npos ? 1U : 0U;
  }
  EXPECT_EQ(closing_lines, 1U);
}

TEST_F(DetectionTask, DoesNotCloseTheOverlayForClientsThatEndedOutsideReady) {
  set_state("ready");
  auto client = start_client();
  start_task();
  settle();
  ASSERT_EQ(open_clients(), 1U);

  set_state("waiting_game_close");
  settle();
  // The client ends while the count is already held at 0, so the return to ready finds no fall
  // from 1 to 0.
  client.end();
  settle();
  set_state("ready");
  settle();
  settle();
  EXPECT_EQ(open_clients(), 0U);
  EXPECT_EQ(overlay_closes(), 0U);
}

TEST_F(DetectionTask, CountsALaunchedClientThatShowsNeitherNameNorTitle) {
  set_state("ready");
  const auto folder = scratch_.path() / "renamed";
  std::filesystem::create_directories(folder);
  auto client = TestClient::start(install_test_client(folder, "renamed-client"));
  {
    auto launched = app_.state().launched_clients.lock();
    ASSERT_TRUE(launched.has_value());
    // The file is not named game.exe, so the process id entered here is what lets the polls count
    // it.
    launched->ids().insert(client.pid());
  }
  start_task();
  settle();
  EXPECT_EQ(open_clients(), 1U);
  client.end();
  settle();
  EXPECT_EQ(open_clients(), 0U);
  EXPECT_EQ(overlay_closes(), 1U);
}

TEST_F(DetectionTask, StopsAfterThePollInProgress) {
  set_state("ready");
  start_task();
  settle();
  task_->stop();
  // Read after stop() has returned, so the poll that was in progress is included; five more
  // periods must then add neither a poll nor a record.
  const auto polls = task_->polls();
  take_published();
  std::this_thread::sleep_for(kFastPeriod * 5);
  EXPECT_EQ(task_->polls(), polls);
  EXPECT_TRUE(take_published().empty());
}

}  // namespace
}  // namespace dv::clients
