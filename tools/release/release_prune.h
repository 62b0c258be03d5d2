#pragma once
// Removes old releases from a published tree, and the packs of the chunk store that no remaining
// release's chunk index names.
//
// Kept: the newest `keep` releases by publication order (the history's order; releases published
// before the history existed come first, by their folders' times), the current release, and every
// release that stopped being current less than `grace` ago, so that a launcher that read the old
// version information a moment before the switch still finds its files. A release removed is
// first renamed out of releases/ in one step, so no half-removed release is ever served. Nothing
// outside builds/duskvale/ is touched and no link is followed: a link in the tree is removed as
// a link or left alone, and a kept release whose files are reached only through a link stops the
// prune before it removes anything, since its packs cannot be told then.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace dv::release {

struct PruneRequest {
  std::filesystem::path root;
  std::size_t keep = 2;
  std::chrono::seconds grace = std::chrono::hours(24);
  bool dry_run = false;
  std::optional<std::chrono::system_clock::time_point> now{};
};

struct PruneResult {
  std::vector<std::string> kept;              // "V/D", oldest first
  std::vector<std::string> held;              // of those, kept only by the grace period
  std::vector<std::string> removed_releases;  // "V/D"
  std::vector<std::string> removed_packs;     // tree-relative paths
  std::vector<std::string> passed_over;       // links and stray entries left alone
  std::uint64_t bytes_freed = 0;              // blocks no other name or file keeps
};

[[nodiscard]] Result<PruneResult> prune_releases(const PruneRequest& request);

}  // namespace dv::release
