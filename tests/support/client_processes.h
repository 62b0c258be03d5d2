#pragma once
// Real processes and real windows for the game client tests: copies of the stand-in client
// (tests/helpers/test_client.cpp) under any name, an Xvfb display, a thread without the right to
// end other users' processes, and the one stand-in the tests use, for the administrator prompt.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation.h"
#include "support/xvfb.h"

namespace dv::test {

// A fresh folder under the system's temporary folder, removed with its content when dropped.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Copies the stand-in client to folder/name, executable.
std::filesystem::path install_test_client(const std::filesystem::path& folder,
                                          std::string_view name);

// A running copy of the stand-in client, started by the test itself. Ready (its windows exist)
// once start() returns; killed and collected when dropped.
class TestClient {
 public:
  static TestClient start(const std::filesystem::path& program,
                          const std::vector<std::string>& args = {});
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&&) = delete;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient();

  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Ends it (SIGKILL) and collects it.
  void end();
  // True while the process exists and has not ended.
  [[nodiscard]] bool running() const;

 private:
  explicit TestClient(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// True while a process with this id exists and is not a zombie.
[[nodiscard]] bool process_alive(std::uint32_t pid);
// Waits until the process is gone (or a zombie); false when the time ran out.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds timeout);
// Kills a process the test did not start itself (one the launcher started) and waits until it is
// gone; the launcher's own reaper collects it.
void kill_and_wait(std::uint32_t pid);

// Runs `work` on a thread whose effective rights lack CAP_KILL: from there, processes of other
// users may not be ended, as for a launcher without administrator rights.
void run_without_kill_right(const std::function<void()>& work);

// The display of the test program, started on first use and ended at exit.
XvfbServer& shared_xvfb();

// While a test holds a DisplayScope, DISPLAY names the shared display.
class DisplayScope {
 public:
  DisplayScope();
  ~DisplayScope();
  DisplayScope(const DisplayScope&) = delete;
  DisplayScope& operator=(const DisplayScope&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Sets an environment variable for the life of the object, then puts the old value back.
class EnvironmentScope {
 public:
  EnvironmentScope(std::string name, std::optional<std::string> value);
  ~EnvironmentScope();
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Stands in for the administrator prompt, which needs a person. Accepting runs the command
// (or `replacement`) with the test's own rights, as a real process; the other answers are the
// prompt declined and a start that gives no process back.
class ElevationDouble final : public platform::ElevationRunner {
 public:
  enum class Answer { kAccept, kDecline, kNoProcess };
  explicit ElevationDouble(Answer answer) : answer_(answer) {}

  std::expected<std::optional<platform::StartedProcess>, std::error_code> run(
      const std::vector<std::string>& command, const std::filesystem::path& working_dir) override;

  void set_answer(Answer answer) { answer_ = answer; }
  // What runs instead of the requested command when accepting.
  void replace_command(std::vector<std::string> replacement) { replacement_ = std::move(replacement); }

  struct Call {
    std::vector<std::string> command;
    std::filesystem::path working_dir;
  };
  [[nodiscard]] std::vector<Call> calls();

 private:
  Answer answer_;
  std::optional<std::vector<std::string>> replacement_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace dv::test
