/*
 * Threads take queued stage files, commit them and pass each outcome to the callback. The mutex
 * guards the queue, the underway count and the stop flag, but is released during commit and
 * callback, so several can run at once.
 */
#include "services/patching/commit_workers.h"

#include <utility>

namespace dv::patching {

CommitWorkers::CommitWorkers(std::size_t threads, OnCommitted on_committed)
    : on_committed_(std::move(on_committed)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

CommitWorkers::~CommitWorkers() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so no worker can miss the wake-up between testing the flag and
    // sleeping.
    stopping_ = true;
  }
  work_ready_.notify_all();
  threads_.clear();  // joins; the queue's stage files go with the queue
}

void CommitWorkers::submit(std::size_t tag, StageFile stage, std::filesystem::path target) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(Work{tag, std::move(stage), std::move(target)});
  }
  work_ready_.notify_one();
}

void CommitWorkers::abandon() {
  std::deque<Work> dropped;  // its stage files are deleted when it goes, outside the lock
  std::unique_lock lock(mutex_);
  dropped.swap(queue_);
  // The count drops only after the callback returns, so a callback that called this would wait for
  // itself.
  idle_.wait(lock, [this] { return underway_ == 0; });
}

void CommitWorkers::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tested before the queue, so remaining work is left uncommitted.
    if (stopping_) return;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the pop, so abandon() finds each item either queued or
    // underway.
    ++underway_;
    lock.unlock();
    Result<> result =
        commit_stage_file(std::move(work.stage), work.target, FolderFlush::kByCaller);
    if (result) {
      on_committed_(work.tag, std::move(work.target));
    } else {
      on_committed_(work.tag, fail(result.error()));
    }
    lock.lock();
    if (--underway_ == 0) idle_.notify_all();
  }
}

}  // namespace dv::patching
