/*
 * Starts programs through posix_spawn and lets callers wait for their end. Each successful start
 * hands the new pid to a detached thread running reap, which records the outcome in a Watch shared
 * with the returned StartedProcess; wait_for reads it from there. command_for_program builds the
 * command for a file beforehand, putting Wine in front of Windows programs, and the two find
 * functions look programs up in fixed folders or on PATH.
 */
#include "platform/program_start.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "platform/posix/program_start_streams.h"

extern char** environ;

namespace dv::platform {

// Shared by the StartedProcess and its reaper thread; shared ownership keeps it alive for the
// detached thread after the StartedProcess is gone. The mutex guards the other fields, and `ended`
// never returns to false.
struct StartedProcess::Watch {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  // Meaningful only once `ended` is true and `error` is empty.
  int exit_code = 0;
  std::error_code error;
};

namespace {

class StartErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "program start"; }
  std::string message(int code) const override {
    switch (static_cast<StartError>(code)) {
      case StartError::kWineMissing:
        return "This is a Windows program and Wine is not installed: the command `wine` was not "
               "found on PATH";
    }
    return "Unknown program start error";
  }
};

// One reaper thread per started program: it collects the program's end the moment it happens,
// and only for that program, so it never takes the exit status of a child someone else waits for.
void reap(pid_t pid, const std::shared_ptr<StartedProcess::Watch>& watch) {
  int status = 0;
  pid_t r = 0;
  // A signal handled by this thread can interrupt waitpid before the program ends, so EINTR means
  // wait again.
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(watch->mutex);
  watch->ended = true;
  if (r < 0) {
    watch->error = std::error_code(errno, std::system_category());
  } else if (WIFEXITED(status)) {
    watch->exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a program killed by SIGKILL (9) reports 137.
    watch->exit_code = 128 + WTERMSIG(status);
  }
  watch->ended_cv.notify_all();
}

// Owners of the spawn attribute objects, destroyed on every path.
struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
  // A copy would lead to the same object being destroyed twice.
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Folders usually carry execute bits too, so the regular-file test is what keeps them out. stat
// follows links, so a link to a program counts.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// "MZ", then at the offset stored at 0x3C the signature "PE\0\0".
bool is_pe_image(const std::filesystem::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<unsigned char, 64> header{};
  std::array<unsigned char, 4> signature{};
  bool pe = false;
  // A file shorter than 64 bytes gives a short read and is therefore no PE image.
  if (::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()) &&
      header[0] == 'M' && header[1] == 'Z') {
    // The offset is stored little-endian: bytes 80 01 00 00 give 0x180, or 384. Each byte is
    // widened to unsigned first, because shifting a promoted int by 24 could reach its sign bit.
    const std::uint32_t offset = static_cast<std::uint32_t>(header[0x3C]) |
                                 static_cast<std::uint32_t>(header[0x3D]) << 8U |
                                 static_cast<std::uint32_t>(header[0x3E]) << 16U |
                                 static_cast<std::uint32_t>(header[0x3F]) << 24U;
    // An offset past the end of the file reads fewer than 4 bytes, which also answers no.
    pe = ::pread(fd, signature.data(), signature.size(), static_cast<off_t>(offset)) == 4 &&
         std::memcmp(signature.data(), "PE\0\0", 4) == 0;
  }
  ::close(fd);
  return pe;
}

}  // namespace

const std::error_category& start_error_category() {
  // Error categories are compared by address, so every code has to refer to this single instance.
  static const StartErrorCategory category;
  return category;
}

std::error_code make_error_code(StartError e) {
  return {static_cast<int>(e), start_error_category()};
}

std::expected<std::optional<int>, std::error_code> StartedProcess::wait_for(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(watch_->mutex);
  // The predicate is tested before sleeping and after each wake-up, so an end recorded earlier
  // returns at once and a spurious wake-up does not count. An empty optional means the program had
  // not ended within the timeout.
  if (!watch_->ended_cv.wait_for(lock, timeout, [this] { return watch_->ended; })) {
    return std::optional<int>();
  }
  if (watch_->error) return std::unexpected(watch_->error);
  return std::optional<int>(watch_->exit_code);
}

std::expected<std::vector<std::string>, std::error_code> command_for_program(
    const std::filesystem::path& program) {
  // A file that cannot be opened also counts as no PE image and is returned as a plain command.
  if (!is_pe_image(program)) return std::vector<std::string>{program.string()};
  const auto wine = find_program_on_path("wine");
  if (!wine) return std::unexpected(make_error_code(StartError::kWineMissing));
  return std::vector<std::string>{wine->string(), program.string()};
}

std::expected<StartedProcess, std::error_code> start_program(
    const std::vector<std::string>& command, const std::filesystem::path& working_dir) {
  return start_program_with_streams(command, working_dir, {-1, -1, -1});
}

std::expected<StartedProcess, std::error_code> start_program_with_streams(
    const std::vector<std::string>& command, const std::filesystem::path& working_dir,
    const std::array<int, 3>& streams) {
  if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  SpawnActions actions;
  SpawnAttributes attributes;
  // The child carries out these actions in the order they were added, before it executes the
  // program. A relative program path is thus resolved from working_dir.
  if (!working_dir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions.actions, working_dir.c_str());
  }
  // The copies have to be queued before the close below, which would otherwise shut the source
  // descriptors numbered 3 and up.
  for (int i = 0; i < 3; ++i) {
    const int fd = streams[static_cast<std::size_t>(i)];
    if (fd >= 0) ::posix_spawn_file_actions_adddup2(&actions.actions, fd, i);
  }
  // Only the standard streams are handed on, whatever the launcher has open.
  ::posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling instead of the launcher's settings. SETSID puts it in a session of its own, away from
  // the launcher's terminal.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  ::posix_spawnattr_setsigmask(&attributes.attributes, &no_signals);
  ::posix_spawnattr_setsigdefault(&attributes.attributes, &all_signals);
  ::posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // The pointers refer to the strings in `command`, which outlives the spawn call; the cast only
  // satisfies the argv type.
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, command.front().c_str(), &actions.actions,
                               &attributes.attributes, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  auto watch = std::make_shared<StartedProcess::Watch>();
  try {
    std::thread(reap, pid, watch).detach();
  } catch (const std::system_error& e) {
    // The program runs; only its end can no longer be learned.
    std::lock_guard lock(watch->mutex);
    // Marking the end together with an error makes wait_for report that error at once instead of
    // running into its timeout.
    watch->ended = true;
    watch->error = e.code();
  }
  return StartedProcess(static_cast<std::uint32_t>(pid), std::move(watch));
}

std::optional<std::filesystem::path> find_system_program(std::string_view name) {
  // PATH plays no part here; the first folder holding a matching executable wins.
  for (const char* folder : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    auto candidate = std::filesystem::path(folder) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const auto path = environment_value("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    // For "/usr/bin::tools" the loop sees "/usr/bin", "" and "tools", and searches only the first.
    // At the last entry `cut` is npos, so substr takes all that remains and the loop ends after
    // trying it.
    const auto cut = rest.find(':');
    const auto folder = rest.substr(0, cut);
    if (!folder.empty() && folder.front() == '/') {  // relative entries would depend on the cwd
      auto candidate = std::filesystem::path(folder) / std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::nullopt;
}

}  // namespace dv::platform
