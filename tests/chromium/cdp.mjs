// Headless Chromium driven over the DevTools protocol, spoken on the pipe Chromium opens with
// --remote-debugging-pipe (commands on descriptor 3, answers and events on descriptor 4, one JSON
// message per NUL-terminated record): no port, no package.
//
//   const browser = await launchChromium({ executable, args });
//   const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
//   browser.on((message) => ...);    // every event: { method, params, sessionId }
//   await browser.close();
//
// findChromium() -> the browser's path (VARN_CHROMIUM, else `chromium` on the PATH), or null.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function findChromium() {
  if (process.env.VARN_CHROMIUM) return fs.existsSync(process.env.VARN_CHROMIUM) ? process.env.VARN_CHROMIUM : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// args: further switches (proxy, certificates). The profile is a fresh folder, removed by close().
export async function launchChromium({ executable, args = [] }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-chromium-'));
  const switches = [
    '--headless',
    '--remote-debugging-pipe',
    `--user-data-dir=${profile}`,
    '--no-first-run',
    '--no-default-browser-check',
    // Nothing of the browser's own on the test network: no update, sync or component traffic.
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-extensions',
    '--disable-gpu',
    // Chromium refuses to start its sandbox as root; tests run as root in CI.
    ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
    ...args,
    'about:blank',
  ];
  const child = spawn(executable, switches, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    if (stderr.length < 64 * 1024) stderr += d;
  });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const commands = child.stdio[3];
  const answers = child.stdio[4];
  commands.on('error', () => {});
  answers.on('error', () => {});

  const pending = new Map();
  const listeners = new Set();
  let nextId = 1;
  let closed = false;
  let buffered = Buffer.alloc(0);
  answers.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      if (message.id !== undefined) {
        const call = pending.get(message.id);
        pending.delete(message.id);
        if (!call) continue;
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  exited.then(({ code, signal }) => {
    closed = true;
    for (const call of pending.values()) call.reject(new Error(`chromium ended (${code ?? signal}) before ${call.method} was answered: ${stderr}`));
    pending.clear();
  });

  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((resolve, reject) => {
      if (closed) {
        reject(new Error(`chromium has ended: ${method}`));
        return;
      }
      const id = nextId++;
      pending.set(id, { method, resolve, reject });
      commands.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });

  try {
    await send('Browser.getVersion');
  } catch (error) {
    child.kill('SIGKILL');
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  }

  return {
    send,
    on(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    stderr: () => stderr,
    async close() {
      if (!closed) {
        await Promise.race([send('Browser.close').catch(() => {}), exited]);
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
