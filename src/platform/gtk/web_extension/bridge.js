// The page's side of the invoke channel: defines window.__VARN_SHELL__.invoke in one frame's
// window object. The web process extension evaluates this expression and calls the function it
// yields with the native invoke function and the user agent. Everything the bridge uses is
// captured here, so a page that later replaces Promise, JSON or Object does not change how it
// behaves.
(function (native, userAgent) {
  'use strict';
  const PromiseCtor = Promise;
  const stringify = JSON.stringify;
  const toText = String;
  const defineProperty = Object.defineProperty;
  const invoke = function invoke(command, args) {
    return new PromiseCtor(function (resolve, reject) {
      let text;
      try {
        text = stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(toText(error));
        return;
      }
      native(toText(command), text === undefined ? 'null' : text, resolve, reject);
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
