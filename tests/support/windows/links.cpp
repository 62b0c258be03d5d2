/*
 * Makes symbolic links through the host's ln under Wine and through CreateSymbolicLinkW on
 * Windows, and throws when either fails.
 */
#include "platform/windows/windows_api.h"

#include "support/links.h"

#include <stdexcept>

#include "support/windows/host_programs.h"

namespace dv::test {

bool file_links_visible() { return !running_under_wine(); }

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (running_under_wine()) {
    const auto from = host_path(target);
    const auto to = host_path(link);
    if (!from || !to) throw std::runtime_error("no host path for " + link.string());
    if (run_host_shell("ln -s " + shell_quote(*from) + " " + shell_quote(*to)) != 0) {
      throw std::runtime_error("ln -s failed for " + link.string());
    }
    return;
  }
  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (2): developer mode allows links without
  // administrator rights.
  const DWORD folder = std::filesystem::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  // Windows tells file links from directory links, and the kind is read from the target: a folder
  // must exist before its link is made, or the link becomes a file link.
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), folder | 0x2) == 0) {
    throw std::runtime_error("cannot make the link " + link.string());
  }
}

}  // namespace dv::test
