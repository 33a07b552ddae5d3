// The runtime handshake end to end, in the real shell of one build under Xvfb: the shell opens its
// channel's QELO address through the test network, the local QELO server issues the challenge, the
// test device agent signs it on the shell's agent endpoint, and the server verifies the assertion.
// The page reports what it saw (markers, readiness promise) to its own origin; the tests check that
// and the server's request log.
//
// VARN_BUILD_DIR names the build tree whose shell runs (development or production channel).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { test, before, after } from 'node:test';
import * as harness from '../net/harness.mjs';
import { handshakeRows } from './handshake_rows.mjs';
import { channelUrl, readBuildSettings, startWorld } from './world.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR || 'build');
const channel = settings.channel;
const url = channelUrl(settings);
const host = new URL(url).hostname;
const rows = handshakeRows(settings, { platform: 'linux' });
const { runtimeRequests, assertMarked, assertUnmarked } = rows;
let display;

before(async () => {
  assert.ok(fs.existsSync(settings.shell), `no shell at ${settings.shell}`);
  display = await harness.startDisplay();
});

after(async () => {
  if (display) await display.close();
});

// The test build's control port (next to the proxy's): one JSON line in, one JSON line out.
// {"op":"load","uri":…} loads an address in the window once past the navigation rule, so that the
// page script can be seen on pages the window would never open by itself.
function control(request) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(settings.controlPort, '127.0.0.1');
    let text = '';
    socket.on('connect', () => socket.write(`${JSON.stringify(request)}\n`));
    socket.on('data', (d) => (text += d));
    socket.on('end', () => {
      try {
        resolve(JSON.parse(text));
      } catch {
        reject(new Error(`control port answered ${JSON.stringify(text)}`));
      }
    });
    socket.on('error', reject);
  });
}

// Runs the shell once against a fresh world (server, and the agent when `agent`), with a fresh
// webview profile, until the pages have reported `count` states and the network has been quiet
// for a moment; then closes the window. drive(qelo) runs after the first state.
async function runShell({ agent = true, count = 1, prepare = () => {}, drive = async () => {} } = {}) {
  const world = await startWorld({ settings, agent });
  const profile = harness.freshProfile(display.env, 'qelo-e2e-');
  const env = profile.env;
  let shell;
  try {
    prepare(world.qelo);
    shell = harness.launchShell(settings.shell, { env });
    const ended = shell.exited.then((exit) => {
      throw new Error(`the shell ended (${JSON.stringify(exit)}): ${shell.stderr()}`);
    });
    await Promise.race([world.qelo.waitFor(() => world.qelo.states[0], 45000), ended]);
    await drive(world.qelo, shell);
    await Promise.race([
      world.qelo.waitFor(() => (world.qelo.states.length >= count ? true : undefined), 45000).catch((error) => {
        const seen = world.network.requests.map((r) => `${r.method} ${r.scheme}://${r.host}${r.path}`);
        throw new Error(`${error.message}; states ${JSON.stringify(world.qelo.states)}; requests ${seen.join(', ')}`);
      }),
      ended,
    ]);
    let seen = -1;
    while (seen !== world.network.requests.length) {
      seen = world.network.requests.length;
      await harness.sleep(600);
    }
    return {
      states: world.qelo.states.map((s) => ({ ...s.state, host: s.host })),
      requests: world.network.requests,
      events: world.qelo.events,
      agentRequests: world.agent ? world.agent.requests() : [],
    };
  } finally {
    if (shell) {
      const id = await harness.findWindow(display, { pid: shell.pid }).catch(() => null);
      if (id) await harness.closeWindow(display, id).catch(() => {});
      await harness.withTimeout(shell.exited, 10000, 'the shell to end').catch(() => {
        shell.kill('SIGKILL');
        return shell.exited;
      });
    }
    await world.close();
    profile.close();
  }
}

