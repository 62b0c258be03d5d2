// duskvale-release: publishes a folder of game files as a release the launcher can install,
// removes old releases, and checks a published tree.

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "lib/json.h"
#include "mirror_check.h"
#include "platform/console.h"
#include "release_builder.h"
#include "release_check.h"
#include "release_prune.h"
#include "services/patching/content_bases.h"
#include "services/patching/protocol.h"
#include "services/patching/server_url.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// main prints this text on standard output both for a help request and when no argument is left;
// the exit status tells the two apart, 0 against 2. The event, result and error shapes promised
// here are what Output writes, so the two have to change together.
constexpr const char* kUsage = R"(Usage: duskvale-release [--json] COMMAND [OPTIONS]

Commands:
  publish       publish a folder of game files as a new release (the default command)
  prune         remove old releases and the chunk packs no remaining release needs
  check         read a published tree as a launcher would and report every problem
  mirror-list   print the paths a mirror of the patch server must hold for a release
  mirror-check  ask a mirror for each of those paths and report what it lacks or serves wrong

duskvale-release COMMAND --help describes each command. With --json every command writes one
JSON object per line: {"event":NAME,"payload":...} while it works, then {"result":...} or
{"error":TEXT}.
)";

// Goes to standard output for --help, and to standard error with status 2 for an unknown argument
// or a missing --source, --version or --out. The defaults it quotes are not set in publish(),
// which just overwrites fields of PublishRequest, so a changed default has to be carried into this
// text by hand.
constexpr const char* kPublishUsage = R"(Usage: duskvale-release publish --source DIR --version X.Y --out ROOT [options]

Writes the static release tree that the launcher reads under ROOT/builds/duskvale/:
  current/check                  the version information (switched last, by one rename)
  releases/X.Y/DIGEST/fileList   the file list; DIGEST is its SHA-256
  releases/X.Y/DIGEST/static/H   every file's content, named by its SHA-256
  chunks/H                       the content of each large file, which its chunk index names
  history                        when each release was published and made current (for prune)
A version that is already published is never overwritten. A folder whose file list the launcher
would refuse (reserved names, clashing paths, no game.exe or DATA.INI, ...) is refused.
Serve ROOT over HTTPS with any static server or CDN and point PATCHING_URL at it.

Each content is stored once: a file whose content the tree holds already (an earlier release's
file, a pack) is added as a hard link to it where the file system allows, else as a reflink, else
as a copy. The tool prints the game's size and what the release really added on the disk; with
--json its result lists every path it added or replaced, with its size and, for content the tree
held already, a path with the same bytes (for an upload script: send those, current/check last).

Files of at least 1 MiB are also cut into content-defined chunks (16/64/256 KiB minimum/average/
maximum) and each one's chunk index is published with the release, so a launcher downloads only
the chunks that changed.

  --no-current          publish the release without making it current
  --no-chunks           publish whole files only
  --chunk-threshold N   cut files of at least N bytes (default 1048576)
  --chunk-sizes A/B/C   minimum/average/maximum chunk size in bytes (B a power of two)
  --json                one JSON object per line (progress events, then the result)
)";

// --keep has no default, unlike --grace: without it prune() prints this text and ends with status
// 2 before any release is looked at.
constexpr const char* kPruneUsage = R"(Usage: duskvale-release prune --out ROOT --keep N [--grace HOURS] [--dry-run]

Removes the releases of ROOT/builds/duskvale/ beyond the newest N by publication order, then every
chunk pack that no remaining release's chunk index names. Never removed: the current release, and
a release that stopped being current less than HOURS ago (default 24), so that a launcher that
read the old version information can finish its run. A release is first renamed out of releases/
in one step, so no half-removed release is ever served. Nothing outside builds/duskvale/ is
touched and no link is followed.

  --keep N        how many of the newest releases stay (the current one always stays too)
  --grace HOURS   how long a release stays after it stopped being current (default 24)
  --dry-run       print what would be removed and the bytes that would be freed
  --json          one JSON object per line
)";

// Status 1 covers a tree with problems and also a tree that could not be opened; a wrong command
// line ends with 2.
constexpr const char* kCheckUsage = R"(Usage: duskvale-release check --out ROOT [--base URL] [--all]

