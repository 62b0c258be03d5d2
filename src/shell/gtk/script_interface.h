#pragma once
// The script interface injected into every page of ours, at document start, top frame only.
//
// Two scripts: `shell::page_script` defines window.__DUSKVALE__ in the page's own world; `bridge_script`
// runs in a separate script world that alone can reach the shell's message handler. The page
// world hands calls to the bridge world as DOM events carrying JSON text, so neither the page's
// scripts nor a frame of another origin ever holds the handler itself.

#include <string>
#include <string_view>

#include "shell/script_interface.h"

namespace dv::gtk {

inline constexpr const char* kBridgeWorld = "duskvale-bridge";
inline constexpr const char* kMessageHandler = "duskvale";

using shell::page_script;
[[nodiscard]] std::string_view bridge_script();

// Script for the bridge world that hands an event {event, payload} (JSON text) to the page.
[[nodiscard]] std::string deliver_event_script(std::string_view event_json);

}  // namespace dv::gtk
