// The desktop shell page script. The window runs it at the start of every document of its main
// frame, after the shell's bridge. On QELO pages it marks the document as shown by the desktop
// shell and runs the runtime handshake with the QELO server; on every other page it does nothing.
//
// The two QELO hosts are written in by the build (CMake's configure_file, from the same settings
// as the rest of the program); the four __VARN_…__ placeholders are filled in by the shell when it
// registers the script.
(() => {
  'use strict';

  const qeloHosts = ['@VARN_QELO_HOST@', '@VARN_QELO_DEV_HOST@'];
  const location = window.location;
  if (location.protocol !== 'https:' || !qeloHosts.includes(location.hostname)) return;

  // The root element the markers are on. A webview that runs this script as soon as the document
  // exists (WebView2 does) runs it before the parser has made the root element; it is then marked
  // when the parser inserts it, which is before any script of the page runs: the parser delivers
  // the mutation before it runs a script.
  let root = null;
  const markRoot = (element) => {
    root = element;
    root.classList.add('varn-desktop-shell');
    root.dataset.varnDesktopShell = 'true';
    root.dataset.varnShellPlatform = '__VARN_PLATFORM__';
    root.dataset.varnShellBackdrop = '__VARN_BACKDROP__';
    root.dataset.varnShellChannel = '__VARN_CHANNEL__';
    root.dataset.varnShellVersion = '__VARN_VERSION__';
  };
  if (document.documentElement) {
    markRoot(document.documentElement);
  } else {
    const observer = new MutationObserver(() => {
      if (!document.documentElement) return;
      observer.disconnect();
      markRoot(document.documentElement);
    });
    observer.observe(document, { childList: true });
  }

  // The bridge is looked up once, now: whatever a page script puts there later is not used.
  const shell = window.__VARN_SHELL__;
  const invoke = shell && typeof shell.invoke === 'function' ? shell.invoke.bind(shell) : null;

  // The server's endpoints are always on the page's own origin, whatever base address the page
  // declares later, and carry the page's cookies for that origin.
  const origin = location.origin;
  const challengeAddress = origin + '/app/runtime/challenge';
  const runtimeAddress = origin + '/app/runtime';

  const postRuntime = (body, extraHeaders) =>
    fetch(runtimeAddress, {
      method: 'POST',
      credentials: 'same-origin',
      headers: Object.assign({ 'Content-Type': 'application/json' }, extraHeaders),
      body: JSON.stringify(body),
    });

  // The unattested compatibility mode exists only in the development channel, so that the
  // development application stays usable while the device is being enrolled. A network error of
  // its request is left to the caller.
  const compatibility = async () => {
    if ('__VARN_CHANNEL__' !== 'dev') return false;
    const response = await postRuntime({ mode: 'desktop-shell' }, { 'X-VARN-Desktop-Shell': '1' });
    return response.ok;
  };
  const compatibilityOrFalse = () => compatibility().catch(() => false);

  // Resolves to true after the server accepted the device assertion, to false when the server
  // refused the challenge or the assertion; throws on every other failure.
  const attest = async () => {
    const challengeResponse = await fetch(challengeAddress, {
      method: 'GET',
      cache: 'no-store',
      credentials: 'same-origin',
    });
    if (!challengeResponse.ok) return false;
    const answer = await challengeResponse.json();
    if (!answer || typeof answer.challenge !== 'string') return false;
    const assertion = await invoke('runtime_assertion', { challenge: answer.challenge });
    const runtimeResponse = await postRuntime({ mode: 'agent-attested', assertion });
    if (!runtimeResponse.ok) return false;
    root.dataset.varnAgentRuntime = 'verified';
    return true;
  };

  const handshake = async () => {
    // A frame never runs the handshake: only the window's own document may present the device.
    if (!invoke || window.top !== window) return compatibilityOrFalse();
    let attested;
    try {
      attested = await attest();
    } catch {
      return compatibilityOrFalse();
    }
    // A refusal by the server leaves the compatibility request's network error uncaught.
    return attested ? true : compatibility();
  };

  window.__VARN_NATIVE_RUNTIME_READY__ = handshake();

  const markBody = () => {
    if (document.body) document.body.classList.add('varn-desktop-shell');
  };
  markBody();
  document.addEventListener('DOMContentLoaded', markBody, { once: true });
})();
