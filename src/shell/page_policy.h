#pragma once
// Where the pages come from and what they may load. The production pages are served from the
// program's memory under our own scheme; a development build loads them from the Vite server.

#include <string>
#include <string_view>

namespace dv::shell {

inline constexpr std::string_view kPageScheme = "duskvale";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";
// ".invalid" never resolves, so no request for this host can ever leave the machine even if the
// web view did not hand it to us.
inline constexpr std::string_view kVirtualHostOrigin = "https://launcher.duskvale.invalid";

enum class PageSource { kEmbedded, kVirtualHost, kDevServer };

// "duskvale://app", "https://launcher.duskvale.invalid" or "http://localhost:1420", without a
// trailing slash.
[[nodiscard]] std::string page_origin(PageSource source);

// The address of one page ("index.html") or asset of the bundle.
[[nodiscard]] std::string page_url(PageSource source, std::string_view page);

// True when `url` is a page or asset of our own bundle (same origin, any path).
[[nodiscard]] bool is_own_page_url(PageSource source, std::string_view url);

// The Content-Security-Policy applied to every page. The development server's pages were made to
// talk to the embedded origin of the backend they run in.
[[nodiscard]] std::string content_security_policy(PageSource source);

}  // namespace dv::shell
