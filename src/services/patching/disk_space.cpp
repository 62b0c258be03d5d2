/*
 * Estimates the peak extra disk space of a run from the old and new file sizes, and words the
 * message for a volume with too little room.
 */
#include "services/patching/disk_space.h"

#include <algorithm>
#include <functional>

namespace dv::patching {
namespace {

constexpr std::uint64_t kMegabyte = 1024 * 1024;

// Rounds up to whole blocks: 5000 bytes become 8192, and 0 stays 0.
std::uint64_t blocks(std::uint64_t bytes) {
  return bytes / kSpaceBlock * kSpaceBlock + (bytes % kSpaceBlock == 0 ? 0 : kSpaceBlock);
}

// Stops at the maximum, as a wrapped sum would pass for a small need.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// 1234567 -> "1,234,567"
std::string grouped(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

// With one stage file at once, a file going from 8192 to 12288 bytes and a new one of 4096 give a
// growth of 8192 and overlaps of 8192 and 0, so the peak is 16384.
std::uint64_t peak_extra_space(const std::vector<SpaceItem>& items, std::size_t stage_files_at_once) {
  std::uint64_t growth = 0;
  std::vector<std::uint64_t> overlaps;
  overlaps.reserve(items.size());
  for (const SpaceItem& item : items) {
    const std::uint64_t now = blocks(item.old_bytes);
    const std::uint64_t then = blocks(item.new_bytes);
    if (then > now) growth = add_capped(growth, then - now);
    // While its stage file exists, the old copy is still there: the part of the stage file the
    // growth does not cover.
    overlaps.push_back(std::min(now, then));
  }
  const std::size_t counted = std::min(stage_files_at_once, overlaps.size());
  std::partial_sort(overlaps.begin(), overlaps.begin() + static_cast<std::ptrdiff_t>(counted),
                    overlaps.end(), std::greater<>());
  std::uint64_t peak = growth;
  for (std::size_t i = 0; i < counted; ++i) peak = add_capped(peak, overlaps[i]);
  return peak;
}

std::string not_enough_space_text(std::uint64_t needed, std::uint64_t free) {
  // Rounding the two figures in opposite directions keeps the need shown above the free space
  // whenever it is larger in bytes.
  const std::uint64_t needed_mb = needed / kMegabyte + (needed % kMegabyte == 0 ? 0 : 1);
  return "Not enough free disk space: " + grouped(needed_mb) + " MB more is needed, " +
         grouped(free / kMegabyte) + " MB is free.";
}

}  // namespace dv::patching
