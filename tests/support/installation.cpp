#include "support/installation.h"

#include <algorithm>

#include "support/system_calls.h"

namespace dv::test {

Installation::Installation(std::string_view prefix) : dir_(prefix) {
  if (const auto fixed = detail::fixed_user_data_folder()) {
    data_home_ = *fixed;
    std::error_code ec;
    if (std::filesystem::is_directory(log_folder(), ec)) {
      detail::remove_tree(log_folder());
    } else {
      std::filesystem::remove(log_folder(), ec);  // a file an earlier case put in its way
    }
  } else {
    data_home_ = dir_ / "data";
  }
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
  ProcessResult result = run_process(argv, o);
#ifdef _WIN32
  // Standard output and error are text, whose lines end in CR LF on Windows: cases compare the
  // same texts on both systems.
  for (std::string* text : {&result.out, &result.err}) {
    std::string lines;
    for (std::size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
      lines += (*text)[i];
    }
    *text = std::move(lines);
  }
#endif
  return result;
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
