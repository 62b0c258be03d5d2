/*
 * Checks a release tree from the top down: the version information yields a release, the release's
 * digest vouches for its file list, the list names static contents and chunk indexes, and the
 * indexes name byte ranges of packs. A folder source and an HTTP source answer the same reads, so
 * the checks are written once. One Checker serves a whole run and holds the counters, the sets
 * that stop a release or static path from being checked twice, and the chunks gathered so far.
 * Chunks are verified in a single pass at the end, so chunks() must follow the last release().
 */
#include "release_check.h"

#include <optional>
#include <tuple>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "crypto/sha256.h"
#include "lib/text.h"
#include "net/http_failure.h"
#include "platform/files.h"
#include "release_store.h"
#include "services/patching/chunk_index.h"
#include "services/patching/file_rules.h"
#include "services/patching/protocol.h"

namespace dv::release {
namespace {

namespace fs = std::filesystem;
using Failure = TreeSource::Failure;

constexpr std::size_t kPiece = 1 << 20;
// Neighbouring chunks of a pack are asked for together up to this size, as a launcher does.
constexpr std::uint64_t kMaxRange = 2 * 1024 * 1024;

class FolderSource final : public TreeSource {
 public:
  explicit FolderSource(fs::path root) : root_(std::move(root)) {}

  // Keeps at most limit + 1 bytes but lets stream() read to the end, so memory stays bounded while
  // the text can still give the true size. With a limit of 10 and a file of 25 bytes, out stops at
  // 11 bytes, *n is 25 and the file is refused.
  Got<std::string> read(const std::string& path, std::uint64_t limit) const override {
    std::string out;
    auto n = stream(path, [&](std::string_view piece) {
      if (out.size() <= limit) out.append(piece.substr(0, limit + 1 - out.size()));
    });
    if (!n) return std::unexpected(n.error());
    if (*n > limit) {
      return std::unexpected(Failure{false, where(path) + ": larger than a launcher accepts (" +
                                                std::to_string(*n) + " bytes, at most " +
                                                std::to_string(limit) + ")"});
    }
    return out;
  }

  Got<std::uint64_t> stream(const std::string& path, const PieceSink& on_piece) const override {
    std::ifstream in;
    if (auto opened = open(path, in); !opened) return std::unexpected(opened.error());
    std::vector<char> buf(kPiece);
    std::uint64_t total = 0;
    // The last read normally sets the stream's fail state although it delivered bytes, so gcount()
    // decides what is handed on. A file of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB; an empty file
    // gives no piece and a total of 0.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      if (n > 0) on_piece(std::string_view(buf.data(), n));
      total += n;
    }
    // Reaching the end sets eofbit and failbit as well, so badbit is what tells a real read error
    // from a normal end.
    if (in.bad()) return std::unexpected(Failure{false, where(path) + ": cannot be read"});
    return total;
  }

  Got<std::string> read_range(const std::string& path, std::uint64_t offset,
                              std::uint64_t count) const override {
    std::ifstream in;
    if (auto opened = open(path, in); !opened) return std::unexpected(opened.error());
    std::string out(count, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(count));
    // Seeking past the end is not an error by itself; a range that runs beyond the file shows up
    // here as a short count. The path exists, so this is not reported as missing.
    if (static_cast<std::uint64_t>(in.gcount()) != count) {
      return std::unexpected(Failure{false, where(path) + ": ends before byte " +
                                                std::to_string(offset + count)});
    }
    return out;
  }

  std::string where(const std::string& path) const override { return (root_ / path).string(); }

 private:
  // A static server follows links and reads what they name; so does this check.
  Got<void> open(const std::string& path, std::ifstream& in) const {
    std::error_code ec;
    // The overload with an error code does not throw. A link whose target is gone counts as
    // missing, while a path whose status cannot be determined falls through to "not a file".
    const auto status = fs::status(root_ / path, ec);
    if (status.type() == fs::file_type::not_found) {
      return std::unexpected(Failure{true, where(path) + ": missing"});
    }
    // The type is tested before opening because on some platforms a stream can open a folder and
    // fail only when it is read.
    if (status.type() != fs::file_type::regular) {
      return std::unexpected(Failure{false, where(path) + ": not a file"});
    }
    in.open(root_ / path, std::ios::binary);
    if (!in) return std::unexpected(Failure{false, where(path) + ": cannot be read"});
    return {};
  }

