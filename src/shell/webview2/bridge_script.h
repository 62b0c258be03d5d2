#pragma once
// The script WebView2 runs at the start of every document: our page interface (shared with the
// other backends) and the bridge that carries its calls over the web view's message channel.
// WebView2 runs such scripts in every document of the window, so the script itself checks that
// it stands in the top frame of a page of ours; anywhere else it does nothing.

#include <string>
#include <string_view>

namespace dv::webview2 {

[[nodiscard]] std::string document_script();

// The messages the shell posts to a page (JSON text): an answer to a call, or an event.
[[nodiscard]] std::string answer_message(std::string_view answer_json);
[[nodiscard]] std::string event_message(std::string_view event_json);

}  // namespace dv::webview2
