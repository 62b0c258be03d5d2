#pragma once
// A temporary folder laid out like an installation: the launcher program, games/duskvale beside
// it, and a private per-user data folder for its logs. Windows gives no way to move the per-user
// data folder for one program: there the installation uses the test user's own (the tests run in
// a Wine prefix of their own), whose log folder it empties when it is made; the tests that start
// the launcher never run at once there.

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace dv::test {

class Installation {
 public:
  // `prefix` names the temporary folder (a test may give it bytes that are not UTF-8).
  explicit Installation(std::string_view prefix = "dv-install");

  [[nodiscard]] std::filesystem::path program() const { return dir_.path() / launcher_binary().filename(); }
  [[nodiscard]] std::filesystem::path game_folder() const { return dir_ / "games" / "duskvale"; }
  [[nodiscard]] const std::filesystem::path& data_home() const { return data_home_; }
  [[nodiscard]] std::filesystem::path log_folder() const {
    return data_home() / "com.duskvale.launcher" / "logs";
  }
  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }

  // Runs the installed launcher with these arguments; XDG_DATA_HOME points into the installation.
  [[nodiscard]] ProcessResult run(const std::vector<std::string>& args,
                                  ProcessOptions options = {}) const;
  [[nodiscard]] ProcessOptions options() const;

  // Every log file's lines, file by file in name order.
  [[nodiscard]] std::vector<std::filesystem::path> log_files() const;

 private:
  TempDir dir_;
  std::filesystem::path data_home_;
};

}  // namespace dv::test
