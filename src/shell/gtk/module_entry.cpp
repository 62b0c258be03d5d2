// The entry point of the window backend when it is loaded as a module by the launcher's program
// (the program keeps the module inside its own file and loads it only to open the window).

#include "shell/gtk/window_app.h"

extern "C" __attribute__((visibility("default"))) int dv_run_window_app(int argc, char** argv) {
  return dv::gtk::run_window_app(argc, argv);
}
