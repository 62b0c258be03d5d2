#pragma once
// The messages between the script interface in a page and the shell. A page sends one JSON
// object per call, {id?, kind, ...}; the shell answers every call exactly once with
// {id, ok: true, value} or {id, ok: false, error}.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"
#include "shell/permissions.h"

namespace dv::shell {

enum class BridgeKind {
  kInvoke,         // {command, args?}: an application command
  kListen,         // {event}
  kUnlisten,       // {event}
  kEmit,           // {event, payload?}
  kEmitTo,         // {target, event, payload?}
  kAppVersion,     // {}
  kCloseWindow,    // {}: the calling window
  kStartDragging,  // {}: the calling window
  kOpenUrl,        // {url}
};

struct BridgeCall {
  Json id;  // echoed in the answer; null when the page sent none
  BridgeKind kind = BridgeKind::kInvoke;
  std::string command;
  Json args = Json::object();
  std::string event;
  std::string target;
  Json payload;  // null when absent
  std::string url;
};

// Larger messages are refused unread: no call of this launcher comes near it.
inline constexpr std::size_t kMaxBridgeMessage = 1024 * 1024;

// A failed parse gives the shell's malformed-call text; `id` is filled whenever it could be read,
// so even a refused call is answered under its own id.
struct BridgeParseError {
  Json id;
  std::string message;
};
[[nodiscard]] std::expected<BridgeCall, BridgeParseError> parse_bridge_call(std::string_view text);

// The shell operation a kind needs, or nothing for application commands (their permission is
// checked by route_invoke).
[[nodiscard]] std::optional<ShellOperation> operation_of(BridgeKind kind);

// The name a refused shell operation is reported under, as the script interface spells it.
[[nodiscard]] std::string_view operation_name(ShellOperation operation);

// Event names: letters, digits, "-", "/", ":" and "_", at most 128 of them.
[[nodiscard]] bool valid_event_name(std::string_view name);

// Window labels of the same characters as event names.
[[nodiscard]] bool valid_window_label(std::string_view label);

// The answer text handed back to the page.
[[nodiscard]] std::string bridge_answer(const Json& id, const Result<Json>& outcome);

}  // namespace dv::shell
