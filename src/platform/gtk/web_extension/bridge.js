// The page's side of the invoke channel: defines window.__VARN_SHELL__.invoke in one frame's
// window object. The web process extension evaluates this expression and calls the function it
// yields with the native invoke function, the user agent and the channel's limits. Everything the
// bridge uses is captured here, so a page that later replaces Promise, JSON, String or Object does
// not change how it behaves.
//
// gone, when given, tells the shell that this document is gone for good: the window lets the calls
// it still holds for it go without running them. It is called from the document's pagehide event,
// a trusted one that does not keep the page in the back-forward cache (leaving the page, or the
// frame removed); the listener comes before any of the page's own, which cannot stop it.
//
// The name crosses as a JSON string, so that it arrives as the page wrote it, NUL and all; the
// arguments as their JSON text. Calls that could not be answered within the limits never leave
// the page: a name that is too long or not well-formed text, arguments that are too large, or more
// calls waiting at once than allowed are refused here with the text the shell's permission layer
// uses, so the UI process never holds their bytes.
(function (native, userAgent, limits, gone) {
  'use strict';
  const apply = Reflect.apply;
  const isWellFormed = String.prototype.isWellFormed;
  const PromiseCtor = Promise;
  const stringify = JSON.stringify;
  const toText = String;
  const defineProperty = Object.defineProperty;
  let inFlight = 0;

  if (typeof gone === 'function' && typeof PageTransitionEvent === 'function') {
    const persisted = Object.getOwnPropertyDescriptor(PageTransitionEvent.prototype, 'persisted').get;
    apply(EventTarget.prototype.addEventListener, globalThis, ['pagehide', function (event) {
      if (event.isTrusted && !apply(persisted, event, [])) gone();
    }, true]);
  }

  const notAllowed = function (name) { return 'Command ' + name + ' not allowed by ACL'; };

  const invoke = function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      const name = toText(command);
      if (name.length > limits.name || !apply(isWellFormed, name, []) || inFlight >= limits.inFlight) {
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
      inFlight += 1;
      const settled = function (then) {
        return function (value) {
          inFlight -= 1;
          then(value);
        };
      };
      native(stringify(name), text, settled(resolve), settled(reject));
    });
  };
  const shell = Object.freeze(Object.create(null, {
    invoke: { value: invoke, writable: false, configurable: false, enumerable: true },
  }));
  defineProperty(globalThis, '__VARN_SHELL__', { value: shell, writable: false, configurable: false, enumerable: false });
  if (userAgent && typeof Navigator === 'function') {
    const get = function () { return userAgent; };
    defineProperty(Navigator.prototype, 'userAgent', { get: get, configurable: false, enumerable: true });
    defineProperty(Navigator.prototype, 'appVersion', { get: get, configurable: false, enumerable: true });
  }
})
