#include "services/app/state.h"

#include <exception>

#include "services/app/app.h"

namespace dv {

Json PatcherState::to_json() const {
  Json j;
  j["state"] = state;
  j["open_clients"] = open_clients;
  j["status"] = status;
  j["sub_progress_total"] = sub_progress_total;
  j["sub_progress_current"] = sub_progress_current;
  return j;
}

TaskGuard& TaskGuard::operator=(TaskGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void TaskGuard::release() {
  if (lock_ != nullptr) {
    lock_->held_.store(false, std::memory_order_release);
    lock_ = nullptr;
  }
}

Result<TaskGuard> try_take(TaskLock& lock) {
  bool expected = false;
  if (!lock.held_.compare_exchange_strong(expected, true, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
    return fail(std::string(kBusyText));
  }
  return TaskGuard(&lock);
}

void ResumeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

bool ResumeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

bool ResumeSignal::has_permit() {
  std::lock_guard lock(mutex_);
  return permit_;
}

LaunchedClients::Guard::Guard(LaunchedClients& owner)
    : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

LaunchedClients::Guard::~Guard() {
  if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
    owner_->poisoned_ = true;
  }
}

std::optional<LaunchedClients::Guard> LaunchedClients::lock() {
  Guard guard(*this);
  if (poisoned_) return std::nullopt;  // the guard releases the lock again
  return std::optional<Guard>(std::move(guard));
}

PatcherState AppState::snapshot() {
  const std::lock_guard lock(patcher_mutex);
  return patcher;
}

void set_patcher_state(App& app, std::string_view state, std::string status,
                       std::uint64_t sub_progress_current, std::uint64_t sub_progress_total) {
  AppState& s = app.state();
  const std::lock_guard lock(s.patcher_mutex);
  s.patcher.state = std::string(state);
  s.patcher.status = std::move(status);
  s.patcher.sub_progress_current = sub_progress_current;
  s.patcher.sub_progress_total = sub_progress_total;
  const auto payload = s.patcher.to_json();
  try {
    app.host().emit_all(kPatcherStateEvent, payload);
  } catch (...) {
    // A failure to emit never fails the operation; the next publication carries the values.
  }
}

Result<TaskGuard> try_begin_task(App& app) { return try_take(app.state().task_lock); }

}  // namespace dv