  fs::path root_;
};

class HttpsSource final : public TreeSource {
 public:
  HttpsSource(std::string base, net::HttpClient client)
      : base_(std::move(base)), client_(std::move(client)) {}

  Got<std::string> read(const std::string& path, std::uint64_t limit) const override {
    std::string body;
    bool too_large = false;
    const std::string url = where(path);
    const auto status = client_.get(url, net::RequestOptions{net::kManifestRequestTimeout, {}},
                                    [&](std::string_view piece) {
                                      // body never grows beyond limit, so the subtraction cannot
                                      // wrap, and nothing of the piece that would cross the limit
                                      // is kept.
                                      if (piece.size() > limit - body.size()) {
                                        too_large = true;
                                        return false;
                                      }
                                      body.append(piece);
                                      return true;
                                    });
    // Tested before the status, because a transfer the callback gave up may come back as a failed
    // one and would then be reported as a connection problem.
    if (too_large) {
      return std::unexpected(Failure{false, url + ": larger than a launcher accepts (at most " +
                                                std::to_string(limit) + " bytes)"});
    }
    if (!status) return std::unexpected(failure(url, status.error().text));
    if (*status != 200) return std::unexpected(unexpected_status(url, *status));
    return body;
  }

  // The pieces are handed on before the status is known, so a caller must discard what it built
  // from them when this fails. static_file() therefore looks at the result before it uses the
  // hash.
  Got<std::uint64_t> stream(const std::string& path, const PieceSink& on_piece) const override {
    std::uint64_t total = 0;
    const std::string url = where(path);
    const auto status = client_.get(url, net::RequestOptions{}, [&](std::string_view piece) {
      on_piece(piece);
      total += piece.size();
      return true;
    });
    if (!status) return std::unexpected(failure(url, status.error().text));
    if (*status != 200) return std::unexpected(unexpected_status(url, *status));
    return total;
  }

  Got<std::string> read_range(const std::string& path, std::uint64_t offset,
                              std::uint64_t count) const override {
    std::string body;
    bool too_long = false;
    const std::string url = where(path);
    net::RequestOptions options;
    options.range = net::ByteRange{offset, count};
    const auto status = client_.get(url, options, [&](std::string_view piece) {
      // A server that ignores the range starts sending the whole pack; the transfer is given up at
      // the first piece that goes beyond count.
      if (piece.size() > count - body.size()) {
        too_long = true;
        return false;
      }
      body.append(piece);
      return true;
    });
    if (!status && !too_long) return std::unexpected(failure(url, status.error().text));
    // Covers a body that is too long, a status other than 206 and a body that is too short. A 200
    // is refused even if its length happens to fit. The range in the text is inclusive: offset 100
    // with count 50 reads as 100-149.
    if (too_long || (status && *status != 206) || body.size() != count) {
      return std::unexpected(Failure{
          false, url + ": the server did not answer the range request for bytes " +
                     std::to_string(offset) + "-" + std::to_string(offset + count - 1) +
                     " with exactly those bytes (status 206), as launchers need"});
    }
    return body;
  }

  std::string where(const std::string& path) const override { return base_ + "/" + path; }

 private:
  // The client's error is compared as text, so a missing resource is recognised by building the
  // text for 404 and 410 with the same function and the same URL. The url passed in must be
  // exactly the one requested, or a missing path would be reported as unreadable.
  static Failure failure(const std::string& url, const std::string& text) {
    return Failure{text == net::detail::status_failure(404, url) ||
                       text == net::detail::status_failure(410, url),
                   text};
  }
  // A launcher takes a redirect's body as the document; for a check it is a problem either way.
  static Failure unexpected_status(const std::string& url, long status) {
    return Failure{false, url + ": status " + std::to_string(status) + " instead of 200"};
  }