Reads a published tree exactly as a launcher does: the version information, the file list and its
digest, every static file's size and SHA-256, every chunk index and every chunk it names (with
range requests over HTTPS). Prints each problem with its path and ends with status 1 when there is
one.

  --out ROOT   the tree in a folder
  --base URL   the same tree over HTTPS instead (the address PATCHING_URL would name, for example
               a CDN); SSL_CERT_FILE adds certificates to trust, as for the launcher
  --all        every release under ROOT/builds/duskvale/releases/, not only the current one
               (with --base: the releases ROOT holds, read from URL)
  --json       one JSON object per line
)";

// Sizes and digests of the paths appear only with --json; the plain form is bare paths, so that it
// can be piped into another tool as it is.
constexpr const char* kMirrorListUsage = R"(Usage: duskvale-release mirror-list (--out ROOT | --base URL) [--all]

Prints the paths a mirror must hold for the current release, one a line, relative to the tree's
root (for an upload or rsync script: rsync --files-from=- ROOT HOST:DIR). A mirror holds content
only: each file's content and each chunk index under releases/V/D/static/, and the chunk packs
under chunks/. Launchers always read the version information and the file list from the patch
server, so those are not listed. The release is read as a launcher reads it, and a release that
cannot be read whole is refused (check tells what is wrong with it).

  --out ROOT   the release from the tree in a folder
  --base URL   the release from the patch server at URL instead (SSL_CERT_FILE adds
               certificates to trust, as for the launcher)
  --all        every release under ROOT/builds/duskvale/releases/, not only the current one
               (with --base: the releases ROOT holds, read from URL)
  --json       one JSON object: the releases and every path with its size and SHA-256
)";

// The figures in this text (four at a time, 64 KiB, 8 requests in a row) are not set in this file:
// mirror_check() hands no options to check_mirror, so the defaults declared with it apply and this
// text has to follow them.
constexpr const char* kMirrorCheckUsage = R"(Usage: duskvale-release mirror-check (--out ROOT | --base URL) --mirror URL [--all]

Asks the mirror at URL over HTTPS for every path mirror-list prints, four at a time, and checks
each whole by its size and SHA-256, as a launcher checks what it receives from a mirror; of each
chunk pack it also asks for 64 KiB from the middle with a range request, which must be answered
with status 206 and exactly those bytes (chunked updates read packs that way). Prints each path
the mirror lacks (with the HTTP status it answered), could not be reached for, serves with the
wrong size or content, or serves without range requests, then a summary line; the status is 1
when there is one.
After 8 requests in a row that get no answer the check stops (the mirror is down) and says how
many paths it left unchecked. The mirror's address must pass the launcher's rule for mirrors (https, no
user name, query or fragment).

  --out ROOT    the release from the tree in a folder
  --base URL    the release from the patch server at URL instead
  --mirror URL  the mirror's base address, as a launcher's mirror list names it
  --all         every release under ROOT/builds/duskvale/releases/, not only the current one
  --json        one JSON object per line: problem and progress events, then the result
)";

// The one instance is made in main and lent to the command. json and terminal are settled before
// the command starts and are never both true. Progress for a person goes to standard error and
// everything a script reads goes to standard output, so redirecting one leaves the other usable.
struct Output {
  bool json = false;
  bool terminal = false;
  Clock::time_point last_progress{};
  // True while standard error holds a progress line with no newline after it. It keeps
  // end_progress from writing escape codes into a redirected standard error, where no such line
  // was ever drawn.
  bool progress_shown = false;

  // Does not look at json itself, so callers test it first. The flush after each object lets a
  // reader on a pipe see it when it happens and not when the buffer fills.
  void event(const std::string& name, dv::Json payload) {
    std::cout << dv::Json{{"event", name}, {"payload", std::move(payload)}}.dump() << '\n'
              << std::flush;
  }
  // Hands the status back so that a command can end with "return out.result(...)". check and
  // mirror-check pass 1 when they found problems: the object is still a "result", because the
  // check itself ran to its end. Without json it prints nothing.
  int result(dv::Json value, int status = 0) {
    end_progress();
    if (json) std::cout << dv::Json{{"result", std::move(value)}}.dump() << '\n' << std::flush;
    return status;
  }
  // For a command that could not do its work: status 1, where a wrong command line gives 2. With
  // json the text goes to standard output, since a reader of the event lines waits there for the
  // closing object.
  int error(const std::string& text) {
    end_progress();
    if (json) {
      std::cout << dv::Json{{"error", text}}.dump() << '\n' << std::flush;
    } else {
      std::cerr << "duskvale-release: " << text << '\n';
    }
    return 1;
  }
  // At most a few times a second; false when this one is skipped.
  bool due(std::chrono::milliseconds every) {
    const auto now = Clock::now();
    // The time moves only when a call passes, so skipped calls do not push the next one back: with
    // 200 ms and a pass at 0, a call at 150 is skipped and one at 210 passes.
    if (now - last_progress < every) return false;
    last_progress = now;
    return true;
  }
  void line(const std::string& text) {
    // "\r" goes back to the first column and "\033[K" erases to the end of the line, so a short
    // text leaves no tail of a longer one before it. With no newline, the next call overwrites
    // this one.
    std::cerr << "\r\033[K" << text << std::flush;
    progress_shown = true;
  }
  // Has to run before other text is printed, or that text would start at the end of the progress
  // line. Calling it again, or with no progress drawn, writes nothing.
  void end_progress() {
    if (progress_shown) std::cerr << "\r\033[K" << std::flush;
    progress_shown = false;
  }
};

