#include "platform/processes.h"
#include "platform/program_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace dv::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Owner of an open directory stream.
class DirHandle {
 public:
  explicit DirHandle(DIR* dir) : dir_(dir) {}
  DirHandle(DirHandle&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirHandle& operator=(DirHandle&&) = delete;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  [[nodiscard]] DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Owner of a plain descriptor, closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::uint32_t> parse_pid(const char* text) {
  std::uint32_t pid = 0;
  const std::string_view s(text);
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size() || pid == 0) return std::nullopt;
  return pid;
}

// Reads a small /proc file whole; nothing when the process went away meanwhile.
std::optional<std::string> read_small_file(int dir_fd, const char* name, std::size_t limit) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  std::array<char, 1024> buf{};
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // These files hand over everything they have in one read when the buffer is large enough;
    // a short read is the end, which saves asking again for nothing.
    if (static_cast<std::size_t>(n) < buf.size()) break;
  }
  return out;
}

struct StatLine {
  std::string comm;
  char state = '?';
};

// "pid (comm) S ...": the name may itself hold blanks and parentheses, so it ends at the last ')'.
std::optional<StatLine> parse_stat(const std::string& stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 2 >= stat.size()) {
    return std::nullopt;
  }
  return StatLine{stat.substr(open + 1, close - open - 1), stat[close + 2]};
}

std::string_view base_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

constexpr std::size_t kKernelNameLimit = 15;

// The kernel keeps only the first 15 bytes of a program's name. When the name may have been cut,
// the program path or the first command-line word gives the whole name if it begins the same way.
std::string full_name(int proc_fd, const std::string& comm) {
  std::array<char, 4096> link{};
  const ssize_t n = ::readlinkat(proc_fd, "exe", link.data(), link.size() - 1);
  if (n > 0) {
    const auto name = base_name(std::string_view(link.data(), static_cast<std::size_t>(n)));
    if (name.starts_with(comm)) return std::string(name);
  }
  if (auto cmdline = read_small_file(proc_fd, "cmdline", 4096); cmdline && !cmdline->empty()) {
    const std::string_view first(cmdline->c_str());  // up to the first NUL
    const auto name = base_name(first);
    if (name.starts_with(comm)) return std::string(name);
  }
  return comm;
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(ProcessNames names) {
  Fd proc_root(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc_root.get() < 0) return std::unexpected(last_error());
  DirHandle dir(::fdopendir(::dup(proc_root.get())));
  if (dir.get() == nullptr) return std::unexpected(last_error());

  std::vector<ProcessEntry> out;
  std::string stat_path;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    stat_path.assign(entry->d_name).append("/stat");
    const auto stat = read_small_file(proc_root.get(), stat_path.c_str(), 4096);
    if (!stat) continue;  // ended since the folder was read
    auto line = parse_stat(*stat);
    if (!line) continue;
    if (line->state == 'Z' || line->state == 'X') continue;  // ended, only not yet collected
    if (names == ProcessNames::kWhole && line->comm.size() >= kKernelNameLimit) {
      Fd proc_fd(::openat(proc_root.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (proc_fd.get() >= 0) line->comm = full_name(proc_fd.get(), line->comm);
    }
    out.push_back(ProcessEntry{*pid, std::move(line->comm)});
  }
  return out;
}

bool process_is_live(std::uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  Fd proc_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc_fd.get() < 0) return false;
  const auto stat = read_small_file(proc_fd.get(), "stat", 4096);
  const auto line = stat ? parse_stat(*stat) : std::nullopt;
  return line && line->state != 'Z' && line->state != 'X';
}

std::expected<void, std::error_code> terminate_process(std::uint32_t pid) {
  // Ids that do not fit the system's type, or that would mean a whole process group, are no
  // process at all.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    return std::unexpected(std::make_error_code(std::errc::no_such_process));
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return std::unexpected(last_error());
  return {};
}

std::optional<std::vector<std::string>> forced_close_command(std::span<const std::uint32_t> ids) {
  const auto kill_program = find_system_program("kill");
  if (!kill_program) return std::nullopt;
  std::vector<std::string> command{kill_program->string(), "-9"};
  for (const auto id : ids) command.push_back(std::to_string(id));
  return command;
}

}  // namespace dv::platform
