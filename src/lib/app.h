#pragma once
// The application handle every command, service and background task receives.

#include <cstdint>
#include <string>

#include "lib/state.h"
#include "lib/task_pool.h"
#include "shell/shell.h"

namespace dv {

class App {
 public:
  App(shell::Shell& shell, TaskPool& pool) : shell_(shell), pool_(pool) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  AppState& state() { return state_; }
  shell::Shell& shell() { return shell_; }
  TaskPool& pool() { return pool_; }

 private:
  AppState state_;
  shell::Shell& shell_;
  TaskPool& pool_;
};

// The only writer of state, status and the two progress numbers; emits the record while the
// write lock is held so events keep the order of the writes.
void set_patcher_state(App& app, std::string_view state, std::string status,
                       std::uint64_t sub_progress_current, std::uint64_t sub_progress_total);

// Takes the task lock without waiting, or answers the busy text; publishes and logs nothing.
[[nodiscard]] Result<TaskGuard> try_begin_task(App& app);

}  // namespace dv