std::string grouped(std::uint64_t n) {
  std::string s = std::to_string(n);
  // Works from the right, so an insertion does not shift the places still to come: 1234567 becomes
  // 1234,567 at i = 4 and 1,234,567 at i = 1. The index is signed because a short number starts
  // below zero ("12" gives -1), and i > 0 keeps "123" from becoming ",123".
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
  return s;
}

// Counts in steps of 1000, not 1024: 999 gives "999 bytes" and 1536 gives "1.5 kB". The bound u <
// 4 stops at the last unit, so 5000 TB is printed as such and the index stays inside the array.
std::string size_text(std::uint64_t bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  if (u == 0) return grouped(bytes) + " bytes";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

// Time left at the rate of the stage so far.
std::string time_left(Clock::time_point start, std::uint64_t done, std::uint64_t total) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // An empty text means no estimate, and callers append the result as it is, which is why the
  // other answers bring their own comma. With nothing done the division below would be by zero,
  // under a second the rate says little, and with done at or past total the unsigned difference
  // would be zero or wrap.
  if (done == 0 || seconds < 1 || total <= done) return "";
  // Assumes the rest goes as fast as the part done: 200 of 800 bytes in 10 s leaves 600 bytes, so
  // 10 * 600 / 200 = 30 s. From 60 s on it is split, 125 becoming "2 min 5 s".
  const auto left = static_cast<std::uint64_t>(seconds * static_cast<double>(total - done) /
                                               static_cast<double>(done));
  if (left >= 60) return ", " + std::to_string(left / 60) + " min " + std::to_string(left % 60) + " s left";
  return ", " + std::to_string(left) + " s left";
}

// A cursor over the arguments that each command's loop moves forward. By the time a command gets
// it, main has taken out the program name and --json and has set i past the command name, if there
// was one.
struct Args {
  std::vector<std::string> items;
  std::size_t i = 0;
  bool more() const { return i < items.size(); }
  // Does not test the end, so more() must have answered true just before.
  const std::string& next() { return items[i++]; }
  // The value after an option; nothing when it is missing.
  std::optional<std::string> value(const std::string& option) {
    if (i >= items.size()) {
      std::cerr << option << " needs a value\n";
      return std::nullopt;
    }
    // The next item is the value whatever it looks like; a leading dash does not make it an option
    // here.
    return items[i++];
  }
};

std::optional<std::uint64_t> number(const std::string& text) {
  // stoull by itself would take a sign, leading blanks or trailing letters, so digits alone are
  // let through. Eighteen digits, at most 999999999999999999, fit in 64 bits, so the conversion
  // cannot throw; a longer text is refused even when its value would fit, leading zeros included.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
    return std::nullopt;
  }
  return std::stoull(text);
}

