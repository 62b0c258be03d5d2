#pragma once
// The launcher's one download limit: every transfer of the HTTP client (both backends, every
// request of a patch run, the chunk ranges and the launcher's own update alike) takes the bytes it
// receives from this bucket before they reach their receiver. 0 means no limit, and then a
// transfer pays one atomic read per piece.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dv::net {

// The smallest limit other than none: a slower one would let servers end idle connections.
inline constexpr std::uint64_t kMinimumDownloadLimit = 1024;

// Sets the limit in bytes per second (0: none); transfers waiting for bytes go on at once under
// the new limit.
void set_download_limit(std::uint64_t bytes_per_second);
[[nodiscard]] std::uint64_t download_limit();

// Paused, no transfer hands on another byte (each waits before its next piece) until continued;
// the connections stay as they are, and a server may close one that waits long.
void pause_downloads(bool paused);
[[nodiscard]] bool downloads_paused();
// How many pauses have begun so far: a transfer that fails after this changed may have lost its
// connection to the pause (a server closes one that cannot send for a while).
[[nodiscard]] std::uint64_t download_pauses();

// Called by the backends with each piece received; returns once the limit allows the piece and
// the downloads are not paused.
void take_download_bytes(std::size_t bytes);

// "500K", "4M", "1048576", "0" (K and M are 1024 and 1048576, either case); nothing when the text
// is not such a rate or names one above 0 but below kMinimumDownloadLimit.
[[nodiscard]] std::optional<std::uint64_t> parse_download_limit(std::string_view text);

}  // namespace dv::net
