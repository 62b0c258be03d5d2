#include "support/installation.h"

#include <algorithm>

namespace dv::test {

Installation::Installation(std::string_view prefix) : dir_(prefix) {
  std::error_code ec;
  // A hard link keeps the program's own path inside the installation without copying it.
  std::filesystem::create_hard_link(launcher_binary(), program(), ec);
  if (ec) std::filesystem::copy_file(launcher_binary(), program());
}

ProcessOptions Installation::options() const {
  ProcessOptions o;
  o.working_dir = dir_.path();
  o.env["XDG_DATA_HOME"] = data_home().string();
  o.env["XDG_CACHE_HOME"] = (dir_.path() / "cache").string();
  return o;
}

ProcessResult Installation::run(const std::vector<std::string>& args, ProcessOptions extra) const {
  ProcessOptions o = options();
  for (auto& [k, v] : extra.env) o.env[k] = v;
  if (!extra.working_dir.empty()) o.working_dir = extra.working_dir;
  o.timeout = extra.timeout;
  std::vector<std::string> argv{program().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, o);
}

std::vector<std::filesystem::path> Installation::log_files() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(log_folder(), ec)) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace dv::test
