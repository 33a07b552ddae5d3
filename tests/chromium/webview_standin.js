// Stands in for WebView2's window.chrome.webview, which only the Edge WebView2 runtime provides:
// Chromium has no such object, so the test injects this one into every document before the
// shell's scripts. What it does is what the shell's bridge relies on, nothing more:
//
// - postMessage(text) hands the text to the test through a DevTools binding; the test tags it
//   with the address of the posting document as the browser knows it and asks the native side of
//   the channel. WebView2 gives the shell the text of a string message; the shell reads no other
//   kind, so other values go nowhere here.
// - The reply comes back as WebView2 delivers PostWebMessageAsJson: a MessageEvent "message"
//   dispatched on this object, its data the reply parsed from JSON. The test calls the delivery
//   function under a name made for its run; a document that has gone by then gets nothing.
//
// The test calls this expression with the binding's name and the delivery function's name.
(function (bindingName, deliverName) {
  'use strict';
  const post = globalThis[bindingName];
  // The page sees no binding of the test's, only the object below.
  delete globalThis[bindingName];
  if (typeof post !== 'function') return;
  const apply = Reflect.apply;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const MessageEventCtor = MessageEvent;
  const parse = JSON.parse;
  const defineProperty = Object.defineProperty;

  const webview = new EventTarget();
  defineProperty(webview, 'postMessage', {
    value: function postMessage(message) {
      if (typeof message === 'string') post(message);
    },
    enumerable: true,
  });
  defineProperty(webview, deliverName, {
    value: function (replyText) {
      apply(dispatchEvent, webview, [new MessageEventCtor('message', { data: parse(replyText) })]);
    },
  });

  let chrome = globalThis.chrome;
  if (chrome === null || typeof chrome !== 'object') {
    chrome = {};
    defineProperty(globalThis, 'chrome', { value: chrome, writable: true, configurable: true, enumerable: true });
  }
  defineProperty(chrome, 'webview', { value: webview, writable: false, configurable: false, enumerable: true });
})
