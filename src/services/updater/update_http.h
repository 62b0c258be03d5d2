#pragma once
// The two requests of the updater, on the shared HTTPS client: a small document into memory, and
// a large file streamed into an owner-only file. No redirects are followed; a status outside
// 200-299 fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/result.h"
#include "services/updater/http_rules.h"

namespace dv::updater {

// Called for every piece of the body with its size; the total is not announced by this client.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// The body of `url`, at most `limit` bytes. Failure texts describe the problem only (the caller
// says which request it was).
[[nodiscard]] Result<std::string> fetch_document(const HttpClientRules& rules, const std::string& url,
                                                 std::size_t limit);

// Streams `url` into the new file `target` (which must not exist), at most `limit` bytes.
[[nodiscard]] Result<> fetch_to_file(const HttpClientRules& rules, const std::string& url,
                                     const std::filesystem::path& target, std::uint64_t limit,
                                     const ChunkCallback& on_chunk);

}  // namespace dv::updater
