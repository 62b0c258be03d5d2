#pragma once
// The one shared state object of the launcher's logic, the published record and the task lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "lib/json.h"
#include "lib/result.h"

namespace dv {

inline constexpr std::string_view kBusyText = "Another task is running. Wait for it to finish.";
inline constexpr std::string_view kPatcherStateEvent = "patcher-state";

// The record the pages see through the patcher-state event. Member order is the JSON order.
struct PatcherState {
  std::string state = "starting";
  std::uint64_t open_clients = 0;
  std::string status;
  std::uint64_t sub_progress_total = 0;
  std::uint64_t sub_progress_current = 0;

  [[nodiscard]] Json to_json() const;
};

class TaskGuard;

// Task exclusivity: an atomic flag taken only by try-lock, guarding the files_ready flag. A
// std::mutex would not do: a guard may be released on another thread than the one that took it.
class TaskLock {
 public:
  [[nodiscard]] bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  friend class TaskGuard;
  friend Result<TaskGuard> try_take(TaskLock& lock);
  std::atomic<bool> held_{false};
  bool files_ready_ = false;  // read and written only by the holder
};

// Movable proof of holding the task lock; releases it when dropped, on every path.
class TaskGuard {
 public:
  TaskGuard(TaskGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  TaskGuard& operator=(TaskGuard&& other) noexcept;
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() { release(); }

  [[nodiscard]] bool files_ready() const { return lock_->files_ready_; }
  void set_files_ready(bool ready) { lock_->files_ready_ = ready; }
  void release();

 private:
  friend Result<TaskGuard> try_take(TaskLock& lock);
  explicit TaskGuard(TaskLock* lock) : lock_(lock) {}
  TaskLock* lock_;
};

[[nodiscard]] Result<TaskGuard> try_take(TaskLock& lock);

// One stored permit at most: a notify with no waiter is kept for the next wait, but only once.
class ResumeSignal {
 public:
  void notify();
  // Returns true when woken by a permit, false when the time ran out.
  bool wait_for(std::chrono::milliseconds timeout);
  [[nodiscard]] bool has_permit();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// The ids of the game clients this launcher started. A holder that leaves by an exception marks
// the set unusable, the way a poisoned lock is reported ("Could not check the running game
// clients.") instead of trusting a half-updated set.
class LaunchedClients {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    std::unordered_set<std::uint32_t>& ids() { return owner_->ids_; }

   private:
    friend class LaunchedClients;
    explicit Guard(LaunchedClients& owner);
    LaunchedClients* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Waits for the lock; nothing when an earlier holder failed while holding it.
  [[nodiscard]] std::optional<Guard> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_set<std::uint32_t> ids_;
};

// Plain mutexes, not reader-writer locks: readers are few and quick, and the reader-writer lock of
// the Windows toolchain's thread library lets two writers in at once (seen under Wine in about one
// run in seven of four contending writers).
struct AppState {
  std::mutex patcher_mutex;
  PatcherState patcher;

  std::mutex overlay_mutex;
  bool overlay_enabled = true;

  TaskLock task_lock;
  LaunchedClients launched_clients;
  ResumeSignal resume_signal;

  // Copy of the record under the read lock.
  [[nodiscard]] PatcherState snapshot();
};

}  // namespace dv
