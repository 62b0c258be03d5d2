#pragma once
// What the launcher's logic may ask of the window shell it runs in. The logic owns this
// interface and the window backends (src/shell/gtk, src/shell/webview2, src/shell/headless)
// implement it, so the services reach windows and events without knowing any backend.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json.h"
#include "lib/result.h"

namespace dv {

struct WindowConfig {
  std::string label;
  std::string page;  // "index.html", "debug.html", "overlay.html"
  std::string title;
  int width = 800;
  int height = 600;
  bool decorations = true;
  bool transparent = false;
  bool center = false;
  bool resizable = true;
  bool focus = true;
  bool visible = true;
};

class Host {
 public:
  // data_root stands in for the system's per-user data folder (tests); empty means the system's.
  explicit Host(std::filesystem::path data_root = {}) : data_root_(std::move(data_root)) {}
  virtual ~Host() = default;

  // Sends the event to every window; a failure to deliver is the shell's business and is dropped.
  virtual void emit_all(std::string_view event, const Json& payload) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Result<> create_window(const WindowConfig& config) = 0;
  virtual Result<> focus_window(std::string_view label) = 0;
  virtual Result<> minimize_window(std::string_view label) = 0;
  virtual Result<> close_window(std::string_view label) = 0;

  // The per-user application data folder named after the application identifier.
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const;
  [[nodiscard]] std::string app_version() const;

 private:
  std::filesystem::path data_root_;
};

}  // namespace dv
