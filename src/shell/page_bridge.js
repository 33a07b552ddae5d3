// What the shell's bridge does in every document, whichever webview carries its calls. Each
// backend's bridge (its transport) calls this function once per document, before any script of
// the page runs, with the channel's limits (filled from the shell's constants) and its way of
// sending one call, or with no way when the document gets no bridge. Everything used here is
// captured at that moment, so a page that later replaces Promise, JSON, String, Object or crypto
// does not change how it behaves.
//
// A frame cannot print or show a script dialog: the window shows those for the document it shows,
// under that document's address, so a frame's would speak in another page's name. (The window
// decides for its own document.) They are made inert in every frame, with or without a bridge; a
// page cannot reach the originals, since any other window object it might take them from is a
// frame's too.
//
// With a transport, a page's own document gets window.__VARN_SHELL__.invoke. Calls that could not be
// answered within the limits never leave the page: a name that is too long or not well-formed
// text, arguments that are too large, or more calls waiting at once than allowed are refused here
// with the text the shell's permission layer uses, so the shell never holds their bytes. A call
// within them is handed to send(id, name, args), the arguments as their JSON text; the function
// returned here settles it when the answer comes: answer(id, ok, value).
(function (limits, send, engineAddress) {
  'use strict';
  const defineProperty = Object.defineProperty;
  const ownProperty = Object.getOwnPropertyDescriptor;
  if (globalThis !== globalThis.top) {
    const inert = {
      alert: function alert() {},
      confirm: function confirm() { return false; },
      prompt: function prompt() { return null; },
      print: function print() {},
    };
    for (const name of Object.keys(inert)) {
      // A window object is prepared once; a second call for it leaves what the first one set.
      const current = ownProperty(globalThis, name);
      if (current && !current.configurable) continue;
      defineProperty(globalThis, name, { value: inert[name], writable: false, configurable: false, enumerable: true });
    }
  }
  if (typeof send !== 'function') return undefined;
  // Only a page's own document gets a bridge. A document of no address of its own (about: or
  // data:: the shell's notice, a frame's initial empty document) gets none, nor one that the
  // engine names by another address than the document's own: WebKit shows its error content as an
  // about:blank document filed under the address that failed, and reports that address for the
  // frame (engineAddress; WebView2 reports none here). Read before any script of the page runs.
  const documentAddress = globalThis.document.URL;
  const scheme = documentAddress.slice(0, documentAddress.indexOf(':') + 1).toLowerCase();
  if (scheme === 'about:' || scheme === 'data:' || (engineAddress !== undefined && engineAddress !== documentAddress))
    return undefined;

  const apply = Reflect.apply;
  const charCodeAt = String.prototype.charCodeAt;
  const PromiseCtor = Promise;
  const stringify = JSON.stringify;
  const toText = String;
  const pending = Object.create(null);
  // The shell may answer a document other than the one that asked (WebView2 posts to the document
  // the window shows when the answer is ready). So each document numbers its calls from a start
  // of its own, drawn at random, and an answer meant for another document settles none of this
  // one's calls. Below 2^52, so that the numbers stay exact however many calls follow.
  const start = new Uint32Array(2);
  crypto.getRandomValues(start);
  let nextId = (start[0] & 0xfffff) * 0x100000000 + start[1];
  let inFlight = 0;

  // A document that is gone for good (left without the back-forward cache keeping it, or its frame
  // removed) makes no call any more, and settles none: its scripts may still run, and a page that
  // calls again whenever a call settles would otherwise spin for ever against a channel that can
  // no longer answer it. The listener comes before any of the page's own, which cannot stop it.
  let gone = false;
  if (typeof PageTransitionEvent === 'function') {
    const persisted = ownProperty(PageTransitionEvent.prototype, 'persisted').get;
    apply(EventTarget.prototype.addEventListener, globalThis, ['pagehide', function (event) {
      if (event.isTrusted && !apply(persisted, event, [])) gone = true;
    }, true]);
  }

  const notAllowed = function (name) { return 'Command ' + name + ' not allowed by ACL'; };
  // Whether every surrogate in the text is half of a pair (String.prototype.isWellFormed, which
  // some runtimes lack).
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

  const answer = function (id, ok, value) {
    if (gone || typeof id !== 'number') return;
    const call = pending[id];
    if (call === undefined) return;
    delete pending[id];
    inFlight -= 1;
    if (ok) call.resolve(value);
    else call.reject(value);
  };

  const invoke = function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      if (gone) return;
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
      pending[id] = { resolve: resolve, reject: reject };
      inFlight += 1;
      try {
        send(id, name, text);
      } catch (error) {
        if (pending[id] !== undefined) {
          delete pending[id];
          inFlight -= 1;
        }
        reject(notAllowed(name));
      }
    });
  };
  const shell = Object.freeze(Object.create(null, {
    invoke: { value: invoke, writable: false, configurable: false, enumerable: true },
  }));
  defineProperty(globalThis, '__VARN_SHELL__', { value: shell, writable: false, configurable: false, enumerable: false });
  return answer;
})
