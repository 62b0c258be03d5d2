#pragma once
// Starting programs that live on independently of the launcher, and learning how they ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <expected>

namespace dv::platform {

// Errors of starting a program that are not plain system errors.
enum class StartError {
  kWineMissing = 1,  // a Windows program, and no Wine to run it with
};
[[nodiscard]] const std::error_category& start_error_category();
[[nodiscard]] std::error_code make_error_code(StartError e);

// A program this launcher started. Its end is collected by a reaper thread as soon as it happens,
// so an ended program never lingers as a zombie (which would still look like a process); this
// handle only lets the starter learn how it ended. Dropping the handle does not stop the program.
class StartedProcess {
 public:
  struct Watch;
  explicit StartedProcess(std::uint32_t pid, std::shared_ptr<Watch> watch)
      : pid_(pid), watch_(std::move(watch)) {}
  StartedProcess(StartedProcess&&) noexcept = default;
  StartedProcess& operator=(StartedProcess&&) noexcept = default;
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess() = default;

  [[nodiscard]] std::uint32_t pid() const { return pid_; }

  // Waits at most `timeout` for the program to end. Its exit code (128 + the signal number when
  // a signal ended it), nothing when it still runs, an error when its end cannot be learned.
  // On Windows a wait that fails counts as "still runs"; the error is for an exit code that
  // cannot be read.
  [[nodiscard]] std::expected<std::optional<int>, std::error_code> wait_for(
      std::chrono::milliseconds timeout) const;

 private:
  std::uint32_t pid_;
  std::shared_ptr<Watch> watch_;
};

// The command line that runs `program` on this system: the program itself, or for a Windows
// executable (a PE image) the Wine loader found on PATH followed by the program.
[[nodiscard]] std::expected<std::vector<std::string>, std::error_code> command_for_program(
    const std::filesystem::path& program);

// Starts command[0] (a path, not looked up) with the rest as its arguments, in `working_dir`
// (unchanged when empty), with the standard streams inherited and nothing else, in a session of
// its own so that closing the launcher's terminal does not end it. Nobody waits for it.
[[nodiscard]] std::expected<StartedProcess, std::error_code> start_program(
    const std::vector<std::string>& command, const std::filesystem::path& working_dir);

// A program of the operating system itself (such as "kill"), looked up only in the system's own
// program folders, never on PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_system_program(std::string_view name);

// A program on PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

}  // namespace dv::platform

template <>
struct std::is_error_code_enum<dv::platform::StartError> : std::true_type {};