// Options may come in any order, and of a repeated one the last counts. Here they are tested for
// presence and number form; what publish_release refuses beyond that comes back as its error text
// with status 1.
int publish(Args& args, Output& out) {
  dv::release::PublishRequest request;
  while (args.more()) {
    const std::string a = args.next();
    // Filled ahead of the chain below for the options that take a value, so those branches use *v
    // without a test. A new option with a value has to be named both in the list here and in a
    // branch of its own.
    std::optional<std::string> v;
    if (a == "--help" || a == "-h") {
      std::cout << kPublishUsage;
      return 0;
    } else if (a == "--source" || a == "--version" || a == "--out" || a == "--chunk-threshold" ||
               a == "--chunk-sizes") {
      v = args.value(a);
      if (!v) return 2;
    }
    if (a == "--source") {
      request.source = *v;
    } else if (a == "--version") {
      request.version = *v;
    } else if (a == "--out") {
      request.root = *v;
    } else if (a == "--no-current") {
      request.make_current = false;
    } else if (a == "--no-chunks") {
      // Zero stands for no chunking. --chunk-threshold writes the same field, so of the two
      // options the later one on the command line decides.
      request.chunk_threshold = 0;
    } else if (a == "--chunk-threshold") {
      auto n = number(*v);
      // The comma operator prints the message and then yields 2 as the value returned.
      if (!n) return std::cerr << "--chunk-threshold needs a number of bytes\n", 2;
      request.chunk_threshold = *n;
    } else if (a == "--chunk-sizes") {
      unsigned long mn = 0, av = 0, mx = 0;
      // sscanf returns how many numbers it converted, so "16384/65536" gives 2 and is refused. The
      // order of the sizes and the power of two are not tested at this point.
      if (std::sscanf(v->c_str(), "%lu/%lu/%lu", &mn, &av, &mx) != 3) {
        std::cerr << "--chunk-sizes needs MIN/AVG/MAX\n";
        return 2;
      }
      request.chunking = {static_cast<std::uint32_t>(mn), static_cast<std::uint32_t>(av),
                          static_cast<std::uint32_t>(mx)};
    } else {
      std::cerr << "unknown argument: " << a << "\n\n" << kPublishUsage;
      return 2;
    }
  }
  // These three have no default, so an empty field means the option was not given; an option given
  // with an empty value ends here too.
  if (request.source.empty() || request.version.empty() || request.root.empty()) {
    std::cerr << kPublishUsage;
    return 2;
  }
  // Kept outside the callback, which captures both by reference, so that they last from one call
  // to the next. The clock restarts with each stage because the time left is reckoned from the
  // stage's own rate.
  std::string stage;
  Clock::time_point stage_start = Clock::now();
  auto progress = [&](const dv::release::PublishProgress& p) {
    // Two calls get past the time limit: the first of a stage, and one whose bytes are complete.
    // Without them a short stage might not be shown at all, and a stage could seem to stop short
    // of its total.
    if (p.stage != stage) {
      stage = p.stage;
      stage_start = Clock::now();
    } else if (p.bytes_done < p.bytes_total && !out.due(std::chrono::milliseconds(out.json ? 1000 : 200))) {
      return;
    }
    if (out.json) {
      out.event("progress", {{"stage", p.stage},
                             {"files_done", p.files_done},
                             {"files_total", p.files_total},
                             {"bytes_done", p.bytes_done},
                             {"bytes_total", p.bytes_total}});
    } else if (out.terminal) {
      // Drawn for a terminal only. With standard error redirected and no --json, neither branch
      // runs, so a log file gets no progress lines.
      out.line(std::string(p.stage) + ": " + grouped(p.files_done) + " of " + grouped(p.files_total) +
               " files, " + size_text(p.bytes_done) + " of " + size_text(p.bytes_total) +
               time_left(stage_start, p.bytes_done, p.bytes_total));
    }
  };
  auto r = dv::release::publish_release(request, progress);
  if (!r) return out.error(r.error());
  if (out.json) {
    // Made an array from the start, so that a release that added nothing is written with [] and a
    // script can loop over it without a special case.
    dv::Json added = dv::Json::array();
    for (const auto& a : r->added) {
      dv::Json entry{{"path", a.path}, {"bytes", a.bytes}, {"stored", dv::release::stored_as_name(a.how)}};
      // Present only for content the tree held already: a script that finds the key can copy from
      // the path it names, and one that does not has to send the bytes.
      if (!a.same_as.empty()) entry["same_as"] = a.same_as;
      added.push_back(std::move(entry));
    }
    return out.result({{"version", request.version},
                       {"manifest_digest", r->manifest_digest},
                       {"files", r->files},
                       {"bytes", r->bytes},
                       {"chunked_files", r->chunked_files},
                       {"disk_bytes", r->disk_bytes},
                       {"added", std::move(added)}});
  }
  out.end_progress();
  std::cout << "published " << request.version << ": " << grouped(r->files) << " files, "
            << size_text(r->bytes) << "; " << size_text(r->disk_bytes) << " new on disk\n";
  std::cout << "  " << r->release_dir.string() << "\n";
  // Left out when nothing was cut, as after --no-chunks or when every file is below the threshold.
  if (r->chunked_files > 0) std::cout << "  " << grouped(r->chunked_files) << " files cut into chunks\n";
  return 0;
}

