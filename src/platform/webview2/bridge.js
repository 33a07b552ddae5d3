// The page's side of the invoke channel on Windows: defines window.__VARN_SHELL__.invoke in every
// frame, over the webview's web messages. The shell registers this expression as the first script
// of every document, called with this run's key and the channel's limits. Everything the bridge
// uses is captured here, before any script of the page runs, so a page that later replaces
// Promise, JSON, String or the webview's objects does not change how it behaves.
//
// A call posts one text, {"key", "id", "command", "args"} with the arguments as JSON text; the
// shell answers the frame that posted it with {"id", "ok", "value" or "error"}. Calls that could
// not be answered within the limits never leave the page: a name that is too long or not
// well-formed text, arguments that are too large, or more calls waiting at once than allowed are
// refused here with the text the shell's permission layer uses.
(function (key, limits) {
  'use strict';
  // A frame cannot print or show a script dialog: the window shows those for the document it
  // shows, so a frame's would speak in another page's name. Set before any script of the frame
  // runs; a page cannot reach the originals, since any other window object it might take them
  // from is a frame's too.
  if (globalThis !== globalThis.top) {
    const inert = {
      alert: function alert() {},
      confirm: function confirm() { return false; },
      prompt: function prompt() { return null; },
      print: function print() {},
    };
    for (const name of Object.keys(inert)) {
      Object.defineProperty(globalThis, name, { value: inert[name], writable: false, configurable: false, enumerable: true });
    }
  }
  // A document of no address of its own (the shell's notice, made from a string, is one) is no
  // page of any host: it gets no bridge.
  const protocol = globalThis.location.protocol;
  if (protocol === 'about:' || protocol === 'data:') return;
  const webview = globalThis.chrome && globalThis.chrome.webview;
  if (!webview || typeof webview.postMessage !== 'function') return;
  const apply = Reflect.apply;
  const postMessage = webview.postMessage;
  const addEventListener = webview.addEventListener;
  const dataOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
  const charCodeAt = String.prototype.charCodeAt;
  const PromiseCtor = Promise;
  const stringify = JSON.stringify;
  const toText = String;
  const defineProperty = Object.defineProperty;
  const pending = Object.create(null);
  // The shell answers the document the window shows when the answer is ready, which after a
  // navigation is no longer the one that asked. So each document numbers its calls from a start
  // of its own, drawn at random, and an answer meant for another document settles none of this
  // one's calls. Below 2^52, so that the numbers stay exact however many calls follow.
  const start = new Uint32Array(2);
  crypto.getRandomValues(start);
  let nextId = (start[0] & 0xfffff) * 0x100000000 + start[1];
  let inFlight = 0;

  const notAllowed = function (name) { return 'Command ' + name + ' not allowed by ACL'; };
  // Whether every surrogate in the text is half of a pair (String.prototype.isWellFormed, which
  // runtimes before Chromium 111 lack).
  const wellFormed = function (text) {
    for (let i = 0; i < text.length; i += 1) {
      const unit = apply(charCodeAt, text, [i]);
      if (unit < 0xd800 || unit > 0xdfff) continue;
      if (unit > 0xdbff || i + 1 === text.length) return false;
      const next = apply(charCodeAt, text, [i + 1]);
      if (next < 0xdc00 || next > 0xdfff) return false;
      i += 1;
    }
    return true;
  };

  apply(addEventListener, webview, ['message', function (event) {
    const reply = apply(dataOf, event, []);
    if (reply === null || typeof reply !== 'object' || typeof reply.id !== 'number') return;
    const call = pending[reply.id];
    if (call === undefined) return;
    delete pending[reply.id];
    inFlight -= 1;
    if (reply.ok === true) call.resolve(reply.value);
    else call.reject(reply.error);
  }]);

  const invoke = function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      const name = toText(command);
      if (name.length > limits.name || !wellFormed(name) || inFlight >= limits.inFlight) {
        reject(notAllowed(name));
        return;
      }
      let text;
      try {
        text = stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(toText(error));
        return;
      }
      if (text === undefined) text = 'null';
      // Counted again: the arguments' own toJSON may have made calls that are now waiting.
      if (text.length > limits.args || inFlight >= limits.inFlight) {
        reject(notAllowed(name));
        return;
      }
      const id = nextId;
      nextId += 1;
      // Built from strings alone, so that no toJSON of the page's sees the key.
      const message = '{"key":' + stringify(key) + ',"id":' + stringify(id) + ',"command":' + stringify(name) +
        ',"args":' + stringify(text) + '}';
      pending[id] = { resolve: resolve, reject: reject };
      inFlight += 1;
      try {
        apply(postMessage, webview, [message]);
      } catch (error) {
        delete pending[id];
        inFlight -= 1;
        reject(notAllowed(name));
      }
    });
  };
  const shell = Object.freeze(Object.create(null, {
    invoke: { value: invoke, writable: false, configurable: false, enumerable: true },
  }));
  defineProperty(globalThis, '__VARN_SHELL__', { value: shell, writable: false, configurable: false, enumerable: false });
})
