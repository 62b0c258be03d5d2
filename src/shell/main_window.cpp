/*
 * Fills in the fixed settings of the main window; each call returns a new value that the caller
 * may change.
 */
#include "shell/main_window.h"

namespace dv::shell {

WindowConfig main_window_config() {
  WindowConfig c;
  c.label = std::string(kMainWindowLabel);
  c.page = "index.html";
  c.title = "Duskvale Launcher";
  c.width = 1000;
  c.height = 680;
  c.decorations = false;
  c.transparent = true;
  c.center = true;
  c.resizable = false;
  c.focus = true;
  c.visible = true;
  return c;
}

}  // namespace dv::shell