int prune(Args& args, Output& out) {
  dv::release::PruneRequest request;
  // Zero is a number the user may give, so the keep field cannot tell by itself whether --keep was
  // there.
  bool keep_given = false;
  while (args.more()) {
    const std::string a = args.next();
    if (a == "--help" || a == "-h") {
      std::cout << kPruneUsage;
      return 0;
    } else if (a == "--dry-run") {
      request.dry_run = true;
    } else if (a == "--out" || a == "--keep" || a == "--grace") {
      auto v = args.value(a);
      if (!v) return 2;
      if (a == "--out") {
        request.root = *v;
        // A folder is no number, so it skips the conversion that --keep and --grace share below.
        continue;
      }
      auto n = number(*v);
      if (!n) return std::cerr << a << " needs a whole number\n", 2;
      if (a == "--keep") {
        request.keep = *n;
        keep_given = true;
      } else {
        request.grace = std::chrono::hours(*n);
      }
    } else {
      std::cerr << "unknown argument: " << a << "\n\n" << kPruneUsage;
      return 2;
    }
  }
  if (request.root.empty() || !keep_given) {
    std::cerr << kPruneUsage;
    return 2;
  }
  auto r = dv::release::prune_releases(request);
  if (!r) return out.error(r.error());
  // A dry run prints the same fields of the result as a real one, so the wording has to say which
  // of the two it was.
  const char* verb = request.dry_run ? "would remove" : "removed";
  if (out.json) {
    // Sent as events ahead of the result, because the result object does not name these folders.
    for (const auto& p : r->passed_over) out.event("passed_over", {{"path", p}});
    return out.result({{"dry_run", request.dry_run},
                       {"kept", r->kept},
                       {"held_by_grace", r->held},
                       {"removed_releases", r->removed_releases},
                       {"removed_packs", r->removed_packs},
                       {"bytes_freed", r->bytes_freed}});
  }
  for (const auto& p : r->passed_over) std::cout << "left alone (not a release folder): " << p << '\n';
  for (const auto& k : r->kept) {
    // A release held by the grace period is listed among the kept ones as well; the lookup by name
    // finds which of them to mark, so both lists have to spell a release the same way.
    const bool held = std::find(r->held.begin(), r->held.end(), k) != r->held.end();
    std::cout << "kept " << k << (held ? " (current less than the grace period ago)" : "") << '\n';
  }
  for (const auto& k : r->removed_releases) std::cout << verb << " release " << k << '\n';
  for (const auto& p : r->removed_packs) std::cout << verb << " pack " << p << '\n';
  std::cout << verb << " " << r->removed_releases.size() << " releases and "
            << r->removed_packs.size() << " packs; " << size_text(r->bytes_freed)
            << (request.dry_run ? " would be freed\n" : " freed\n");
  return 0;
}

// Where a command reads the releases from: --out ROOT, --base URL and --all, shared by check and
// the mirror commands.
struct TreeArgs {
  // root and base may both be set. base then decides where the files are read from, and root
  // serves to list the releases for --all.
  fs::path root;
  std::string base;
  bool all = false;

  // Takes the argument when it is one of these options; false when it is none of them. `bad`
  // is set when its value is missing.
  bool take(const std::string& a, Args& args, bool& bad) {
    if (a == "--all") {
      all = true;
    } else if (a == "--out" || a == "--base") {
      auto v = args.value(a);
      if (!v) {
        // take still answers true, because the option was recognised; a caller has to test bad
        // inside that branch, or it would go on with the option unset. Args::value has already
        // printed the message.
        bad = true;
      } else if (a == "--out") {
        root = *v;
      } else {
        base = *v;
      }
    } else {
      return false;
    }
    return true;
  }
  bool given() const { return !root.empty() || !base.empty(); }
};

// Owns the source, which is either a folder or an HTTPS reader behind one interface. Code that
// works with references to its members, as check does, has to keep this object alive until it is
// done.
struct OpenedTree {
  std::unique_ptr<dv::release::TreeSource> source;
  dv::release::CheckRequest request;
};