  std::string base_;
  net::HttpClient client_;
};

const std::string kProduct = "builds/" + std::string(patching::kProductSegment);

std::string release_path(const patching::Release& r) {
  return kProduct + "/releases/" + r.version + "/" + r.manifest_digest;
}

struct ChunkRef {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  crypto::Sha256Digest digest{};
  std::string file;  // a file whose index names it, for the text
  // Offset comes first so that sorting puts neighbours in a pack side by side. The file name is
  // left out of both comparisons: a chunk named by two files' indexes compares equal and is read
  // once, while two entries at one offset with different digests both stay and are both checked.
  auto operator<=>(const ChunkRef& o) const { return std::tie(offset, size, digest) <=> std::tie(o.offset, o.size, o.digest); }
  bool operator==(const ChunkRef& o) const { return std::tie(offset, size, digest) == std::tie(o.offset, o.size, o.digest); }
};

class Checker {
 public:
  // The source and both callbacks are kept by reference and must outlive the checker.
  Checker(const TreeSource& source, const std::function<void(const Problem&)>& on_problem,
          const std::function<void(const CheckProgress&)>& on_progress)
      : source_(source), on_problem_(on_problem), on_progress_(on_progress) {}

  // An empty result means the problem has already been reported. The release is handed on only
  // after parsing and validation, because its version and digest become parts of the paths read
  // next.
  std::optional<patching::Release> current() {
    const std::string path = kProduct + "/current/check";
    auto body = source_.read(path, patching::kVersionInfoLimit);
    if (!body) return problem(path, body.error()), std::nullopt;
    auto release = patching::parse_release(*body);
    if (!release) {
      problem(path, ProblemKind::kDamaged,
              std::string(patching::kVersionInfoUnreadablePrefix) + release.error());
      return std::nullopt;
    }
    if (!patching::validate_release(*release)) {
      problem(path, ProblemKind::kDamaged, std::string(patching::kInvalidReleaseText));
      return std::nullopt;
    }
    return *release;
  }

  void release(const patching::Release& r) {
    const std::string key = r.version + "/" + r.manifest_digest;
    // A release can be both the current one and in the request's list. The key is recorded before
    // anything is read, so a broken release is also reported just once.
    if (!checked_releases_.insert(key).second) return;
    summary_.releases.push_back(key);
    const std::string dir = release_path(r);
    const std::string list_path = dir + "/fileList";
    auto body = source_.read(list_path, patching::kFileListLimit);
    if (!body) return problem(list_path, body.error());
    const std::string digest = crypto::sha256_hex(*body);
    // The digest is compared before the list is parsed. When this or a later test of the list
    // fails, its entries are not followed, so a bad list gives one problem instead of one for each
    // file.
    if (!text::iequals_ascii(digest, r.manifest_digest)) {
      return problem(list_path, ProblemKind::kDamaged,
                     "the file list's SHA-256 is " + digest + ", not the digest " +
                         r.manifest_digest + " that names it");
    }
    patching::ChunkIndexRefs refs;
    auto list = patching::parse_file_list(*body, &refs);
    if (!list) {
      return problem(list_path, ProblemKind::kDamaged,
                     std::string(patching::kFileListUnreadablePrefix) + list.error());
    }
    if (auto valid = patching::validate_file_list(*list); !valid) {
      return problem(list_path, ProblemKind::kDamaged, "a launcher refuses this list: " + valid.error());
    }

    // Each content once, with every entry that names it.
    std::map<std::string, std::vector<const patching::GameFile*>> contents;
    // The pointers refer to elements of list->files, which must not change while contents is in
    // use.
    for (const auto& f : list->files) contents[f.hash_name].push_back(&f);
    for (const auto& [hash_name, entries] : contents) {
      // The totals of the whole release are added before its first file is read. This needs a set
      // of its own: if checked_contents_ were used, static_file() would find each path already
      // there and skip it.
      if (seen_contents_.insert(dir + "/static/" + hash_name).second) {
        progress_.bytes_total += entries.front()->bytes;
      }
    }
    report_progress();
    for (const auto& [hash_name, entries] : contents) static_file(dir, hash_name, entries);

    std::map<std::string, std::uint64_t> sizes;
    // An index is parsed against the size of the file it describes, which stands in that file's
    // list entry, so sizes are looked up by name.
    for (const auto& f : list->files) sizes[f.name] = f.bytes;
    for (const auto& [name, ref] : refs) chunk_index(dir, name, sizes[name], ref);
  }

