// The shell's webview profile and the web process's life, in a real window under Xvfb on the local
// test network: what a run leaves for the next one (cookies, web storage), starts with a damaged
// profile or a full cache file system (each in a profile of its own, in a temporary folder; the
// file-system cases on a small tmpfs, skipped with the reason where none can be mounted), a page
// whose document is replaced after a redirect to javascript:, a busy page when the window closes,
// and a page that allocates without end. CTest passes VARN_BUILD_DIR.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const binary = settings.shell;
const identifier = settings.identifier;
const channelHost = settings.channel === 'dev' ? settings.qeloDevHost : settings.qeloHost;
const home = `https://${channelHost}/`;
const challenge = 'c'.repeat(64);
const startFailure = 'VARN QELO Desktop could not start: ';

// ---- The test pages ------------------------------------------------------------------------

const page = (script = '') => `<!doctype html><html><head><meta charset="utf-8"><title>profile test</title></head>
<body><h1>QELO profile test page</h1><script>${script}</script></body></html>`;

function handler(req, res, { path: target }) {
  const send = (status, type, text, headers = {}) => {
    res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...headers });
    res.end(text);
  };
  const pathname = target.split('?')[0];
  if (pathname === '/app/runtime/challenge') return send(404, 'text/plain', 'no challenge here');
  if (pathname === '/app/runtime') return send(204, 'text/plain', '');
  // A sign-in's cookies: one with a lifetime of a day, one for the session only.
  if (pathname === '/sign-in')
    return res.writeHead(200, {
      'content-type': 'text/html',
      'cache-control': 'no-store',
      'set-cookie': ['signed=in; Max-Age=86400; Secure; Path=/', 'visit=now; Secure; Path=/'],
    }).end(page());
  if (pathname === '/redirect-javascript') return send(302, 'text/plain', '', { location: 'javascript:alert(1)' });
  return send(200, 'text/html', page());
}

// ---- Fixture -------------------------------------------------------------------------------

let display;
let network;

before(async () => {
  display = await h.startDisplay();
  network = await startTestNetwork({ certDir: settings.certDir, proxyPort: settings.proxyPort, handler });
});

after(async () => {
  await network?.close();
  await display?.close();
});

const control = (request, timeout) => h.shellControl(settings.controlPort, request, timeout);
const evaluate = (script, timeout) => control({ op: 'eval', script }, timeout);
const documentLoaded = (address) =>
  h.waitFor(
    () => evaluate('return [location.href, document.readyState]').then(([href, state]) => href === address && state === 'complete'),
    { timeout: 30000, what: `the document ${address}` },
  );
const call = () =>
  evaluate(`return await window.__VARN_SHELL__.invoke('runtime_assertion', { challenge: ${JSON.stringify(challenge)} })
    .then((value) => ({ resolved: value }), (error) => ({ rejected: error }))`);
// The command's handler ran for the QELO page: the agent's record, or its sentence where no device
// agent listens; never the permission layer's refusal.
function reachedHandler(answer) {
  if ('rejected' in answer) assert.equal(answer.rejected, 'El agente de dispositivo no está disponible');
  else assert.equal(answer.resolved.challenge, challenge);
}
const requestsTo = (pathname) => network.requests.filter((r) => r.host === channelHost && r.path === pathname);

async function openShell(env) {
  const shell = h.launchShell(binary, { env });
  try {
    const id = await h.waitForWindow(display, { pid: shell.pid, timeout: 30000 });
    await documentLoaded(home);
    return { shell, id };
  } catch (error) {
    shell.kill('SIGKILL');
    throw new Error(`${error.message}\nshell stderr:\n${shell.stderr()}`);
  }
}

async function closeShell({ shell, id }) {
  await h.closeWindow(display, id);
  return h.withTimeout(shell.exited, 30000, 'the shell to exit');
}

// A start that must fail: the report and the exit code, and never a signal.
async function failedStart(env) {
  const shell = h.launchShell(binary, { env });
  try {
    const exit = await h.withTimeout(shell.exited, 30000, 'the shell to exit');
    return { exit, stderr: shell.stderr() };
  } catch (error) {
    shell.kill('SIGKILL');
    await shell.exited;
    throw error;
  }
}