// Takes its argument by value because the address is trimmed in place. Listing the releases comes
// first, so --all without --out fails before any HTTP client is made.
dv::Result<OpenedTree> open_tree(TreeArgs t) {
  OpenedTree opened;
  if (t.all) {
    if (t.root.empty()) return dv::fail("--all needs --out: the releases are listed from the folder");
    auto releases = dv::release::releases_in_folder(t.root);
    if (!releases) return dv::fail(releases.error());
    opened.request.releases = std::move(*releases);
  }
  if (!t.base.empty()) {
    while (t.base.ends_with('/')) t.base.pop_back();
    if (auto ok = dv::patching::check_patch_server_url(t.base); !ok) return dv::fail(ok.error());
    opened.source = dv::release::https_source(t.base, dv::patching::create_patch_http_client());
  } else {
    // Every caller has tested given(), so with no base the root is set here.
    opened.source = dv::release::folder_source(t.root);
  }
  return opened;
}

// Keeps two kinds of failure apart: a tree that cannot be opened ends in error(), while what
// check_tree finds arrives through the first callback and is counted in the summary. Both give
// status 1.
int check(Args& args, Output& out) {
  TreeArgs tree;
  while (args.more()) {
    const std::string a = args.next();
    bool bad = false;
    if (a == "--help" || a == "-h") {
      std::cout << kCheckUsage;
      return 0;
    } else if (tree.take(a, args, bad)) {
      if (bad) return 2;
    } else {
      std::cerr << "unknown argument: " << a << "\n\n" << kCheckUsage;
      return 2;
    }
  }
  if (!tree.given()) {
    std::cerr << kCheckUsage;
    return 2;
  }
  auto opened = open_tree(tree);
  if (!opened) return out.error(opened.error());
  auto& source = opened->source;
  auto& request = opened->request;
  // One start for the whole run, since the progress of check_tree has a single byte total and no
  // stages as in publish.
  const auto start = Clock::now();
  auto summary = dv::release::check_tree(
      *source, request,
      [&](const dv::release::Problem& p) {
        // Problems are printed as they come and are not subject to the time limit, so none is
        // dropped. In text mode the progress line is erased first, and the next progress call
        // draws it again.
        if (out.json) {
          out.event("problem", {{"path", p.path},
                                {"kind", dv::release::problem_kind_name(p.kind)},
                                {"text", p.text}});
        } else {
          out.end_progress();
          std::cout << p.path << ": " << p.text << '\n' << std::flush;
        }
      },
      [&](const dv::release::CheckProgress& p) {
        // With a total of zero there is nothing to measure against. That test stands before due(),
        // so such a call does not use up the interval and delay the first useful one.
        if (p.bytes_total == 0 || !out.due(std::chrono::milliseconds(out.json ? 1000 : 200))) return;
        if (out.json) {
          out.event("progress", {{"bytes_done", p.bytes_done}, {"bytes_total", p.bytes_total}});
        } else if (out.terminal) {
          out.line("checking: " + size_text(p.bytes_done) + " of " + size_text(p.bytes_total) +
                   time_left(start, p.bytes_done, p.bytes_total));
        }
      });
  const int status = summary.problems > 0 ? 1 : 0;
  if (out.json) {
    return out.result({{"releases", summary.releases},
                       {"files", summary.files},
                       {"bytes", summary.bytes},
                       {"chunk_indexes", summary.chunk_indexes},
                       {"chunks", summary.chunks},
                       {"problems", summary.problems}},
                      status);
  }
  out.end_progress();
  std::string releases;
  // The parentheses matter: without them + would bind to ", " first, an empty text would get "" in
  // place of the first name, and so it would stay empty for every name after it.
  for (const auto& r : summary.releases) releases += (releases.empty() ? "" : ", ") + r;
  std::cout << "checked " << (releases.empty() ? "no release" : releases) << ": "
            << grouped(summary.files) << " files, " << size_text(summary.bytes) << ", "
            << grouped(summary.chunk_indexes) << " chunk indexes, " << grouped(summary.chunks)
            << " chunks; " << grouped(summary.problems)
            << (summary.problems == 1 ? " problem\n" : " problems\n");
  return status;
}

// The paths of the requested releases, read from ROOT or the patch server.
dv::Result<dv::release::MirrorContents> read_mirror_contents(const TreeArgs& tree) {
  // Two steps can fail, opening the tree and reading its releases whole; both come back as one
  // error text, so the callers need a single test.
  auto opened = open_tree(tree);
  if (!opened) return dv::fail(opened.error());
  return dv::release::mirror_contents(*opened->source, opened->request);
}

