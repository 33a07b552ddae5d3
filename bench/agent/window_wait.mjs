// How the window fares while the device agent hangs: the shell's test-network variant in a real
// window under Xvfb, on the local test network, a fresh profile, the test agent "silent" (it reads
// each request and never answers) on the tree's agent endpoint.
//
//   node bench/agent/window_wait.mjs [BUILD_DIR] [--frames N] [--cap SECONDS] [--only answer|close|memory]
//
// Three figures:
//   answer   milliseconds from a burst of 32 calls of the QELO page (started by an evaluation on the
//            test build's control port) to the window's answer to the next evaluation after it
//   close    milliseconds from a close request (the window manager's), sent right after such a
//            burst, to the end of the process
//   memory   the UI process's resident memory (VmRSS, its peak over 20 s) after N same-host frames
//            (200 unless --frames) have each made 32 calls, next to the same before the calls;
//            also how often the agent was asked by then
// A figure that does not come within --cap seconds (default 180) is reported as "over" the cap,
// and that shell is killed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import * as h from '../../tests/net/harness.mjs';
import { readBuildSettings } from '../../tests/net/settings.mjs';
import { startTestNetwork } from '../../tests/net/testnet.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const at = argv.indexOf(name);
  return at >= 0 && at + 1 < argv.length ? argv[at + 1] : fallback;
};
const buildDir = argv[0] && !argv[0].startsWith('--') ? argv[0] : process.env.VARN_BUILD_DIR || 'build';
const settings = readBuildSettings(buildDir);
const frameCount = Number(option('--frames', '200'));
const only = option('--only', null);
const cap = Number(option('--cap', '180')) * 1000;
const agentProgram = path.join(path.dirname(settings.shell), 'varn-test-agent');
const channelHost = settings.channel === 'dev' ? settings.qeloDevHost : settings.qeloHost;
const home = `https://${channelHost}/`;

const callsScript = `
  window.calls = (count) => {
    const all = [];
    for (let i = 0; i < count; ++i) {
      all.push(window.__VARN_SHELL__.invoke('runtime_assertion', { challenge: '${'c'.repeat(64)}' })
        .then(() => 'resolved', (error) => String(error)));
    }
    return all;
  };`;
const page = (body) =>
  `<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head><body>${body}<script>${callsScript}</script></body></html>`;

function handler(req, res, { path: target }) {
  const pathname = target.split('?')[0];
  res.writeHead(pathname === '/app/runtime/challenge' ? 404 : 200, { 'content-type': 'text/html', 'cache-control': 'no-store' });
  res.end(pathname === '/app/runtime/challenge' ? '' : page(pathname === '/frame' ? 'frame' : '<h1>QELO</h1>'));
}

const evaluate = (script, timeout = 5000) => h.shellControl(settings.controlPort, { op: 'eval', script }, timeout);

function startAgent() {
  fs.mkdirSync(path.dirname(settings.agentEndpoint), { recursive: true });
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-bench-agent-'));
  const child = spawn(agentProgram, [settings.agentEndpoint, 'silent', logDir], { stdio: ['ignore', 'pipe', 'inherit'] });
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return h.waitFor(() => stdout.includes('ready'), { timeout: 10000, what: 'the test agent' }).then(() => ({
    requests: () => fs.readdirSync(logDir).filter((name) => /^request-\d+$/.test(name)).length,
    async stop() {
      child.kill('SIGKILL');
      await exited;
      fs.rmSync(logDir, { recursive: true, force: true });
    },
  }));
}

async function openShell(display) {
  const profile = h.freshProfile(display.env, 'varn-bench-wait-');
  const shell = h.launchShell(settings.shell, { env: profile.env });
  const id = await h.waitForWindow(display, { pid: shell.pid, timeout: 30000 });
  await h.waitFor(
    () => evaluate('return [location.href, document.readyState]').then(([href, s]) => href === home && s === 'complete'),
    { timeout: 30000, what: 'the QELO page' },
  );
  return {
    shell,
    id,
    async end() {
      shell.kill('SIGKILL');
      await h.withTimeout(shell.exited, 20000, 'the shell to end').catch(() => {});
      profile.close();
    },
  };
}

const rssKiB = (pid) => {
  try {
    const match = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
};
const mib = (kib) => `${(kib / 1024).toFixed(0)} MiB`;
const over = (ms) => (ms === null ? `over ${cap / 1000} s` : `${ms} ms`);

async function measureAnswer(display) {
  const agent = await startAgent();
  const opened = await openShell(display);
  try {
    const started = Date.now();
    const answered = await evaluate('window.burst = Promise.all(window.calls(32)); return true', cap)
      .then(() => evaluate('return 1', cap))
      .then(() => Date.now() - started, () => null);
    return { answer: answered, requests: agent.requests() };
  } finally {
    await opened.end();
    await agent.stop();
  }
}

async function measureClose(display) {
  const agent = await startAgent();
  const opened = await openShell(display);
  try {
    // Not waited for: the window may answer the evaluation only after the calls it started.
    evaluate('window.burst = Promise.all(window.calls(32)); return true', cap).catch(() => {});
    await h.waitFor(() => agent.requests() >= 1, { timeout: 10000, what: 'the first exchange' });
    const started = Date.now();
    await h.closeWindow(display, opened.id);
    const closed = await h.withTimeout(opened.shell.exited, cap).then(() => Date.now() - started, () => null);
    return { close: closed, requests: agent.requests() };
  } finally {
    await opened.end();
    await agent.stop();
  }
}

async function measureMemory(display) {
  const agent = await startAgent();
  const opened = await openShell(display);
  try {
    await evaluate(`
      const loads = [];
      for (let i = 0; i < ${frameCount}; ++i) {
        const frame = document.createElement('iframe');
        frame.src = '/frame?' + i;
        frame.style.cssText = 'width:8px;height:8px';
        loads.push(new Promise((resolve) => frame.addEventListener('load', resolve, { once: true })));
        document.body.appendChild(frame);
      }
      await Promise.all(loads);
      return true;`, cap);
    await h.sleep(2000);
    const idle = rssKiB(opened.shell.pid);
    // Not waited for: the window may answer the evaluation only after the calls it started.
    evaluate(`
      for (const frame of document.querySelectorAll('iframe')) frame.contentWindow.calls(32);
      return true;`, cap).catch(() => {});
    let peak = 0;
    for (let i = 0; i < 20; ++i) {
      peak = Math.max(peak, rssKiB(opened.shell.pid));
      await h.sleep(1000);
    }
    return { idle, peak, requests: agent.requests() };
  } finally {
    await opened.end();
    await agent.stop();
  }
}

const display = await h.startDisplay();
const network = await startTestNetwork({ certDir: settings.certDir, proxyPort: settings.proxyPort, handler });
try {
  if (!only || only === 'answer') {
    const answer = await measureAnswer(display);
    console.log(`answer   ${over(answer.answer)} after a burst of 32 calls (agent asked ${answer.requests} times by then)`);
  }
  if (!only || only === 'close') {
    const close = await measureClose(display);
    console.log(`close    ${over(close.close)} after a burst of 32 calls (agent asked ${close.requests} times)`);
  }
  if (!only || only === 'memory') {
    const memory = await measureMemory(display);
    console.log(`memory   UI process ${mib(memory.idle)} with ${frameCount} frames, peak ${mib(memory.peak)} over 20 s after ` +
      `${frameCount} x 32 calls (agent asked ${memory.requests} times)`);
  }
} finally {
  await network.close();
  await display.close();
}
