// A stand-in game client for the tests: it sleeps, and on request shows X11 top-level windows
// with given titles, so copies of it under names like game.exe are real processes with real
// windows. It prints "ready" once its windows exist.
//
//   dv_test_client [--title TEXT]... [--wm-name TEXT] [--hidden] [--churn] [--seconds N]
//                  [--uid N] [--claim-pid N]
//
// --title sets the title the way current toolkits do (_NET_WM_NAME, UTF-8) and names the owner
// (_NET_WM_PID); --wm-name sets only the older WM_NAME (and the owner). --claim-pid writes another
// process id as the owner of its windows, as a program that lies about itself would. With no arguments it only
// sleeps. --churn keeps creating and destroying windows with the titles instead of sleeping, so
// that windows vanish while others list them. When DV_TEST_CLIENT_REPORT names a file, it appends "pid argc cwd" to it at start.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> titles;
  std::vector<std::string> wm_names;
  bool hidden = false;
  bool churn = false;
  long seconds = 300;
  long claimed_pid = getpid();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--title" && has_value) {
      titles.emplace_back(argv[++i]);
    } else if (a == "--wm-name" && has_value) {
      wm_names.emplace_back(argv[++i]);
    } else if (a == "--hidden") {
      hidden = true;
    } else if (a == "--churn") {
      churn = true;
    } else if (a == "--seconds" && has_value) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--claim-pid" && has_value) {
      claimed_pid = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--uid" && has_value) {
      const auto id = static_cast<uid_t>(std::strtoul(argv[++i], nullptr, 10));
      if (setgid(id) != 0 || setuid(id) != 0) {
        std::perror("setuid");
        return 3;
      }
    } else {
      std::fprintf(stderr, "dv_test_client: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if (const char* report = std::getenv("DV_TEST_CLIENT_REPORT"); report != nullptr) {
    if (FILE* f = std::fopen(report, "a"); f != nullptr) {
      std::fprintf(f, "%d %d %s\n", static_cast<int>(getpid()), argc,
                   std::filesystem::current_path().c_str());
      std::fclose(f);
    }
  }

  Display* display = nullptr;
  if (!titles.empty() || !wm_names.empty()) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      std::fprintf(stderr, "dv_test_client: no display\n");
      return 4;
    }
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    const long pid = claimed_pid;
    auto make_window = [&]() {
      const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 48, 0,
                                           0, 0);
      if (!hidden) XMapWindow(display, w);
      return w;
    };
    for (const auto& t : titles) {
      const Window w = make_window();
      XChangeProperty(display, w, net_wm_name, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
      XChangeProperty(display, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    for (const auto& t : wm_names) {
      const Window w = make_window();
      XStoreName(display, w, t.c_str());
      XChangeProperty(display, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    XSync(display, False);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (churn && display != nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::vector<Window> made;
      for (const auto& t : titles) {
        const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0,
                                             0, 0);
        XStoreName(display, w, t.c_str());
        made.push_back(w);
      }
      XSync(display, False);
      for (const Window w : made) XDestroyWindow(display, w);
      XSync(display, False);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  if (display != nullptr) XCloseDisplay(display);
  return 0;
}