// Each name is a version and a digest joined by a slash, as mirror_contents collects them:
// "1.0/ab" and "1.1/cd" give "1.0/ab, 1.1/cd".
std::string release_names(const std::vector<std::string>& releases) {
  std::string text;
  for (const auto& r : releases) text += (text.empty() ? "" : ", ") + r;
  return text.empty() ? "no release" : text;
}

int mirror_list(Args& args, Output& out) {
  TreeArgs tree;
  while (args.more()) {
    const std::string a = args.next();
    bool bad = false;
    if (a == "--help" || a == "-h") {
      std::cout << kMirrorListUsage;
      return 0;
    } else if (tree.take(a, args, bad)) {
      if (bad) return 2;
    } else {
      std::cerr << "unknown argument: " << a << "\n\n" << kMirrorListUsage;
      return 2;
    }
  }
  if (!tree.given()) {
    std::cerr << kMirrorListUsage;
    return 2;
  }
  // The whole list is worked out before its first line is printed, so a release that is refused
  // leaves standard output without any path and a script does not upload part of a release.
  auto contents = read_mirror_contents(tree);
  if (!contents) return out.error(contents.error());
  if (out.json) {
    dv::Json paths = dv::Json::array();
    for (const auto& p : contents->paths) {
      paths.push_back({{"path", p.path}, {"bytes", p.bytes}, {"sha256", p.sha256}});
    }
    return out.result({{"releases", contents->releases}, {"paths", std::move(paths)}});
  }
  std::uint64_t bytes = 0;
  for (const auto& p : contents->paths) {
    std::cout << p.path << '\n';
    bytes += p.bytes;
  }
  // Standard output and standard error are separate streams; flushing here keeps the list ahead of
  // the size line on a terminal.
  std::cout << std::flush;
  // Standard output is the list alone, for scripts; a person at a terminal also sees its size.
  if (out.terminal) {
    std::cerr << grouped(contents->paths.size()) << " paths, " << size_text(bytes) << " ("
              << release_names(contents->releases) << ")\n";
  }
  return 0;
}

