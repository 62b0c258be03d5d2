#pragma once
// The shell without a display: events go to listeners (the command line, the tests), and windows
// are labels that can be opened, focused, minimized and closed.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/app/host.h"

namespace dv::shell {

class HeadlessShell final : public Host {
 public:
  using Listener = std::function<void(std::string_view event, const Json& payload)>;

  // Folder under which the per-user application data folder is made; empty means the system's.
  explicit HeadlessShell(std::filesystem::path data_root = {});

  void add_listener(Listener listener);

  void emit_all(std::string_view event, const Json& payload) override;
  bool has_window(std::string_view label) override;
  Result<> create_window(const WindowConfig& config) override;
  Result<> focus_window(std::string_view label) override;
  Result<> minimize_window(std::string_view label) override;
  Result<> close_window(std::string_view label) override;

  // What happened to the windows, in order ("create:debug", "focus:debug", "close:overlay").
  [[nodiscard]] std::vector<std::string> window_actions();

 private:
  std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::set<std::string, std::less<>> windows_;
  std::vector<std::string> actions_;
};

}  // namespace dv::shell
