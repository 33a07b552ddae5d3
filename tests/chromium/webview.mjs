// The Windows shell's main window as far as its pages can tell, in Chromium: the scripts the shell
// injects into every document, in its order, and its invoke channel, with the native side run by
// the page message host of this build tree (page_message_host.cpp).
//
//   const host = await startPageMessageHost(program);      // one per run: one key
//   const window = await openWindow({ browser, host, userAgent });
//   await window.navigate(url);
//   await window.evaluate('...', { frameUrl });            // in a document's own world
//   window.messages                                         // what the documents posted
//   await window.close(); await host.close();
//
// Every document gets, before its own scripts: the stand-in for WebView2's window.chrome.webview
// (webview_standin.js), then the bridge, then the page script kept to the main frame, each exactly
// as the host composed it. Frames of other sites live in processes of their own; each is attached
// before it runs and gets the same three scripts.
//
// A posted message goes to the host with the address of the document that posted it, which this
// module takes from the browser (the frame of the execution context that called the binding, and
// that frame's committed address), never from anything the page says; the top-level address is
// the page's main frame's. The host's reply, if any, is delivered as WebView2 delivers what the
// shell posts: to the document that frame shows by then, which after a navigation is not the one
// that asked; a frame that has gone by then gets nothing.
//
//   const release = window.hold();                          // answers wait until release()
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const standInSource = fs.readFileSync(path.join(here, 'webview_standin.js'), 'utf8').trim();

// Whether every surrogate in the text is half of a pair. String.prototype.isWellFormed would say
// the same, but Node.js has it from version 20 only, and Debian 12's is 18.
function wellFormed(text) {
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0xd800 || unit > 0xdfff) continue;
    if (unit > 0xdbff || i + 1 === text.length) return false;
    const next = text.charCodeAt(i + 1);
    if (next < 0xdc00 || next > 0xdfff) return false;
    i += 1;
  }
  return true;
}

// The host program: its scripts, and ask(source, top, text) -> the reply text or null. Asked one
// message at a time, in order, as the shell answers them on its window's thread.
export async function startPageMessageHost(program) {
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const waiting = [];
  let buffered = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf('\n'); end >= 0; end = buffered.indexOf('\n')) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      const next = waiting.shift();
      if (next) next.resolve(line);
    }
  });
  exited.then((exit) => {
    for (const next of waiting.splice(0)) next.reject(new Error(`the page message host ended (${JSON.stringify(exit)}): ${stderr}`));
  });
  const nextLine = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));

  const scripts = JSON.parse(await nextLine());
  let queue = Promise.resolve();
  return {
    scripts,
    stderr: () => stderr,
    ask(source, top, text) {
      const asked = queue.then(async () => {
        const answered = nextLine();
        child.stdin.write(`${JSON.stringify([source, top, text])}\n`);
        const line = await answered;
        return line === 'null' ? null : line;
      });
      queue = asked.catch(() => {});
      return asked;
    },
    async close() {
      child.stdin.end();
      return exited;
    },
  };
}

