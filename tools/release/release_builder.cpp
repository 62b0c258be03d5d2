#include "release_builder.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "crypto/sha256.h"
#include "lib/json.h"
#include "services/patching/file_rules.h"
#include "services/patching/protocol.h"
#include "services/patching/release_manifest.h"

namespace dv::release {
namespace {

namespace fs = std::filesystem;
using patching::GameFile;
using patching::RemoteFileListPayload;

std::string io_text(const std::error_code& ec, const fs::path& path) {
  return path.string() + ": " + ec.message();
}

Result<std::string> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  auto sha = crypto::Sha256::create();
  if (!sha) return fail(sha.error());
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) sha->update(std::string_view(buf.data(), n));
  }
  if (in.bad()) return fail("cannot read " + path.string());
  return sha->finish_hex();
}

// Every regular file and folder below source, names relative with "/"; links are refused so the
// release holds exactly what the folder shows.
Result<RemoteFileListPayload> scan_source(const fs::path& source,
                                          const std::function<void(const std::string&)>& progress) {
  RemoteFileListPayload list;
  list.directories.push_back("/");
  std::error_code ec;
  std::vector<fs::path> files;
  std::vector<std::string> folders;
  fs::recursive_directory_iterator it(source, ec);
  if (ec) return fail(io_text(ec, source));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_text(ec, it->path()));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_text(ec, it->path()));
    const std::string rel = it->path().lexically_relative(source).generic_string();
    if (fs::is_symlink(status)) return fail("links are not published: " + rel);
    if (fs::is_directory(status)) {
      folders.push_back(rel);
    } else if (fs::is_regular_file(status)) {
      files.push_back(it->path());
    } else {
      return fail("not a regular file or folder: " + rel);
    }
  }
  if (ec) return fail(io_text(ec, source));
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  list.directories.insert(list.directories.end(), folders.begin(), folders.end());
  std::size_t n = 0;
  for (const auto& f : files) {
    auto digest = hash_file(f);
    if (!digest) return fail(digest.error());
    GameFile entry;
    entry.name = f.lexically_relative(source).generic_string();
    entry.checksum = *digest;
    entry.hash_name = *digest;
    entry.bytes = fs::file_size(f, ec);
    if (ec) return fail(io_text(ec, f));
    list.files.push_back(std::move(entry));
    if (++n % 1000 == 0) progress("hashed " + std::to_string(n) + " of " + std::to_string(files.size()) + " files");
  }
  return list;
}

Result<std::string> file_list_json(const RemoteFileListPayload& list) {
  Json files = Json::array();
  for (const auto& f : list.files) {
    files.push_back(Json{{"hashName", f.hash_name},
                         {"name", f.name},
                         {"checksum", f.checksum},
                         {"bytes", f.bytes}});
  }
  try {
    return Json{{"files", files}, {"directories", list.directories}}.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("a file or folder name is not valid UTF-8");
  }
}

Result<> write_new_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return fail("cannot write " + path.string());
  return {};
}

std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

Result<PublishResult> publish_release(const PublishRequest& request,
                                      const std::function<void(const std::string&)>& progress) {
  if (auto v = patching::validate_release({request.version, std::string(64, '0')}); !v) {
    return fail("invalid version " + request.version + ": two decimal numbers joined by \".\"");
  }
  const fs::path product = request.root / "builds" / "duskvale";
  const fs::path releases = product / "releases";
  const fs::path final_dir = releases / request.version;
  std::error_code ec;
  if (fs::exists(final_dir, ec)) {
    return fail("release " + request.version + " is already published; publish a new version");
  }
  if (!fs::is_directory(request.source, ec)) return fail("not a folder: " + request.source.string());

  progress("scanning " + request.source.string());
  auto list = scan_source(request.source, progress);
  if (!list) return fail(list.error());
  // The launcher refuses a list it cannot install; so does the publisher, before anything is written.
  if (auto r = patching::validate_file_list(*list); !r) return fail(r.error());
  auto body = file_list_json(*list);
  if (!body) return fail(body.error());
  const std::string digest = crypto::sha256_hex(*body);

  // Everything is put together beside the final place and moved there in one rename.
  fs::create_directories(releases, ec);
  if (ec) return fail(io_text(ec, releases));
  const fs::path staging = releases / (".staging-" + request.version + "-" + random_suffix());
  const fs::path staged_release = staging / digest;
  fs::create_directories(staged_release / "static", ec);
  if (ec) return fail(io_text(ec, staged_release));
  auto cleanup = [&] { fs::remove_all(staging, ec); };

  PublishResult result;
  result.manifest_digest = digest;
  std::size_t n = 0;
  for (const auto& f : list->files) {
    const fs::path content = staged_release / "static" / f.hash_name;
    result.bytes += f.bytes;
    ++result.files;
    if (fs::exists(content, ec)) continue;  // the same content twice is stored once
    fs::copy_file(request.source / f.name, content, ec);
    if (ec) {
      cleanup();
      return fail(io_text(ec, request.source / f.name));
    }
    if (++n % 1000 == 0) progress("copied " + std::to_string(n) + " files");
  }
  if (auto w = write_new_file(staged_release / "fileList", *body); !w) {
    cleanup();
    return fail(w.error());
  }
  fs::rename(staging, final_dir, ec);
  if (ec) {
    cleanup();
    return fail(ec == std::errc::directory_not_empty || ec == std::errc::file_exists
                    ? "release " + request.version + " is already published; publish a new version"
                    : io_text(ec, final_dir));
  }
  result.release_dir = final_dir / digest;

  if (request.make_current) {
    const fs::path current = product / "current";
    fs::create_directories(current, ec);
    if (ec) return fail(io_text(ec, current));
    const std::string check = Json{{"version", request.version}, {"manifestDigest", digest}}.dump();
    const fs::path temp = current / (".check-" + random_suffix());
    if (auto w = write_new_file(temp, check); !w) return fail(w.error());
    // Clients see the old or the new version information, never a half-written one.
    fs::rename(temp, current / "check", ec);
    if (ec) {
      fs::remove(temp, ec);
      return fail(io_text(ec, current / "check"));
    }
  }
  return result;
}

}  // namespace dv::release
