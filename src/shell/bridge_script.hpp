// The page side of the bridge, injected into the top frame of every page before its own
// scripts run. It defines window.__MURMORA__: invoke, listen (resolves with the unsubscribe
// function once the backend confirmed it) and emit; __dispatch is how events arrive.
#pragma once

namespace shell {

inline constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  if (window.__MURMORA__) return;
  const post = (cmd, args) =>
    window.webkit.messageHandlers.murmora.postMessage({ cmd, args: args ?? {} });
  const handlers = new Map();
  let nextId = 1;
  const invoke = (cmd, args) =>
    post(cmd, args).catch((e) => {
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
