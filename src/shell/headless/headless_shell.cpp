/*
 * Keeps window labels and an action log in memory in place of real windows, and passes emitted
 * events to registered listeners on the calling thread. One mutex guards the listeners, the labels
 * and the log, so calls may come from several threads. A window call that fails returns before it
 * logs, so the log holds successful actions only.
 */
#include "shell/headless/headless_shell.h"

#include <utility>

namespace dv::shell {

HeadlessShell::HeadlessShell(std::filesystem::path data_root) : Host(std::move(data_root)) {}

void HeadlessShell::add_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void HeadlessShell::emit_all(std::string_view event, const Json& payload) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    // The copy lets listeners run without the lock: the mutex is not recursive, so a listener that
    // opened a window or added a listener would otherwise deadlock. One added during an emit first
    // hears the next event.
    listeners = listeners_;
  }
  for (auto& l : listeners) l(event, payload);
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<> HeadlessShell::create_window(const WindowConfig& config) {
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return fail("a window with label `" + config.label + "` already exists");
  }
  windows_.insert(config.label);
  actions_.push_back("create:" + config.label);
  return {};
}

Result<> HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return fail("window not found");
  actions_.push_back("focus:" + std::string(label));
  return {};
}

Result<> HeadlessShell::minimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return fail("window not found");
  actions_.push_back("minimize:" + std::string(label));
  return {};
}

Result<> HeadlessShell::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail("window not found");
  windows_.erase(it);
  actions_.push_back("close:" + std::string(label));
  return {};
}

std::vector<std::string> HeadlessShell::window_actions() {
  std::lock_guard lock(mutex_);
  return actions_;
}

}  // namespace dv::shell
