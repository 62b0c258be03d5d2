#pragma once
// The script interface of our pages, the same in every window backend: window.__DUSKVALE__ and the
// drag regions. It hands each call to the backend's bridge script as a "duskvale:call" DOM event
// carrying JSON text, and takes answers and events back as "duskvale:answer" and
// "duskvale:event"; only the bridge script knows how the web view carries messages.

#include <string_view>

namespace dv::shell {

[[nodiscard]] std::string_view page_script();

}  // namespace dv::shell
