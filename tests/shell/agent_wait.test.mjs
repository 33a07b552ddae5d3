// The window while the device agent is slow or hung: the real shell in a real window under Xvfb,
// its webview on the local test network, a fresh profile in a temporary folder, and the test agent
// (tests/agent/test_agent.cpp) on the tree's agent endpoint, "silent" (hung: it reads the request
// and never answers) or "slow:MS" (a valid answer MS milliseconds late). The command runs on the
// window's thread within the agent's 4-second bound; these tests check how the calls waiting
// behind it are treated: bounded per window, let go when their document is gone, answered with the
// sentence of an exchange that ran out of time, and never holding a close request.
//
// No timing is measured here (bench/agent/window_wait.mjs gives the figures); the time limits
// below only tell "about one bound" from "one bound per call", which differ tenfold and more.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const agentProgram = process.env.VARN_TEST_AGENT;
const channelHost = settings.channel === 'dev' ? settings.qeloDevHost : settings.qeloHost;
const home = `https://${channelHost}/`;
const challenge = 'c'.repeat(64);
const noAnswer = 'El agente de dispositivo no respondió';
const overBound = 'Command runtime_assertion not run: too many calls waiting';

// ---- The test pages: the QELO page, and a frame of the same host whose calls the page starts ----

const callsScript = `
  window.calls = (count) => {
    const all = [];
    for (let i = 0; i < count; ++i) {
      all.push(window.__VARN_SHELL__.invoke('runtime_assertion', { challenge: ${JSON.stringify(challenge)} })
        .then((value) => ({ resolved: value.origin }), (error) => ({ rejected: String(error) })));
    }
    return all;
  };`;
const page = (body) => `<!doctype html><html><head><meta charset="utf-8"><title>agent wait</title></head>
<body>${body}<script>${callsScript}</script></body></html>`;

