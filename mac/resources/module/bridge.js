// The page side of the app's bridge: requests go to the "host" message
// handler as {id, op, payload}; the app answers with hostReply(id, error,
// value) and tells the page things with hostEvent(message).
(function () {
  let next = 1;
  const waiting = new Map();
  const listeners = [];

  window.hostReply = function (id, error, value) {
    const w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    if (error) w.reject(Object.assign(new Error(error.message), { code: error.code }));
    else w.resolve(value);
  };

  window.hostEvent = function (message) {
    for (const listen of listeners) listen(message);
  };

  window.host = {
    // Resolves with the reply's value, rejects with its error.
    ask(op, payload) {
      const id = next++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        window.webkit.messageHandlers.host.postMessage({ id, op, payload: payload || {} });
      });
    },
    on(listen) {
      listeners.push(listen);
    },
  };
})();
