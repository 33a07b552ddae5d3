// Helpers for tests that run the real shell binary in a real window under Xvfb.
//
//   import * as h from './harness.mjs';
//
// startDisplay({ windowManager = true, width = 1600, height = 1000 }) -> Promise<display>
//   Starts Xvfb on a free display number, then (unless windowManager is false) openbox, so that
//   maximizing, closing and size hints behave as on a desktop, and a private D-Bus session bus.
//   display = { name, env, close() }: name like ':7'; env is process.env plus DISPLAY and
//   DBUS_SESSION_BUS_ADDRESS, with fresh XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and
//   XDG_RUNTIME_DIR folders under a temporary HOME (so the webview profile starts empty);
//   close() stops everything it started and removes the temporary folders.
//
// freshProfile(env, prefix) -> { env, close() }: env with a new, empty HOME and XDG data, cache and
//   config folders (an empty webview profile for one run); close() removes them.
//
// launchShell(binary, { env, args = [] }) -> shell
//   Starts the binary with stdout and stderr captured. shell = { child, pid, stderr(), stdout(),
//   exited, kill(signal) }: stderr()/stdout() give the text so far; exited is a Promise of
//   { code, signal } that settles when the process ends.
//
// waitFor(check, { timeout = 20000, interval = 100, what = 'condition' }) -> Promise<value>
//   Calls (async) check until it returns a truthy value and resolves with it; rejects with an
//   Error naming `what` when the deadline passes.
//
// withTimeout(promise, ms, what) -> Promise: the promise, or a rejection after ms.
//
// findWindow(display, { pid, title }) -> Promise<string|null>
//   The id ('0x...') of a managed top-level window of that process id and/or exact title.
// waitForWindow(display, { pid, title, timeout }) -> Promise<string>
// closeWindow(display, id) -> Promise: asks politely (wmctrl -c, the window manager's close).
// screenshot(display, file) -> Promise: the whole screen as a PNG (ImageMagick import).
// xprop(display, id, property) -> Promise<string>: xprop's text for one property.
// windowState(display, id) -> Promise<string[]>: the _NET_WM_STATE atoms.
// normalHints(display, id) -> Promise<{ minWidth, minHeight, ... }>: parsed WM_NORMAL_HINTS.
// windowGeometry(display, id) -> Promise<{ x, y, width, height }>: the client window's size.
// run(command, args, { env }) -> Promise<{ code, stdout, stderr }>: runs a helper tool, in the
//   C.UTF-8 locale whatever the caller's is, so that what the tools print (xprop prints a title's
//   non-ASCII characters as octal escapes in the C locale of a machine without LANG) is UTF-8.
// shellControl(port, request, timeout = 5000) -> Promise<value>: one request to the test build's
//   control port (one JSON line in, one out); the answer's value, or a rejection with its error or
//   when no answer came within the timeout (an evaluation sent while the document is being
//   replaced may never be answered).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function run(command, args, { env = process.env, input } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { env: { ...env, LC_ALL: 'C.UTF-8' }, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, stdout, stderr }));
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

export function shellControl(port, request, timeout = 5000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    socket.on('connect', () => socket.write(JSON.stringify(request) + '\n'));
    socket.on('data', (d) => (text += d));
    socket.on('end', () => {
      try {
        const answer = JSON.parse(text);
        if (!answer.ok) reject(new Error(`control ${request.op} failed: ${answer.error}`));
        else resolve(answer.value);
      } catch (error) {
        reject(error);
      }
    });
    socket.on('error', reject);
    socket.setTimeout(timeout, () => {
      socket.destroy();
      reject(new Error(`control ${request.op} got no answer`));
    });
  });
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(check, { timeout = 20000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await sleep(interval);
  }
}

export function withTimeout(promise, ms, what = 'operation') {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    }),
  ]);
}

// Spawns a long-lived helper and keeps it for close().
function spawnHelper(command, args, env, extraStdio = []) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe', ...extraStdio] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  child.on('error', () => {});
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output };
}

async function stopHelper(helper) {
  if (!helper || helper.child.exitCode !== null || helper.child.signalCode !== null) return;
  helper.child.kill('SIGTERM');
  const ended = await Promise.race([helper.exited.then(() => true), sleep(3000).then(() => false)]);
  if (!ended) {
    helper.child.kill('SIGKILL');
    await helper.exited;
  }
}

// Removes a profile or display folder. The program's web processes can still be writing into
// their cache (a shader cache) for a moment after the program itself has exited, so a folder that
// is not yet empty is tried again for up to two seconds.
export function removeTree(dir) {
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

export function freshProfile(baseEnv, prefix = 'varn-profile-') {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    ...baseEnv,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
  };
  return { env, close: () => removeTree(home) };
}

