// The window's manners, as a WebView2 window has them by default, in the real shell under Xvfb on
// the local test network: its keys and mouse buttons (reload, zoom, history, print), developer
// tools in the development channel only, one save dialog at a time that goes with the page that
// asked, and what a frame of another site can do to the window's document.
// CTest passes VARN_BUILD_DIR (the build tree whose shell runs); the tree's channel decides what
// the developer-tools cases expect.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const development = settings.channel === 'dev';
const channelHost = development ? settings.qeloDevHost : settings.qeloHost;
const signinHost = settings.signinHosts[1];
const home = `https://${channelHost}/`;

// ---- The test pages ------------------------------------------------------------------------

function page(title, body, script = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>
<body>${body}<script>
  const report = (what, value) => fetch('/__report', { method: 'POST', body: JSON.stringify({ what, value }) });
  ${script}</script></body></html>`;
}

// A sign-in page that, framed by the QELO page, keeps sending the window to a QELO address with
// no user gesture: the page itself, or an attachment.
const bustingScript = (target) => `
  let tries = 0;
  const bust = () => {
    tries += 1;
    try { top.location.href = ${JSON.stringify(target)}; } catch (error) { report('refused', String(error)); }
    if (tries < 40) setTimeout(bust, 300);
  };
  report('framed', true).finally(bust);
`;

function handler(reports) {
  return (req, res, { host, path: target, body }) => {
    const send = (status, type, text, headers = {}) => {
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...headers });
      res.end(text);
    };
    const pathname = target.split('?')[0];
    if (req.method === 'POST' && pathname === '/__report') {
      reports.push({ host, ...JSON.parse(body.toString('utf8')) });
      return send(200, 'text/plain', 'ok');
    }
    if (pathname === '/app/runtime/challenge') return send(404, 'text/plain', 'no challenge here');
    if (pathname === '/app/runtime') return send(204, 'text/plain', '');
    if (pathname === '/file') {
      return send(200, 'application/octet-stream', `#!/bin/sh\necho from ${host}\n`, { 'content-disposition': 'attachment; filename="run.sh"' });
    }
    if (pathname === '/busted-reload') return send(200, 'text/html', page('framed', `<iframe src="https://${signinHost}/bust-reload"></iframe>`));
    if (pathname === '/busted-file') return send(200, 'text/html', page('framed', `<iframe src="https://${signinHost}/bust-file"></iframe>`));
    if (pathname === '/bust-reload') return send(200, 'text/html', page('frame', 'busting', bustingScript(`https://${channelHost}/busted-reload`)));
    if (pathname === '/bust-file') return send(200, 'text/html', page('frame', 'busting', bustingScript(`https://${channelHost}/file?by=frame`)));
    return send(200, 'text/html', page(pathname, `<h1>${pathname}</h1>`, `
      addEventListener('keydown', (event) => { (window.__keys ||= []).push(event.key); });`));
  };
}

// ---- Fixture ------------------------------------------------------------------------------

const control = (request, timeout) => h.shellControl(settings.controlPort, request, timeout);
const evaluate = (script) => control({ op: 'eval', script });
const documentLoaded = (address) =>
  h.waitFor(
    () => evaluate('return [location.href, document.readyState]').then(([href, state]) => href === address && state === 'complete'),
    { timeout: 30000, what: `the document ${address}` },
  );
const goTo = async (address) => {
  await evaluate(`location.href = ${JSON.stringify(address)}; return true`);
  await documentLoaded(address);
};

let display;
let network;
const reports = [];

before(async () => {
  display = await h.startDisplay();
  network = await startTestNetwork({ certDir: settings.certDir, proxyPort: settings.proxyPort, handler: handler(reports) });
});

after(async () => {
  await network?.close();
  await display?.close();
});

const windowsOf = async (pid) =>
  (await h.run('wmctrl', ['-l', '-p'], { env: display.env })).stdout.split('\n').filter((l) => l.split(/\s+/)[2] === String(pid));
const othersOf = async (pid) => (await windowsOf(pid)).filter((l) => !l.endsWith(settings.windowTitle));
const xdotool = (...args) => h.run('xdotool', args, { env: display.env });
const key = (id, name) => xdotool('windowactivate', '--sync', id, 'key', '--clearmodifiers', name);

