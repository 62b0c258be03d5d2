#pragma once
// Looks at the top-level windows of an X display the way a window manager would, for the
// process-level window tests: find a program's windows by title and process id, ask one to close.

#include <sys/types.h>

#include <string>
#include <vector>

namespace dv::test {

struct XWindowInfo {
  unsigned long id = 0;
  std::string title;
  long pid = 0;
  bool mapped = false;
};

// Every child of the root window that has a title, with its _NET_WM_PID.
std::vector<XWindowInfo> list_top_windows(const std::string& display);

// Mapped windows with exactly this title (and, when pid > 0, of that process).
std::vector<XWindowInfo> find_windows(const std::string& display, const std::string& title,
                                      pid_t pid = 0);

// Sends WM_DELETE_WINDOW, as a window manager's close button does.
bool request_close(const std::string& display, unsigned long window);

}  // namespace dv::test