export async function startDisplay({ windowManager = true, width = 1600, height = 1000 } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-gui-'));
  const dirs = {};
  for (const name of ['data', 'cache', 'config', 'runtime']) {
    dirs[name] = path.join(home, name);
    fs.mkdirSync(dirs[name], { mode: 0o700 });
  }
  const helpers = [];
  const close = async () => {
    for (const helper of helpers.reverse()) await stopHelper(helper);
    removeTree(home);
  };

  try {
    // Xvfb picks a free display number itself and writes it to fd 3.
    const xvfb = spawnHelper('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], process.env, ['pipe']);
    helpers.push(xvfb);
    const number = await withTimeout(
      new Promise((resolve, reject) => {
        let text = '';
        xvfb.child.stdio[3].on('data', (d) => {
          text += d;
          if (text.includes('\n')) resolve(text.trim());
        });
        xvfb.exited.then(({ code }) => reject(new Error(`Xvfb exited (${code}): ${xvfb.output()}`)));
      }),
      30000,
      'Xvfb',
    );
    const name = `:${number}`;
    const env = {
      ...process.env,
      DISPLAY: name,
      HOME: home,
      XDG_DATA_HOME: dirs.data,
      XDG_CACHE_HOME: dirs.cache,
      XDG_CONFIG_HOME: dirs.config,
      XDG_RUNTIME_DIR: dirs.runtime,
    };
    delete env.WAYLAND_DISPLAY;

    // A private session bus: WebKit and GTK talk to one when it exists.
    const bus = spawnHelper('dbus-daemon', ['--session', '--nofork', '--print-address=1'], env);
    helpers.push(bus);
    const address = await waitFor(() => {
      const line = bus.output().split('\n')[0];
      return line.startsWith('unix:') ? line.trim() : null;
    }, { timeout: 30000, what: 'the D-Bus session bus' });
    env.DBUS_SESSION_BUS_ADDRESS = address;

    // The window manager is up once wmctrl finds it. On a loaded machine (two window tests and a
    // build beside them on two processors) it once took longer than ten seconds, so it has half a
    // minute; one that ends on its own before that is started once more, and a failure says what
    // it printed.
    for (let attempt = 1; windowManager; attempt += 1) {
      const wm = spawnHelper('openbox', ['--sm-disable'], env);
      helpers.push(wm);
      const ended = () => wm.child.exitCode !== null || wm.child.signalCode !== null;
      let state;
      try {
        state = await waitFor(async () => {
          if (ended()) return 'ended';
          return (await run('wmctrl', ['-m'], { env })).code === 0 ? 'up' : null;
        }, { timeout: 30000, what: 'the window manager' });
      } catch (error) {
        throw new Error(`${error.message} (openbox printed: ${JSON.stringify(wm.output())})`);
      }
      if (state === 'up') break;
      if (attempt === 2) throw new Error(`openbox ended twice before it was up: ${JSON.stringify(wm.output())}`);
    }
    return { name, env, close };
  } catch (error) {
    await close();
    throw error;
  }
}

// One line the engine's sandbox prints that no test is about, left out of stderr(): a sandboxed
// web process (pid 2 of its bubblewrap sandbox, with no program name) that ends after the UI
// process's D-Bus proxy has gone cannot release the bus name it owned there. GLib 2.84 (Debian 13)
// warns of it, once the accessibility bus (at-spi2-core) is there; Debian 12's GLib does not.
// Anything else a web process prints, and every line of the shell's own, still counts.
const sandboxNameRelease =
  /\n?\(process:\d+\): GLib-GIO-WARNING \*\*: [\d:.]+: Error releasing name [\w.-]+\.Sandboxed\.WebProcess-[0-9a-f-]+: The connection is closed\n/g;
export const withoutSandboxNoise = (text) => text.replace(sandboxNameRelease, '');

export function launchShell(binary, { env, args = [] } = {}) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
  return {
    child,
    pid: child.pid,
    stdout: () => stdout,
    stderr: () => withoutSandboxNoise(stderr),
    exited,
    kill: (signal = 'SIGTERM') => {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
    },
  };
}

export async function findWindow(display, { pid, title } = {}) {
  const { code, stdout } = await run('wmctrl', ['-l', '-p'], { env: display.env });
  if (code !== 0) return null;
  for (const line of stdout.split('\n')) {
    // id desktop pid host title...
    const match = /^(0x[0-9a-f]+)\s+(-?\d+)\s+(\d+)\s+(\S+)\s?(.*)$/i.exec(line);
    if (!match) continue;
    if (pid !== undefined && Number(match[3]) !== pid) continue;
    if (title !== undefined && match[5] !== title) continue;
    return match[1];
  }
  return null;
}

export function waitForWindow(display, { pid, title, timeout = 30000 } = {}) {
  return waitFor(() => findWindow(display, { pid, title }), { timeout, what: `the window (pid ${pid}, title ${title})` });
}

export async function closeWindow(display, id) {
  const { code, stderr } = await run('wmctrl', ['-i', '-c', id], { env: display.env });
  if (code !== 0) throw new Error(`wmctrl -c failed: ${stderr}`);
}

export async function screenshot(display, file) {
  const { code, stderr } = await run('import', ['-window', 'root', file], { env: display.env });
  if (code !== 0) throw new Error(`import failed: ${stderr}`);
}

export async function xprop(display, id, property) {
  const { code, stdout, stderr } = await run('xprop', ['-id', id, property], { env: display.env });
  if (code !== 0) throw new Error(`xprop failed: ${stderr}`);
  return stdout;
}

export async function windowState(display, id) {
  const text = await xprop(display, id, '_NET_WM_STATE');
  const at = text.indexOf('=');
  if (at < 0) return [];
  return text
    .slice(at + 1)
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

export async function normalHints(display, id) {
  const text = await xprop(display, id, 'WM_NORMAL_HINTS');
  const hints = {};
  const pair = (label, a, b) => {
    const match = new RegExp(`${label}: (-?\\d+) by (-?\\d+)`).exec(text);
    if (match) {
      hints[a] = Number(match[1]);
      hints[b] = Number(match[2]);
    }
  };
  pair('program specified minimum size', 'minWidth', 'minHeight');
  pair('program specified maximum size', 'maxWidth', 'maxHeight');
  pair('program specified size', 'width', 'height');
  pair('user specified size', 'userWidth', 'userHeight');
  hints.text = text;
  return hints;
}

export async function windowGeometry(display, id) {
  const { code, stdout, stderr } = await run('xwininfo', ['-id', id], { env: display.env });
  if (code !== 0) throw new Error(`xwininfo failed: ${stderr}`);
  const field = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
  return {
    x: field('Absolute upper-left X'),
    y: field('Absolute upper-left Y'),
    width: field('Width'),
    height: field('Height'),
  };
}
