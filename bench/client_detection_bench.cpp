// What client detection costs an idle launcher: the launcher in "ready" with its detection task
// polling once a second, on a desktop with a given number of processes and top-level windows.
// Reports the launcher's own CPU time (user + system) over the run, the cost of one scan, and
// the cost of opening a display connection, which is what keeping one connection open saves.
//
//   bench_client_detection [--seconds 60] [--processes 300] [--windows 50]
//
// Starts its own Xvfb (on a free display number) unless DISPLAY is set, a process that owns the
// windows, and sleeping processes until the system has the given number.

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/task_pool.h"
#include "platform/processes.h"
#include "services/app/app.h"
#include "services/client_detector.h"
#include "shell/headless/headless_shell.h"

extern char** environ;

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long option(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

pid_t start_xvfb(std::string& display) {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return -1;
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args{"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0",
                                "1280x800x24", "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  display = ":" + number;
  return pid;
}

// A separate process owns the windows, as the other programs of a desktop would.
pid_t start_window_owner(long windows) {
  std::array<int, 2> ready{};
  if (::pipe(ready.data()) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) ::_exit(1);
    for (long i = 0; i < windows; ++i) {
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 80, 0, 0, 0);
      const std::string title = "Some program window " + std::to_string(i);
      XStoreName(d, w, title.c_str());
      if (i % 2 == 0) XMapWindow(d, w);  // half of them hidden
    }
    XSync(d, False);
    (void)::write(ready[1], "r", 1);
    while (true) ::pause();
  }
  char c = 0;
  (void)::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

std::vector<pid_t> fill_processes(long target) {
  std::vector<pid_t> sleepers;
  const auto now = dv::platform::list_processes();
  long missing = target - static_cast<long>(now ? now->size() : 0);
  for (; missing > 0; --missing) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      while (true) ::pause();
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  return sleepers;
}

void end_all(const std::vector<pid_t>& pids) {
  for (const auto pid : pids) ::kill(pid, SIGKILL);
  for (const auto pid : pids) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = option(argc, argv, "--seconds", 60);
  const long processes = option(argc, argv, "--processes", 300);
  const long windows = option(argc, argv, "--windows", 50);

  // Every process is made before the launcher's threads start.
  std::vector<pid_t> helpers;
  if (std::getenv("DISPLAY") == nullptr) {
    std::string display;
    const pid_t xvfb = start_xvfb(display);
    if (xvfb < 0) {
      std::fprintf(stderr, "could not start Xvfb\n");
      return 1;
    }
    helpers.push_back(xvfb);
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  helpers.insert(helpers.begin(), start_window_owner(windows));
  auto sleepers = fill_processes(processes);
  sleepers.insert(sleepers.end(), helpers.begin(), helpers.end());

  const auto listed = dv::platform::list_processes();
  const auto shown = dv::platform::list_top_level_windows("");
  std::printf("desktop: %zu processes, %zu titled top-level windows\n",
              listed ? listed->size() : 0U, shown ? shown->size() : 0U);

  // One scan, alone.
  constexpr int kScans = 200;
  double start = cpu_seconds();
  for (int i = 0; i < kScans; ++i) (void)dv::clients::scan_game_processes();
  const double per_scan = (cpu_seconds() - start) / kScans;
  std::printf("one scan (processes and windows): %.0f us CPU\n", per_scan * 1e6);

  start = cpu_seconds();
  for (int i = 0; i < kScans; ++i) {
    (void)dv::platform::list_processes(dv::platform::ProcessNames::kAsKept);
  }
  std::printf("  of which the process list: %.0f us CPU\n",
              (cpu_seconds() - start) / kScans * 1e6);
  start = cpu_seconds();
  for (int i = 0; i < kScans; ++i) (void)dv::platform::list_top_level_windows("x");
  std::printf("  of which the window list: %.0f us CPU\n", (cpu_seconds() - start) / kScans * 1e6);

  // What a new display connection per scan would add.
  start = cpu_seconds();
  for (int i = 0; i < kScans; ++i) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) break;
    (void)XInternAtom(d, "_NET_WM_NAME", False);
    (void)XInternAtom(d, "UTF8_STRING", False);
    (void)XInternAtom(d, "_NET_WM_PID", False);
    (void)XInternAtom(d, "WM_STATE", False);
    (void)XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    XCloseDisplay(d);
  }
  const double per_connect = (cpu_seconds() - start) / kScans;
  std::printf("opening a display connection: %.0f us CPU (saved per scan by keeping one)\n",
              per_connect * 1e6);

  // The idle launcher.
  dv::shell::HeadlessShell shell;
  dv::TaskPool pool(1);
  dv::App app(shell, pool);
  dv::set_patcher_state(app, "ready", "Game files are up to date.", 0, 0);
  const auto wall_start = std::chrono::steady_clock::now();
  start = cpu_seconds();
  std::uint64_t polls = 0;
  {
    dv::clients::ClientDetectionTask task(app);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    task.stop();
    polls = task.polls();
  }
  const double cpu = cpu_seconds() - start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("idle launcher in \"ready\": %llu polls in %.1f s, %.1f ms CPU, %.3f %% of one core\n",
              static_cast<unsigned long long>(polls), wall, cpu * 1e3, 100.0 * cpu / wall);

  end_all(sleepers);
  return 0;
}
