#pragma once
// The patch server protocol: where the version information, the file list and the file content
// live, how the first two are fetched with their size and time limits, and how the file list is
// authenticated against the version information before it is read.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/failure.h"
#include "lib/result.h"
#include "net/http_client.h"
#include "services/patching/release_manifest.h"

namespace dv::patching {

inline constexpr std::string_view kProductSegment = "duskvale";
inline constexpr std::size_t kVersionInfoLimit = 4096;
inline constexpr std::size_t kFileListLimit = 16777216;

inline constexpr std::string_view kResponseTooLargeText =
    "The update server response exceeds the supported size.";
inline constexpr std::string_view kInvalidReleaseText =
    "The update server returned an invalid game version or checksum.";
inline constexpr std::string_view kVersionInfoUnreadablePrefix =
    "The update server returned invalid version information: ";
inline constexpr std::string_view kFileListVerificationText =
    "The downloaded file list failed verification. Retry the update.";
inline constexpr std::string_view kFileListUnreadablePrefix =
    "The update file list could not be read: ";

// Request URLs: the base address is used verbatim as their prefix, nothing is percent-encoded
// (the release check and the file rules keep the other parts to characters that need none).
[[nodiscard]] std::string version_info_url(std::string_view base);
[[nodiscard]] std::string file_list_url(std::string_view base, const Release& release);
[[nodiscard]] std::string content_url(std::string_view base, const Release& release,
                                      std::string_view hash_name);

// The client every patch run and diagnostics run uses for all of its requests.
[[nodiscard]] net::HttpClient create_patch_http_client();

// GET with a total limit of 30 seconds; a body larger than `limit` is refused as soon as a piece
// would pass it. Any status outside 400-599 is accepted.
[[nodiscard]] Outcome<std::string> fetch_limited(const net::HttpClient& client, const std::string& url,
                                                std::size_t limit);

// version: two decimal numbers of at most 4294967295 joined by "."; manifestDigest: 64 hex digits.
[[nodiscard]] Result<> validate_release(const Release& release);

struct ReleaseManifest {
  Release release;
  RemoteFileListPayload list;  // has passed validate_file_list
  ChunkIndexRefs chunk_indexes;
  std::vector<std::string> mirrors;  // as the version information lists them, unchecked
};

// Version information, then the file list it names, verified by its SHA-256 before it is parsed,
// then validated as a whole.
[[nodiscard]] Result<ReleaseManifest> fetch_release_manifest(const net::HttpClient& client,
                                                             std::string_view base);

}  // namespace dv::patching
