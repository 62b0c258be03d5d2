#include "shell/webview2/bridge_script.h"

#include "shell/page_policy.h"
#include "shell/script_interface.h"

namespace dv::webview2 {
namespace {

// Answers and events arrive as {answer: {...}} or {event: {...}} and go to the page interface as
// the DOM events it listens for; a call the channel cannot take is answered with the failure, so
// every call of the page is settled.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const doc = document;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const hand = (type, value) => doc.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(value) }));
  doc.addEventListener('duskvale:call', (e) => {
    const text = typeof e.detail === 'string' ? e.detail : '';
    try {
      channel.postMessage(text);
    } catch (error) {
      let id = null;
      try { const parsed = JSON.parse(text); if (parsed && parsed.id !== undefined) id = parsed.id; } catch {}
      hand('duskvale:answer', { id, ok: false, error: String(error && error.message || error) });
    }
  });
  channel.addEventListener('message', (e) => {
    const message = e.data;
    if (!message || typeof message !== 'object') return;
    if (message.answer !== undefined) hand('duskvale:answer', message.answer);
    else if (message.event !== undefined) hand('duskvale:event', message.event);
  });
})();
)JS";

}  // namespace

std::string document_script() {
  const std::string origin = shell::page_origin(shell::PageSource::kVirtualHost);
  std::string script = "if (window.top === window && window.location.origin === '";
  script += origin;
  script += "') {\n";
  script += shell::page_script();
  script += kBridge;
  script += "}\n";
  return script;
}

std::string answer_message(std::string_view answer_json) {
  return "{\"answer\":" + std::string(answer_json) + "}";
}

std::string event_message(std::string_view event_json) {
  return "{\"event\":" + std::string(event_json) + "}";
}

}  // namespace dv::webview2
