// The page script's own checks in the real engine, on pages where the shell never runs it: the
// shell injects it into the main frame only and refuses to navigate to other hosts or to plain
// http, so these cases are run in the bare WebKitGTK program (bench/startup), which runs the
// filled script in every frame of any page. A stand-in bridge, added before the script, offers an
// invoke function whose call fails as the command does when no agent answers.
//
// VARN_BUILD_DIR names the build tree (its generated page script, test network and bare program).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, before, after } from 'node:test';
import * as harness from '../net/harness.mjs';
import { readBuildSettings, startWorld } from './world.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR || 'build');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelo-engine-'));
let world;
let display;

function scriptFile(channel) {
  const file = path.join(dir, `page_script_${channel}.js`);
  const text = fs.readFileSync(settings.pageScript, 'utf8')
    .replaceAll('__VARN_PLATFORM__', 'linux')
    .replaceAll('__VARN_BACKDROP__', 'native')
    .replaceAll('__VARN_CHANNEL__', channel)
    .replaceAll('__VARN_VERSION__', settings.version);
  fs.writeFileSync(file, text);
  return file;
}

const bridgeFile = path.join(dir, 'bridge.js');

before(async () => {
  fs.writeFileSync(bridgeFile,
    "window.__VARN_SHELL__ = { invoke: () => Promise.reject('El agente de dispositivo no está disponible') };\n");
  world = await startWorld({ settings, agent: false });
  display = await harness.startDisplay();
});

after(async () => {
  if (display) await display.close();
  if (world) await world.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Loads the address with the bridge and the filled script and waits for `count` page states.
async function load(url, { channel, count = 1 }) {
  const seenStates = world.qelo.states.length;
  const seenRequests = world.network.requests.length;
  const program = harness.launchShell(settings.bare, {
    env: display.env,
    args: [url, '--proxy', `http://127.0.0.1:${settings.proxyPort}`, '--ca', path.join(settings.certDir, 'ca.pem'),
      '--user-script', bridgeFile, '--user-script', scriptFile(channel)],
  });
  try {
    await world.qelo.waitFor(() => (world.qelo.states.length - seenStates >= count ? true : undefined), 30000);
    // Requests the page might still send after reporting would show up here.
    await harness.sleep(500);
    return {
      states: world.qelo.states.slice(seenStates).map((s) => ({ ...s.state, host: s.host, scheme: s.scheme })),
      requests: world.network.requests.slice(seenRequests),
    };
  } finally {
    program.kill();
    await harness.withTimeout(program.exited, 5000, 'the bare webview to stop').catch(() => program.kill('SIGKILL'));
  }
}

const runtimeRequests = (requests) => requests.filter((r) => r.path.startsWith('/app/runtime'));

const unmarked = [
  ['another host over https', 'https://other.example/'],
  ['the development QELO host over plain http', `http://${settings.qeloDevHost}/`],
  ['the production QELO host over plain http', `http://${settings.qeloHost}/`],
  ['a sub-domain of a QELO host', `https://app.${settings.qeloDevHost}/`],
  ['the main sign-in host', `https://${settings.signinHosts[0]}/`],
  ['the online sign-in host', `https://${settings.signinHosts[1]}/`],
];

for (const [name, url] of unmarked) {
  test(`no markers and no promise: ${name}`, async () => {
    const { states, requests } = await load(url, { channel: 'dev' });
    const [state] = states;
    assert.equal(state.hasPromise, false);
    assert.deepEqual(state.rootClasses, []);
    assert.deepEqual(state.bodyClasses, []);
    assert.deepEqual(state.dataset, {});
    assert.deepEqual(runtimeRequests(requests), []);
  });
}

test('a QELO page in a frame of a QELO page is marked but starts no challenge request (development)', async () => {
  const top = `https://${settings.qeloDevHost}/?frame=${encodeURIComponent(`https://${settings.qeloDevHost}/framed`)}`;
  const { states, requests } = await load(top, { channel: 'dev', count: 2 });
  const frame = states.find((s) => !s.top);
  const page = states.find((s) => s.top);
  assert.ok(frame && page, JSON.stringify(states));
  for (const state of [frame, page]) {
    assert.deepEqual(state.rootClasses, ['varn-desktop-shell']);
    assert.equal(state.dataset.varnShellChannel, 'dev');
    assert.equal(state.dataset.varnAgentRuntime, undefined);
  }
  // Only the top document asks for a challenge; both end in the compatibility request.
  const challenges = requests.filter((r) => r.path === '/app/runtime/challenge');
  assert.equal(challenges.length, 1);
  const compatibility = requests.filter((r) => r.path === '/app/runtime' && r.headers['x-varn-desktop-shell'] === '1');
  assert.equal(compatibility.length, 2);
  for (const request of compatibility) assert.equal(request.body, '{"mode":"desktop-shell"}');
  assert.equal(frame.ready, true);
  assert.equal(page.ready, true);
});

test('a QELO page in a frame of a QELO page sends nothing in production', async () => {
  const top = `https://${settings.qeloHost}/?frame=${encodeURIComponent(`https://${settings.qeloHost}/framed`)}`;
  const { states, requests } = await load(top, { channel: 'prod', count: 2 });
  const frame = states.find((s) => !s.top);
  const page = states.find((s) => s.top);
  assert.ok(frame && page, JSON.stringify(states));
  assert.equal(frame.ready, false);
  assert.equal(page.ready, false);
  assert.equal(frame.dataset.varnShellChannel, 'prod');
  assert.deepEqual(runtimeRequests(requests).map((r) => `${r.method} ${r.path}`), ['GET /app/runtime/challenge']);
  assert.ok(requests.every((r) => !('x-varn-desktop-shell' in r.headers)));
});
