// The startup benchmark's fair baseline does the shell's page work: the bare WebKitGTK program
// with the shell's page script and its stand-in bridge (bench/startup) must leave the page as the
// shell leaves it (the same markers, the readiness promise true) after the same handshake, which
// the QELO server verifies with an assertion the device agent signed for that launch. Otherwise
// the benchmark would compare the shell with a program that does less.
//
// VARN_BUILD_DIR names the build tree (its shell, bare program, test network and agent endpoint).
import assert from 'node:assert/strict';
import path from 'node:path';
import { test, before, after } from 'node:test';
import * as harness from '../net/harness.mjs';
import { channelUrl, readBuildSettings, startWorld } from './world.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR || 'build');
const url = channelUrl(settings);
const host = new URL(url).hostname;
let world;
let display;

before(async () => {
  world = await startWorld({ settings });
  display = await harness.startDisplay();
});

after(async () => {
  if (display) await display.close();
  if (world) await world.close();
});

// Runs one program with a fresh profile until its page has reported its state; returns that
// state, the server's runtime decisions and the agent's requests of the run.
async function runOnce(command, args) {
  const profile = harness.freshProfile(display.env, 'qelo-fair-');
  const seenStates = world.qelo.states.length;
  const seenEvents = world.qelo.events.length;
  const seenRequests = world.agent.requests().length;
  const program = harness.launchShell(command, { env: profile.env, args });
  try {
    const ended = program.exited.then((exit) => {
      throw new Error(`${command} ended (${JSON.stringify(exit)}): ${program.stderr()}`);
    });
    const state = await Promise.race([world.qelo.waitFor(() => world.qelo.states[seenStates], 45000), ended]);
    return {
      state: state.state,
      runtime: world.qelo.events.slice(seenEvents).filter((e) => e.kind === 'runtime'),
      agentRequests: world.agent.requests().slice(seenRequests).map((line) => JSON.parse(line)),
    };
  } finally {
    program.kill();
    await harness.withTimeout(program.exited, 5000, 'the program to stop').catch(() => program.kill('SIGKILL'));
    profile.close();
  }
}

test('the fair baseline runs the shell\'s handshake and leaves the page as the shell does', async () => {
  const bareArgs = [url, '--proxy', `http://127.0.0.1:${settings.proxyPort}`, '--ca', path.join(settings.certDir, 'ca.pem')];
  const shell = await runOnce(settings.shell, []);
  const fair = await runOnce(settings.bare, [...bareArgs, '--page-script', '--bridge', '--maximized']);
  for (const [name, run] of [['shell', shell], ['fair', fair]]) {
    assert.deepEqual(run.runtime.map((e) => [e.mode, e.outcome]), [['agent-attested', 'verified']], name);
    assert.equal(run.agentRequests.length, 1, name);
    assert.equal(run.agentRequests[0].origin, `https://${host}`, name);
    assert.equal(run.state.ready, true, name);
    assert.equal(run.state.dataset.varnAgentRuntime, 'verified', name);
  }
  for (const key of ['hasPromise', 'ready', 'rootClasses', 'bodyClasses', 'dataset']) {
    assert.deepEqual(fair.state[key], shell.state[key], key);
  }
  assert.equal(fair.state.dataset.varnShellPlatform, 'linux');
  assert.equal(fair.state.dataset.varnShellChannel, settings.channel);
  assert.equal(fair.state.dataset.varnShellVersion, settings.version);
});

test('without the page script and the bridge the bare program runs no handshake', async () => {
  const bareArgs = [url, '--proxy', `http://127.0.0.1:${settings.proxyPort}`, '--ca', path.join(settings.certDir, 'ca.pem')];
  const plain = await runOnce(settings.bare, bareArgs);
  assert.equal(plain.state.hasPromise, false);
  assert.deepEqual(plain.state.dataset, {});
  assert.deepEqual(plain.runtime, []);
  assert.deepEqual(plain.agentRequests, []);
});
