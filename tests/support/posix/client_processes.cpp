/*
 * Starts helper programs for tests, watches and kills processes by pid, and gives tests a shared
 * virtual display. A test client's output runs through a pipe: start() returns once the client has
 * printed its ready line, and end() kills and reaps it. Whether a process lives is read from
 * /proc, which also works for processes that are not children of the test.
 */
#include "support/client_processes.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/system_calls.h"

extern char** environ;

namespace dv::test {
namespace {

// Starts argv with its standard output on a pipe; returns the pid and the read end.
std::pair<pid_t, int> spawn_with_output(const std::vector<std::string>& argv,
                                        std::optional<int> keep_fd = std::nullopt) {
  // Close-on-exec keeps both pipe ends out of the child; the dup2 below gives it the write end as
  // standard output alone.
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child, so this one
  // stays open there under the same number.
  if (keep_fd) ::posix_spawn_file_actions_adddup2(&actions, *keep_fd, *keep_fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start " + argv.front() + ": " + std::strerror(rc));
  }
  return {pid, out[0]};
}

// Reads from fd until `marker` was seen or the time ran out.
bool read_until(int fd, std::string_view marker, std::chrono::milliseconds timeout,
                std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupting signal leads back to the deadline check, which works out the
    // time left anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<char, 256> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // End of file means the client ended before printing the marker. It can be seen because the
    // parent closed its own copy of the write end after the spawn.
    if (n <= 0) return false;
    seen.append(buf.data(), static_cast<std::size_t>(n));
  }
  return true;
}

// The state letter from /proc, 0 when the process has no entry, '?' when the line cannot be split.
// The program name stands in parentheses and may itself hold spaces or ')', so the last ')'
// counts: "12 (a) b) S 1" gives 'S'.
char process_state(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return 0;
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace

XvfbServer& shared_xvfb() {
  // Started once per test program; a failed start is remembered too, so later calls throw again
  // without a retry.
  static const std::unique_ptr<XvfbServer> server = XvfbServer::start(320, 240);
  if (!server) throw std::runtime_error("Xvfb did not start");
  return *server;
}

TestClient TestClient::start(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto [pid, out] = spawn_with_output(argv);
  TestClient client(static_cast<std::uint32_t>(pid), 0);
  std::string seen;
  // The pipe's read end is closed right after this, so a client that prints anything later gets
  // SIGPIPE.
  const bool ready = read_until(out, "ready\n", std::chrono::seconds(10), seen);
  ::close(out);
  if (!ready) throw std::runtime_error("test client " + program.string() + " did not get ready");
  return client;
}

void TestClient::end() {
  // Once reaped, the pid may belong to another process, so a second call must not signal it.
  if (collected_) return;
  const auto pid = static_cast<pid_t>(pid_);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  collected_ = true;
}

bool TestClient::running() const { return !collected_ && process_alive(pid_); }

std::vector<std::string> foreign_client_arguments() { return {"--uid", "65534"}; }

// A zombie counts as gone: it has ended and merely waits for its parent to collect it.
bool process_alive(std::uint32_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Unlike TestClient::end this does not reap, so it also suits processes started by someone else.
void kill_and_wait(std::uint32_t pid) {
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  wait_until_gone(pid, std::chrono::seconds(10));
}

// Uses a thread of its own so that the caller's capabilities stay as they are. An exception must
// not leave a thread function, or the program would terminate, so it is carried over and thrown
// again after the join.
void run_without_kill_right(const std::function<void()>& work) {
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
      if (::syscall(SYS_capget, &header, data.data()) != 0) {
        throw std::runtime_error("capget failed");
      }
      // Only this thread's effective set: capabilities are per thread, and the permitted set keeps
      // CAP_KILL so programs started from here get it back as usual for root.
      data[0].effective &= ~(1U << CAP_KILL);
      if (::syscall(SYS_capset, &header, data.data()) != 0) {
        throw std::runtime_error("capset failed");
      }
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::string> failing_command() { return {"/bin/false"}; }

std::vector<std::string> killing_then_failing_command(std::uint32_t pid) {
  // With sh -c the first argument after the script becomes $0, here the pid to kill. The exit code
  // is 1 whether or not the kill worked.
  return {"/bin/sh", "-c", "kill -9 \"$0\"; exit 1", std::to_string(pid)};
}

DisplayScope::DisplayScope()
    : name_(shared_xvfb().display()), previous_(detail::get_env("DISPLAY")) {
  detail::set_env("DISPLAY", name_);
}

DisplayScope::~DisplayScope() { detail::set_env("DISPLAY", previous_); }

}  // namespace dv::test
