/*
 * Starts child processes with an adjusted environment and collects how they end. run_process
 * captures both output streams through pipes until they close or the timeout passes, then reaps
 * the child. BackgroundProcess leaves the streams alone and tracks whether its child was reaped,
 * so a used-up pid is not signalled again. Both prepare the environment before forking and share
 * exec_child.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace dv::test {
namespace {

// The map holds one entry per name, so an option replaces the inherited value. With A=1 inherited,
// the options A (nothing) and B ("2") leave B=2 and no A.
std::vector<std::string> make_env(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const ProcessOptions& options,
                             const std::vector<std::string>& env) {
  // A failed start reaches the parent as an exit code: 126 for the folder, 127 for the exec. _exit
  // skips the exit handlers and stream buffers copied from the parent.
  if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // The pipe ends close at exec, but the copies dup2 makes do not carry that flag, so the program
  // keeps just its stdout and stderr.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const auto env = make_env(options);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::setpgid(0, 0);
    exec_child(argv, options, env);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_pipes = 2;
  char buf[8192];
  // A pipe ends only when its last writer closes it, so a grandchild holding the output keeps this
  // loop going after the child has exited.
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The child leads its own process group, so the negative pid also reaches descendants still
      // in that group.
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may come without POLLIN, and read must then still run to return 0 and close the
      // pipe.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe keeps its index.
        fds[i].fd = -1;
        --open_pipes;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const ProcessOptions& options) {
  const auto env = make_env(options);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) exec_child(argv, options, env);
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_ && pid_ > 0) stop(SIGKILL);
}

// Returns the raw wait status, not the exit code: exit code 1 gives 256. A child already reaped,
// also by running(), gives 0.
int BackgroundProcess::stop(int signal_number) {
  if (reaped_) return 0;
  ::kill(pid_, signal_number);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

bool BackgroundProcess::running() {
  if (reaped_) return false;
  int status = 0;
  // Returns 0 while the child runs; once it has ended, this call reaps it.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

std::string host_name_of(const std::filesystem::path& path) { return path.string(); }

bool host_user_is_root() { return ::geteuid() == 0; }

std::filesystem::path launcher_binary() {
  return std::filesystem::path(DV_BINARY_DIR) / "duskvale-launcher";
}

std::filesystem::path built_program(const std::string& path) { return path; }

}  // namespace dv::test
