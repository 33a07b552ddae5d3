// The real shell binary in a real window under Xvfb, its webview's traffic on the local test
// network. CTest passes VARN_BUILD_DIR (the build tree whose shell runs) and VARN_SCREENSHOT_DIR
// (where the screenshots are left for a look); everything else comes from the tree's settings.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const screenshotDir = process.env.VARN_SCREENSHOT_DIR;

const binary = settings.shell;
const certDir = settings.certDir;
const proxyPort = settings.proxyPort;
const controlPort = settings.controlPort;
const devHost = settings.qeloDevHost;
const prodHost = settings.qeloHost;
const signinHost = settings.signinHosts[1];
const channel = settings.channel;
const windowTitle = settings.windowTitle;
const identifier = settings.identifier;
const channelHost = channel === 'dev' ? devHost : prodHost;
const userAgent = settings.userAgent;
const challenge = 'c'.repeat(64);

// ---- The test pages ------------------------------------------------------------------------

// Every test page reports to POST /__report on its own origin; the reports are kept by host.
const reportScript = `
  const report = (what, value) => fetch('/__report', { method: 'POST', body: JSON.stringify({ what, value }) });
  const shellInvoke = (command, args) => window.__VARN_SHELL__.invoke(command, args)
    .then((value) => ({ resolved: value }), (error) => ({ rejected: error }));
`;

function page(body, script = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><title>test page</title></head>
<body style="margin:0">${body}<script>${reportScript}${script}</script></body></html>`;
}

const pages = {
  // The QELO page: the user agent as the page sees it, in the page and in a worker; frames.
  main: page(
    `<h1 style="font:32px sans-serif;color:#fff;background:#2a6;padding:20px;margin:0">QELO test page</h1>
     <a id="away" href="https://other.example/link">away</a>
     <a id="blank" href="https://${devHost}/blank-target" target="_blank">new window</a>
     <form id="form" action="https://other.example/form" method="post"><input name="a" value="1"></form>`,
    `report('navigator', { userAgent: navigator.userAgent, hasShell: typeof window.__VARN_SHELL__ });
     try {
       const worker = new Worker('/worker.js');
       worker.onmessage = (event) => report('worker', event.data);
     } catch (error) { report('worker', String(error)); }`,
  ),
  // A QELO page with a sign-in page and a page of the other QELO host in frames.
  framed: page(
    `<iframe src="https://${signinHost}/frame"></iframe><iframe src="https://${prodHost === channelHost ? devHost : prodHost}/frame"></iframe>`,
  ),
  // A framed page calls its own invoke function.
  frame: page(
    'frame',
    `report('frame', { userAgent: navigator.userAgent, top: window.top === window });
     shellInvoke('runtime_assertion', { challenge: '${challenge}' }).then((answer) => report('frame-invoke', answer));`,
  ),
  worker: `postMessage(navigator.userAgent); fetch('/from-worker');`,
  other: page('other page', `report('other', location.href);`),
};

function handler(reports) {
  return (req, res, { host, path: target, body }) => {
    const send = (status, type, text, headers = {}) => {
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...headers });
      res.end(text);
    };
    const pathname = target.split('?')[0];
    if (req.method === 'POST' && pathname === '/__report') {
      const entry = JSON.parse(body.toString('utf8'));
      reports.push({ host, ...entry });
      return send(200, 'text/plain', 'ok');
    }
    if (pathname === '/app/runtime/challenge') return send(404, 'text/plain', 'no challenge here');
    if (pathname === '/app/runtime') return send(204, 'text/plain', '');
    if (pathname === '/worker.js') return send(200, 'text/javascript', pages.worker);
    if (pathname === '/redirect-out') return send(302, 'text/plain', '', { location: 'https://other.example/redirected' });
    if (pathname === '/redirect-ftp') return send(302, 'text/plain', '', { location: `ftp://${host}/file` });
    if (pathname === '/redirect-http') return send(302, 'text/plain', '', { location: `http://${host}/plain-redirected` });
    if (pathname === '/frame') return send(200, 'text/html', pages.frame);
    if (pathname === '/framed') return send(200, 'text/html', pages.framed);
    if (pathname === '/cacheable') return send(200, 'text/html', pages.other, { 'cache-control': 'max-age=0' });
    if (host === devHost || host === prodHost || host === signinHost) return send(200, 'text/html', pages.main);
    return send(200, 'text/html', pages.other);
  };
}

// ---- The test-build control port ----------------------------------------------------------

