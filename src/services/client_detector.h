#pragma once
// Which game clients run: by program name, by window title, and the clients this launcher
// started itself. Also the background task that keeps the published client count current and
// the closing of all clients.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "lib/result.h"
#include "platform/elevation.h"
#include "services/app/app.h"

namespace dv::clients {

inline constexpr std::string_view kGameProgramName = "game.exe";
inline constexpr std::string_view kGameWindowTitle = "Duskvale | Gepard Shield 3.0 (^-_-^)";
inline constexpr std::string_view kClientsUncheckableText =
    "Could not check the running game clients.";

inline constexpr std::string_view kCloseCancelledPrefix =
    "Could not close the game clients, or administrator permission was cancelled: ";
inline constexpr std::string_view kNoCloserText = "Could not find the Windows system folder.";
inline constexpr std::string_view kCloseNoHandleText =
    "Windows did not return a handle for closing the game clients.";
inline constexpr std::string_view kCloseTimeoutText =
    "Windows has not finished closing the game clients. Check the game windows before trying "
    "again.";
inline constexpr std::string_view kCloseUncheckablePrefix =
    "Could not check whether the game clients closed: ";
inline constexpr std::string_view kClientsSurvivedText =
    "Windows could not close every game client. Close the remaining clients manually.";

// How long the elevated close may take before the player is told to look for themselves.
inline constexpr std::chrono::seconds kElevatedCloseWait{30};

struct ProcessScan {
  std::unordered_set<std::uint32_t> all;           // every live process
  std::unordered_set<std::uint32_t> game_clients;  // by program name or by window title
};

// True for "game.exe" in any ASCII letter case, and nothing else.
[[nodiscard]] bool is_game_program_name(std::string_view name);

// One look at the system: every process and every top-level window. Takes no lock.
[[nodiscard]] Result<ProcessScan> scan_game_processes();

// Distinct clients found by the scan or started by this launcher and still alive. Ended ones
// leave launched_clients here, and only here.
[[nodiscard]] Result<std::uint64_t> count_open_clients(App& app);

// A system that cannot be looked at counts as one where the game may be running.
[[nodiscard]] bool is_game_running();

// Ends every game client the scan finds; those this program may not end are handed to the
// system's kill program, run with administrator rights, and checked again.
[[nodiscard]] Result<> kill_game_processes(platform::ElevationRunner& elevation);
[[nodiscard]] Result<> kill_game_processes();

// The background task: every second (the first at once) it publishes the open-client count while
// the state is "ready", keeps it at 0 otherwise, and closes the overlay window once when the last
// client of a "ready" launcher has gone. Runs until stopped or destroyed.
class ClientDetectionTask {
 public:
  static constexpr std::chrono::milliseconds kPeriod{1000};

  explicit ClientDetectionTask(App& app, std::chrono::milliseconds period = kPeriod);
  ~ClientDetectionTask();  // stops and joins
  ClientDetectionTask(const ClientDetectionTask&) = delete;
  ClientDetectionTask& operator=(const ClientDetectionTask&) = delete;

  // Ends the task after the poll in progress; returns once its thread has ended.
  void stop();

  // How many polls have finished, for tests that must wait for the next one.
  [[nodiscard]] std::uint64_t polls();
  // Waits until `count` polls have finished (or the task stopped); false when the time ran out.
  bool wait_for_polls(std::uint64_t count, std::chrono::milliseconds timeout);

 private:
  void run();
  void poll();

  App& app_;
  std::chrono::milliseconds period_;
  std::uint64_t remembered_count_ = 0;  // touched only by the task's thread

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t polls_ = 0;
  std::thread thread_;
};

}  // namespace dv::clients
