/*
 * Creates symbolic links through the standard library and reports file links as visible.
 */
#include "support/links.h"

namespace dv::test {

bool file_links_visible() { return true; }

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
}

}  // namespace dv::test
