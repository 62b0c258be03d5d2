/*
 * Builds the ordered list of addresses that content is fetched from, then tracks how each one
 * fares during a run. Callers name a base by its index in that list: first() and next_after() hand
 * indices out, note_success() and note_failure() take outcomes back. One mutex guards the failure
 * counts and set-aside flags, while the addresses stay fixed after construction and are read
 * without it.
 */
#include "services/patching/content_bases.h"

#include <algorithm>

#include "net/download_limit.h"
#include "services/diagnostics/logging.h"
#include "services/patching/server_url.h"
#include "settings/settings.h"

namespace dv::patching {

bool another_base_can_help(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kConnection:
    case FailureKind::kTimeout:
    case FailureKind::kDigest:
      return true;
    case FailureKind::kHttpStatus:
      return failure.http_status == 404 ||
             (failure.http_status >= 500 && failure.http_status <= 599);
    default:
      return false;
  }
}

Result<std::string> checked_mirror_base(std::string_view raw) {
  std::string base = settings::clean_address(raw);
  if (auto r = check_patch_server_url(base); !r) return fail(r.error());
  return base;
}

bool lost_to_pause(const Failure& failure, std::uint64_t pauses_at_start) {
  return (failure.kind == FailureKind::kConnection || failure.kind == FailureKind::kTimeout) &&
         net::download_pauses() != pauses_at_start;
}

std::vector<std::string> content_base_list(std::string_view patch_server,
                                           const std::vector<std::string>& configured,
                                           const std::vector<std::string>& announced) {
  // Index 0 must stay the patch server, since is_mirror() goes by the index alone.
  std::vector<std::string> out{std::string(patch_server)};
  const auto add = [&](const std::string& raw, std::string_view source) {
    if (settings::clean_address(raw).empty()) return;
    auto base = checked_mirror_base(raw);
    if (!base) {
      logging::log_error("content_base_list: a mirror is skipped: " + raw, base.error(),
                         std::string(source));
      return;
    }
    // Cleaned forms are compared, so two mirrors that differ only in trailing slashes count once,
    // and one equal to the patch server is dropped.
    if (std::find(out.begin(), out.end(), *base) == out.end()) out.push_back(*base);
  };
  for (const auto& m : configured) add(m, "from the build configuration");
  for (const auto& m : announced) add(m, "from the release information");
  return out;
}

// The counts and flags are sized from the member, because the parameter has been moved from by
// then; bases_ must stay declared before them.
ContentBases::ContentBases(std::vector<std::string> bases)
    : bases_(std::move(bases)),
      failures_in_a_row_(bases_.size(), 0),
      set_aside_(bases_.size(), false) {}

std::size_t ContentBases::first() const {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < bases_.size(); ++i) {
    if (!set_aside_[i]) return i;
  }
  // Reached only with an empty list, since note_failure() keeps one base in use.
  return 0;
}

std::optional<std::size_t> ContentBases::next_after(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  // The last step comes back to `index` itself: with three bases and index 1 the order is 2, 0, 1.
  for (std::size_t step = 1; step <= bases_.size(); ++step) {
    const std::size_t i = (index + step) % bases_.size();
    if (!set_aside_[i]) return i;
  }
  return std::nullopt;
}

bool ContentBases::has_other_than(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < bases_.size(); ++i) {
    if (i != index && !set_aside_[i]) return true;
  }
  return false;
}

bool ContentBases::set_aside(std::size_t index) const {
  const std::lock_guard lock(mutex_);
  return set_aside_[index];
}

// Leaves the set-aside flag alone, so a late success does not bring a base back.
void ContentBases::note_success(std::size_t index) {
  const std::lock_guard lock(mutex_);
  failures_in_a_row_[index] = 0;
}

void ContentBases::note_failure(std::size_t index) {
  const std::lock_guard lock(mutex_);
  if (set_aside_[index] || ++failures_in_a_row_[index] < kBaseFailuresBeforeSetAside) return;
  // Counting and marking happen under one lock, so two threads cannot set aside the last two bases
  // together.
  const auto in_use = std::count(set_aside_.begin(), set_aside_.end(), false);
  if (in_use <= 1) return;
  set_aside_[index] = true;
  logging::log_error("content_bases: a content server is set aside for the rest of the run: " +
                         bases_[index],
                     std::to_string(kBaseFailuresBeforeSetAside) + " failures in a row", "");
}

}  // namespace dv::patching