const control = (request) => h.shellControl(controlPort, request);

const evaluate = (script) => control({ op: 'eval', script });
const currentUri = () => control({ op: 'uri' });
// The document at address has been committed and has finished loading.
const documentLoaded = (address) =>
  h.waitFor(
    () => evaluate('return [location.href, document.readyState]').then(([href, state]) => href === address && state === 'complete'),
    { timeout: 30000, what: `the document ${address}` },
  );

// ---- Fixture: one display and one test network for the file ------------------------------

let display;
let network;
const reports = [];

before(async () => {
  display = await h.startDisplay();
  network = await startTestNetwork({ certDir, proxyPort, handler: handler(reports) });
});

after(async () => {
  await network?.close();
  await display?.close();
});

async function openShell(args = []) {
  const shell = h.launchShell(binary, { env: display.env, args });
  try {
    const id = await h.waitForWindow(display, { pid: shell.pid, timeout: 30000 });
    // The control port answers once the window's webview exists.
    await documentLoaded(`https://${channelHost}/`);
    return { shell, id };
  } catch (error) {
    shell.kill('SIGKILL');
    throw new Error(`${error.message}\nshell stderr:\n${shell.stderr()}`);
  }
}

async function closeShell({ shell, id }) {
  await h.closeWindow(display, id);
  return h.withTimeout(shell.exited, 15000, 'the shell to exit');
}

const reportsOf = (what, host) => reports.filter((r) => r.what === what && (!host || r.host === host));
const waitReport = (what, host, timeout = 20000) =>
  h.waitFor(() => reportsOf(what, host).at(-1), { timeout, what: `report ${what} from ${host}` });
const requestsTo = (host, pathname) => network.requests.filter((r) => r.host === host && (!pathname || r.path.startsWith(pathname)));

// ---- Tests ----------------------------------------------------------------------------------

