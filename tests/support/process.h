#pragma once
// Runs a program to completion (or starts it in the background) with its own environment and
// captures what it writes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dv::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path working_dir;
  // Variables to set (a value) or remove (nothing) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};
};

// On Windows under Wine a program named without a folder or ".exe" (minisign, openssl) is the
// host's: it runs through the host's shell, and arguments that are absolute Windows paths are
// passed as the host's names of those paths.
[[nodiscard]] ProcessResult run_process(const std::vector<std::string>& argv,
                                        const ProcessOptions& options = {});

// A program left running in the background; killed (SIGKILL) and reaped when dropped. Under Wine
// a host program runs in the background too: its signals and its end go through the host's
// shell, since Wine cannot wait for it.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // Sends the signal and waits for the end; returns the wait status.
  int stop(int signal_number);
  [[nodiscard]] bool running();

 private:
  int pid_ = -1;
  bool reaped_ = false;
  [[maybe_unused]] std::intptr_t handle_ = 0;  // the process handle on Windows
};

// The signals that ask a program to end (SIGTERM) and that end it at once, as a crash would
// (SIGKILL). Windows has no signals: a Windows program is ended at once by either.
inline constexpr int kStopSignal = 15;
inline constexpr int kKillSignal = 9;

// The name host programs (nginx, openssl) know a path by: the path itself on Linux; under Wine
// the host's own name of it (Wine maps its drives onto host folders).
[[nodiscard]] std::string host_name_of(const std::filesystem::path& path);

// Whether host programs run as the super-user (nginx then needs its "user root" line to read
// the tests' private folders).
[[nodiscard]] bool host_user_is_root();

// The launcher program of this build.
[[nodiscard]] std::filesystem::path launcher_binary();

// A program of this build by the path CMake gave for it (a host path): the path itself on Linux;
// under Wine the same file as Windows code names it (on drive Z:).
[[nodiscard]] std::filesystem::path built_program(const std::string& path);

}  // namespace dv::test
