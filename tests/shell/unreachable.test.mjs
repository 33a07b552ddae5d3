// A window that cannot show its QELO page, in the real shell under Xvfb on the local test network:
// the network down at start, a host that resets its connections, a start address redirected where
// the window may not go, a later load that fails, and redirects that send the window back and forth.
// Each time the window shows the shell's notice (the local origin's page, its policy and nonce,
// no bridge) and comes back to its address by itself, or at once on F5 and Ctrl+R.
// CTest passes VARN_BUILD_DIR (the build tree whose shell runs).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const channelHost = settings.channel === 'dev' ? settings.qeloDevHost : settings.qeloHost;
const home = `https://${channelHost}/`;
const noticeText = 'No ha sido posible abrir el servicio. Comprueba la conexión e inténtalo de nuevo.';

const page = (title) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>
<body><h1>${title}</h1></body></html>`;

// What the QELO host answers, changed by each test while the shell runs: `home` for its root (ok,
// reset the connection, or redirect to an address), and whether the two ping-pong addresses
// redirect to data:.
const server = { home: 'ok', pingPong: false };

function handler(req, res, { path: target }) {
  const send = (status, type, text, headers = {}) => {
    res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...headers });
    res.end(text);
  };
  const pathname = target.split('?')[0];
  if (pathname === '/app/runtime/challenge') return send(404, 'text/plain', 'no challenge here');
  if (pathname === '/app/runtime') return send(204, 'text/plain', '');
  if (pathname === '/gone') return req.socket.destroy();
  if (pathname === '/ping' || pathname === '/pong') {
    if (server.pingPong) return send(302, 'text/plain', '', { location: 'data:text/html,<h1>refused</h1>' });
    return send(200, 'text/html', page(pathname));
  }
  if (server.home === 'reset') return req.socket.destroy();
  if (server.home !== 'ok') return send(302, 'text/plain', '', { location: server.home });
  return send(200, 'text/html', page('QELO test page'));
}

// ---- The test build's control port --------------------------------------------------------

const control = (request) => h.shellControl(settings.controlPort, request);
const evaluate = (script) => control({ op: 'eval', script });
const documentLoaded = (address, timeout = 30000) =>
  h.waitFor(
    () => evaluate('return [location.href, document.readyState]').then(([href, state]) => href === address && state === 'complete'),
    { timeout, what: `the document ${address}` },
  );

// The notice as the page sees it, once it shows.
const notice = () =>
  evaluate(`const style = document.querySelector('style');
    const policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
    const probe = document.createElement('p');
    probe.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(probe);
    const inlineApplied = getComputedStyle(probe).color === 'rgb(1, 2, 3)';
    probe.remove();
    return { text: document.body ? document.body.innerText : '', href: location.href, shell: typeof window.__VARN_SHELL__,
             background: getComputedStyle(document.body).backgroundColor, nonce: style ? style.nonce : '',
             policy: policy ? policy.content : '', inlineApplied }`).then((seen) => seen.text.includes(noticeText) && seen);

async function waitForNotice(filedUnder) {
  const seen = await h.waitFor(notice, { timeout: 60000, what: 'the notice' });
  // The local origin's page, its style let in by the nonce of its policy (which also keeps an
  // inline style out), with no bridge, filed under the address that failed.
  assert.equal(seen.shell, 'undefined');
  assert.equal(seen.background, 'rgb(16, 38, 50)');
  assert.match(seen.nonce, /^\d+$/);
  assert.ok(seen.policy.includes(`'nonce-${seen.nonce}'`), seen.policy);
  assert.equal(seen.inlineApplied, false);
  assert.equal(seen.href, 'about:blank');
  assert.equal(await control({ op: 'uri' }), filedUnder);
  return seen;
}

// ---- Fixture ------------------------------------------------------------------------------

let display;
let network = null;
const startNetwork = async () => {
  network ??= await startTestNetwork({ certDir: settings.certDir, proxyPort: settings.proxyPort, handler });
  return network;
};
const stopNetwork = async () => {
  await network?.close();
  network = null;
};

before(async () => {
  display = await h.startDisplay();
});

after(async () => {
  await stopNetwork();
  await display?.close();
});

// Runs body with a fresh shell on a fresh profile, then closes its window, which must end it with
// exit code 0 and nothing on its standard error stream.
async function withShell(body) {
  const profile = h.freshProfile(display.env, 'varn-unreachable-');
  const shell = h.launchShell(settings.shell, { env: profile.env });
  let exit;
  let id;
  try {
    id = await h.waitForWindow(display, { pid: shell.pid, timeout: 90000 });
    await body({ shell, id });
  } catch (error) {
    throw new Error(`${error.message}\nshell stderr:\n${shell.stderr()}`);
  } finally {
    try {
      if (id) await h.closeWindow(display, id);
      exit = await h.withTimeout(shell.exited, 15000, 'the shell to exit');
    } catch (error) {
      exit = error;
    }
    // Gone before the next test's shell opens the control port.
    shell.kill('SIGKILL');
    await shell.exited;
    // The webview's helper processes may still be writing their caches for a moment.
    await h.waitFor(() => {
      profile.close();
      return true;
    }, { timeout: 10000, what: 'the profile removed' });
  }
  assert.deepEqual(exit, { code: 0, signal: null });
  // Nothing on standard error but, at times, libsoup's own complaint in the network process about
  // a request whose connection failed while it was being sent (its assertion, not the shell's).
  const libsoup = /^\(process:\d+\): libsoup-CRITICAL \*\*: [\d:.]+: async_send_request_return_result: assertion 'item->task != NULL' failed$/;
  assert.deepEqual(shell.stderr().split('\n').filter((line) => line !== '' && !libsoup.test(line)), []);
}

const requestsTo = (pathname) => (network ? network.requests.filter((r) => r.host === channelHost && r.path === pathname).length : 0);

async function pressKey(id, keys) {
  const focused = await h.run('xdotool', ['windowactivate', '--sync', String(Number(id)), 'key', '--clearmodifiers', keys], { env: display.env });
  assert.equal(focused.code, 0, focused.stderr);
}

// ---- Tests ----------------------------------------------------------------------------------

describe('a window without its page', () => {
  test('with the network down at start it shows the notice and comes back with the network', { timeout: 240000 }, async () => {
    await stopNetwork();
    server.home = 'ok';
    await withShell(async () => {
      await waitForNotice(home);
      await startNetwork();
      // The tries come one, two, four, eight seconds apart: the page is back within a few.
      await documentLoaded(home, 40000);
    });
  });

  for (const [key, keys] of [['F5', 'F5'], ['Ctrl+R', 'ctrl+r']]) {
    test(`a host that resets its connections: the notice, growing delays, and ${key} tries at once`, { timeout: 240000 }, async () => {
      await startNetwork();
      server.home = 'reset';
      const before = requestsTo('/');
      await withShell(async ({ id }) => {
        await waitForNotice(home);
        // Tried again by itself, a little later each time: after four tries the next is eight
        // seconds away.
        await h.waitFor(() => requestsTo('/') - before >= 4, { timeout: 30000, what: 'four tries of the address' });
        server.home = 'ok';
        await pressKey(id, keys);
        await documentLoaded(home, 6000);
      });
    });
  }

  // The system's network monitor (GLib's, reading the kernel's routing table here) reports a
  // change when a route comes or goes: a route of a documentation address on loopback is one that
  // touches nothing else. Where the test may not change the routing table, it says so and skips.
  test('the network coming back makes a waiting window try at once', { timeout: 240000 }, async (t) => {
    const route = ['route', '%s', '203.0.113.77/32', 'dev', 'lo'];
    const routeCommand = (verb) => h.run('ip', route.map((part) => (part === '%s' ? verb : part)));
    const probe = await routeCommand('add');
    if (probe.code !== 0) {
      t.skip(`the routing table cannot be changed here: ${probe.stderr.trim()}`);
      return;
    }
    await routeCommand('del');
    await startNetwork();
    server.home = 'reset';
    const before = requestsTo('/');
    try {
      await withShell(async () => {
        await waitForNotice(home);
        await h.waitFor(() => requestsTo('/') - before >= 4, { timeout: 30000, what: 'four tries of the address' });
        server.home = 'ok';
        const added = await routeCommand('add');
        assert.equal(added.code, 0, added.stderr);
        await documentLoaded(home, 6000);
      });
    } finally {
      await routeCommand('del');
    }
  });

  for (const target of ['data:text/html,<h1>elsewhere</h1>', 'https://other.example/signin']) {
    test(`a start address redirected to ${target.split(',')[0]} shows the notice until the redirect stops`, { timeout: 240000 }, async () => {
      await startNetwork();
      server.home = target;
      await withShell(async () => {
        await waitForNotice(home);
        server.home = 'ok';
        await documentLoaded(home, 30000);
      });
    });
  }

  test('a later load that fails on the network shows the notice, and the window goes home', { timeout: 240000 }, async () => {
    await startNetwork();
    server.home = 'ok';
    await withShell(async () => {
      await documentLoaded(home);
      await evaluate('location.href = "/gone"; return true');
      await waitForNotice(`https://${channelHost}/gone`);
      await documentLoaded(home, 30000);
    });
  });

  // Followed as a link, /ping stays in the history to go back to; replaced, the window loads it
  // again, and it redirects in its turn.
  for (const [how, script] of [['followed', 'location.href = "/pong"'], ['replaced', 'location.replace("/pong")']]) {
    test(`two addresses that redirect to data: send the window back a few times only (${how})`, { timeout: 240000 }, async (t) => {
      await startNetwork();
      server.home = 'ok';
      server.pingPong = false;
      await withShell(async () => {
        const ping = `https://${channelHost}/ping`;
        await evaluate(`location.href = ${JSON.stringify(ping)}; return true`);
        await documentLoaded(ping);
        server.pingPong = true;
        const before = requestsTo('/ping') + requestsTo('/pong');
        await evaluate(`${script}; return true`);
        await h.sleep(6000);
        const loads = requestsTo('/ping') + requestsTo('/pong') - before;
        t.diagnostic(`${loads} loads of the two addresses in 6 s`);
        // /pong, back to /ping, /pong, /ping at most: then the notice, and the window's own address.
        assert.ok(loads <= 6, `${loads} loads in 6 s`);
        await documentLoaded(home, 30000);
      });
      server.pingPong = false;
    });
  }
});
