#include "shell/command_router.h"

#include "shell/bridge.h"
#include "shell/invoke.h"
#include "shell/permissions.h"

namespace dv::shell {

PageAnswer::~PageAnswer() { send(fail(std::string(kUnansweredText))); }

void PageAnswer::send(const Result<Json>& outcome) {
  if (answered_.exchange(true)) return;
  if (deliver_) deliver_(bridge_answer(id_, outcome));
}

std::string event_message_json(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = std::string(event);
  message["payload"] = payload;
  return message.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string no_window_text(std::string_view label) {
  return "No window labelled \"" + std::string(label) + "\" is open.";
}

void CommandRouter::route(std::string_view label, std::string_view text,
                          const std::shared_ptr<PageAnswer>& answer) {
  auto call = parse_bridge_call(text);
  if (!call) {
    answer->set_id(call.error().id);
    answer->send(fail(call.error().message));
    return;
  }
  answer->set_id(call->id);
  const std::string window(label);
  if (const auto operation = operation_of(call->kind)) {
    if (!window_may_use(window, *operation)) {
      answer->send(fail(refused_text(operation_name(*operation), window)));
      return;
    }
  }

  switch (call->kind) {
    case BridgeKind::kInvoke:
      if (!invoke_) {
        answer->send(fail(unknown_command_text(call->command)));
        return;
      }
      invoke_(window, std::move(call->command), std::move(call->args),
              [answer](Result<Json> outcome) { answer->send(outcome); });
      return;
    case BridgeKind::kListen:
      ++listening_[window][call->event];
      answer->send(Json(nullptr));
      return;
    case BridgeKind::kUnlisten:
      if (const auto w = listening_.find(window); w != listening_.end()) {
        if (const auto it = w->second.find(call->event); it != w->second.end()) {
          if (--it->second <= 0) w->second.erase(it);
        }
      }
      answer->send(Json(nullptr));
      return;
    case BridgeKind::kEmit:
      backend_.emit_all(call->event, call->payload);
      answer->send(Json(nullptr));
      return;
    case BridgeKind::kEmitTo: {
      if (!backend_.window_exists(call->target)) {
        answer->send(fail(no_window_text(call->target)));
        return;
      }
      // Delivered after this call returns, in the order events are sent.
      backend_.post([this, target = call->target, event = call->event,
                     message = event_message_json(call->event, call->payload)] {
        if (backend_.window_exists(target) && listens(target, event)) {
          backend_.deliver_event(target, message);
        }
      });
      answer->send(Json(nullptr));
      return;
    }
    case BridgeKind::kAppVersion:
      answer->send(Json(backend_.app_version()));
      return;
    case BridgeKind::kCloseWindow:
      // Answered first: the page goes with its window.
      answer->send(Json(nullptr));
      backend_.post([this, window] { backend_.close_window(window); });
      return;
    case BridgeKind::kStartDragging: {
      auto dragged = backend_.start_dragging(window);
      answer->send(dragged ? Result<Json>(Json(nullptr)) : Result<Json>(fail(dragged.error())));
      return;
    }
    case BridgeKind::kOpenUrl: {
      auto opened = backend_.open_url(call->url);
      answer->send(opened ? Result<Json>(Json(nullptr)) : Result<Json>(fail(opened.error())));
      return;
    }
  }
}

void CommandRouter::page_started(std::string_view label) {
  if (const auto it = listening_.find(label); it != listening_.end()) it->second.clear();
}

void CommandRouter::window_closed(std::string_view label) {
  if (const auto it = listening_.find(label); it != listening_.end()) listening_.erase(it);
}

bool CommandRouter::listens(std::string_view label, std::string_view event) const {
  const auto it = listening_.find(label);
  return it != listening_.end() && it->second.contains(event);
}

void CommandRouter::deliver(std::string_view event, const std::string& message_json) {
  for (const auto& [label, events] : listening_) {
    if (events.contains(event)) backend_.deliver_event(label, message_json);
  }
}

}  // namespace dv::shell