describe('the shell window', () => {
  test('opens maximized on the channel address with its title, minimum size and user agent; closing exits 0', { timeout: 120000 }, async () => {
    reports.length = 0;
    const opened = await openShell(['--some-option', 'https://other.example/', '-x']);
    try {
      // The arguments changed nothing: the channel address is what opened.
      assert.equal(await currentUri(), `https://${channelHost}/`);
      assert.equal(requestsTo('other.example').length, 0);

      const state = await h.waitFor(async () => {
        const atoms = await h.windowState(display, opened.id);
        return atoms.includes('_NET_WM_STATE_MAXIMIZED_VERT') && atoms.includes('_NET_WM_STATE_MAXIMIZED_HORZ') && atoms;
      }, { timeout: 10000, what: 'the maximized state' });
      assert.ok(state);
      const hints = await h.normalHints(display, opened.id);
      assert.equal(hints.minWidth, 900);
      assert.equal(hints.minHeight, 640);
      const icon = await h.xprop(display, opened.id, '_NET_WM_ICON');
      assert.match(icon, /Icon \(16 x 16\)/);
      // The webview profile lives in folders named by the identifier.
      assert.ok(fs.statSync(path.join(display.env.XDG_DATA_HOME, identifier)).isDirectory());
      assert.ok(fs.statSync(path.join(display.env.XDG_CACHE_HOME, identifier)).isDirectory());
      const name = await h.xprop(display, opened.id, '_NET_WM_NAME');
      assert.ok(name.includes(`"${windowTitle}"`), name);

      // The user agent as the server sees it, on the document and on its subresources.
      const pageRequests = requestsTo(channelHost);
      assert.ok(pageRequests.length >= 2, 'the page and its subresources');
      for (const r of pageRequests) assert.equal(r.headers['user-agent'], userAgent, `${r.method} ${r.path}`);
      // A worker's requests carry it too.
      await h.waitFor(() => requestsTo(channelHost, '/from-worker').length, { what: 'the worker request' });
      assert.equal(requestsTo(channelHost, '/from-worker')[0].headers['user-agent'], userAgent);
      // The user agent as the page sees it.
      const seen = await waitReport('navigator', channelHost);
      assert.deepEqual(seen.value, { userAgent, hasShell: 'object' });
      assert.equal(await evaluate('return navigator.userAgent'), userAgent);
      assert.equal(await evaluate('return navigator.appVersion'), userAgent);
      // The bridge cannot be replaced or removed by the page.
      assert.equal(
        await evaluate(`const before = window.__VARN_SHELL__;
          try { window.__VARN_SHELL__ = null; } catch (e) {}
          try { delete window.__VARN_SHELL__; } catch (e) {}
          try { window.__VARN_SHELL__.invoke = null; } catch (e) {}
          return window.__VARN_SHELL__ === before && typeof before.invoke === 'function'`),
        true,
      );
      // The page script ran after the bridge and marked the QELO page.
      assert.deepEqual(await evaluate(`const d = document.documentElement.dataset;
          return [document.documentElement.classList.contains('varn-desktop-shell'), d.varnShellPlatform, d.varnShellBackdrop, d.varnShellChannel, d.varnShellVersion]`),
        [true, 'linux', 'native', channel, settings.version]);

      // The page is drawn in the window: the test page's green heading shows on the screen.
      const shot = path.join(screenshotDir, `shell-${channel}.png`);
      await h.waitFor(async () => {
        await h.screenshot(display, shot);
        const { stdout } = await h.run('convert', [shot, '-format', '%[pixel:p{300,50}]', 'info:']);
        return /\(34,170,102\)/.test(stdout.replace(/\s/g, ''));
      }, { timeout: 15000, interval: 500, what: 'the page on the screen' });

      // Restored, the window takes its inner size of 1280 x 820.
      await h.run('wmctrl', ['-i', '-r', opened.id, '-b', 'remove,maximized_vert,maximized_horz'], { env: display.env });
      const restored = await h.waitFor(async () => {
        const g = await h.windowGeometry(display, opened.id);
        return g.width === 1280 && g.height === 820 && g;
      }, { timeout: 10000, what: 'the restored size' });
      assert.ok(restored);
      await h.screenshot(display, path.join(screenshotDir, `shell-restored-${channel}.png`));
    } finally {
      const exit = await closeShell(opened);
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.equal(opened.shell.stderr(), '');
    }
  });

  test('cancels navigations away from the allowed hosts and opens no new window', { timeout: 120000 }, async () => {
    reports.length = 0;
    const opened = await openShell();
    try {
      await evaluate('window.__marker = "still here"; return true');
      const stays = async (what, script) => {
        await evaluate(script);
        await h.sleep(1500);
        assert.equal(await evaluate('return window.__marker'), 'still here', what);
        assert.equal(await currentUri(), `https://${channelHost}/`, what);
      };
      await stays('location change', 'location.href = "https://other.example/location"; return true');
      await stays('link', 'document.getElementById("away").click(); return true');
      await stays('form', 'document.getElementById("form").submit(); return true');
      await stays('server redirect', 'location.href = "/redirect-out"; return true');
      assert.equal(requestsTo(channelHost, '/redirect-out').length, 1, 'the redirecting request was sent');
      // A refused redirect to another scheme leaves the page as it was: no error page of the
      // webview replaces it.
      for (const target of ['ftp', 'http']) {
        await stays(`server redirect to ${target}:`, `location.href = "/redirect-${target}"; return true`);
        assert.equal(requestsTo(channelHost, `/redirect-${target}`).length, 1, `the redirect to ${target}: was asked for`);
      }
      await stays('http scheme', `location.href = "http://${channelHost}/plain"; return true`);
      await stays('explicit port', `location.href = "https://${channelHost}:8443/port"; return true`);
      await stays('local origin', 'location.href = "varn://localhost/"; return true');

      // New windows: window.open and a target-blank link open nothing anywhere.
      assert.equal(await evaluate(`return window.open("https://${channelHost}/opened") === null`), true);
      await evaluate('document.getElementById("blank").click(); return true');
      await h.sleep(1500);
      assert.equal(await evaluate('return window.__marker'), 'still here');
      const { stdout } = await h.run('wmctrl', ['-l', '-p'], { env: display.env });
      assert.equal(stdout.split('\n').filter((l) => l.includes(` ${opened.shell.pid} `)).length, 1, stdout);
      assert.equal(requestsTo('other.example').length, 0, 'no request left for another host');
      assert.equal(requestsTo(channelHost, '/opened').length + requestsTo(channelHost, '/blank-target').length, 0);
      assert.equal(requestsTo(channelHost, '/plain').length + requestsTo(channelHost, '/port').length, 0);

      // An allowed host is reached: the sign-in page.
      await evaluate(`location.href = "https://${signinHost}/signin"; return true`);
      await documentLoaded(`https://${signinHost}/signin`);
      await waitReport('navigator', signinHost);
    } finally {
      assert.equal((await closeShell(opened)).code, 0);
    }
  });

  test('answers page commands by the calling page: QELO page, frames, sign-in page, local origin', { timeout: 120000 }, async () => {
    reports.length = 0;
    const opened = await openShell();
    try {
      const call = (command, args) =>
        evaluate(`return await window.__VARN_SHELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
          .then((value) => ({ resolved: value }), (error) => ({ rejected: error }))`);
      const notAllowed = (name) => ({ rejected: `Command ${name} not allowed by ACL` });
      // The command's handler ran for the page at origin: whether a device agent listens on this
      // machine decides between its record and its sentence, never the ACL or argument texts.
      const reachedHandler = (answer, origin) => {
        if ('rejected' in answer) {
          assert.equal(answer.rejected, 'El agente de dispositivo no está disponible');
        } else {
          assert.equal(answer.resolved.origin, origin);
          assert.equal(answer.resolved.challenge, challenge);
        }
      };

      // The QELO page: the command's handler runs.
      reachedHandler(await call('runtime_assertion', { challenge }), `https://${channelHost}`);
      assert.deepEqual(await call('runtime_assertion', { challenge: 'short' }), { rejected: 'QELO recibió un desafío local no válido' });
      const missing = await call('runtime_assertion', {});
      assert.match(missing.rejected, /^invalid argument `challenge` for command runtime_assertion/);
      const numeric = await call('runtime_assertion', { challenge: 7 });
      assert.match(numeric.rejected, /^invalid argument `challenge`/);
      assert.deepEqual(await call('shell:window.close', {}), notAllowed('shell:window.close'));
      assert.deepEqual(await call('shell:app.version', {}), notAllowed('shell:app.version'));
      assert.deepEqual(await call('no_such_command', {}), notAllowed('no_such_command'));

      // A frame's function answers for the document it was made for, by that document's address:
      // an about:blank frame of the QELO page is refused (or has no bridge at all), a function
      // kept from a frame's earlier document makes no call once the frame has moved on (its
      // document is gone: the call never settles), and the new document's own function reaches
      // the handler.
      const kept = await evaluate(`
        const ask = (shell) => Promise.race([
          shell.invoke('runtime_assertion', { challenge: ${JSON.stringify(challenge)} })
            .then((value) => ({ resolved: value }), (error) => ({ rejected: error })),
          new Promise((resolve) => setTimeout(() => resolve('unsettled'), 1500)),
        ]);
        const frame = document.createElement('iframe');
        const loaded = () => new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        document.body.appendChild(frame);
        const blankShell = frame.contentWindow.__VARN_SHELL__;
        const blank = blankShell ? await ask(blankShell) : 'no bridge';
        let next = loaded();
        frame.src = '/first';
        await next;
        const earlier = frame.contentWindow.__VARN_SHELL__;
        next = loaded();
        frame.src = '/second';
        await next;
        const current = await ask(frame.contentWindow.__VARN_SHELL__);
        // A document that may run no script never gets a bridge of its own; a function kept from
        // the frame's earlier document must not answer for it either.
        const beforeSandbox = frame.contentWindow.__VARN_SHELL__;
        frame.sandbox = '';
        next = loaded();
        frame.src = '/third';
        await next;
        return { blank, earlier: await ask(earlier), current, sandboxed: await ask(beforeSandbox) };`);
      if (kept.blank !== 'no bridge') assert.deepEqual(kept.blank, notAllowed('runtime_assertion'));
      assert.equal(kept.earlier, 'unsettled');
      reachedHandler(kept.current, `https://${channelHost}`);
      assert.equal(kept.sandboxed, 'unsettled');

      // A page that the back-forward cache restores answers for itself again.
      await evaluate('location.href = "/cacheable"; return true');
      await documentLoaded(`https://${channelHost}/cacheable`);
      await evaluate('window.__kept = "kept"; location.href = "/second-page"; return true');
      await documentLoaded(`https://${channelHost}/second-page`);
      await evaluate('history.back(); return true');
      await documentLoaded(`https://${channelHost}/cacheable`);
      assert.equal(await evaluate('return window.__kept'), 'kept', 'the page came back from the cache');
      reachedHandler(await call('runtime_assertion', { challenge }), `https://${channelHost}`);

      // Frames are judged by their own address: a sign-in page framed by the QELO page is
      // refused; a page of the other QELO host passes the gate and the handler then reads the
      // top-level address (a QELO page), so its answer is the agent's.
      await evaluate('location.href = "/framed"; return true');
      await documentLoaded(`https://${channelHost}/framed`);
      const signinFrame = await waitReport('frame-invoke', signinHost);
      assert.deepEqual(signinFrame.value, notAllowed('runtime_assertion'));
      assert.equal(reportsOf('frame', signinHost).at(-1).value.top, false);
      assert.equal(reportsOf('frame', signinHost).at(-1).value.userAgent, userAgent);
      const otherQeloHost = prodHost === channelHost ? devHost : prodHost;
      const qeloFrame = await waitReport('frame-invoke', otherQeloHost);
      reachedHandler(qeloFrame.value, `https://${channelHost}`);
      for (const r of requestsTo(signinHost, '/frame')) assert.equal(r.headers['user-agent'], userAgent);

      // The sign-in page as the top-level document.
      await evaluate(`location.href = "https://${signinHost}/"; return true`);
      await documentLoaded(`https://${signinHost}/`);
      assert.deepEqual(await call('runtime_assertion', { challenge }), notAllowed('runtime_assertion'));
      assert.deepEqual(await call('shell:path.resolve', {}), notAllowed('shell:path.resolve'));

      // The local origin page (loaded through the test build's control port).
      await control({ op: 'load', uri: 'varn://localhost/some/deep/path' });
      await documentLoaded('varn://localhost/some/deep/path');
      assert.deepEqual(await call('runtime_assertion', { challenge }), { rejected: 'El origen de QELO no está autorizado' });
      assert.deepEqual(await call('shell:app.version', {}), notAllowed('shell:app.version'));
      assert.deepEqual(await call('shell:tray.new', {}), notAllowed('shell:tray.new'));
      assert.deepEqual(await call('no_such_command', {}), { rejected: 'Command no_such_command not found' });
    } finally {
      assert.equal((await closeShell(opened)).code, 0);
    }
  });

  test('serves the local origin page under its policy with a fresh matching nonce', { timeout: 120000 }, async () => {
    const opened = await openShell();
    try {
      const look = async (uri) => {
        await control({ op: 'load', uri });
        await documentLoaded(uri);
        return evaluate(`const style = document.querySelector('style');
          return { nonce: style.nonce, attribute: style.getAttribute('nonce'),
                   background: getComputedStyle(document.body).backgroundColor,
                   text: document.querySelector('main p').textContent, lang: document.documentElement.lang,
                   title: document.title }`);
      };
      const first = await look('varn://localhost/');
      const second = await look('varn://localhost/index.html');
      const third = await look('varn://localhost/a/b/c');
      for (const page of [first, second, third]) {
        // The style element applies only because its nonce is the one in the header's
        // style-src: a nonce there makes 'unsafe-inline' void.
        assert.match(page.nonce, /^\d+$/);
        assert.equal(page.background, 'rgb(16, 38, 50)');
        assert.equal(page.text, 'No ha sido posible abrir el servicio. Comprueba la conexión e inténtalo de nuevo.');
        assert.equal(page.lang, 'es');
        assert.equal(page.title, 'VARN QELO');
      }
      assert.notEqual(first.nonce, second.nonce);
      assert.notEqual(second.nonce, third.nonce);
      // The policy is enforced: an inline style attribute is not applied.
      assert.equal(await evaluate(`const p = document.createElement('p'); p.setAttribute('style', 'color: rgb(1, 2, 3)');
          document.body.appendChild(p); return getComputedStyle(p).color !== 'rgb(1, 2, 3)'`), true);
      // And it is drawn: the page's dark blue-grey background fills the window.
      const shot = path.join(screenshotDir, `local-origin-${channel}.png`);
      await h.waitFor(async () => {
        await h.screenshot(display, shot);
        const { stdout } = await h.run('convert', [shot, '-format', '%[pixel:p{300,200}]', 'info:']);
        return /\(16,38,50\)/.test(stdout.replace(/\s/g, ''));
      }, { timeout: 15000, interval: 500, what: 'the local page on the screen' });
    } finally {
      assert.equal((await closeShell(opened)).code, 0);
    }
  });
});

test('without a display the shell reports that it could not start and exits 101', async () => {
  const bare = { ...display.env };
  delete bare.DISPLAY;
  delete bare.WAYLAND_DISPLAY;
  const shell = h.launchShell(binary, { env: bare });
  const exit = await h.withTimeout(shell.exited, 20000, 'the shell to exit');
  assert.deepEqual(exit, { code: 101, signal: null });
  const lines = shell.stderr().split('\n').filter((l) => l.startsWith('VARN QELO Desktop could not start: '));
  assert.deepEqual(lines, ['VARN QELO Desktop could not start: no display could be opened']);
});
