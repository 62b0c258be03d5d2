/*
 * Builds the request addresses for a release and turns two server responses into one checked
 * ReleaseManifest. fetch_release_manifest drives the work: it reads the version information
 * through fetch_limited, checks it with validate_release, and only then puts the version and
 * digest into the file list address. The digest taken from the first response must match the
 * second body before that body is parsed. A failure at one of these steps returns at once with its
 * text, so callers get either a complete manifest or none.
 */
#include "services/patching/protocol.h"

#include "crypto/sha256.h"
#include "lib/text.h"
#include "services/patching/file_rules.h"

namespace dv::patching {

std::string version_info_url(std::string_view base) {
  return std::string(base) + "/builds/" + std::string(kProductSegment) + "/current/check";
}

std::string file_list_url(std::string_view base, const Release& release) {
  return std::string(base) + "/builds/" + std::string(kProductSegment) + "/releases/" +
         release.version + "/" + release.manifest_digest + "/fileList";
}

std::string content_url(std::string_view base, const Release& release, std::string_view hash_name) {
  return std::string(base) + "/builds/" + std::string(kProductSegment) + "/releases/" +
         release.version + "/" + release.manifest_digest + "/static/" + std::string(hash_name);
}

net::HttpClient create_patch_http_client() { return net::HttpClient::create_patch_client(); }

Outcome<std::string> fetch_limited(const net::HttpClient& client, const std::string& url,
                                  std::size_t limit) {
  std::string body;
  bool too_large = false;
  const auto status = client.get(url, net::RequestOptions{net::kManifestRequestTimeout, {}},
                                 [&](std::string_view piece) {
                                   // The body never grows past the limit, so this subtraction
                                   // cannot wrap. With a limit of 4096 and 4000 bytes held, room
                                   // is 96: a piece of 96 is kept, one of 97 is refused whole.
                                   const std::size_t room = limit - body.size();
                                   if (piece.size() > room) {
                                     too_large = true;
                                     return false;
                                   }
                                   body.append(piece);
                                   return true;
                                 });
  // Tested before the status, so a transfer stopped by the callback is reported as too large
  // whatever get returned for it.
  if (too_large) return fail(FailureKind::kDigest, std::string(kResponseTooLargeText));
  if (!status) return std::unexpected(status.error());
  return body;
}

namespace {

bool is_u32_decimal(std::string_view part) {
  if (part.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return false;
    // The value is at most 4294967295 before this step, so ten times it plus nine still fits in 64
    // bits; "4294967296" is refused at its last digit.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;  // leading zeros never push the value up
  }
  return true;
}

}  // namespace

Result<> validate_release(const Release& release) {
  const std::string_view version = release.version;
  // Exactly one dot with digits on both sides: "1.2.3" fails on its second dot, "7." and ".7" on
  // the empty part. The npos test must stay first, because the later terms compute with dot.
  const auto dot = version.find('.');
  const bool version_ok = dot != std::string_view::npos &&
                          version.find('.', dot + 1) == std::string_view::npos &&
                          is_u32_decimal(version.substr(0, dot)) &&
                          is_u32_decimal(version.substr(dot + 1));
  if (!version_ok || !crypto::is_sha256_hex(release.manifest_digest)) {
    return fail(std::string(kInvalidReleaseText));
  }
  return {};
}

Result<ReleaseManifest> fetch_release_manifest(const net::HttpClient& client, std::string_view base) {
  auto body1 = fetch_limited(client, version_info_url(base), kVersionInfoLimit);
  if (!body1) return fail(body1.error().text);
  auto release = parse_release(*body1);
  if (!release) return fail(std::string(kVersionInfoUnreadablePrefix) + release.error());
  // Must come before file_list_url, which copies both fields into the path unchanged.
  if (auto r = validate_release(*release); !r) return fail(r.error());

  auto body2 = fetch_limited(client, file_list_url(base, *release), kFileListLimit);
  if (!body2) return fail(body2.error().text);
  // The list is authenticated before a single byte of it is interpreted.
  if (!text::iequals_ascii(crypto::sha256_hex(*body2), release->manifest_digest)) {
    return fail(std::string(kFileListVerificationText));
  }
  ChunkIndexRefs chunk_indexes;
  auto list = parse_file_list(*body2, &chunk_indexes);
  if (!list) return fail(std::string(kFileListUnreadablePrefix) + list.error());
  if (auto r = validate_file_list(*list); !r) return fail(r.error());
  // The mirrors are read from the first body in a separate pass that cannot fail, so a bad mirror
  // list costs the mirrors and not the manifest.
  return ReleaseManifest{std::move(*release), std::move(*list), std::move(chunk_indexes),
                         parse_release_mirrors(*body1)};
}

}  // namespace dv::patching