// A small tmpfs at a new folder; null with the reason when none can be mounted here.
async function mountTmpfs(options) {
  const where = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-tmpfs-'));
  const mounted = await h.run('mount', ['-t', 'tmpfs', '-o', options, 'tmpfs', where]);
  if (mounted.code !== 0) {
    fs.rmdirSync(where);
    return { reason: `no tmpfs can be mounted here (mount: ${mounted.stderr.trim() || mounted.code})` };
  }
  return {
    where,
    remount: (more) => h.run('mount', ['-o', `remount,${more}`, where]),
    close: async () => {
      await h.run('umount', ['-l', where]);
      fs.rmSync(where, { recursive: true, force: true });
    },
  };
}

// Fills a file system until it has no room left.
function fill(folder) {
  const chunk = Buffer.alloc(64 * 1024, 1);
  const fd = fs.openSync(path.join(folder, 'filler'), 'w');
  try {
    for (;;) fs.writeSync(fd, chunk);
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  } finally {
    fs.closeSync(fd);
  }
}

// ---- Tests ---------------------------------------------------------------------------------

describe('the profile', () => {
  test('keeps a cookie with a lifetime for the next run, and no session cookie', { timeout: 180000 }, async () => {
    const profile = h.freshProfile(display.env);
    try {
      const first = await openShell(profile.env);
      try {
        await evaluate('location.href = "/sign-in"; return true');
        await documentLoaded(`https://${channelHost}/sign-in`);
        assert.match(await evaluate('return document.cookie'), /signed=in/);
        await evaluate('localStorage.setItem("kept", "yes"); return true');
      } finally {
        assert.deepEqual(await closeShell(first), { code: 0, signal: null });
      }
      const before = network.requests.length;
      const second = await openShell(profile.env);
      try {
        const start = network.requests.slice(before).find((r) => r.host === channelHost && r.path === '/');
        assert.ok(start, 'the second run asked for the start page');
        const cookies = (start.headers.cookie ?? '').split(/;\s*/).filter(Boolean);
        assert.deepEqual(cookies, ['signed=in']);
        assert.equal(await evaluate('return localStorage.getItem("kept")'), 'yes');
      } finally {
        assert.deepEqual(await closeShell(second), { code: 0, signal: null });
      }
    } finally {
      profile.close();
    }
  });
});

describe('the profile is private', () => {
  // Folders an older run or a restored backup left readable by others, with the cookie store in
  // them: after a start, the folders and the store are the user's alone.
  test('the data and cache folders and the cookie store lose every access of others', { timeout: 120000 }, async () => {
    const profile = h.freshProfile(display.env);
    try {
      const data = path.join(profile.env.XDG_DATA_HOME, identifier);
      const cache = path.join(profile.env.XDG_CACHE_HOME, identifier);
      const cookies = path.join(data, 'cookies.sqlite');
      for (const folder of [data, cache]) {
        fs.mkdirSync(folder, { recursive: true });
        fs.chmodSync(folder, 0o755);
      }
      fs.writeFileSync(cookies, '');
      fs.chmodSync(cookies, 0o644);
      const opened = await openShell(profile.env);
      assert.deepEqual(await closeShell(opened), { code: 0, signal: null });
      const mode = (file) => (fs.statSync(file).mode & 0o777).toString(8);
      assert.deepEqual([data, cache, cookies].map(mode), ['700', '700', '600']);
    } finally {
      profile.close();
    }
  });
});