async function openShell() {
  const profile = h.freshProfile(display.env, 'varn-manners-');
  // Printing to a file is all the print dialog needs here (the display has no system bus).
  fs.mkdirSync(path.join(profile.env.XDG_CONFIG_HOME, 'gtk-4.0'), { recursive: true });
  fs.writeFileSync(path.join(profile.env.XDG_CONFIG_HOME, 'gtk-4.0', 'settings.ini'), '[Settings]\ngtk-print-backends=file\n');
  // The user's download folder, which the save dialog opens on.
  fs.mkdirSync(path.join(profile.env.HOME, 'Downloads'));
  fs.writeFileSync(path.join(profile.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const shell = h.launchShell(settings.shell, { env: profile.env });
  try {
    const id = await h.waitForWindow(display, { pid: shell.pid, title: settings.windowTitle, timeout: 30000 });
    await documentLoaded(home);
    return { shell, id, profile };
  } catch (error) {
    shell.kill('SIGKILL');
    profile.close();
    throw new Error(`${error.message}\nshell stderr:\n${shell.stderr()}`);
  }
}

// Runs body with a fresh shell, then closes its window, which must end it with exit code 0.
async function withShell(body) {
  const opened = await openShell();
  let failure;
  try {
    await body(opened);
  } catch (error) {
    failure = error;
  }
  let exit;
  try {
    await h.closeWindow(display, opened.id).catch(() => {});
    exit = await h.withTimeout(opened.shell.exited, 15000, 'the shell to exit');
  } catch (error) {
    exit = error;
  } finally {
    opened.shell.kill('SIGKILL');
    opened.profile.close();
  }
  if (failure) throw new Error(`${failure.stack}\nshell stderr:\n${opened.shell.stderr()}`);
  assert.deepEqual(exit, { code: 0, signal: null }, `exit; stderr:\n${opened.shell.stderr()}`);
}

// ---- Keys ---------------------------------------------------------------------------------

describe('keys', () => {
  // The page's zoom as the page sees it: its viewport in CSS pixels, against the window's.
  const zoomOf = async (id) => {
    const { width } = await h.windowGeometry(display, id);
    return width / (await evaluate('return document.documentElement.clientWidth + (innerWidth - document.documentElement.clientWidth)'));
  };
  const zoomIs = (id, expected, what) =>
    h.waitFor(async () => Math.abs((await zoomOf(id)) - expected) < 0.02, { timeout: 5000, what: `zoom ${expected} after ${what}` });

  test('zoom: Ctrl+plus, Ctrl+minus, Ctrl+0 (and their other keys) and Ctrl+wheel step through Chromium\'s levels, within its bounds, for the window\'s life', { timeout: 180000 }, async () => {
    await withShell(async ({ id }) => {
      await zoomIs(id, 1, 'the start');
      const table = [
        ['ctrl+plus', 1.1], ['ctrl+equal', 1.25], ['ctrl+KP_Add', 1.5], ['ctrl+minus', 1.25], ['ctrl+KP_Subtract', 1.1],
        ['ctrl+0', 1], ['ctrl+minus', 0.9], ['ctrl+minus', 0.8], ['ctrl+KP_0', 1],
      ];
      for (const [name, expected] of table) {
        await key(id, name);
        await zoomIs(id, expected, name);
      }
      // Ctrl with the wheel: up is larger, down smaller; the wheel alone does not zoom.
      await xdotool('windowactivate', '--sync', id, 'mousemove', '--window', id, '400', '400', 'keydown', 'ctrl', 'click', '4', 'keyup', 'ctrl');
      await zoomIs(id, 1.1, 'Ctrl+wheel up');
      await xdotool('windowactivate', '--sync', id, 'keydown', 'ctrl', 'click', '5', 'click', '5', 'keyup', 'ctrl');
      await zoomIs(id, 0.9, 'Ctrl+wheel down twice');
      await xdotool('click', '4');
      await h.sleep(500);
      await zoomIs(id, 0.9, 'the wheel alone');
      // The zoom stays with the window across its documents.
      await goTo(`https://${channelHost}/other`);
      await zoomIs(id, 0.9, 'a new document');
      // Bounded at Chromium's ends, 25 % and 500 %.
      for (let i = 0; i < 20; i += 1) await key(id, 'ctrl+plus');
      await zoomIs(id, 5, 'many Ctrl+plus');
      for (let i = 0; i < 20; i += 1) await key(id, 'ctrl+minus');
      await zoomIs(id, 0.25, 'many Ctrl+minus');
      await key(id, 'ctrl+0');
      await zoomIs(id, 1, 'Ctrl+0');
    });
  });

  test('history and reload: Alt+Left, Alt+Right and the mouse\'s back and forward buttons move in it; F5, Ctrl+R and Ctrl+Shift+R reload', { timeout: 180000 }, async () => {
    await withShell(async ({ id }) => {
      const second = `https://${channelHost}/second`;
      await goTo(second);
      for (const [what, send, expected] of [
        ['Alt+Left', () => key(id, 'alt+Left'), home],
        ['Alt+Right', () => key(id, 'alt+Right'), second],
        ['the back button', () => xdotool('windowactivate', '--sync', id, 'mousemove', '--window', id, '400', '400', 'click', '8'), home],
        ['the forward button', () => xdotool('windowactivate', '--sync', id, 'mousemove', '--window', id, '400', '400', 'click', '9'), second],
      ]) {
        await send();
        await h.waitFor(async () => (await evaluate('return location.href')) === expected, { timeout: 10000, what: `${what} to ${expected}` });
      }
      for (const [name, bypass] of [['F5', false], ['ctrl+r', false], ['ctrl+shift+r', true]]) {
        await evaluate('window.__kept = true; return true');
        const asked = network.requests.length;
        await key(id, name);
        await h.waitFor(async () => (await evaluate('return [window.__kept, document.readyState]').catch(() => [true]))
          .join() === ',complete', { timeout: 10000, what: `${name} to reload` });
        const load = network.requests.slice(asked).find((r) => r.path === '/second');
        assert.ok(load, `${name} loaded the page again`);
        assert.equal(/no-cache/.test(load.headers['cache-control'] ?? load.headers.pragma ?? ''), bypass, `${name}: ${JSON.stringify(load.headers)}`);
      }
      // None of them reached the page as a key of its own.
      assert.deepEqual(await evaluate('return window.__keys ?? []'), []);
    });
  });

  test('Ctrl+P prints the QELO page by its print rule; a sign-in page gets no dialog', { timeout: 180000 }, async () => {
    await withShell(async ({ shell, id }) => {
      await key(id, 'ctrl+p');
      const dialog = await h.waitFor(async () => (await othersOf(shell.pid)).find((l) => / Print$/.test(l))?.split(/\s+/)[0], { what: 'the print dialog' });
      await key(dialog, 'Escape');
      await h.waitFor(async () => (await othersOf(shell.pid)).length === 0, { what: 'the print dialog to close' });
      await goTo(`https://${signinHost}/`);
      await key(id, 'ctrl+p');
      await h.sleep(2000);
      assert.deepEqual(await othersOf(shell.pid), []);
    });
  });

  // The inspector opens docked in the window, under the page, whose viewport then shrinks.
  test(`developer tools: F12 and Ctrl+Shift+I ${development ? 'open the inspector in the development channel' : 'open nothing in production and reach the page'}`, { timeout: 180000 }, async () => {
    for (const name of ['F12', 'ctrl+shift+i']) {
      await withShell(async ({ shell, id }) => {
        const height = await evaluate('return innerHeight');
        await key(id, name);
        if (development) {
          await h.waitFor(async () => (await evaluate('return innerHeight')) < height * 0.9, { what: `the inspector after ${name}` });
        } else {
          await h.waitFor(async () => (await evaluate('return window.__keys ?? []')).length > 0, { what: `${name} at the page` });
          await h.sleep(2000);
          assert.equal(await evaluate('return innerHeight'), height, `no inspector after ${name}`);
          assert.deepEqual(await othersOf(shell.pid), [], `no inspector window after ${name}`);
          // The key is the page's, as any key the window does not answer.
          assert.equal((await evaluate('return window.__keys')).at(-1), name === 'F12' ? 'F12' : 'I');
        }
      });
    }
  });
});

// ---- Save dialogs -------------------------------------------------------------------------

describe('save dialogs', () => {
  const title = `${settings.productName} — Save File`;
  const downloads = (profile) => fs.readdirSync(path.join(profile.env.HOME, 'Downloads'));
  const dialogOf = (pid) => h.waitFor(async () => (await othersOf(pid))[0]?.split(/\s+/)[0], { what: 'the save dialog' });

  test('one at a time, titled by the program: a page that downloads on every click stacks none, and its own requests go on', { timeout: 180000 }, async () => {
    await withShell(async ({ shell, profile }) => {
      await evaluate(`for (let i = 0; i < 20; i += 1) {
          const a = document.createElement('a');
          a.href = '/file?by=click' + i; a.download = 'run.sh';
          document.body.appendChild(a); a.click();
        }
        return true`);
      const dialog = await dialogOf(shell.pid);
      await h.sleep(2500);
      const open = await othersOf(shell.pid);
      assert.equal(open.length, 1, open.join('\n'));
      assert.ok(open[0].endsWith(` ${title}`), open[0]);
      assert.equal(await evaluate('return (await fetch("/app/runtime", { method: "POST" })).status'), 204);
      // One Escape answers it, and no other dialog follows: the other downloads were cancelled.
      await key(dialog, 'Escape');
      await h.waitFor(async () => (await othersOf(shell.pid)).length === 0, { what: 'the save dialog to close' });
      await h.sleep(2000);
      assert.deepEqual(await othersOf(shell.pid), []);
      assert.deepEqual(downloads(profile), []);
    });
  });

  test('the dialog goes, with its download, when the window leaves the page that asked', { timeout: 180000 }, async () => {
    await withShell(async ({ shell, profile }) => {
      await evaluate('location.href = "/file?by=qelo"; return true');
      await dialogOf(shell.pid);
      await goTo(`https://${signinHost}/`);
      await h.waitFor(async () => (await othersOf(shell.pid)).length === 0, { timeout: 10000, what: 'the save dialog to go' });
      await h.sleep(1500);
      assert.deepEqual(downloads(profile), []);
      // Back on the QELO page, it asks again.
      await goTo(home);
      await evaluate('location.href = "/file?by=qelo-again"; return true');
      await key(await dialogOf(shell.pid), 'Escape');
      await h.waitFor(async () => (await othersOf(shell.pid)).length === 0, { what: 'the save dialog to close' });
    });
  });
});

// ---- Frames of another site moving the window ---------------------------------------------

// WebKit does not tell which frame started a top-level navigation, so the window cannot refuse a
// sign-in frame's as Chromium does; it bounds what such a frame can do instead.
describe('a frame of another site moving the window', () => {
  // The most loads of its own document the window follows in a row without the user
  // (navigation_bound.hpp), and the few more requests of loads it stops as they start (such a
  // load has asked for the page already, but runs nothing of it).
  const k_most_documents = 20;
  const k_stopped_requests = 4;

  test('a sign-in frame that keeps sending the window to the QELO page without a gesture stops after a few loads, until the user acts', { timeout: 180000 }, async () => {
    await withShell(async ({ id }) => {
      reports.length = 0;
      const framing = `https://${channelHost}/busted-reload`;
      const loads = () => network.requests.filter((r) => r.host === channelHost && r.path === '/busted-reload').length;
      await goTo(framing);
      await h.waitFor(() => reports.some((r) => r.what === 'framed' && r.host === signinHost), { what: 'the sign-in frame' });
      // Left to itself the frame keeps the window loading the page (each load framing it
      // again); the window stops following it within the bound, and stays on the page.
      let stopped = loads();
      await h.waitFor(async () => {
        const before = stopped;
        await h.sleep(3000);
        stopped = loads();
        return stopped === before;
      }, { timeout: 30000, what: 'the loop to stop' });
      assert.ok(stopped <= k_most_documents + k_stopped_requests, `${stopped} loads of the page`);
      assert.equal(await evaluate('return [location.href, document.readyState].join()'), `${framing},complete`);
      // The user acts (a reload key): the window follows again, within the same bound.
      await key(id, 'F5');
      await h.waitFor(() => loads() > stopped, { what: 'the reload' });
      await h.sleep(6000);
      assert.ok(loads() <= stopped + k_most_documents + k_stopped_requests, `${loads() - stopped} more loads`);
    });
  });

  test('a sign-in frame that keeps sending the window to a QELO attachment gets at most one save dialog at a time', { timeout: 180000 }, async () => {
    await withShell(async ({ shell }) => {
      reports.length = 0;
      await goTo(`https://${channelHost}/busted-file`);
      await h.waitFor(() => reports.some((r) => r.what === 'framed' && r.host === signinHost), { what: 'the sign-in frame' });
      let most = 0;
      for (let i = 0; i < 12; i += 1) {
        most = Math.max(most, (await othersOf(shell.pid)).length);
        await h.sleep(500);
      }
      assert.ok(most <= 1, `${most} dialogs at once`);
    });
  });
});
