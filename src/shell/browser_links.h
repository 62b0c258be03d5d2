#pragma once
// The addresses a page may open in the user's browser: any page of the project website, its root
// and the Discord invitation. Everything else is refused before a browser is started.

#include <string_view>

#include "lib/result.h"

namespace dv::shell {

inline constexpr std::string_view kBrowserRefusedText =
    "Only the Duskvale website and the Discord invitation can be opened in the browser.";

[[nodiscard]] Result<> check_browser_address(std::string_view url);

}  // namespace dv::shell
