/*
 * Gives client tests their surroundings: a scratch folder, an executable copy of the test client,
 * scoped environment variables and a scripted answer to elevation requests. The folder and the
 * variables are undone by destructors, so their objects must outlive the processes that depend on
 * them. An accepted elevation starts a real process, while the other answers start none.
 */
#include "support/client_processes.h"

#include <stdexcept>
#include <utility>

#include "support/process.h"
#include "support/system_calls.h"

namespace dv::test {

ScratchFolder::ScratchFolder() : path_(detail::make_unique_folder("dv-clients")) {
  // Processes of other users (the clients started as nobody) must reach their program.
  std::filesystem::permissions(path_, std::filesystem::perms::all);
}

// Links the tests made inside are removed themselves, never followed.
ScratchFolder::~ScratchFolder() {
  try {
    detail::remove_tree(path_);
  } catch (const std::exception&) {
    // Left behind in the temporary folder: nothing more to do from a destructor.
  }
}

std::filesystem::path install_test_client(const std::filesystem::path& folder,
                                          std::string_view name) {
  const auto target = folder / std::string(name);
  // A copy that may be running already is reused; overwriting it would fail.
  if (std::filesystem::exists(target)) return target;
  std::filesystem::copy_file(built_program(DV_TEST_CLIENT), target,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  return target;
}

// `name_` is declared before `previous_`, so it is already set when get_env reads it. The old
// value must be saved before set_env replaces it.
EnvironmentScope::EnvironmentScope(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(detail::get_env(name_)) {
  detail::set_env(name_, value);
}

EnvironmentScope::~EnvironmentScope() { detail::set_env(name_, previous_); }

std::expected<std::optional<platform::StartedProcess>, std::error_code> ElevationDouble::run(
    const std::vector<std::string>& command, const std::filesystem::path& working_dir) {
  {
    // Recorded before the answer is chosen, so declined requests appear in calls() too. The lock
    // ends with this block and is not held while a program starts.
    std::lock_guard lock(mutex_);
    calls_.push_back({command, working_dir});
  }
  switch (answer_) {
    case Answer::kDecline:
      return std::unexpected(make_error_code(platform::ElevationError::kDeclined));
    case Answer::kNoProcess:
      return std::optional<platform::StartedProcess>();
    case Answer::kAccept:
      break;
  }
  // The recorded call keeps the requested command even when a replacement runs.
  auto started = platform::start_program(replacement_.value_or(command), working_dir);
  if (!started) return std::unexpected(started.error());
  return std::optional<platform::StartedProcess>(std::move(*started));
}

std::vector<ElevationDouble::Call> ElevationDouble::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Marks the source as collected, so its destructor does not end the process that now belongs to
// this object. The pid is only copied and stays readable in both.
TestClient::TestClient(TestClient&& other) noexcept
    : pid_(other.pid_),
      handle_(std::exchange(other.handle_, 0)),
      collected_(std::exchange(other.collected_, true)) {}

TestClient::~TestClient() { end(); }

}  // namespace dv::test
