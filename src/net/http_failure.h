#pragma once
// The failure texts both HTTP backends give, so that a player reads the same words on every
// system for the same event.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace dv::net::detail {

inline constexpr std::string_view kSendingFailed = "error sending request";
inline constexpr std::string_view kReadingFailed = "error reading response body";
inline constexpr std::string_view kTimedOut = "operation timed out";

// " for url (<url>)"
[[nodiscard]] std::string url_suffix(const std::string& url);

// "HTTP status server error (503 Service Unavailable) for url (<url>)"
[[nodiscard]] std::string status_failure(long status, const std::string& url);

// The read time-out: no byte for read_timeout, before the head (head_done false) or in the body.
[[nodiscard]] std::string silence_failure(bool head_done, const std::string& url,
                                          std::chrono::milliseconds read_timeout);

// "<what> for url (<url>): <detail>"
[[nodiscard]] std::string transfer_failure(std::string_view what, const std::string& url,
                                           std::string_view detail);

inline constexpr std::string_view kChainNotCheckedText =
    "SSL certificate problem: the server's certificate was not checked";

// Where the client trusts roots of its own (SSL_CERT_FILE), the system's check lets an unknown
// root through and the chain is checked by the client itself during the send. A response is
// accepted only when that check ran and passed: its failure, or kChainNotCheckedText when it never
// ran; nothing when the client's own check is not needed (`own_roots` false) or passed.
[[nodiscard]] std::optional<std::string> own_roots_failure(bool own_roots, bool chain_checked,
                                                           const std::optional<std::string>& chain_failure);

// True for the statuses a transfer refuses (its body is never read).
[[nodiscard]] constexpr bool is_error_status(long status) { return status >= 400 && status <= 599; }

}  // namespace dv::net::detail
