/*
 * Exercises the state that App shares between tasks: the patcher record and the events published
 * for it, the lock that lets one task run at a time, the resume signal and the set of launched
 * clients. The StateTest cases work through an App on a headless shell, whose listener collects
 * patcher events so that they can be compared with snapshot(). The ResumeSignal and
 * LaunchedClients cases use those types alone. Tests that race threads join them before they read
 * the results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "services/app/app.h"
#include "shell/headless/headless_shell.h"

namespace dv {
namespace {

// Pushes take the mutex because several writer threads can be publishing at once. The tests read
// the events without it, once those threads are joined.
struct Recorded {
  std::mutex mutex;
  std::vector<Json> events;
};

class StateTest : public ::testing::Test {
 protected:
  StateTest() {
    shell_.add_listener([this](std::string_view name, const Json& payload) {
      if (name != kPatcherStateEvent) return;
      std::lock_guard lock(recorded_.mutex);
      recorded_.events.push_back(payload);
    });
  }
  shell::HeadlessShell shell_{"/nonexistent"};
  TaskPool pool_{2};
  App app_{shell_, pool_};
  Recorded recorded_;
};

TEST_F(StateTest, InitialRecordIsStartingWithEmptyStatusAndNoTaskHeld) {
  const PatcherState s = app_.state().snapshot();
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.status, "");
  EXPECT_EQ(s.open_clients, 0u);
  EXPECT_FALSE(app_.state().task_lock.held());
  auto guard = try_begin_task(app_);
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(guard->files_ready());
  EXPECT_TRUE(app_.state().overlay_enabled);
}

TEST_F(StateTest, RecordJsonListsTheFiveMembersInOrder) {
  set_patcher_state(app_, "downloading", "Files to update: 2", 5, 10);
  // Checked straight after the call, so the event must be delivered before set_patcher_state
  // returns.
  ASSERT_EQ(recorded_.events.size(), 1u);
  EXPECT_EQ(recorded_.events[0].dump(),
            R"({"state":"downloading","open_clients":0,"status":"Files to update: 2",)"
            R"("sub_progress_total":10,"sub_progress_current":5})");
}

TEST_F(StateTest, SetPatcherStateKeepsOpenClients) {
  {
    // set_patcher_state takes no client count, so the 2 is written directly under the record's
    // mutex and must survive the next state change.
    std::unique_lock lock(app_.state().patcher_mutex);
    app_.state().patcher.open_clients = 2;
  }
  set_patcher_state(app_, "ready", "Game files are up to date.", 0, 0);
  EXPECT_EQ(recorded_.events.back()["open_clients"], 2);
}

TEST_F(StateTest, ExactlyOneOfManyRacingTasksWinsAndTheOthersPublishNothing) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    // A new barrier each round lets all 16 threads reach try_begin_task together, which makes an
    // overlap likely.
    std::barrier start(kThreads);
    std::atomic<int> winners{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> threads;
    std::mutex guards_mutex;
    std::vector<TaskGuard> guards;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto g = try_begin_task(app_);
        if (g) {
          ++winners;
          std::lock_guard lock(guards_mutex);
          // The winning guard must outlive its thread. If it were destroyed here, the lock would
          // come free and a slower thread could win the same round, making the count 2.
          guards.push_back(std::move(*g));
        } else {
          EXPECT_EQ(g.error(), "Another task is running. Wait for it to finish.");
          ++busy;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(busy.load(), kThreads - 1);
    guards.clear();  // releases the lock for the next round
    EXPECT_FALSE(app_.state().task_lock.held());
  }
  EXPECT_TRUE(recorded_.events.empty());
}

TEST_F(StateTest, GuardReleasesOnEveryPathAndFilesReadyOutlivesIt) {
  {
    auto g = try_begin_task(app_);
    ASSERT_TRUE(g);
    g->set_files_ready(true);
    // Moving the guard hands over the hold without a gap: the lock stays held, and a second begin
    // is still refused while both guard objects exist.
    TaskGuard moved = std::move(*g);
    EXPECT_TRUE(app_.state().task_lock.held());
    EXPECT_FALSE(try_begin_task(app_).has_value());
  }
  EXPECT_FALSE(app_.state().task_lock.held());
  try {
    auto g = try_begin_task(app_);
    ASSERT_TRUE(g);
    throw std::runtime_error("failure inside a task");
  } catch (const std::runtime_error&) {
  }
  auto again = try_begin_task(app_);
  ASSERT_TRUE(again);
  // The flag was set under the first guard, and the task that threw never touched it. Seeing it
  // true here shows that it is kept beyond the life of any one guard.
  EXPECT_TRUE(again->files_ready());
}

TEST_F(StateTest, GuardReleasedOnAnotherThreadFreesTheLock) {
  auto g = try_begin_task(app_);
  ASSERT_TRUE(g);
  // The lock must not be tied to the thread that took it, as a std::mutex would be: the guard is
  // taken here and released on another thread.
  std::thread([guard = std::move(*g)]() mutable { guard.release(); }).join();
  EXPECT_TRUE(try_begin_task(app_).has_value());
}

TEST_F(StateTest, EventsFromConcurrentWritersKeepTheOrderOfTheWrites) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 300;
  std::barrier start(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kWrites; ++i) {
        set_patcher_state(app_, "downloading", "w" + std::to_string(w),
                          static_cast<std::uint64_t>(i), kWrites);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(recorded_.events.size(), static_cast<std::size_t>(kWriters * kWrites));
  // Each writer's own events come in the order it wrote them...
  std::vector<std::int64_t> last(kWriters, -1);
  for (const auto& e : recorded_.events) {
    // The status carries the writer's number: "w3" without its first letter gives 3, the index
    // into last.
    const int w = std::stoi(e["status"].get<std::string>().substr(1));
    const auto cur = e["sub_progress_current"].get<std::int64_t>();
    EXPECT_GT(cur, last[static_cast<std::size_t>(w)]);
    last[static_cast<std::size_t>(w)] = cur;
  }
  // ...and the last event delivered is the record that stands.
  const PatcherState final_state = app_.state().snapshot();
  EXPECT_EQ(recorded_.events.back(), final_state.to_json());
}

TEST(ResumeSignalTest, NotifyWithoutWaiterIsKeptOnceNotTwice) {
  ResumeSignal s;
  s.notify();
  s.notify();
  // Two notifications leave a single permit. The first wait takes it without waiting, and the
  // second finds none and times out.
  EXPECT_TRUE(s.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(20)));
}

TEST(ResumeSignalTest, NotifyWakesAWaitingThreadAtOnce) {
  ResumeSignal s;
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = s.wait_for(std::chrono::seconds(30)); });
  // Notifying repeatedly makes the test independent of whether the waiter has already begun to
  // wait.
  while (!woke) {
    s.notify();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (woke) break;
  }
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(ResumeSignalTest, WaitWithoutPermitTimesOut) {
  ResumeSignal s;
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(10)));
  EXPECT_FALSE(s.has_permit());
}

TEST(LaunchedClientsTest, AHolderThatFailsLeavesTheSetUnusable) {
  LaunchedClients clients;
  {
    auto g = clients.lock();
    ASSERT_TRUE(g);
    g->ids().insert(42);
  }
  try {
    auto g = clients.lock();
    ASSERT_TRUE(g);
    // The exception destroys the guard during unwinding, unlike the normal scope exit above, and
    // that difference is what makes later lock() calls fail.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(clients.lock().has_value());
}

TEST(LaunchedClientsTest, ConcurrentInsertsAreAllKept) {
  LaunchedClients clients;
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 200; ++i) {
        auto g = clients.lock();
        ASSERT_TRUE(g);
        // The ranges never overlap (0-199, 1000-1199, 2000-2199, 3000-3199), so a lost insert
        // would show as a size below 4 * 200 = 800.
        g->ids().insert(t * 1000 + i);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto g = clients.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ids().size(), 800u);
}

}  // namespace
}  // namespace dv
