#pragma once
// Commits of finished downloads on a thread of their own, in batches. A commit waits for the disk
// (the flush of the file's data comes before its rename); here the files finished meanwhile are
// flushed together in one step, then renamed one by one, while the transfers of the next files go
// on. A file is renamed only once its data is on the disk, as with a commit of its own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/failure.h"
#include "lib/result.h"
#include "services/patching/game_folder_access.h"

namespace dv::patching {

class BatchCommitter {
 public:
  // Runs on a worker with each commit's tag, and its target or the failure.
  using OnCommitted = std::function<void(std::size_t tag, Outcome<std::filesystem::path> result)>;

  explicit BatchCommitter(OnCommitted on_committed);
  // Abandons the commits not begun (their stage files are deleted) and waits for the batch
  // underway.
  ~BatchCommitter();
  BatchCommitter(const BatchCommitter&) = delete;
  BatchCommitter& operator=(const BatchCommitter&) = delete;

  // Queues commit_stage_file(stage, target) with the folder flush left to the caller.
  void submit(std::size_t tag, StageFile stage, std::filesystem::path target);

  // Drops the commits not begun (their stage files are deleted) and waits for the batch underway.
  // Installed files stay installed.
  void abandon();

 private:
  struct Work {
    std::size_t tag;
    StageFile stage;
    std::filesystem::path target;
  };
  void run();

  OnCommitted on_committed_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<Work> queue_;
  bool underway_ = false;
  bool stopping_ = false;
  std::jthread thread_;  // last: joined before the members above go
};

}  // namespace dv::patching
