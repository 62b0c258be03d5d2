#pragma once
// Reads a published tree as a launcher reads it and reports every problem with its path: the
// version information, the file list and its digest, every static file's size and SHA-256, every
// chunk index and every chunk it names. The tree is read from a folder or, the same way, over
// HTTPS from any server or CDN that serves it; a mirror's check uses the same code to tell which
// files and chunks a copy of the tree lacks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "net/http_client.h"
#include "services/patching/release_manifest.h"

namespace dv::release {

// Where a tree is read from. Paths are relative to the tree's root ("builds/duskvale/...").
class TreeSource {
 public:
  struct Failure {
    bool missing = false;  // the path is not there (a 404 over HTTPS)
    std::string text;
  };
  template <class T>
  using Got = std::expected<T, Failure>;
  using PieceSink = std::function<void(std::string_view piece)>;

  virtual ~TreeSource() = default;
  // The whole resource; refused when it is larger than `limit`.
  [[nodiscard]] virtual Got<std::string> read(const std::string& path, std::uint64_t limit) const = 0;
  // Hands over the resource's bytes piece by piece; the value is their count.
  [[nodiscard]] virtual Got<std::uint64_t> stream(const std::string& path,
                                                  const PieceSink& on_piece) const = 0;
  // Exactly the `count` bytes at `offset` (as a launcher asks for chunks: a range request).
  [[nodiscard]] virtual Got<std::string> read_range(const std::string& path, std::uint64_t offset,
                                                    std::uint64_t count) const = 0;
  // How the texts name a path: a file name or a URL.
  [[nodiscard]] virtual std::string where(const std::string& path) const = 0;
};

// The tree in a folder (ROOT, the folder above builds/).
[[nodiscard]] std::unique_ptr<TreeSource> folder_source(std::filesystem::path root);
// The tree at a patch base address (what PATCHING_URL names), read with the client given.
[[nodiscard]] std::unique_ptr<TreeSource> https_source(std::string base, net::HttpClient client);

enum class ProblemKind {
  kMissing,     // not there
  kDamaged,     // there, but of the wrong size or digest, or unreadable as its format
  kUnreadable,  // could not be read (an I/O or HTTP failure other than "not found")
};
[[nodiscard]] std::string_view problem_kind_name(ProblemKind kind);

struct Problem {
  std::string path;  // tree-relative
  ProblemKind kind = ProblemKind::kDamaged;
  std::string text;
};

struct CheckRequest {
  bool current = true;                     // the release current/check names
  std::vector<patching::Release> releases{};  // and these
};

struct CheckProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;  // grows as each release's list is read
};

struct CheckSummary {
  std::vector<std::string> releases;  // "V/D" checked
  std::uint64_t files = 0;            // distinct contents read
  std::uint64_t bytes = 0;
  std::uint64_t chunk_indexes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t problems = 0;
};

// Every problem goes to `on_problem` as it is found; a content shared by several releases is
// read once.
CheckSummary check_tree(const TreeSource& source, const CheckRequest& request,
                        const std::function<void(const Problem&)>& on_problem,
                        const std::function<void(const CheckProgress&)>& on_progress = {});

// The releases a tree folder holds (releases/V/D), for checking all of them.
[[nodiscard]] Result<std::vector<patching::Release>> releases_in_folder(
    const std::filesystem::path& root);

}  // namespace dv::release
