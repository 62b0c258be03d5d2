#pragma once
// What a mirror of the patch server must hold for a release, and whether it holds it. A mirror
// serves content only: each file's content and each chunk index under the release's static/
// folder, and the chunk packs under chunks/. The version information and the file list always
// come from the patch server, so they are never asked of a mirror and never listed for one.
//
// The release is read from the operator's folder or from the patch server, as a launcher reads
// it (the file list checked against its digest, each chunk index against its own); every path it
// names is then asked of the mirror over HTTPS, a few at a time, and checked whole by its size
// and SHA-256, as a launcher checks every byte it receives.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "net/http_client.h"
#include "release_check.h"

namespace dv::release {

// One path a mirror must hold, with the content it must have there.
struct MirrorPath {
  std::string path;  // tree-relative: "builds/duskvale/..."
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string what;  // for the texts: the game file it belongs to ("data.grf", ...)
  // A chunk pack: launchers read pieces of it with range requests, so the mirror must answer
  // them (status 206 with exactly the bytes asked for).
  bool ranged = false;
};

struct MirrorContents {
  std::vector<std::string> releases;  // "V/D" read
  std::vector<MirrorPath> paths;      // each path once, in the order of their names
};

// Reads the releases of the request from the source (the current one, then the others) and lists
// what a mirror of them must hold. A release that cannot be read whole (its version information,
// file list or a chunk index missing or damaged) fails with the problem's text: the list of a
// broken release would send a mirror the wrong files (`check` tells what is wrong with it).
[[nodiscard]] Result<MirrorContents> mirror_contents(const TreeSource& source,
                                                     const CheckRequest& request);

enum class MirrorProblemKind {
  kMissing,      // the mirror answered with a status other than 200 (404 for a missing file)
  kUnreachable,  // no answer: connection refused or lost, time-out, a refused certificate
  kWrongSize,    // served with another size than the release's
  kWrongDigest,  // served with the right size but other bytes
  kNoRanges,     // a chunk pack served whole, but a range request not answered with its bytes
};
[[nodiscard]] std::string_view mirror_problem_kind_name(MirrorProblemKind kind);

struct MirrorProblem {
  std::string path;  // tree-relative
  MirrorProblemKind kind = MirrorProblemKind::kMissing;
  long http_status = 0;  // with kMissing
  std::string text;
};

struct MirrorProgress {
  std::uint64_t paths_done = 0;
  std::uint64_t paths_total = 0;
  std::uint64_t bytes_done = 0;  // received so far, of every path together
  std::uint64_t bytes_total = 0;
};

struct MirrorSummary {
  std::uint64_t paths = 0;  // asked and answered (or failed)
  std::uint64_t bytes = 0;  // received
  std::uint64_t missing = 0;
  std::uint64_t unreachable = 0;
  std::uint64_t wrong_size = 0;
  std::uint64_t wrong_digest = 0;
  std::uint64_t no_ranges = 0;
  // Paths never asked: the check stopped after too many unanswered requests in a row.
  std::uint64_t not_checked = 0;
  [[nodiscard]] std::uint64_t problems() const {
    return missing + unreachable + wrong_size + wrong_digest + no_ranges;
  }
};

struct MirrorCheckOptions {
  std::size_t requests_at_once = 4;
  // A mirror that is down would otherwise cost a connection time-out per path: after this many
  // unanswered requests in a row with no answer between them, no further path is asked.
  std::size_t unreachable_in_a_row = 8;
};

// The bytes of a pack a range request asks for, from its middle.
inline constexpr std::uint64_t kRangeProbeBytes = 64 * 1024;

// Asks the mirror at `base` (checked with patching::checked_mirror_base already) for every path,
// and for a piece of each chunk pack that it served whole with a range request; reports each
// problem and the progress on the calling thread, as they come. Fails only when the transfers
// cannot be run at all.
[[nodiscard]] Result<MirrorSummary> check_mirror(
    const net::HttpClient& client, const std::string& base, const std::vector<MirrorPath>& paths,
    const std::function<void(const MirrorProblem&)>& on_problem,
    const std::function<void(const MirrorProgress&)>& on_progress = {},
    const MirrorCheckOptions& options = {});

}  // namespace dv::release