  // Every chunk the indexes named, pack by pack, in ranges as a launcher asks for them.
  void chunks() {
    for (auto& [pack, refs] : chunks_) {
      std::sort(refs.begin(), refs.end());
      // Duplicates go before the sizes are summed, so a chunk shared by several files or releases
      // counts once in the total.
      refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
      for (const auto& c : refs) progress_.bytes_total += c.size;
    }
    report_progress();
    auto sha = crypto::Sha256::create();
    if (!sha) return problem(kProduct + "/chunks", ProblemKind::kUnreadable, sha.error());
    for (const auto& [pack, refs] : chunks_) {
      const std::string path = kProduct + "/chunks/" + pack;
      std::size_t i = 0;
      while (i < refs.size()) {
        std::size_t end = i + 1;
        std::uint64_t length = refs[i].size;
        // Joins chunks while they touch and the sum stays within kMaxRange. Chunks of 1, 0.75 and
        // 0.5 MiB in a row give a range of 1.75 MiB, and the third starts a new one, since 2.25
        // MiB is too much. A gap or an overlap also ends the range. A single chunk above kMaxRange
        // is still asked for, alone.
        while (end < refs.size() && refs[end].offset == refs[i].offset + length &&
               length + refs[end].size <= kMaxRange) {
          length += refs[end].size;
          ++end;
        }
        // When this fails, the rest of the pack's chunks are neither counted nor added to
        // bytes_done, so the progress can end below its total.
        auto bytes = source_.read_range(path, refs[i].offset, length);
        if (!bytes) {
          problem(path, bytes.error());
          break;  // one text for a pack that is missing or cannot be read
        }
        for (std::size_t k = i; k < end; ++k) {
          ++summary_.chunks;
          const auto& c = refs[k];
          // Offsets count from the start of the pack, the buffer from the start of the range: with
          // a range from 4096, the chunk at 6144 begins at byte 2048 of the buffer.
          const std::string_view data(bytes->data() + (c.offset - refs[i].offset), c.size);
          sha->update(data);
          // One hasher serves all chunks, which relies on finish() leaving it ready for the next
          // one. It has to run for each chunk, or the bytes of two chunks would mix.
          if (sha->finish() != c.digest) {
            problem(path, ProblemKind::kDamaged,
                    "the chunk of " + std::to_string(c.size) + " bytes at offset " +
                        std::to_string(c.offset) + " does not match its SHA-256 " +
                        crypto::to_hex(c.digest) + " (of " + c.file + ")");
          }
          progress_.bytes_done += c.size;
        }
        report_progress();
        i = end;
      }
    }
  }

  CheckSummary summary() const { return summary_; }

 private:
  void static_file(const std::string& dir, const std::string& hash_name,
                   const std::vector<const patching::GameFile*>& entries) {
    const std::string path = dir + "/static/" + hash_name;
    if (!checked_contents_.insert(path).second) return;
    auto sha = crypto::Sha256::create();
    if (!sha) return problem(path, ProblemKind::kUnreadable, sha.error());
    std::uint64_t reported = 0;
    auto n = source_.stream(path, [&](std::string_view piece) {
      sha->update(piece);
      reported += piece.size();
      progress_.bytes_done += piece.size();
      report_progress();
    });
    // Counts contents tried, including those that fail; the byte count grows only with contents
    // read to their end.
    ++summary_.files;
    if (!n) return problem(path, n.error());
    summary_.bytes += *n;
    const std::string digest = sha->finish_hex();
    // Entries that share a content name may still state different sizes or checksums, so the one
    // digest is compared with each of them. The first mismatch ends the loop, which gives at most
    // one problem per content.
    for (const auto* f : entries) {
      if (*n != f->bytes) {
        return problem(path, ProblemKind::kDamaged,
                       std::to_string(*n) + " bytes, the file list says " +
                           std::to_string(f->bytes) + " (" + f->name + ")");
      }
      if (!text::iequals_ascii(digest, f->checksum)) {
        return problem(path, ProblemKind::kDamaged,
                       "SHA-256 " + digest + ", the file list says " + f->checksum + " (" +
                           f->name + ")");
      }
    }
  }