for (const row of rows.table) {
  test(row.name, async () => {
    row.expect(await runShell({ agent: row.agent, prepare: row.prepare }));
  });
}

// The process ids of every descendant of pid whose command name starts with prefix.
async function descendants(pid, prefix) {
  const { stdout } = await harness.run('ps', ['-eo', 'pid=,ppid=,comm=']);
  const rows = stdout.split('\n').map((line) => line.trim().split(/\s+/)).filter((r) => r.length >= 3);
  const found = [];
  const parents = new Set([pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [child, parent, name] of rows) {
      if (parents.has(Number(parent)) && !parents.has(Number(child))) {
        parents.add(Number(child));
        if (name.startsWith(prefix)) found.push(Number(child));
        grew = true;
      }
    }
  }
  return found;
}

// A web process that ends (here killed) does not leave the window empty for good: the page comes
// back, with the page script and the bridge, and the handshake runs again.
test(`${channel}: the page comes back after its web process is killed`, async () => {
  const { states, events } = await runShell({
    count: 2,
    // The first page has reported its finished handshake when this runs.
    drive: async (qelo, shell) => {
      const processes = await descendants(shell.pid, 'WebKitWebProces');
      assert.ok(processes.length >= 1, 'the shell has a web process');
      for (const pid of processes) process.kill(pid, 'SIGKILL');
    },
  });
  const tops = states.filter((s) => s.top && s.host === host);
  assert.equal(tops.length, 2);
  for (const state of tops) {
    assertMarked(state);
    assert.equal(state.dataset.varnAgentRuntime, 'verified');
  }
  assert.deepEqual(events.filter((e) => e.kind === 'runtime').map((e) => e.outcome), ['verified', 'verified']);
});

test(`${channel}: a QELO page in a frame of a QELO page starts nothing and carries no markers`, async () => {
  const framed = `https://${host}/framed`;
  const run = await runShell({ count: 2, prepare: (qelo) => qelo.setRootPage({ frames: [framed] }) });
  rows.expectFramedQeloPage(run, framed);
  assert.equal(run.states.filter((s) => !s.top).length, 1);
});

test(`${channel}: a sign-in page is not marked`, async () => {
  const signin = `https://${settings.signinHosts[1]}/common/oauth2/authorize`;
  const { states, requests } = await runShell({ count: 2, prepare: (qelo) => qelo.setRootPage({ next: signin }) });
  const page = states.find((s) => s.host === settings.signinHosts[1]);
  assert.ok(page, JSON.stringify(states));
  assert.equal(page.top, true);
  assertUnmarked(page);
  assert.ok(requests.every((r) => r.host !== settings.signinHosts[1] || !r.path.startsWith('/app/runtime')));
  // The handshake of the QELO page that led there ran once, and only there.
  assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge', 'POST /app/runtime']);
});

test(`${channel}: pages of another host or over plain http carry no markers and no promise`, async () => {
  const pages = ['https://other.example/', `http://${host}/`];
  const { states, requests } = await runShell({
    count: 1 + pages.length,
    drive: async (qelo) => {
      for (const [index, page] of pages.entries()) {
        assert.deepEqual(await control({ op: 'load', uri: page }), { ok: true });
        await qelo.waitFor(() => (qelo.states.length >= index + 2 ? true : undefined), 30000).catch((error) => {
          throw new Error(`${error.message} waiting for ${page}; states ${JSON.stringify(qelo.states.map((s) => s.state.href))}`);
        });
      }
    },
  });
  assert.deepEqual(states.slice(1).map((s) => s.href), pages);
  for (const state of states.slice(1)) {
    assert.equal(state.top, true, state.href);
    assertUnmarked(state);
  }
  // The channel's QELO page ran its handshake; the other pages asked for nothing.
  assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge', 'POST /app/runtime']);
  assert.ok(requests.every((r) => r.scheme === 'https' && r.host === host || !r.path.startsWith('/app/runtime')));
});
