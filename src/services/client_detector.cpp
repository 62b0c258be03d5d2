#include "services/client_detector.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/text.h"
#include "platform/processes.h"
#include "services/error_text.h"
#include "services/overlay.h"

namespace dv::clients {
namespace {

constexpr int kSurvivorChecks = 10;
constexpr auto kSurvivorCheckPause = std::chrono::milliseconds(100);

constexpr auto kEndWait = std::chrono::seconds(1);
constexpr auto kEndPollPause = std::chrono::milliseconds(10);

void wait_until_ended(const std::vector<std::uint32_t>& ids) {
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  for (const auto id : ids) {
    while (platform::process_is_live(id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kEndPollPause);
    }
  }
}

}  // namespace

bool is_game_program_name(std::string_view name) {
  return text::iequals_ascii(name, kGameProgramName);
}

Result<ProcessScan> scan_game_processes() {
  // "game.exe" is shorter than the part of a name the system always keeps, so the kept names
  // decide exactly as the whole ones would, at a fraction of the cost.
  static_assert(kGameProgramName.size() < 15);
  auto processes = platform::list_processes(platform::ProcessNames::kAsKept);
  if (!processes) return fail(platform_error_text(processes.error()));
  ProcessScan scan;
  scan.all.reserve(processes->size());
  for (const auto& p : *processes) {
    scan.all.insert(p.pid);
    if (is_game_program_name(p.name)) scan.game_clients.insert(p.pid);
  }
  auto windows = platform::list_top_level_windows(kGameWindowTitle);
  if (!windows) return fail(platform_error_text(windows.error()));
  for (const auto& w : *windows) {
    if (w.pid != 0 && w.title == kGameWindowTitle) scan.game_clients.insert(w.pid);
  }
  return scan;
}

Result<std::uint64_t> count_open_clients(App& app) {
  auto guard = app.state().launched_clients.lock();
  if (!guard) return fail(std::string(kClientsUncheckableText));
  // The lock stays held across the scan so that a client being started now is either not yet
  // started or already recorded.
  auto scan = scan_game_processes();
  if (!scan) return fail(scan.error());
  auto& launched = guard->ids();
  std::erase_if(launched, [&](std::uint32_t id) { return !scan->all.contains(id); });

  const auto& larger = launched.size() >= scan->game_clients.size() ? launched : scan->game_clients;
  const auto& smaller = &larger == &launched ? scan->game_clients : launched;
  std::uint64_t count = larger.size();
  for (const auto id : smaller) {
    if (!larger.contains(id)) ++count;
  }
  return count;
}

bool is_game_running() {
  const auto scan = scan_game_processes();
  return !scan || !scan->game_clients.empty();
}

Result<> kill_game_processes(platform::ElevationRunner& elevation) {
  auto scan = scan_game_processes();
  if (!scan) return fail(scan.error());

  std::vector<std::uint32_t> remaining;
  std::vector<std::uint32_t> terminated;
  for (const auto id : scan->game_clients) {
    const auto ended = platform::terminate_process(id);
    if (ended) terminated.push_back(id);
    if (ended || ended.error() == std::errc::no_such_process) continue;
    remaining.push_back(id);
  }
  // The signal ends a process only once the system gets to it; the answer comes when the
  // terminated clients are gone, so that the next look does not still find them.
  wait_until_ended(terminated);
  if (remaining.empty()) return {};

  // Clients that ended by themselves meanwhile need no administrator.
  auto again = scan_game_processes();
  if (!again) return fail(again.error());
  std::erase_if(remaining, [&](std::uint32_t id) { return !again->game_clients.contains(id); });
  if (remaining.empty()) return {};

  const auto command = platform::forced_close_command(remaining);
  if (!command) return fail(std::string(kNoCloserText));

  auto started = elevation.run(*command, {});
  if (!started) {
    return fail(std::string(kCloseCancelledPrefix) + platform_error_text(started.error()));
  }
  if (!started->has_value()) return fail(std::string(kCloseNoHandleText));
  const auto ended = (*started)->wait_for(kElevatedCloseWait);
  if (!ended) {
    return fail(std::string(kCloseUncheckablePrefix) + platform_error_text(ended.error()));
  }
  // Still running after the wait: left alone, the player looks at the game windows.
  if (!ended->has_value()) return fail(std::string(kCloseTimeoutText));
  if (**ended == 0) return {};

  // A failing exit code alone proves nothing: only clients that are still there count. A process
  // that was just sent the kill signal may need a moment to be gone, so a survivor is looked for
  // a few times before it is reported.
  for (int attempt = 0;; ++attempt) {
    auto last = scan_game_processes();
    if (!last) return fail(last.error());
    const bool survivor = std::any_of(remaining.begin(), remaining.end(), [&](std::uint32_t id) {
      return last->game_clients.contains(id);
    });
    if (!survivor) return {};
    if (attempt == kSurvivorChecks) return fail(std::string(kClientsSurvivedText));
    std::this_thread::sleep_for(kSurvivorCheckPause);
  }
}

Result<> kill_game_processes() { return kill_game_processes(platform::system_elevation_runner()); }

ClientDetectionTask::ClientDetectionTask(App& app, std::chrono::milliseconds period)
    : app_(app), period_(period) {
  thread_ = std::thread([this] { run(); });
}

ClientDetectionTask::~ClientDetectionTask() { stop(); }

void ClientDetectionTask::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t ClientDetectionTask::polls() {
  std::lock_guard lock(mutex_);
  return polls_;
}

bool ClientDetectionTask::wait_for_polls(std::uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, timeout, [&] { return polls_ >= count || stopping_; }) &&
         polls_ >= count;
}

void ClientDetectionTask::run() {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    try {
      poll();
    } catch (...) {
      // A poll that could not finish counts as one that could not count: nothing published.
    }
    lock.lock();
    ++polls_;
    wake_.notify_all();
    // A tick that fell due while the poll ran comes at once, but only one: a poll held up for
    // long (by a start waiting for an administrator prompt) is not followed by a burst.
    next += period_;
    next = std::max(next, std::chrono::steady_clock::now());
    wake_.wait_until(lock, next, [this] { return stopping_; });
  }
}

namespace {

void emit_record(App& app, const PatcherState& record) {
  try {
    app.host().emit_all(kPatcherStateEvent, record.to_json());
  } catch (...) {
    // The next publication carries the values.
  }
}

}  // namespace

void ClientDetectionTask::poll() {
  AppState& s = app_.state();
  std::string state;
  {
    const std::lock_guard read(s.patcher_mutex);
    state = s.patcher.state;
  }
  if (state == "ready") {
    // No lock of the record is held while counting.
    const auto count = count_open_clients(app_);
    if (!count) return;
    {
      // Emitted under the lock, as every writer does, so events keep the order of writes.
      const std::lock_guard write(s.patcher_mutex);
      s.patcher.open_clients = *count;
      emit_record(app_, s.patcher);
    }
    if (*count == 0 && remembered_count_ != 0) overlay::close_overlay_window(app_);
    remembered_count_ = *count;
    return;
  }
  {
    const std::lock_guard write(s.patcher_mutex);
    if (s.patcher.open_clients != 0) {
      s.patcher.open_clients = 0;
      emit_record(app_, s.patcher);
    }
  }
  remembered_count_ = 0;
}

}  // namespace dv::clients
