#pragma once
// Symbolic links for tests that the launcher never follows one.
//
// Wine: links cannot be created from Windows code (CreateSymbolicLinkW creates nothing), so under
// Wine the link is made on the host by /bin/ln, which Wine's CreateProcessW runs; a host link
// shows to Windows code as a reparse point, which is what the launcher must refuse.

#include <filesystem>

namespace dv::test {

// Makes `link` point at `target` (a file, a folder or nothing at all). Throws when it cannot.
void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Wine: a host link to a file shows to Windows code as the file itself, and one that leads
// nowhere as nothing at all; there only links to folders can be tested.
[[nodiscard]] bool file_links_visible();

}  // namespace dv::test

#define DV_SKIP_UNLESS_FILE_LINKS_VISIBLE()                                              \
  if (!::dv::test::file_links_visible())                                                 \
  GTEST_SKIP() << "Wine: a host link to a file shows to Windows code as the file itself"
