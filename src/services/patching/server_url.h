#pragma once
// The rule every patch server and launcher update feed address must satisfy before the launcher
// sends anything to it.

#include <string_view>

#include "lib/result.h"

namespace dv::patching {

inline constexpr std::string_view kInsecureServerUrlMessage =
    "The update server address is invalid. It must use HTTPS.";

// Succeeds for an absolute "https" URL with a host and no user name, password, query or
// fragment (any port and path prefix are fine), written exactly as the URL rules write it apart
// from the letter case of the scheme and host and a final "/": "https://" in full, the host in
// its ASCII form, no default port, no character the rules percent-encode, no dot segment, no
// backslash, no blank or control. A text that does not parse as a URL fails with the URL
// parser's description; any other refusal fails with kInsecureServerUrlMessage.
[[nodiscard]] Result<> check_patch_server_url(std::string_view base);

}  // namespace dv::patching
