#pragma once
// The room a patch run needs on the game folder's volume, worked out before anything is fetched:
// a run that cannot fit is refused up front instead of filling the disk half-way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dv::patching {

// Space is counted in blocks of this size: a file takes whole blocks on the disk.
inline constexpr std::uint64_t kSpaceBlock = 4096;

// One file the run writes: its new size, and the size of the copy it replaces (0 when missing).
struct SpaceItem {
  std::uint64_t new_bytes = 0;
  std::uint64_t old_bytes = 0;
};

// The most extra space the run takes at any moment: every file's growth (a file that shrinks
// frees nothing in advance, since the order of the commits is not known), plus, for the stage
// files that may exist at the same time (`stage_files_at_once`), the copies they replace, which
// stay on the disk until each rename. The largest of those overlaps are counted.
[[nodiscard]] std::uint64_t peak_extra_space(const std::vector<SpaceItem>& items,
                                             std::size_t stage_files_at_once);

// "Not enough free disk space: 1,234 MB more is needed, 210 MB is free." The need is rounded up
// and the free space down, to megabytes of 1,048,576 bytes.
[[nodiscard]] std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free);

}  // namespace dv::patching
