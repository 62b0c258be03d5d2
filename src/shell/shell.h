#pragma once
// What the launcher's logic may ask of the window shell. The GTK backend (src/shell/gtk) and the
// headless backend (src/shell/headless) implement it; services never see a window otherwise.

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace dv::shell {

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

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends the event to every window; a failure to deliver is the shell's business and is dropped.
  virtual void emit_all(std::string_view event, const Json& payload) = 0;

  virtual bool has_window(std::string_view label) = 0;
  virtual Result<> create_window(const WindowConfig& config) = 0;
  virtual Result<> focus_window(std::string_view label) = 0;
  virtual Result<> minimize_window(std::string_view label) = 0;
  virtual Result<> close_window(std::string_view label) = 0;

  // The per-user application data folder named after the application identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;
  virtual std::string app_version() = 0;
};

}  // namespace dv::shell
