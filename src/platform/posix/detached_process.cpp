#include "platform/detached_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/posix/fd.h"

namespace dv::platform {
namespace {

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Only async-signal-safe calls from here on: the launcher has other threads.
[[noreturn]] void report_and_exit(int pipe_fd, int code) {
  const ssize_t ignored = ::write(pipe_fd, &code, sizeof code);
  static_cast<void>(ignored);
  ::_exit(127);
}

}  // namespace

Result<> start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  const std::string path = program.string();
  // Built before the fork: the child may not allocate.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
  FileHandle read_end(fds[0]);
  FileHandle write_end(fds[1]);

  const pid_t child = ::fork();
  if (child < 0) return fail(errno_text(errno));
  if (child == 0) {
    // The intermediate child: a new session, then a grandchild that nobody has to wait for.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(fd_of(write_end), errno);
    if (grandchild > 0) ::_exit(0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // Every other descriptor closes at exec, the game folder lock included; the pipe already
    // does, which is how the launcher learns that the exec worked.
    if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execv(argv[0], argv.data());
    report_and_exit(fd_of(write_end), errno);
  }

  write_end = FileHandle();  // the read below ends when the grandchild's copy closes at exec
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd_of(read_end), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_error)) return fail(errno_text(exec_error));
  if (got < 0) return fail(errno_text(errno));
  return {};
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace dv::platform
