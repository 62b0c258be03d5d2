#include "shell/gtk/script_interface.h"

namespace dv::gtk {
namespace {

// The only holder of the message handler. Answers from the shell are JSON text
// {id, ok, value | error}; a failure of the channel itself becomes such an answer too, so every
// call of the page is settled.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const doc = document;
  const channel = window.webkit.messageHandlers.duskvale;
  doc.addEventListener('duskvale:call', (e) => {
    const text = typeof e.detail === 'string' ? e.detail : '';
    let id = null;
    try { const parsed = JSON.parse(text); if (parsed && parsed.id !== undefined) id = parsed.id; } catch {}
    const answer = (reply) => doc.dispatchEvent(new CustomEvent('duskvale:answer', { detail: reply }));
    channel.postMessage(text).then(
      (reply) => answer(String(reply)),
      (error) => answer(JSON.stringify({ id, ok: false, error: String(error && error.message || error) })));
  });
  globalThis.__duskvaleDeliver = (message) =>
    doc.dispatchEvent(new CustomEvent('duskvale:event', { detail: JSON.stringify(message) }));
})();
)JS";

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

std::string deliver_event_script(std::string_view event_json) {
  std::string script = "globalThis.__duskvaleDeliver && globalThis.__duskvaleDeliver(";
  script += event_json;
  script += ");";
  return script;
}

}  // namespace dv::gtk