describe('a damaged profile', () => {
  // Each case makes a fresh profile unusable in its own way; a start that cannot have its profile
  // reports it and exits 101, never with a signal.
  const cases = [
    {
      name: 'a file where the data folder should be',
      damage: (env) => {
        fs.mkdirSync(env.XDG_DATA_HOME, { recursive: true });
        fs.writeFileSync(path.join(env.XDG_DATA_HOME, identifier), 'not a folder');
      },
      report: "a folder of the webview's profile could not be made (another file is in its place, or its parent cannot be written)",
    },
    {
      name: 'a file where the cache folder should be',
      damage: (env) => {
        fs.mkdirSync(env.XDG_CACHE_HOME, { recursive: true });
        fs.writeFileSync(path.join(env.XDG_CACHE_HOME, identifier), 'not a folder');
      },
      report: "a folder of the webview's profile could not be made (another file is in its place, or its parent cannot be written)",
    },
    {
      name: 'a full file system under the cache folder',
      tmpfs: 'size=2m',
      damage: (env, mount) => {
        env.XDG_CACHE_HOME = path.join(mount.where, 'cache');
        fs.mkdirSync(env.XDG_CACHE_HOME);
        fill(mount.where);
      },
      report: "the file system of the user's cache folder is full",
    },
  ];
  for (const c of cases) {
    test(`fails to start with a report: ${c.name}`, { timeout: 90000 }, async (t) => {
      const profile = h.freshProfile(display.env);
      const mount = c.tmpfs ? await mountTmpfs(c.tmpfs) : null;
      try {
        if (mount && !mount.where) return t.skip(mount.reason);
        c.damage(profile.env, mount);
        const { exit, stderr } = await failedStart(profile.env);
        assert.deepEqual(exit, { code: 101, signal: null }, stderr);
        assert.deepEqual(stderr.split('\n').filter((l) => l.startsWith(startFailure)), [startFailure + c.report], stderr);
      } finally {
        await mount?.close?.();
        profile.close();
      }
    });
  }

  // A profile on a read-only file system: the program starts and works, and the webview keeps
  // cookies and web storage for the run only.
  test('starts on a read-only profile and keeps nothing of the run', { timeout: 180000 }, async (t) => {
    const mount = await mountTmpfs('size=64m');
    if (!mount.where) return t.skip(mount.reason);
    const profile = h.freshProfile(display.env);
    try {
      const env = { ...profile.env, XDG_DATA_HOME: path.join(mount.where, 'data') };
      // A profile a run has made, then made read-only.
      const first = await openShell(env);
      assert.deepEqual(await closeShell(first), { code: 0, signal: null });
      const remounted = await mount.remount('ro');
      assert.equal(remounted.code, 0, remounted.stderr);
      for (let run = 0; run < 2; ++run) {
        const asked = network.requests.length;
        const opened = await openShell(env);
        try {
          const start = network.requests.slice(asked).find((r) => r.host === channelHost && r.path === '/');
          assert.equal(start.headers.cookie, undefined, `run ${run}`);
          assert.equal(await evaluate('return localStorage.getItem("kept")'), null, `run ${run}`);
          await evaluate('location.href = "/sign-in"; return true');
          await documentLoaded(`https://${channelHost}/sign-in`);
          await evaluate('localStorage.setItem("kept", "yes"); return true');
          assert.equal(await evaluate('return localStorage.getItem("kept")'), 'yes');
          reachedHandler(await call());
        } finally {
          assert.deepEqual(await closeShell(opened), { code: 0, signal: null });
        }
      }
    } finally {
      await mount.close();
      profile.close();
    }
  });
});

// ---- The web process -------------------------------------------------------------------------

// The process ids below the shell's whose name is WebKit's web process (the kernel keeps 15
// characters of it).
function webProcesses(pid) {
  const found = [];
  const visit = (parent) => {
    let children = [];
    try {
      for (const task of fs.readdirSync(`/proc/${parent}/task`))
        children.push(...fs.readFileSync(`/proc/${parent}/task/${task}/children`, 'utf8').split(/\s+/).filter(Boolean));
    } catch {
      return;
    }
    for (const child of children.map(Number)) {
      try {
        if (fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim() === 'WebKitWebProces') found.push(child);
      } catch {}
      visit(child);
    }
  };
  visit(pid);
  return found;
}

function residentMiB(pid) {
  try {
    const match = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) / 1024 : null;
  } catch {
    return null;
  }
}

