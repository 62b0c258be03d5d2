#pragma once
// Commits of finished downloads on threads of their own. A commit waits for the disk (the flush of
// the file's data comes before its rename); done here, the flush of one file overlaps the
// transfers of the next ones and the flushes of the others, and the disk sees several requests at
// once instead of one after another.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/result.h"
#include "services/patching/game_folder_access.h"

namespace dv::patching {

class CommitWorkers {
 public:
  // Runs on a worker with each commit's tag, and its target or the failure.
  using OnCommitted = std::function<void(std::size_t tag, Result<std::filesystem::path> result)>;

  CommitWorkers(std::size_t threads, OnCommitted on_committed);
  // Abandons the commits not begun (their stage files are deleted) and waits for those underway.
  ~CommitWorkers();
  CommitWorkers(const CommitWorkers&) = delete;
  CommitWorkers& operator=(const CommitWorkers&) = delete;

  // Queues commit_stage_file(stage, target) with the folder flush left to the caller.
  void submit(std::size_t tag, StageFile stage, std::filesystem::path target);

  // Drops the commits not begun (their stage files are deleted) and waits for those underway.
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
  std::size_t underway_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the members above go
};

}  // namespace dv::patching
