#pragma once
// Real processes and real windows for the game client tests: copies of the stand-in client
// (tests/helpers/test_client.cpp here, tests/helpers/win_game.cpp on Windows) under any name, a
// display for their windows, a thread without the right to end every client, and the one
// stand-in the tests use, for the administrator prompt. Per system: posix/ and windows/
// client_processes.cpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation.h"
#ifndef _WIN32
#include "support/xvfb.h"
#endif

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
// once start() returns; killed and collected when dropped. The arguments are the client's:
// --title T (a top-level window titled T; repeatable), --hidden (never shown); the X11 client
// also takes --wm-name, --claim-pid and --uid (tests/helpers/test_client.cpp).
class TestClient {
 public:
  static TestClient start(const std::filesystem::path& program,
                          const std::vector<std::string>& args = {});
  TestClient(TestClient&& other) noexcept;
  TestClient& operator=(TestClient&&) = delete;
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;
  ~TestClient();

  // Its process id, also after it has ended.
  [[nodiscard]] std::uint32_t pid() const { return pid_; }
  // Ends it at once (SIGKILL, TerminateProcess) and collects it.
  void end();
  // True while the process exists and has not ended.
  [[nodiscard]] bool running() const;

 private:
  TestClient(std::uint32_t pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}
  std::uint32_t pid_ = 0;
  [[maybe_unused]] std::intptr_t handle_ = 0;  // the process handle on Windows
  bool collected_ = false;                     // ended and collected (or moved from)
};

// The arguments that make a stand-in client one that a launcher without administrator rights may
// not end: on Linux a client of another user (nobody), on Windows one whose process admits only
// administrators and the system, as a client started with administrator rights does.
[[nodiscard]] std::vector<std::string> foreign_client_arguments();

// True while a process with this id exists and is not a zombie.
[[nodiscard]] bool process_alive(std::uint32_t pid);
// Waits until the process is gone (or a zombie); false when the time ran out.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds timeout);
// Kills a process the test did not start itself (one the launcher started) and waits until it is
// gone; the launcher's own reaper collects it.
void kill_and_wait(std::uint32_t pid);

// Runs `work` on a thread without administrator rights, from where foreign clients may not be
// ended: on Linux its effective rights lack CAP_KILL; on Windows it acts with the launcher's
// token as Windows gives it to a program started without administrator rights (the
// Administrators group only to deny, no privileges). Programs started from there get the test's
// own rights, as the elevated close's would.
void run_without_kill_right(const std::function<void()>& work);

// Stand-ins for the system's forced close program, run by an accepted ElevationDouble: one that
// ends nothing and fails, and one that ends the process `pid` and then fails.
[[nodiscard]] std::vector<std::string> failing_command();
[[nodiscard]] std::vector<std::string> killing_then_failing_command(std::uint32_t pid);

#ifndef _WIN32
// The display of the test program, started on first use and ended at exit.
XvfbServer& shared_xvfb();
#endif

// While a test holds a DisplayScope, the clients it starts show their windows on the display the
// window listing looks at: on Linux DISPLAY names the shared Xvfb display; on Windows it is the
// one desktop (under Wine, the X display the runner gave the Wine server).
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