function handler(req, res, { path: target }) {
  const pathname = target.split('?')[0];
  if (pathname === '/app/runtime/challenge') {
    res.writeHead(404, { 'content-type': 'text/plain' });
    return res.end('no challenge here');
  }
  res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' });
  res.end(page(pathname === '/calling-frame' ? 'frame' : '<h1>QELO</h1>'));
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

// The test agent with one behaviour; requests() counts the requests it has read.
async function startAgent(behaviour) {
  fs.mkdirSync(path.dirname(settings.agentEndpoint), { recursive: true });
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-agent-log-'));
  const child = spawn(agentProgram, [settings.agentEndpoint, behaviour, logDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  child.stdout.on('data', (d) => (stdout += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await h.waitFor(() => stdout.includes('ready'), { timeout: 10000, what: 'the test agent' });
  return {
    requests: () => fs.readdirSync(logDir).filter((name) => /^request-\d+$/.test(name)).length,
    async stop() {
      child.kill('SIGKILL');
      await exited;
      fs.rmSync(logDir, { recursive: true, force: true });
    },
  };
}

const control = (request, timeout) => h.shellControl(settings.controlPort, request, timeout);
const evaluate = (script, timeout) => control({ op: 'eval', script }, timeout);

async function openShell() {
  const profile = h.freshProfile(display.env, 'varn-agent-wait-');
  const shell = h.launchShell(settings.shell, { env: profile.env });
  try {
    const id = await h.waitForWindow(display, { pid: shell.pid, timeout: 30000 });
    await h.waitFor(
      () => evaluate('return [location.href, document.readyState]').then(([href, state]) => href === home && state === 'complete'),
      { timeout: 30000, what: 'the QELO page' },
    );
    return { shell, id, profile };
  } catch (error) {
    shell.kill('SIGKILL');
    profile.close();
    throw new Error(`${error.message}\nshell stderr:\n${shell.stderr()}`);
  }
}

async function closeShell({ shell, id, profile }) {
  try {
    await h.closeWindow(display, id);
    return await h.withTimeout(shell.exited, 60000, 'the shell to exit');
  } finally {
    shell.kill('SIGKILL');
    profile.close();
  }
}

// Frames of the page's own host, loaded and ready to call.
const addFrames = (count) => evaluate(`
  const frames = [];
  for (let i = 0; i < ${count}; ++i) {
    const frame = document.createElement('iframe');
    frame.src = '/calling-frame?' + i;
    const loaded = new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
    document.body.appendChild(frame);
    frames.push(loaded);
  }
  await Promise.all(frames);
  return document.querySelectorAll('iframe').length;`, 30000);

// ---- Tests ----------------------------------------------------------------------------------

describe('the window with a slow or hung device agent', () => {
  test('a burst with a hung agent: bounded per window, one exchange, the window answers again', { timeout: 180000 }, async () => {
    const agent = await startAgent('silent');
    const opened = await openShell();
    try {
      assert.equal(await addFrames(3), 3);
      // The page and its three frames, 32 calls each (each document's own limit): 128 calls.
      await evaluate(`
        window.answers = Promise.all([window.calls(32),
          ...[...document.querySelectorAll('iframe')].map((f) => f.contentWindow.calls(32))].flat());
        return true;`, 60000);
      // The window takes its control port's request again once the one exchange that started has
      // ended at its bound: about 4 s, where one bound per call would be minutes.
      const started = Date.now();
      assert.equal(await evaluate('return 1 + 1', 60000), 2);
      const answeredAfter = Date.now() - started;
      const answers = await evaluate('return await window.answers', 60000);
      assert.equal(answers.length, 128);
      const counts = {};
      for (const a of answers) counts[a.rejected ?? 'resolved'] = (counts[a.rejected ?? 'resolved'] ?? 0) + 1;
      // Beyond the window's bound (the call that runs, and 64 waiting), calls are refused at once
      // with the channel's over-limit text; the ones that waited share the answer of the one
      // exchange that ran out of time.
      assert.deepEqual(Object.keys(counts).sort(), [noAnswer, overBound].sort(), JSON.stringify(counts));
      assert.ok(counts[overBound] >= 128 - 1 - 64, JSON.stringify(counts));
      assert.ok(agent.requests() <= 2, `the agent was asked ${agent.requests()} times`);
      assert.ok(answeredAfter < 30000, `the window answered after ${answeredAfter} ms`);
    } finally {
      const exit = await closeShell(opened).finally(() => agent.stop());
      assert.equal(exit.code, 0);
    }
  });

  test('calls of frames removed while the agent was busy never reach it', { timeout: 180000 }, async () => {
    const agent = await startAgent('slow:1500');
    const opened = await openShell();
    try {
      assert.equal(await addFrames(3), 3);
      // The page's call holds the window for a second and a half; meanwhile three frames each
      // make eight calls and are removed. Then the page calls once more: its answer comes after
      // everything that waited before it has been run or let go.
      const result = await evaluate(`
        const first = window.calls(1)[0];
        const frames = [...document.querySelectorAll('iframe')];
        const fromFrames = frames.map((f) => f.contentWindow.calls(8)).flat();
        for (const frame of frames) frame.remove();
        const answers = [await first];
        answers.push(await window.calls(1)[0]);
        return { answers, frames: fromFrames.length };`, 120000);
      assert.equal(result.frames, 24);
      for (const answer of result.answers) assert.deepEqual(answer, { resolved: `https://${channelHost}` });
      assert.equal(agent.requests(), 2);
    } finally {
      const exit = await closeShell(opened).finally(() => agent.stop());
      assert.equal(exit.code, 0);
    }
  });

  test('a close request is honoured before any further exchange starts', { timeout: 180000 }, async () => {
    const agent = await startAgent('slow:3000');
    const opened = await openShell();
    let exit;
    let closedAfter;
    let asked;
    try {
      // 32 calls that each succeed after three seconds: 96 s of exchanges, of which the close
      // request waits for the one that runs when it comes.
      // Not waited for: a window that runs every call first answers the evaluation only after them.
      evaluate('window.answers = Promise.all(window.calls(32)); return true', 30000).catch(() => {});
      await h.waitFor(() => agent.requests() >= 1, { timeout: 10000, what: 'the first exchange' });
      const started = Date.now();
      await h.closeWindow(display, opened.id);
      exit = await h.withTimeout(opened.shell.exited, 60000, 'the shell to exit');
      closedAfter = Date.now() - started;
    } finally {
      opened.shell.kill('SIGKILL');
      opened.profile.close();
      asked = agent.requests();
      await agent.stop();
    }
    assert.equal(exit.code, 0);
    assert.ok(asked <= 2, `the agent was asked ${asked} times`);
    assert.ok(closedAfter < 20000, `the window closed after ${closedAfter} ms`);
  });
});
