// The local demo: the QELO demo server and the device agent on loopback and the agent endpoint,
// and the shell of a test build opening the development QELO address.
//
//   node tests/qelo/demo.mjs BUILD_DIR
//
// With a display (DISPLAY set) the window stays until the user closes it. Without one the shell
// runs under Xvfb: the demo waits for the handshake, saves a screenshot, prints the outcome, closes
// the window and exits 0 only when the device was attested.
import fs from 'node:fs';
import path from 'node:path';
import * as harness from '../net/harness.mjs';
import { channelUrl, readBuildSettings, startWorld } from './world.mjs';

const k_handshake_timeout_ms = 60000;

function describe(state) {
  if (!state.hasPromise) return 'no desktop shell markers on the page';
  if (state.rejected !== undefined) return `readiness promise rejected (${state.rejected})`;
  if (state.dataset.varnAgentRuntime === 'verified' && state.ready === true) return 'verified (device attested)';
  return state.ready ? 'accepted without attestation' : 'not attested';
}

async function main(buildDir) {
  const settings = readBuildSettings(buildDir);
  if (!settings.testNetwork) throw new Error(`${settings.buildDir} is not a test-network build (VARN_TEST_NETWORK=OFF)`);
  if (!fs.existsSync(settings.shell)) throw new Error(`no shell at ${settings.shell}; build it first`);
  const url = channelUrl(settings);
  const headless = !process.env.DISPLAY;

  // Every stop runs once, in reverse order of the starts; a signal and the normal end share it.
  const cleanups = [];
  let cleaning = null;
  const cleanup = () => {
    cleaning ??= (async () => {
      while (cleanups.length) {
        try {
          await cleanups.pop()();
        } catch {
          // Stopping the rest matters more than one stop that failed.
        }
      }
    })();
    return cleaning;
  };
  // What starts after a stop began (a signal during the start) is stopped at once.
  const own = async (resource, stop) => {
    if (cleaning) {
      await stop(resource);
      throw new Error('interrupted');
    }
    cleanups.push(() => stop(resource));
    return resource;
  };
  const onSignal = () => cleanup().then(() => process.exit(130));
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);

  try {
    const world = await own(await startWorld({ settings }), (w) => w.close());
    console.log(`demo: QELO demo server behind the test proxy 127.0.0.1:${settings.proxyPort}`);
    console.log(`demo: device agent (pid ${world.agent.pid}) on ${settings.agentEndpoint}, device ${world.device.deviceUuid}`);

    const display = headless
      ? await own(await harness.startDisplay(), (d) => d.close())
      : { name: process.env.DISPLAY, env: process.env };
    const shell = await own(harness.launchShell(settings.shell, { env: display.env }), async (s) => {
      s.kill();
      await harness.withTimeout(s.exited, 5000, 'the shell to stop').catch(() => s.kill('SIGKILL'));
    });
    console.log(`demo: shell (pid ${shell.pid}, ${settings.channel} channel) on display ${display.name}, opening ${url}`);

    const topState = () => world.qelo.states.find((s) => s.state && s.state.top && s.host === new URL(url).hostname);
    const settled = await Promise.race([
      world.qelo.waitFor(topState, k_handshake_timeout_ms).then((s) => ({ state: s.state })),
      shell.exited.then((exit) => ({ exit })),
    ]);
    if (settled.exit) throw new Error(`the shell ended (${JSON.stringify(settled.exit)}) before the handshake: ${shell.stderr()}`);
    const { state } = settled;
    const serverVerdict = world.qelo.events.filter((e) => e.kind === 'runtime').map((e) => `${e.mode}: ${e.outcome}${e.reason ? ` (${e.reason})` : ''}`);
    const verified = state.dataset.varnAgentRuntime === 'verified' && state.ready === true
      && world.qelo.events.some((e) => e.kind === 'runtime' && e.mode === 'agent-attested' && e.outcome === 'verified');

    console.log(`demo: page markers: class ${state.rootClasses.join(' ')}; ${Object.entries(state.dataset).map(([k, v]) => `${k}=${v}`).join(', ')}`);
    console.log(`demo: server: ${serverVerdict.join('; ') || 'no runtime request'}`);
    console.log(`demo: handshake ${describe(state)}`);

    if (headless) {
      await harness.sleep(1000);  // lets the page paint its outcome before the picture
      const picture = path.join(settings.buildDir, 'demo', 'qelo-demo.png');
      fs.mkdirSync(path.dirname(picture), { recursive: true });
      await harness.screenshot(display, picture);
      console.log(`demo: screenshot ${picture}`);
      const id = await harness.findWindow(display, { pid: shell.pid });
      if (id) await harness.closeWindow(display, id);
      const exit = await harness.withTimeout(shell.exited, 10000, 'the shell to end after its window closed').catch(() => null);
      console.log(`demo: shell ended ${exit ? JSON.stringify(exit) : 'only when stopped'}`);
    } else {
      console.log('demo: close the window to end the demo');
      await shell.exited;
    }
    return verified ? 0 : 1;
  } finally {
    await cleanup();
  }
}

main(process.argv[2] || 'build').then(
  (code) => process.exit(code),
  (error) => {
    console.error(`demo: ${error.message}`);
    process.exit(1);
  },
);
