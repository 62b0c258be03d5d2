#pragma once
// The application handle every command, service and background task receives: the shared state,
// the task pool and the host the logic runs in. It sits below the services (they all take it);
// the start-up that builds the services around it belongs to the shell (shell/startup.h).

#include <cstdint>
#include <string>

#include "lib/task_pool.h"
#include "services/app/host.h"
#include "services/app/state.h"

namespace dv {

class App {
 public:
  App(Host& host, TaskPool& pool) : host_(host), pool_(pool) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState& state() { return state_; }
  Host& host() { return host_; }
  TaskPool& pool() { return pool_; }

 private:
  AppState state_;
  Host& host_;
  TaskPool& pool_;
};

// The only writer of state, status and the two progress numbers; emits the record while the
// write lock is held so events keep the order of the writes.
void set_patcher_state(App& app, std::string_view state, std::string status,
                       std::uint64_t sub_progress_current, std::uint64_t sub_progress_total);

// Takes the task lock without waiting, or answers the busy text; publishes and logs nothing.
[[nodiscard]] Result<TaskGuard> try_begin_task(App& app);

}  // namespace dv
