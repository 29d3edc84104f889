// The command bridge, injected by the shell into the top frame of its own page only (never into frames, never
// into another origin). Each call is a POST of one JSON text to the shell's own address on the program's scheme,
// answered by the response's body. Every message carries this launch's secret, which the shell checks: a frame
// that finds the address cannot call commands without it, and it cannot read this closure from another origin.
// `coreSecret` is this launch's secret of the core's control API, which the page sends to the core as
// "Authorization: Bearer <coreSecret>".
(function (secret, coreSecret) {
  "use strict";
  if (window.__orla_ipc) return;
  // Held before the page's own scripts run, so that nothing the page later replaces can see a message.
  const send = window.fetch.bind(window);
  const readText = Response.prototype.text;
  const endpoint = "orla://localhost/__bridge";
  function post(message) {
    return send(endpoint, { method: "POST", body: message, cache: "no-store" }).then(function (response) {
      return readText.call(response);
    });
  }
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const callbacks = new Map();
  let nextCallback = 1;

  function bytesToBase64(bytes) {
    let binary = "";
    for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
    return btoa(binary);
  }

  function invoke(cmd, args) {
    let message;
    try {
      const body = { secret: secret, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) body.bytes = bytesToBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) body.bytes = bytesToBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else body.args = args === undefined ? {} : args;
      message = stringify(body);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (reply) {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function registerCallback(fn) {
    const id = nextCallback++;
    callbacks.set(id, fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the shell with the callback ids subscribed to the event.
  function deliver(ids, payload) {
    for (const id of ids) {
      const fn = callbacks.get(id);
      if (!fn) continue;
      try {
        fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__orla_ipc", {
    value: Object.freeze({
      invoke: invoke,
      registerCallback: registerCallback,
      unregisterCallback: unregisterCallback,
      deliver: deliver,
      coreSecret: coreSecret,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})("@ORLA_BRIDGE_SECRET@", "@ORLA_CORE_SECRET@");