int mirror_check(Args& args, Output& out) {
  TreeArgs tree;
  std::string mirror;
  // A flag and not a test for an empty text, so that --mirror with an empty value is judged by
  // checked_mirror_base like any other address, instead of being treated as missing.
  bool mirror_given = false;
  while (args.more()) {
    const std::string a = args.next();
    bool bad = false;
    if (a == "--help" || a == "-h") {
      std::cout << kMirrorCheckUsage;
      return 0;
    } else if (tree.take(a, args, bad)) {
      if (bad) return 2;
    } else if (a == "--mirror") {
      auto v = args.value(a);
      if (!v) return 2;
      mirror = *v;
      mirror_given = true;
    } else {
      std::cerr << "unknown argument: " << a << "\n\n" << kMirrorCheckUsage;
      return 2;
    }
  }
  if (!tree.given() || !mirror_given) {
    std::cerr << kMirrorCheckUsage;
    return 2;
  }
  // Done before the release is read, which may take many requests, so a refused address is
  // reported at once. From here on *base, the checked form, is used and not the text the user
  // typed.
  auto base = dv::patching::checked_mirror_base(mirror);
  if (!base) return out.error("the mirror's address " + mirror + " is refused: " + base.error());
  // The sizes and digests to compare with come from the folder or the patch server, not from the
  // mirror under test.
  auto contents = read_mirror_contents(tree);
  if (!contents) return out.error(contents.error());

  // Taken after the release was read, so that time does not slow the rate from which the time left
  // is reckoned.
  const auto start = Clock::now();
  const auto client = dv::patching::create_patch_http_client();
  auto summary = dv::release::check_mirror(
      client, *base, contents->paths,
      [&](const dv::release::MirrorProblem& p) {
        if (out.json) {
          dv::Json payload{{"path", p.path},
                           {"kind", dv::release::mirror_problem_kind_name(p.kind)},
                           {"text", p.text}};
          // Zero means that no HTTP status belongs to the problem, as when no answer came or the
          // bytes were wrong; the key is then left out rather than written as 0.
          if (p.http_status != 0) payload["http_status"] = p.http_status;
          out.event("problem", std::move(payload));
        } else {
          out.end_progress();
          std::cout << p.path << ": " << p.text << '\n' << std::flush;
        }
      },
      [&](const dv::release::MirrorProgress& p) {
        // The last call may be skipped too, since the result or summary that follows gives the
        // final figures.
        if (!out.due(std::chrono::milliseconds(out.json ? 1000 : 200))) return;
        if (out.json) {
          out.event("progress", {{"paths_done", p.paths_done},
                                 {"paths_total", p.paths_total},
                                 {"bytes_done", p.bytes_done},
                                 {"bytes_total", p.bytes_total}});
        } else if (out.terminal) {
          out.line("checking the mirror: " + grouped(p.paths_done) + " of " +
                   grouped(p.paths_total) + " paths, " + size_text(p.bytes_done) + " of " +
                   size_text(p.bytes_total) + time_left(start, p.bytes_done, p.bytes_total));
        }
      });
  // An error here means that the check itself could not go on. A mirror that lacks paths or is
  // down is not an error but part of the summary.
  if (!summary) return out.error(summary.error());
  const auto& s = *summary;
  // Paths that were not asked for make the run fail as well: nothing is known of them, so the
  // mirror cannot be reported as complete.
  const int status = s.problems() > 0 || s.not_checked > 0 ? 1 : 0;
  if (out.json) {
    // "paths" is what the releases need and "checked" the whole-path requests that came to an end.
    // Each one started is also finished, so paths equals checked plus not_checked: 100 paths with
    // 89 unchecked means 11 were asked.
    return out.result({{"mirror", *base},
                       {"releases", contents->releases},
                       {"paths", contents->paths.size()},
                       {"checked", s.paths},
                       {"bytes", s.bytes},
                       {"missing", s.missing},
                       {"unreachable", s.unreachable},
                       {"wrong_size", s.wrong_size},
                       {"wrong_digest", s.wrong_digest},
                       {"no_ranges", s.no_ranges},
                       {"not_checked", s.not_checked},
                       {"problems", s.problems()}},
                      status);
  }
  out.end_progress();
  std::string detail;
  // Kinds with a count of zero are left out: 2 missing and 1 unreachable give "2 missing, 1
  // unreachable".
  const auto part = [&](std::uint64_t n, const char* what) {
    if (n > 0) detail += (detail.empty() ? "" : ", ") + grouped(n) + " " + what;
  };
  part(s.missing, "missing");
  part(s.unreachable, "unreachable");
  part(s.wrong_size, "of the wrong size");
  part(s.wrong_digest, "with the wrong content");
  part(s.no_ranges, "without range requests");
  std::cout << "checked " << *base << " for " << release_names(contents->releases) << ": "
            << grouped(s.paths) << " paths, " << size_text(s.bytes) << "; " << grouped(s.problems())
            << (s.problems() == 1 ? " problem" : " problems")
            << (detail.empty() ? "" : " (" + detail + ")");
  if (s.not_checked > 0) {
    std::cout << "; the mirror stopped answering, " << grouped(s.not_checked)
              << " paths not checked";
  }
  std::cout << '\n';
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  dv::platform::prepare_console();
  Args args;
  Output out;
  for (const auto& a : dv::platform::utf8_arguments(argc, argv)) args.items.push_back(a);
  // The first item is the program's own name, which no command expects.
  args.items.erase(args.items.begin());
  // The predicate also does the work of reading the option: for --json it sets the flag, and the
  // assignment's value, true, removes the item. So --json may stand before or after the command,
  // and the commands need not know it.
  std::erase_if(args.items, [&](const std::string& a) { return a == "--json" && (out.json = true); });
  // Has to follow the line above, which settles json. Standard error is asked because progress is
  // drawn there; standard output may be piped at the same time.
  out.terminal = !out.json && dv::platform::is_terminal(dv::platform::StandardStream::kError);
  if (!args.more() || args.items[0] == "--help" || args.items[0] == "-h" || args.items[0] == "help") {
    std::cout << kUsage;
    // Still having an argument means that help was asked for; an empty command line, or one with
    // --json alone, is a usage error.
    return args.more() ? 0 : 2;
  }
  const std::string command = args.items[0];
  // i moves past the first item only when it is a command name. Otherwise it stays at 0, so that
  // publish reads the first item as an option; a misspelled command thus ends there as an unknown
  // argument.
  if (command == "publish" || command == "prune" || command == "check" ||
      command == "mirror-list" || command == "mirror-check") {
    args.i = 1;
  }
  if (command == "prune") return prune(args, out);
  if (command == "check") return check(args, out);
  if (command == "mirror-list") return mirror_list(args, out);
  if (command == "mirror-check") return mirror_check(args, out);
  // "publish" may be left out, as before sub-commands existed.
  return publish(args, out);
}
