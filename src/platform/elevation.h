#pragma once
// Running a program with administrator rights after the user has confirmed the system's prompt.
// An interface, so that the prompt itself, which needs a person, can be stood in for in tests.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <expected>

#include "platform/program_start.h"

namespace dv::platform {

enum class ElevationError {
  kDeclined = 1,  // the user declined the prompt or could not authenticate
  kUnavailable,   // the system could not put up a prompt at all
  kNoPrompter,    // the system has no program for such prompts
};
[[nodiscard]] const std::error_category& elevation_error_category();
[[nodiscard]] std::error_code make_error_code(ElevationError e);

class ElevationRunner {
 public:
  virtual ~ElevationRunner() = default;

  // Asks for administrator rights and starts command[0] (a path) with the rest as arguments in
  // `working_dir` (unchanged when empty). Returns once the program runs with those rights, or
  // with the error when the prompt was declined or the start failed. An empty value means the
  // program was started but no process came back that could be watched.
  [[nodiscard]] virtual std::expected<std::optional<StartedProcess>, std::error_code> run(
      const std::vector<std::string>& command, const std::filesystem::path& working_dir) = 0;
};

// The system's own prompt (pkexec here).
[[nodiscard]] ElevationRunner& system_elevation_runner();

}  // namespace dv::platform

template <>
struct std::is_error_code_enum<dv::platform::ElevationError> : std::true_type {};