  void chunk_index(const std::string& dir, const std::string& name, std::uint64_t file_bytes,
                   const patching::ChunkIndexRef& ref) {
    const std::string list_path = dir + "/fileList";
    // The checksum becomes a file name below, so its form is tested first. This and the size limit
    // are faults of the list, so they are reported under the list's path.
    if (!crypto::is_sha256_hex(ref.checksum)) {
      return problem(list_path, ProblemKind::kDamaged,
                     std::string(patching::kIndexDamagedPrefix) + name);
    }
    if (ref.bytes > patching::kChunkIndexLimit) {
      return problem(list_path, ProblemKind::kDamaged,
                     std::string(patching::kIndexTooLargePrefix) + name);
    }
    const std::string path = dir + "/static/" + ref.checksum;
    if (!checked_contents_.insert(path).second) return;  // one index for several names
    auto body = source_.read(path, ref.bytes);
    if (!body) return problem(path, body.error());
    ++summary_.chunk_indexes;
    // read() has already refused a body longer than ref.bytes; the size test here catches a
    // shorter one.
    if (body->size() != ref.bytes || !text::iequals_ascii(crypto::sha256_hex(*body), ref.checksum)) {
      return problem(path, ProblemKind::kDamaged,
                     std::string(patching::kIndexVerificationPrefix) + name);
    }
    auto index = patching::parse_chunk_index(*body, file_bytes, name);
    if (!index) return problem(path, ProblemKind::kDamaged, index.error());
    for (const auto& c : index->chunks) {
      // c.pack is a position in this index's own table of packs, and another index may hold the
      // same pack elsewhere. Keying by the pack's digest, which is also its file name, brings the
      // chunks of all indexes together.
      chunks_[crypto::to_hex(index->packs[c.pack].digest)].push_back(
          {c.offset, c.size, c.digest, name});
    }
  }

  void problem(const std::string& path, const Failure& f) {
    problem(path, f.missing ? ProblemKind::kMissing : ProblemKind::kUnreadable, f.text);
  }
  // Problems pass through here, so the summary's count matches the calls of on_problem_. That
  // callback is called without a test and must be set; on_progress_ may be empty.
  void problem(const std::string& path, ProblemKind kind, std::string text) {
    ++summary_.problems;
    on_problem_(Problem{path, kind, std::move(text)});
  }
  void report_progress() {
    if (on_progress_) on_progress_(progress_);
  }

  const TreeSource& source_;
  const std::function<void(const Problem&)>& on_problem_;
  const std::function<void(const CheckProgress&)>& on_progress_;
  CheckSummary summary_;
  CheckProgress progress_;
  std::set<std::string> checked_releases_;
  // Static paths already in bytes_total; checked_contents_ holds those whose check has begun,
  // index files included.
  std::set<std::string> seen_contents_;
  std::set<std::string> checked_contents_;
  std::map<std::string, std::vector<ChunkRef>> chunks_;
};

}  // namespace

std::unique_ptr<TreeSource> folder_source(fs::path root) {
  return std::make_unique<FolderSource>(std::move(root));
}

std::unique_ptr<TreeSource> https_source(std::string base, net::HttpClient client) {
  return std::make_unique<HttpsSource>(std::move(base), std::move(client));
}

std::string_view problem_kind_name(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::kMissing:
      return "missing";
    case ProblemKind::kDamaged:
      return "damaged";
    case ProblemKind::kUnreadable:
      return "unreadable";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new kind is not handled above.
  return "damaged";
}

CheckSummary check_tree(const TreeSource& source, const CheckRequest& request,
                        const std::function<void(const Problem&)>& on_problem,
                        const std::function<void(const CheckProgress&)>& on_progress) {
  Checker checker(source, on_problem, on_progress);
  // The current release goes first, and one that request.releases names again is skipped inside
  // release().
  if (request.current) {
    if (auto current = checker.current()) checker.release(*current);
  }
  for (const auto& r : request.releases) checker.release(r);
  checker.chunks();
  return checker.summary();
}

Result<std::vector<patching::Release>> releases_in_folder(const fs::path& root) {
  const TreePaths tree(root);
  std::vector<patching::Release> out;
  std::error_code ec;
  // A tree with no releases folder is an empty result, not an error.
  if (!fs::exists(tree.releases, ec)) return out;
  for (const auto& v : fs::directory_iterator(tree.releases, ec)) {
    const std::string version = v.path().filename().string();
    // Names with a leading dot are a publish's staging folders, not releases.
    if (version.starts_with(".") || !v.is_directory()) continue;
    for (const auto& d : fs::directory_iterator(v.path(), ec)) {
      const std::string digest = d.path().filename().string();
      if (d.is_directory() && is_content_name(digest)) out.push_back({version, digest});
    }
  }
  if (ec) return fail(io_text(ec, tree.releases));
  // Folder iteration has no fixed order, so sorting makes the result repeatable. Versions compare
  // as text, not as numbers: "1.10" comes before "1.9".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.version, a.manifest_digest) < std::tie(b.version, b.manifest_digest);
  });
  return out;
}

}  // namespace dv::release