describe('the web process', () => {
  test('a refused redirect to javascript: leaves the QELO page with a working bridge', { timeout: 120000 }, async () => {
    const profile = h.freshProfile(display.env);
    const opened = await openShell(profile.env);
    try {
      reachedHandler(await call());
      const asked = requestsTo('/redirect-javascript').length;
      await evaluate('location.href = "/redirect-javascript"; return true');
      await h.waitFor(() => requestsTo('/redirect-javascript').length > asked, { what: 'the redirecting request' });
      // Whatever the webview did with the refused redirect, the window shows the QELO page again
      // and its bridge answers for it.
      await h.sleep(1500);
      await documentLoaded(home);
      reachedHandler(await call());
    } finally {
      assert.deepEqual(await closeShell(opened), { code: 0, signal: null });
      profile.close();
    }
  });

  test('closing the window while the page is busy ends its web process with the program', { timeout: 120000 }, async (t) => {
    const profile = h.freshProfile(display.env);
    const opened = await openShell(profile.env);
    try {
      // A script that never returns: the web process no longer looks at its connection.
      await evaluate('setTimeout(() => { for (;;) {} }, 200); return true');
      await h.sleep(1000);
      let programEnded;
      opened.shell.child.on('exit', () => (programEnded = Date.now()));
      await h.closeWindow(display, opened.id);
      // exited settles when the standard streams close, that is when the web process (which
      // shares them) has ended too; left to itself, it would stay until WebKit's own watchdog
      // ends it ten seconds after the program.
      assert.deepEqual(await h.withTimeout(opened.shell.exited, 60000, 'the shell to exit'), { code: 0, signal: null });
      const outlived = Date.now() - programEnded;
      t.diagnostic(`the last process ended ${outlived} ms after the program`);
      // Well under the watchdog's ten seconds: the network process takes a moment to end in order.
      assert.ok(outlived < 8000, `a process outlived the program by ${outlived} ms`);
      assert.doesNotMatch(opened.shell.stderr(), /didn't exit as expected/);
    } finally {
      opened.shell.kill('SIGKILL');
      profile.close();
    }
  });

  test('a page that allocates without end loses its web process at the bound and comes back', { timeout: 180000 }, async (t) => {
    // The bound the shell gives the web process: WebKit's default of 3 GiB, at most half the
    // machine's memory.
    const bound = Math.min(3072, Math.floor(os.totalmem() / 2 / 1024 / 1024));
    const profile = h.freshProfile(display.env);
    const opened = await openShell(profile.env);
    try {
      const [before] = webProcesses(opened.shell.pid);
      assert.ok(before, 'the web process of the window');
      // 64 MiB every 100 ms, written so that it is resident, up to twice the bound plus a GiB.
      const most = Math.ceil((2 * bound + 1024) / 64);
      await evaluate(`window.__hog = [];
        const grow = () => {
          const block = new Uint8Array(64 * 1024 * 1024);
          block.fill(1);
          window.__hog.push(block);
          if (window.__hog.length < ${most}) setTimeout(grow, 100);
        };
        grow();
        return true`);
      let peak = 0;
      await h.waitFor(() => {
        const size = residentMiB(before);
        if (size === null) return true;
        peak = Math.max(peak, size);
        return false;
      }, { timeout: 60000, interval: 100, what: 'the web process to end' }).catch((error) => {
        throw new Error(`${error.message} (${Math.round(peak)} MiB resident at most)`);
      });
      t.diagnostic(`the web process ended at ${Math.round(peak)} MiB resident, for a bound of ${bound} MiB`);
      // Ended at the bound, give or take what the page allocates between two of WebKit's checks.
      assert.ok(peak > bound * 0.8 && peak < bound + 1536, `the web process ended at ${peak} MiB for a bound of ${bound} MiB`);
      // The window loads its page again, in a new web process.
      await documentLoaded(home);
      assert.equal(await evaluate('return typeof window.__hog'), 'undefined');
      // (An ended process that is not yet reaped still shows, with no memory of its own.)
      const living = webProcesses(opened.shell.pid).filter((pid) => residentMiB(pid) !== null);
      assert.ok(living.length > 0 && !living.includes(before), `web processes ${living}, the ended one ${before}`);
      reachedHandler(await call());
    } finally {
      // The machine takes its time to give the memory back: a longer wait for the end.
      await h.closeWindow(display, opened.id);
      assert.deepEqual(await h.withTimeout(opened.shell.exited, 90000, 'the shell to exit'), { code: 0, signal: null });
      profile.close();
    }
  });
});
