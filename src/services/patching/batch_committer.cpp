#include "services/patching/batch_committer.h"

#include <utility>

namespace dv::patching {

namespace {
// The most files flushed together; more wait for the next batch.
constexpr std::size_t kMaxBatch = 512;
}  // namespace

BatchCommitter::BatchCommitter(OnCommitted on_committed)
    : on_committed_(std::move(on_committed)), thread_([this] { run(); }) {}

BatchCommitter::~BatchCommitter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  thread_.join();  // the queue's stage files go with the queue
}

void BatchCommitter::submit(std::size_t tag, StageFile stage, std::filesystem::path target) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(Work{tag, std::move(stage), std::move(target)});
  }
  work_ready_.notify_one();
}

// Dropped files get no callback, while a batch underway is finished and reported first. Calling
// this from the callback would wait for itself.
void BatchCommitter::abandon() {
  std::deque<Work> dropped;  // its stage files are deleted when it goes, outside the lock
  std::unique_lock lock(mutex_);
  dropped.swap(queue_);
  idle_.wait(lock, [this] { return !underway_; });
}

void BatchCommitter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::vector<std::size_t> tags;
    std::vector<StageFile> stages;
    std::vector<std::filesystem::path> targets;
    while (!queue_.empty() && stages.size() < kMaxBatch) {
      Work& work = queue_.front();
      tags.push_back(work.tag);
      stages.push_back(std::move(work.stage));
      targets.push_back(std::move(work.target));
      queue_.pop_front();
    }
    underway_ = true;
    lock.unlock();
    const Outcome<> flushed = flush_together(stages);
    for (std::size_t i = 0; i < stages.size(); ++i) {
      if (!flushed) {
        stages[i].discard();
        on_committed_(tags[i], std::unexpected(flushed.error()));
        continue;
      }
      Outcome<> result = commit_stage_file(std::move(stages[i]), targets[i], FolderFlush::kByCaller,
                                          DataFlush::kDoneByCaller);
      if (result) {
        on_committed_(tags[i], std::move(targets[i]));
      } else {
        on_committed_(tags[i], std::unexpected(result.error()));
      }
    }
    lock.lock();
    underway_ = false;
    idle_.notify_all();
  }
}

}  // namespace dv::patching
