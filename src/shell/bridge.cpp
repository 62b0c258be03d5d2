/*
 * Turns the text of one page call into a checked BridgeCall and turns an outcome back into answer
 * text. parse_bridge_call works from the outside in: size, JSON, object, id, kind, then the
 * members that kind needs, stopping at the first mistake. The caller then passes the kind to
 * operation_of to learn which permission to check, and names a refused operation with
 * operation_name. The functions share no mutable state.
 */
#include "shell/bridge.h"

#include <array>
#include <exception>
#include <utility>

#include "shell/invoke.h"

namespace dv::shell {
namespace {

struct KindName {
  std::string_view name;
  BridgeKind kind;
};

// The spellings a page may use. parse_bridge_call compares them exactly, case included, so a new
// BridgeKind stays unreachable from a page until it has a row here.
constexpr std::array<KindName, 9> kKinds = {{
    {"invoke", BridgeKind::kInvoke},
    {"listen", BridgeKind::kListen},
    {"unlisten", BridgeKind::kUnlisten},
    {"emit", BridgeKind::kEmit},
    {"emit_to", BridgeKind::kEmitTo},
    {"app_version", BridgeKind::kAppVersion},
    {"close_window", BridgeKind::kCloseWindow},
    {"start_dragging", BridgeKind::kStartDragging},
    {"open_url", BridgeKind::kOpenUrl},
}};

// Works on bytes, not characters: a non-ASCII letter fails at its first byte, and a name of 128
// bytes passes while one of 129 does not.
bool name_chars(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::unexpected<BridgeParseError> malformed(Json id, std::string_view detail) {
  return std::unexpected(BridgeParseError{std::move(id), malformed_call_text(detail)});
}

// A required string member; `what` names it in the refusal.
std::expected<std::string, std::string> string_member(const Json& call, const char* key) {
  const auto it = call.find(key);
  if (it == call.end()) return std::unexpected(std::string("missing ") + key);
  if (!it->is_string()) return std::unexpected(std::string(key) + " must be a string");
  return it->get<std::string>();
}

}  // namespace

bool valid_event_name(std::string_view name) { return name_chars(name); }
bool valid_window_label(std::string_view label) { return name_chars(label); }

std::expected<BridgeCall, BridgeParseError> parse_bridge_call(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse. Its id is unknown at this point,
  // hence the null id in the refusal.
  if (text.size() > kMaxBridgeMessage) return malformed(nullptr, "the message is too large");
  Json call;
  try {
    call = Json::parse(text);
  } catch (const std::exception&) {
    return malformed(nullptr, "the message is not JSON");
  }
  if (!call.is_object()) return malformed(nullptr, "the message is not a JSON object");

  BridgeCall out;
  // The id is read before the other members so that later refusals can carry it. 7, "a" and null
  // are accepted; 1.5, true or an object is refused under a null id, as there is nothing usable to
  // echo.
  if (const auto it = call.find("id"); it != call.end()) {
    if (!it->is_number_integer() && !it->is_string() && !it->is_null()) {
      return malformed(nullptr, "id must be a number or a string");
    }
    out.id = *it;
  }
  const auto kind = string_member(call, "kind");
  if (!kind) return malformed(out.id, kind.error());
  bool known = false;
  for (const auto& k : kKinds) {
    if (k.name == *kind) {
      out.kind = k.kind;
      known = true;
    }
  }
  if (!known) return malformed(out.id, "unknown kind " + *kind);

  // A missing payload leaves out.payload null, so receivers cannot tell it from a payload sent as
  // null.
  auto payload_member = [&] {
    if (const auto it = call.find("payload"); it != call.end()) out.payload = *it;
  };
  // Shared by the four event kinds; out.event is set only after the name has passed, and the error
  // text is wrapped by the caller, which knows the id.
  auto event_member = [&]() -> std::expected<void, std::string> {
    auto event = string_member(call, "event");
    if (!event) return std::unexpected(event.error());
    if (!valid_event_name(*event)) return std::unexpected("invalid event name " + *event);
    out.event = std::move(*event);
    return {};
  };

  switch (out.kind) {
    case BridgeKind::kInvoke: {
      auto command = string_member(call, "command");
      if (!command) return malformed(out.id, command.error());
      out.command = std::move(*command);
      // Missing and null args both keep the default empty object, so a command handler gets an
      // object in either case.
      if (const auto it = call.find("args"); it != call.end() && !it->is_null()) {
        if (!it->is_object()) return malformed(out.id, "args must be a JSON object");
        out.args = *it;
      }
      break;
    }
    case BridgeKind::kListen:
    case BridgeKind::kUnlisten:
      if (auto e = event_member(); !e) return malformed(out.id, e.error());
      break;
    case BridgeKind::kEmit:
      if (auto e = event_member(); !e) return malformed(out.id, e.error());
      payload_member();
      break;
    case BridgeKind::kEmitTo: {
      auto target = string_member(call, "target");
      if (!target) return malformed(out.id, target.error());
      if (!valid_window_label(*target)) return malformed(out.id, "invalid window label " + *target);
      out.target = std::move(*target);
      if (auto e = event_member(); !e) return malformed(out.id, e.error());
      payload_member();
      break;
    }
    case BridgeKind::kOpenUrl: {
      auto url = string_member(call, "url");
      if (!url) return malformed(out.id, url.error());
      out.url = std::move(*url);
      break;
    }
    case BridgeKind::kAppVersion:
    case BridgeKind::kCloseWindow:
    case BridgeKind::kStartDragging:
      break;
  }
  return out;
}

// An empty result tells the caller to skip the shell's window check, so a kind added here with
// nullopt would run without one.
std::optional<ShellOperation> operation_of(BridgeKind kind) {
  switch (kind) {
    case BridgeKind::kInvoke:
      return std::nullopt;
    case BridgeKind::kListen:
      return ShellOperation::kListen;
    case BridgeKind::kUnlisten:
      return ShellOperation::kUnlisten;
    case BridgeKind::kEmit:
      return ShellOperation::kEmit;
    case BridgeKind::kEmitTo:
      return ShellOperation::kEmitTo;
    case BridgeKind::kAppVersion:
      return ShellOperation::kAppVersion;
    case BridgeKind::kCloseWindow:
      return ShellOperation::kCloseWindow;
    case BridgeKind::kStartDragging:
      return ShellOperation::kStartDragging;
    case BridgeKind::kOpenUrl:
      return ShellOperation::kOpenUrl;
  }
  // Reached only by a value outside the enumeration. The switch has no default label, which lets
  // compiler warnings point at a kind that was added but not mapped.
  return std::nullopt;
}

std::string_view operation_name(ShellOperation operation) {
  switch (operation) {
    case ShellOperation::kAppVersion:
      return "app.getVersion";
    case ShellOperation::kEmit:
      return "emit";
    case ShellOperation::kEmitTo:
      return "emitTo";
    case ShellOperation::kListen:
      return "listen";
    case ShellOperation::kUnlisten:
      return "unlisten";
    case ShellOperation::kCloseWindow:
      return "window.close";
    case ShellOperation::kStartDragging:
      return "window.startDragging";
    case ShellOperation::kOpenUrl:
      return "opener.openUrl";
  }
  return "unknown";
}

// The id goes back unchanged, so the page can match the answer to its call. The text is compact,
// on one line, and keeps non-ASCII characters as they are.
std::string bridge_answer(const Json& id, const Result<Json>& outcome) {
  Json answer = Json::object();
  answer["id"] = id;
  if (outcome) {
    answer["ok"] = true;
    answer["value"] = *outcome;
  } else {
    answer["ok"] = false;
    answer["error"] = outcome.error();
  }
  // Texts from the file system may carry bytes that are not UTF-8; they are replaced rather than
  // losing the answer.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dv::shell
