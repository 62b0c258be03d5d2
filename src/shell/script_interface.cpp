/*
 * Holds the script that gives a page its interface to the shell and hands it out as text. In the
 * page, send numbers each call, keeps its promise functions in a pending map and dispatches the
 * call as JSON in a DOM event; the answer event with the same id settles the promise and removes
 * the entry. Shell events take another path: they are looked up by name in a map of handlers and
 * passed to each one. An answer with an unknown id, or a message that is not valid JSON, is
 * dropped.
 */
#include "shell/script_interface.h"

namespace dv::shell {
namespace {

// window.__DUSKVALE__:
//   invoke(command, args?)            -> Promise<any>, rejects with the message text
//   listen(event, handler)            -> Promise<() => void> (the unlisten function)
//   emit(event, payload?)             -> Promise<void>
//   emitTo(target, event, payload?)   -> Promise<void>
//   app.getVersion()                  -> Promise<string>
//   window.close()                    -> Promise<void>, closes the calling window
//   window.startDragging()            -> Promise<void>
//   opener.openUrl(url)               -> Promise<void>
// and drag regions: a primary-button press on an element marked data-drag-region (but not on a
// control inside it) moves the window.
constexpr std::string_view kPageScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__DUSKVALE__')) return;
  const doc = document;
  const CALL = 'duskvale:call';
  const ANSWER = 'duskvale:answer';
  const EVENT = 'duskvale:event';
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;

  const textOf = (error) => {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  };

  doc.addEventListener(ANSWER, (e) => {
    let answer;
    try { answer = JSON.parse(e.detail); } catch { return; }
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.ok) waiting.resolve(answer.value); else waiting.reject(answer.error);
  });

  doc.addEventListener(EVENT, (e) => {
    let message;
    try { message = JSON.parse(e.detail); } catch { return; }
    const set = handlers.get(message.event);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try { handler(message.payload); } catch (error) { console.error(error); }
    }
  });

  const send = (kind, fields) => new Promise((resolve, reject) => {
    const id = nextCall++;
    let text;
    try {
      text = JSON.stringify(Object.assign({ id, kind }, fields));
    } catch (error) {
      reject(textOf(error));
      return;
    }
    pending.set(id, { resolve, reject });
    doc.dispatchEvent(new CustomEvent(CALL, { detail: text }));
  });
  const nothing = () => undefined;

  const api = {
    invoke: (command, args) => send('invoke', { command, args: args === undefined ? {} : args }),
    listen: (event, handler) => {
      if (typeof handler !== 'function') return Promise.reject('listen needs a handler function.');
      // Kept before the shell knows, so no event sent after the answer can slip past.
      const id = nextHandler++;
      let set = handlers.get(event);
      if (!set) { set = new Map(); handlers.set(event, set); }
      set.set(id, handler);
      const remove = () => {
        const current = handlers.get(event);
        if (!current || !current.delete(id)) return false;
        if (current.size === 0) handlers.delete(event);
        return true;
      };
      return send('listen', { event }).then(() => () => {
        if (remove()) send('unlisten', { event }).catch(nothing);
      }, (error) => { remove(); throw error; });
    },
    emit: (event, payload) => send('emit', { event, payload: payload === undefined ? null : payload }).then(nothing),
    emitTo: (target, event, payload) =>
      send('emit_to', { target, event, payload: payload === undefined ? null : payload }).then(nothing),
    app: Object.freeze({ getVersion: () => send('app_version', {}) }),
    window: Object.freeze({
      close: () => send('close_window', {}).then(nothing),
      startDragging: () => send('start_dragging', {}).then(nothing),
    }),
    opener: Object.freeze({ openUrl: (url) => send('open_url', { url }).then(nothing) }),
  };
  Object.defineProperty(window, '__DUSKVALE__', {
    value: Object.freeze(api), writable: false, configurable: false, enumerable: false,
  });

  const CONTROLS = 'button, a, input, textarea, select, label, option, summary, [contenteditable], [role="button"]';
  doc.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-drag-region]');
    if (!region) return;
    const control = e.target.closest(CONTROLS);
    if (control && region.contains(control)) return;
    e.preventDefault();
    api.window.startDragging().catch(nothing);
  });
})();
)JS";

}  // namespace

// The view is of a static literal and stays valid for the whole run. The script's order matters:
// dispatchEvent runs its listeners before it returns, and the bridge may answer a failed call at
// once, so the pending entry is made first. For example, a page's first invoke("start_game") sends
// id 1, kind "invoke" and args {}, and the answer must carry id 1 again. Missing payloads become
// null because JSON.stringify would leave out an undefined field. Handlers run from a copy of
// their set, so one may unlisten during delivery, and one that throws does not stop the rest.
std::string_view page_script() { return kPageScript; }

}  // namespace dv::shell
