// The backend runs the setup step once when the event loop starts, and a failing step ends the
// process with its report and exit code 101; a configuration thread that cannot be created ends
// the real program with its report and 101. CTest passes VARN_BUILD_DIR, VARN_SETUP_STEP_BINARY
// and VARN_FAIL_THREAD_CREATE (a preload that refuses 8 MiB thread stacks).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';

const binary = process.env.VARN_SETUP_STEP_BINARY;
const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
let display;

before(async () => {
  display = await h.startDisplay();
});

after(async () => {
  await display?.close();
});

const cases = [
  ['error', 101, 'Failed to setup app: error encountered during setup hook: the step failed'],
  ['fatal', 101, 'static QELO URL must be valid'],
  ['throw', 101, 'Failed to setup app: error encountered during setup hook: thrown from the step'],
  ['none', 0, null],
];

for (const [mode, code, report] of cases) {
  test(`setup step "${mode}"`, async () => {
    const program = h.launchShell(binary, { env: display.env, args: [mode] });
    const exit = await h.withTimeout(program.exited, 20000, 'the program to end');
    assert.deepEqual(exit, { code, signal: null });
    const lines = program.stderr().split('\n').filter((line) => line && !line.includes('Gtk-') && !line.includes('GLib-'));
    assert.deepEqual(lines, report ? ['setup step ran', report] : ['setup step ran']);
  });
}

test('a configuration thread that cannot be created ends the program with its report', async () => {
  for (const shell of [settings.shippedShell, settings.shell]) {
    const program = h.launchShell(shell, {
      env: { ...display.env, LD_PRELOAD: process.env.VARN_FAIL_THREAD_CREATE },
      args: ['--any', 'argument'],
    });
    const exit = await h.withTimeout(program.exited, 20000, 'the program to end');
    assert.deepEqual(exit, { code: 101, signal: null });
    assert.equal(program.stderr(), 'unable to create thread with 8MiB stack\n');
  }
});

// A page's request for a new window goes to the new-window callback, and the backend does what it
// answers: a window of the shell's own when allowed, none when denied.
for (const [answer, windows] of [['allow', 2], ['deny', 1]]) {
  test(`a new window the callback answers "${answer}" to`, async () => {
    const profile = h.freshProfile(display.env);
    const program = h.launchShell(binary, { env: profile.env, args: [`open:${answer}`] });
    try {
      const opener = await h.waitForWindow(display, { pid: program.pid, title: 'opener' });
      await h.sleep(500);
      const clicked = await h.run('xdotool', ['mousemove', '--window', opener, '100', '100', 'click', '1'], { env: display.env });
      assert.equal(clicked.code, 0, clicked.stderr);
      const count = async () => (await h.run('wmctrl', ['-l', '-p'], { env: display.env })).stdout
        .split('\n').filter((line) => line.split(/\s+/)[2] === String(program.pid)).length;
      if (windows > 1) await h.waitFor(async () => (await count()) === windows, { what: 'the new window' });
      else await h.sleep(3000);
      assert.equal(await count(), windows);
    } finally {
      program.kill();
      await program.exited;
      profile.close();
    }
  });
}
