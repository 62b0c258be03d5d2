#include "shell/browser_links.h"

#include <string>

#include "build_config.h"

namespace dv::shell {
namespace {

// Printable ASCII without the backslash: browsers read "\" as "/" in web addresses, and nothing
// the pages link to needs spaces, controls or non-ASCII characters unencoded.
bool plain_address(std::string_view url) {
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '\\') return false;
  }
  return !url.empty();
}

}  // namespace

Result<> check_browser_address(std::string_view url) {
  if (!plain_address(url)) return fail(std::string(kBrowserRefusedText));
  const std::string_view origin = build::kWebsiteOrigin;
  const std::string_view invite = build::kDiscordInvite;
  // The origin has no path, so anything after its "/" stays on the website's host.
  const std::string any_page = std::string(origin) + "/";
  if (url == origin || url.starts_with(any_page) || url == invite) return {};
  return fail(std::string(kBrowserRefusedText));
}

}  // namespace dv::shell
