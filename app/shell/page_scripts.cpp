/*
 * Holds four JavaScript sources as constants and returns them, in a fixed order, through
 * `page_scripts`. The first script builds `window.__SHELL__` on the WebKit message handler; it
 * does nothing if that handler is missing or the object already exists. Its `listen` waits for the
 * shell to accept the registration before storing the handler, so a refused registration leaves no
 * local listener. Dispatch iterates over a copy of the listeners, so a handler that unlistens
 * during dispatch does not disturb the loop. The other three scripts only add members to the
 * existing object.
 */
#include "app/shell/page_scripts.hpp"

#include <array>

namespace ondrel::app::shell {

namespace {

// window.__SHELL__: every call is one message to the "ondrel" handler, a JSON text {cmd, args};
// the shell answers it once with the JSON text {ok, value}. Events arrive through
// __SHELL_DISPATCH__, which the shell calls with the JSON text of {event, payload}.
constexpr std::string_view kGlobalApi = R"js((function () {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ondrel;
  if (!channel || window.__SHELL__) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function invoke(cmd, args) {
    let text;
    try {
      text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then((answer) => {
      const r = parse(answer);
      if (r.ok) return r.value;
      throw r.value;
    });
  }

  const listeners = new Map();
  let nextId = 1;

  function dispatch(text) {
    const record = parse(text);
    const forEvent = listeners.get(record.event);
    if (!forEvent) return;
    for (const [id, handler] of [...forEvent]) {
      try {
        handler({ event: record.event, id, payload: record.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }
  Object.defineProperty(window, '__SHELL_DISPATCH__', { value: dispatch });

  window.__SHELL__ = {
    invoke,
    event: {
      listen: async (event, handler) => {
        const id = nextId++;
        await invoke('plugin:event|listen', { event, handler: id });
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
        return () => {
          const forEvent = listeners.get(event);
          if (forEvent) forEvent.delete(id);
          return invoke('plugin:event|unlisten', { event, eventId: id });
        };
      },
    },
    window: { close: () => invoke('plugin:window|close') },
  };
})();
)js";

constexpr std::string_view kDeepLink = R"js((function () {
  const shell = window.__SHELL__;
  if (!shell) return;
  shell.deepLink = {
    getCurrent: () => shell.invoke('plugin:deep-link|get_current'),
    onOpenUrl: (handler) => shell.event.listen('deep-link://new-url', (e) => handler(e.payload)),
  };
})();
)js";

// Adds `opener.openUrl`, which sends the URL as `{ url }`.
constexpr std::string_view kOpener = R"js((function () {
  const shell = window.__SHELL__;
  if (!shell) return;
  shell.opener = { openUrl: (url) => shell.invoke('plugin:opener|open_url', { url }) };
})();
)js";

// Adds `updater.check`, which takes no arguments, so `invoke` sends `{}`.
constexpr std::string_view kUpdater = R"js((function () {
  const shell = window.__SHELL__;
  if (!shell) return;
  shell.updater = { check: () => shell.invoke('plugin:updater|check') };
})();
)js";

// The global API must come first: each later script returns at once when `window.__SHELL__` does
// not exist yet.
constexpr std::array<std::string_view, 4> kScripts = {kGlobalApi, kDeepLink, kOpener, kUpdater};

}  // namespace

// A span over a static array, valid for the whole life of the program.
std::span<const std::string_view> page_scripts() { return kScripts; }

}  // namespace ondrel::app::shell
