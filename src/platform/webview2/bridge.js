// The page's side of the invoke channel on Windows: the transport of the shell's page bridge
// (page_bridge.js, which this expression is called with at build time) over the webview's web
// messages. The shell registers the result as the first script of every document, called with
// this run's key and the channel's limits.
//
// A call posts one text, {"key", "id", "command", "args"} with the arguments as JSON text; the
// shell answers the frame that posted it with {"id", "ok", "value" or "error"}. The webview's
// objects are captured here, before any script of the page runs.
(function (pageBridge) {
  'use strict';
  return function (key, limits) {
    // Which documents are pages with a bridge is the page bridge's to decide.
    const webview = globalThis.chrome && globalThis.chrome.webview;
    if (!webview || typeof webview.postMessage !== 'function') {
      pageBridge(limits, null);
      return;
    }
    const apply = Reflect.apply;
    // WebView2 tells the host of the frames of the top-level document only (FrameCreated is
    // raised for those, WebView2Feedback #2440, #2836): a frame inside a frame could post, but its
    // message would reach no one and its call would wait for ever. Its calls are refused at once.
    if (globalThis.parent !== globalThis.top) {
      pageBridge(limits, function () { throw new Error('no channel'); });
      return;
    }
    const postMessage = webview.postMessage;
    const dataOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data').get;
    const stringify = JSON.stringify;
    // Built from strings alone, so that no toJSON of the page's sees the key.
    const answer = pageBridge(limits, function (id, name, args) {
      const message = '{"key":' + stringify(key) + ',"id":' + stringify(id) + ',"command":' + stringify(name) +
        ',"args":' + stringify(args) + '}';
      apply(postMessage, webview, [message]);
    });
    if (answer === undefined) return;
    apply(webview.addEventListener, webview, ['message', function (event) {
      const reply = apply(dataOf, event, []);
      if (reply === null || typeof reply !== 'object') return;
      const ok = reply.ok === true;
      answer(reply.id, ok, ok ? reply.value : reply.error);
    }]);
  };
})
