/*
 * Forks a child that runs the setup, reports the result as one byte over a pipe, then blocks on a
 * second pipe until the parent closes its end or kills it.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace dv::test {

ChildHolder::ChildHolder(const std::function<bool()>& setup) {
  int report[2];
  int hold[2];
  if (::pipe(report) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    const char result = setup() ? '1' : '0';
    (void)!::write(report[1], &result, 1);
    char ignored = 0;
    // Reaches end of file only because the child closed its own copy of the write end above.
    while (::read(hold[0], &ignored, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  release_fd_ = hold[1];
  char result = 0;
  setup_ok_ = ::read(report[0], &result, 1) == 1 && result == '1';
  ::close(report[0]);
}

void ChildHolder::release() {
  if (pid_ <= 0) return;
  ::close(release_fd_);
  release_fd_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Makes a repeated release, such as the destructor's, do nothing.
  pid_ = -1;
}

void ChildHolder::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  release();
}

ChildHolder::~ChildHolder() { release(); }

}  // namespace dv::test
