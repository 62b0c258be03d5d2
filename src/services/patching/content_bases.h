#pragma once
// Where a run fetches the content of files: the patch server first, then its mirrors (copies of
// the patch server's static files on other hosts). The release information and the file list
// always come from the patch server; content may come from any base because every byte is
// checked against the digest the file list gives it, so a mirror needs no trust.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/failure.h"
#include "lib/result.h"

namespace dv::patching {

// Failures in a row after which a base is set aside for the rest of the run.
inline constexpr int kBaseFailuresBeforeSetAside = 3;

// Whether the same request may succeed at another base: a lost or slow connection, a server
// error, a missing file (the mirror may lag behind) or damaged content. A refused certificate, a
// full disk or a file held by another program are the same everywhere.
[[nodiscard]] bool another_base_can_help(const Failure& failure);

// A mirror's address as a run uses it: cleaned like the patch server address (blanks and every
// trailing "/" removed), then held to the patch server's rule; the rule's text when it fails. The
// release tool checks the mirrors it is given with the same rule.
[[nodiscard]] Result<std::string> checked_mirror_base(std::string_view raw);

// Whether a request begun when net::download_pauses() was `pauses_at_start` lost its connection
// to a pause since (a server closes a connection that cannot send for a while): such a failure
// is no base's fault and costs no attempt.
[[nodiscard]] bool lost_to_pause(const Failure& failure, std::uint64_t pauses_at_start);

// The patch server followed by every mirror that passes the patch server's address rule, each
// once, in the order given (configured mirrors, then those of the release information). A mirror
// that fails the rule is skipped with a log record.
[[nodiscard]] std::vector<std::string> content_base_list(std::string_view patch_server,
                                                         const std::vector<std::string>& configured,
                                                         const std::vector<std::string>& announced);

// The bases of one run and how each has fared. Safe to use from several threads.
class ContentBases {
 public:
  explicit ContentBases(std::vector<std::string> bases);

  [[nodiscard]] std::size_t size() const { return bases_.size(); }
  [[nodiscard]] const std::string& address(std::size_t index) const { return bases_[index]; }
  [[nodiscard]] bool is_mirror(std::size_t index) const { return index > 0; }

  // The first base in use (the patch server unless it was set aside).
  [[nodiscard]] std::size_t first() const;
  // The next base in use after `index`, wrapping around; `index` itself when it is the only one
  // left, nullopt when none other is in use and `index` was set aside.
  [[nodiscard]] std::optional<std::size_t> next_after(std::size_t index) const;
  // Whether a base other than `index` is still in use.
  [[nodiscard]] bool has_other_than(std::size_t index) const;
  [[nodiscard]] bool set_aside(std::size_t index) const;

  // A success ends the base's run of failures; the third failure in a row sets it aside unless
  // it is the last base in use (a run with every base set aside could ask nothing of anyone).
  void note_success(std::size_t index);
  void note_failure(std::size_t index);

 private:
  std::vector<std::string> bases_;
  mutable std::mutex mutex_;
  std::vector<int> failures_in_a_row_;
  std::vector<bool> set_aside_;
};

}  // namespace dv::patching
