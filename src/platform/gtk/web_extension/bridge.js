// The page's side of the invoke channel on Linux: the transport of the shell's page bridge
// (page_bridge.js, which this expression is called with at build time) over the web process
// extension. The extension evaluates the result and calls the function it yields in every window
// object: with the native invoke function, the user agent, the channel's limits, gone and the
// address WebKit reports for the frame, with no native function for a frame of no address at all
// (whose frames get inert dialogs alone); the page bridge decides which documents are pages.
//
// The name crosses as a JSON string, so that it arrives as the page wrote it, NUL and all; the
// arguments as their JSON text; the extension settles the call through the functions it is given.
// gone tells the shell that this document is gone for good: the window lets the calls it still
// holds for it go without running them. It is called from the document's pagehide event, a
// trusted one that does not keep the page in the back-forward cache (leaving the page, or the frame
// removed); the listener comes before any of the page's own, which cannot stop it.
(function (pageBridge) {
  'use strict';
  return function (native, userAgent, limits, gone, frameAddress) {
    if (typeof native !== 'function') {
      pageBridge(limits, null);
      return;
    }
    const apply = Reflect.apply;
    const stringify = JSON.stringify;
    // The page bridge decides whether this is a page's own document, by the address WebKit
    // reports for the frame.
    const answer = pageBridge(limits, function (id, name, args) {
      native(stringify(name), args, function (value) { answer(id, true, value); },
        function (error) { answer(id, false, error); });
    }, frameAddress);
    if (answer === undefined) return;
    if (typeof gone === 'function' && typeof PageTransitionEvent === 'function') {
      const persisted = Object.getOwnPropertyDescriptor(PageTransitionEvent.prototype, 'persisted').get;
      apply(EventTarget.prototype.addEventListener, globalThis, ['pagehide', function (event) {
        if (event.isTrusted && !apply(persisted, event, [])) gone();
      }, true]);
    }
    if (userAgent && typeof Navigator === 'function') {
      const get = function () { return userAgent; };
      Object.defineProperty(Navigator.prototype, 'userAgent', { get: get, configurable: false, enumerable: true });
      Object.defineProperty(Navigator.prototype, 'appVersion', { get: get, configurable: false, enumerable: true });
    }
  };
})
