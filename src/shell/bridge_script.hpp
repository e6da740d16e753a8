// The page side of the bridge, injected into the top frame of every page before its own
// scripts run. It defines window.__MURMORA__: invoke, listen (resolves with the unsubscribe
// function once the backend confirmed it) and emit; __dispatch is how events arrive.
// Every call carries the view's frame token (BRIDGE_TOKEN_MARK, replaced when the script is
// installed): only this script knows it, so a call posted from any other frame is refused.
// A call whose text is beyond its bound (BRIDGE_CAPS_MARK, the program's bounds) crosses to
// the program without its arguments, saying which text was how long, so that the text itself
// is never copied to the program; the program refuses it.
#pragma once

#include <string_view>

namespace shell {

inline constexpr std::string_view BRIDGE_TOKEN_MARK = "@MURMORA_FRAME_TOKEN@";
inline constexpr std::string_view BRIDGE_CAPS_MARK = "@MURMORA_ARGUMENT_CAPS@";

inline constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  if (window.__MURMORA__) return;
  const token = '@MURMORA_FRAME_TOKEN@';
  const handler = window.webkit.messageHandlers.murmora;
  const send = handler.postMessage.bind(handler);
  const post = (cmd, args, beyond) =>
    send(beyond ? { cmd, args: {}, token, beyond } : { cmd, args: args ?? {}, token });
  const handlers = new Map();
  let nextId = 1;
  const caps = @MURMORA_ARGUMENT_CAPS@;
  const beyondCap = (cmd, args) => {
    for (const cap of caps) {
      if (cap.cmd !== cmd) continue;
      let value = args;
      for (const key of cap.path)
        value = value !== null && typeof value === 'object' && Object.hasOwn(value, key) ? value[key] : undefined;
      if (typeof value === 'string' && value.length > cap.max) return { path: cap.path, length: value.length };
    }
    return undefined;
  };
  const invoke = (cmd, args) =>
    post(cmd, args, beyondCap(cmd, args)).catch((e) => {
      throw e instanceof Error ? e.message : e;
    });
  const api = {
    invoke,
    async listen(event, handler) {
      const id = nextId++;
      handlers.set(id, { event, handler });
      try {
        await invoke('event.listen', { event });
      } catch (e) {
        handlers.delete(id);
        throw e;
      }
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        handlers.delete(id);
        invoke('event.unlisten', { event }).catch(() => {});
      };
    },
    emit: (event, payload) => invoke('event.emit', { event, payload: payload ?? null }),
    emitTo: (target, event, payload) =>
      invoke('event.emit_to', { target, event, payload: payload ?? null }),
    __dispatch(event, payload) {
      for (const entry of [...handlers.values()]) {
        if (entry.event !== event) continue;
        try {
          entry.handler({ event, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, '__MURMORA__', { value: Object.freeze(api) });
})();)JS";

}  // namespace shell
