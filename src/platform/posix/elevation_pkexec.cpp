// Administrator rights through polkit's pkexec: it puts up the system's authentication prompt
// and, once the user has confirmed it, replaces itself with the requested program, which keeps
// pkexec's process id. When the prompt is declined pkexec ends with 126; when it cannot ask at
// all (no authority, no agent) with 127.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "platform/elevation.h"
#include "platform/program_start.h"

namespace dv::platform {
namespace {

constexpr int kPkexecDeclined = 126;
constexpr int kPkexecCannotAsk = 127;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

class ElevationErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "elevation"; }
  std::string message(int code) const override {
    switch (static_cast<ElevationError>(code)) {
      case ElevationError::kDeclined:
        return "The request for administrator rights was declined";
      case ElevationError::kUnavailable:
        return "The system could not ask for administrator rights (no polkit authority or "
               "authentication agent is running)";
      case ElevationError::kNoPrompter:
        return "The system has no way to ask for administrator rights: pkexec is not installed";
    }
    return "Unknown elevation error";
  }
};

// The name the kernel shows for the process, or nothing once it is gone.
std::optional<std::string> process_name(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 64> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buf.data(), static_cast<std::size_t>(n));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

class PkexecRunner final : public ElevationRunner {
 public:
  std::expected<std::optional<StartedProcess>, std::error_code> run(
      const std::vector<std::string>& command, const std::filesystem::path& working_dir) override {
    if (command.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto pkexec = find_system_program("pkexec");
    if (!pkexec) return std::unexpected(make_error_code(ElevationError::kNoPrompter));

    // pkexec starts programs in a clean environment and folder of its own choosing; a small
    // fixed shell script enters the folder first. The folder and the command are passed as the
    // script's arguments, never as part of its text.
    std::vector<std::string> argv{pkexec->string()};
    if (!working_dir.empty()) {
      argv.insert(argv.end(), {"/bin/sh", "-c", R"(cd -- "$1" && shift && exec "$@")",
                               "duskvale-elevated", working_dir.string()});
    }
    argv.insert(argv.end(), command.begin(), command.end());

    auto started = start_program(argv, {});
    if (!started) return std::unexpected(started.error());

    // pkexec keeps its name while the prompt is up and hands its process over to the program
    // once the user has confirmed: a new name means the program runs.
    while (true) {
      auto ended = started->wait_for(kPollInterval);
      if (!ended) return std::unexpected(ended.error());
      if (ended->has_value()) {
        if (**ended == kPkexecDeclined) {
          return std::unexpected(make_error_code(ElevationError::kDeclined));
        }
        if (**ended == kPkexecCannotAsk) {
          return std::unexpected(make_error_code(ElevationError::kUnavailable));
        }
        // The program ran and has ended already.
        return std::optional<StartedProcess>(std::move(*started));
      }
      const auto name = process_name(started->pid());
      if (name && *name != "pkexec") return std::optional<StartedProcess>(std::move(*started));
    }
  }
};

}  // namespace

const std::error_category& elevation_error_category() {
  static const ElevationErrorCategory category;
  return category;
}

std::error_code make_error_code(ElevationError e) {
  return {static_cast<int>(e), elevation_error_category()};
}

ElevationRunner& system_elevation_runner() {
  static PkexecRunner runner;
  return runner;
}

}  // namespace dv::platform
