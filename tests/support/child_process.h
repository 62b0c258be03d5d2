#pragma once
// Runs a piece of test code in a forked child process that stays alive until released, for
// behaviour that depends on another process holding something (a folder lock, an open file).

#include <functional>
#include <sys/types.h>

namespace dv::test {

class ChildHolder {
 public:
  // Forks; the child runs `setup`, reports its result and then waits until released or killed.
  explicit ChildHolder(const std::function<bool()>& setup);
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;
  ~ChildHolder();

  // What `setup` returned in the child (false when the child died before reporting).
  [[nodiscard]] bool setup_succeeded() const { return setup_ok_; }
  // Ends the child (it exits by itself) and waits for it.
  void release();
  // Ends the child with SIGKILL, as a crash would, and waits for it.
  void kill();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool setup_ok_ = false;
};

}  // namespace dv::test