// One window: a fresh browser context (no cookies, no cache) with one page.
export async function openWindow({ browser, host, userAgent }) {
  const nonce = crypto.randomBytes(8).toString('hex');
  const bindingName = `__varnStandInPost${nonce}`;
  const deliverName = `__varnStandInDeliver${nonce}`;
  const injected = [
    `${standInSource}(${JSON.stringify(bindingName)}, ${JSON.stringify(deliverName)});\n`,
    host.scripts.bridge,
    host.scripts.pageScript,
  ];

  const { browserContextId } = await browser.send('Target.createBrowserContext');
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank', browserContextId });
  const sessions = new Set();
  // The documents' main worlds. A context id is unique within one renderer process only, and a
  // navigation to another site moves the frame to another process under the same session, so a
  // context is named to the browser by its unique id; the session and number only find it.
  const contexts = new Map();  // `${session} ${context id}` -> { frameId, uniqueId }
  const frameContexts = new Map();  // frame id -> { sessionId, uniqueId } of its current document
  const frameUrls = new Map();  // frame id -> the committed address of its document
  const messages = [];  // { source, top, text, reply }, in the order the documents posted them
  const failures = [];
  let relay = Promise.resolve();
  let gate = Promise.resolve();

  // Addresses as the browser reports them; the fragment is part of a document's address.
  const addressOf = (frame) => frame.url + (frame.urlFragment || '');

  async function prepare(sessionId) {
    sessions.add(sessionId);
    await browser.send('Page.enable', {}, sessionId);
    await browser.send('Runtime.enable', {}, sessionId);
    await browser.send('Runtime.addBinding', { name: bindingName }, sessionId);
    if (userAgent) await browser.send('Emulation.setUserAgentOverride', { userAgent }, sessionId);
    // In this order in every document, as the shell registers them.
    for (const source of injected) await browser.send('Page.addScriptToEvaluateOnNewDocument', { source }, sessionId);
    await browser.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true }, sessionId);
  }

  // One posted message, taken when the browser reports it, while its document is current: its
  // address and the page's, then (after the messages before it) the host's answer, delivered to
  // the document its frame shows then.
  function take(sessionId, contextId, text) {
    const context = contexts.get(`${sessionId} ${contextId}`);
    if (context === undefined) return;  // not a document's main world
    const { frameId, uniqueId } = context;
    // A document that has committed no navigation of its own yet is the initial empty document.
    const source = frameUrls.get(frameId) ?? 'about:blank';
    const top = frameUrls.get(targetId) ?? null;
    const entry = { source, top, text, reply: null };
    messages.push(entry);
    // The shell reads a message as UTF-8; text that is not well-formed UTF-16 has no such form
    // and is dropped unread, as the Windows shell's conversion refuses it.
    if (!wellFormed(text)) {
      entry.dropped = true;
      return;
    }
    relay = relay
      .then(async () => {
        await gate;
        entry.reply = await host.ask(source, top, text);
        if (entry.reply === null) return;
        const shown = frameContexts.get(frameId);
        if (shown === undefined) return;
        entry.deliveredTo = shown.uniqueId === uniqueId ? 'sender' : 'next document';
        const expression = `globalThis.chrome.webview[${JSON.stringify(deliverName)}](${JSON.stringify(entry.reply)})`;
        await browser.send('Runtime.evaluate', { uniqueContextId: shown.uniqueId, expression }, shown.sessionId).catch(() => {});
      })
      .catch((error) => failures.push(error));
  }

  const stopListening = browser.on(({ method, params, sessionId }) => {
    if (!sessions.has(sessionId)) return;
    switch (method) {
      case 'Target.attachedToTarget': {
        const child = params.sessionId;
        const setUp = params.targetInfo.type === 'iframe' ? prepare(child) : Promise.resolve();
        setUp
          .then(() => browser.send('Runtime.runIfWaitingForDebugger', {}, child))
          .catch((error) => failures.push(error));
        break;
      }
      case 'Runtime.executionContextCreated': {
        const { id, uniqueId, auxData } = params.context;
        if (!auxData || !auxData.isDefault) break;
        contexts.set(`${sessionId} ${id}`, { frameId: auxData.frameId, uniqueId });
        frameContexts.set(auxData.frameId, { sessionId, uniqueId });
        break;
      }
      case 'Runtime.executionContextDestroyed': {
        // Only the context that ended: its number may already name a context of another process.
        const key = `${sessionId} ${params.executionContextId}`;
        const context = contexts.get(key);
        if (context && context.uniqueId === params.executionContextUniqueId) contexts.delete(key);
        break;
      }
      case 'Page.frameNavigated':
        frameUrls.set(params.frame.id, addressOf(params.frame));
        break;
      case 'Page.navigatedWithinDocument':
        frameUrls.set(params.frameId, params.url);
        break;
      case 'Runtime.bindingCalled':
        if (params.name === bindingName) take(sessionId, params.executionContextId, params.payload);
        break;
      default:
        break;
    }
  });

  const { sessionId: pageSession } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  await prepare(pageSession);

  // The main world of the current document of the frame at frameUrl (the main frame without one).
  function contextOf(frameUrl) {
    if (frameUrl === undefined) return frameContexts.get(targetId) ?? null;
    for (const [frameId, context] of frameContexts) if (frameUrls.get(frameId) === frameUrl) return context;
    return null;
  }

  return {
    messages,
    failures,
    topUrl: () => frameUrls.get(targetId),
    async navigate(url) {
      const result = await browser.send('Page.navigate', { url }, pageSession);
      if (result.errorText) throw new Error(`navigating to ${url}: ${result.errorText}`);
    },
    // Runs expression (awaited when it is a promise) in the document's own world and returns its
    // value as JSON gives it.
    // The page's own report that it has loaded can reach the test before the browser's events
    // that name the new document's frame and its context: a frame not named yet, or a context
    // that is gone by then, is waited for once more.
    async evaluate(expression, { frameUrl } = {}) {
      const again = (attempt, error) => {
        if (attempt >= 20) throw error;
        return new Promise((resolve) => setTimeout(resolve, 100));
      };
      for (let attempt = 0; ; attempt += 1) {
        const where = contextOf(frameUrl);
        if (!where) {
          await again(attempt, new Error(`no document at ${frameUrl ?? 'the main frame'}`));
          continue;
        }
        let answer;
        try {
          answer = await browser.send('Runtime.evaluate',
            { uniqueContextId: where.uniqueId, expression, awaitPromise: true, returnByValue: true }, where.sessionId);
        } catch (error) {
          if (!/uniqueContextId not found/.test(error.message)) throw error;
          await again(attempt, error);
          continue;
        }
        const { result, exceptionDetails } = answer;
        if (exceptionDetails) throw new Error(`${expression}: ${JSON.stringify(exceptionDetails.exception ?? exceptionDetails.text)}`);
        return result.value;
      }
    },
    // Settles once every message posted so far has been answered and delivered.
    settled: () => relay,
    // Answers wait from now until the returned function is called.
    hold() {
      let release;
      gate = new Promise((resolve) => (release = resolve));
      return () => release();
    },
    async close() {
      stopListening();
      await browser.send('Target.disposeBrowserContext', { browserContextId }).catch(() => {});
    },
  };
}
