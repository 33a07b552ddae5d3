// The Windows program in a real window under Wine and Xvfb, with the stand-in WebView2 runtime as
// its webview (standin_runtime/README.md: no WebView2 Runtime exists under Wine). The stand-in
// records what the backend does and raises the events each test's script asks for; the window is
// looked at through X11 as a person's desktop shows it.
//
// CTest passes VARN_BUILD_DIR (the tree, whose settings give the hosts, title and versions),
// VARN_STANDIN_EXE (the program beside the stand-in), VARN_TEST_AGENT (the test agent),
// VARN_WINE_RUN (the Wine runner and its options, comma-separated) and VARN_SCREENSHOT_DIR.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import * as h from '../net/harness.mjs';
import { channelUrl, readBuildSettings } from '../net/settings.mjs';
import * as s from './standin.mjs';

for (const name of ['VARN_BUILD_DIR', 'VARN_STANDIN_EXE', 'VARN_TEST_AGENT', 'VARN_SCREENSHOT_DIR']) {
  if (!process.env[name]) throw new Error(`${name} is not set (the test runs from CTest)`);
}
const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const exe = process.env.VARN_STANDIN_EXE;
const runner = s.wineRunner();
const devHost = settings.qeloDevHost;
const prodHost = settings.qeloHost;
const [signinMain, signinOnline] = settings.signinHosts;
const startAddress = channelUrl(settings);
const startOrigin = startAddress.slice(0, -1);
const source = (relative) => new URL(`../../${relative}`, import.meta.url);

// The stand-in's page colour, which fills the webview's bounds on the screen.
const viewColour = '(38,50,56)';

// The program with its steps, finished (closed by its last step) with exit code 0 and nothing on
// its standard error; the record, checked for problems of the stand-in's own.
const runToEnd = (steps, during, programRunner = runner) => s.runToEnd(programRunner, exe, steps, during);
const { stepLines } = s;

async function pixel(file, x, y) {
  const { stdout } = await h.run('convert', [file, '-format', `%[pixel:p{${x},${y}}]`, 'info:']);
  return stdout.replace(/\s/g, '').replace(/^srgb/, '');
}

test('window: maximized with its title and icon, restored to 1280 x 820, never under 900 x 640; its webview set up; closing exits 0', { timeout: 240000 }, async () => {
  const x = await s.sessionDisplay(runner);
  // A window manager on the session's display, so that the window is restored as a person
  // restores it; no other window test runs meanwhile (CTest's resource lock).
  const wm = spawn('openbox', ['--sm-disable'], { env: x.env, stdio: 'ignore' });
  const wmEnded = new Promise((resolve) => wm.on('close', resolve));
  try {
    await h.waitFor(async () => (await h.run('wmctrl', ['-m'], { env: x.env })).code === 0, {
      timeout: 15000,
      what: 'the window manager',
    });
    const lookedAt = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-marker-')), 'looked-at');
    const shots = process.env.VARN_SCREENSHOT_DIR;
    fs.mkdirSync(shots, { recursive: true });
    const lastBounds = (run) => run.record().filter((r) => r.event === 'bounds').at(-1);
    const record = await runToEnd([s.markerStep(lookedAt)], async (run) => {
      await run.waitForLine((r) => r.event === 'waiting', 'the first step');
      const id = await h.waitForWindow(x, { title: settings.windowTitle, timeout: 30000 });

      // Opened maximized, with its title and the application's icon.
      await h.waitFor(async () => {
        const atoms = await h.windowState(x, id);
        return atoms.includes('_NET_WM_STATE_MAXIMIZED_VERT') && atoms.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
      }, { timeout: 15000, what: 'the maximized state' });
      assert.equal(await h.xprop(x, id, '_NET_WM_NAME'), `_NET_WM_NAME(UTF8_STRING) = "${settings.windowTitle}"\n`);
      const icons = (await h.xprop(x, id, '_NET_WM_ICON')).match(/Icon \(\d+ x \d+\)/g) ?? [];
      assert.ok(icons.includes('Icon (16 x 16)') && icons.includes('Icon (32 x 32)'), icons.join(', '));

      // The webview fills the client area: its bounds are the client size X shows, and its page
      // covers the window on the screen.
      const maximized = await h.waitFor(async () => {
        const g = await h.windowGeometry(x, id);
        const b = lastBounds(run);
        return b && b.width === g.width && b.height === g.height && b.height > 820 && g;
      }, { timeout: 15000, what: 'the webview filling the maximized window' });
      const shot = path.join(shots, 'standin-window-maximized.png');
      await h.screenshot(x, shot);
      const { width, height } = maximized;
      for (const [dx, dy] of [[10, 10], [width - 10, height - 10], [width / 2, height / 2]]) {
        assert.equal(await pixel(shot, maximized.x + dx, maximized.y + dy), viewColour, `the page at ${dx}, ${dy}`);
      }

      // Restored, the client area is 1280 x 820 (96 DPI under Wine), and so are the webview's bounds.
      await h.run('wmctrl', ['-i', '-r', id, '-b', 'remove,maximized_vert,maximized_horz'], { env: x.env });
      await h.waitFor(async () => {
        const g = await h.windowGeometry(x, id);
        const b = lastBounds(run);
        return g.width === 1280 && g.height === 820 && b.width === 1280 && b.height === 820;
      }, { timeout: 15000, what: 'the restored size' });
      assert.deepEqual(await h.windowState(x, id), []);
      await h.screenshot(x, path.join(shots, 'standin-window-restored.png'));

      // Made smaller than the minimum, the window stops at 900 x 640.
      await h.run('xdotool', ['windowsize', id, '500', '400'], { env: x.env });
      await h.waitFor(() => {
        const b = lastBounds(run);
        return b.width === 900 && b.height === 640;
      }, { timeout: 15000, what: 'the minimum size' });
      fs.writeFileSync(lookedAt, '');
    });
    fs.rmSync(path.dirname(lookedAt), { recursive: true, force: true });

    // The runtime was asked for, then the environment made in the profile folder, with the local
    // scheme registered.
    assert.deepEqual(record[0], { event: 'version', browser_folder: null });
    const environment = record.find((r) => r.event === 'environment');
    assert.equal(environment.browser_folder, null);
    const profile = environment.user_data_folder.split('\\');
    assert.deepEqual([profile[0], profile[1], ...profile.slice(3)], ['C:', 'users', 'AppData', 'Local', settings.identifier]);
    assert.deepEqual(environment.options.schemes, [
      { name: 'varn', treat_as_secure: true, has_authority_component: true, allowed_origins: [] },
    ]);

    // The webview's settings: developer tools in the development channel only (set either way:
    // WebView2's own default is on), no error page of the runtime's own (the notice stands in for
    // a page that cannot be reached), the user agent whole, and a transparent background.
    assert.deepEqual(record.filter((r) => r.event === 'setting'), [
      { event: 'setting', name: 'AreDevToolsEnabled', value: settings.channel === 'dev' },
      { event: 'setting', name: 'IsBuiltInErrorPageEnabled', value: false },
      { event: 'setting', name: 'UserAgent', value: `VARN-QELO-Desktop/${settings.channel}/${settings.version}` },
    ]);
    assert.equal(settings.userAgent, 'VARN-QELO-Desktop/dev/0.3.2');
    assert.deepEqual(record.filter((r) => r.event === 'background'), [{ event: 'background', a: 0, r: 0, g: 0, b: 0 }]);

    // The bridge first, with this run's key, then the page script for the main frame alone, its
    // placeholders filled in.
    const scripts = record.filter((r) => r.event === 'script');
    assert.deepEqual(scripts.map((r) => r.index), [0, 1]);
    const key = s.bridgeKey(record);
    assert.match(key, /^[0-9a-f]{32}$/);
    // The Windows transport called with the shell's page bridge, as the build joins them.
    const [transport, pageBridge] = ['src/platform/webview2/bridge.js', 'src/shell/page_bridge.js']
      .map((file) => fs.readFileSync(source(file), 'utf8').replace(/[\n;]+$/, ''));
    const bridge = `${transport}(\n${pageBridge}\n)`;
    assert.equal(scripts[0].text, `${bridge}(${JSON.stringify(key)}, {"name":256,"args":65536,"inFlight":32});\n`);
    let pageScript = fs.readFileSync(settings.pageScript, 'utf8');
    for (const [placeholder, value] of [
      ['__VARN_PLATFORM__', 'windows'],
      ['__VARN_BACKDROP__', 'native'],
      ['__VARN_CHANNEL__', settings.channel],
      ['__VARN_VERSION__', settings.version],
    ]) {
      pageScript = pageScript.replaceAll(placeholder, value);
    }
    assert.equal(scripts[1].text, `if (globalThis === globalThis.top) {\n${pageScript}\n}\n`);
    assert.doesNotMatch(scripts[1].text, /__VARN_(PLATFORM|BACKDROP|CHANNEL|VERSION)__/);

    // The events it answers, the local origin's filter, and the channel's address loaded once
    // everything was in place.
    const subscribed = record.filter((r) => r.event === 'subscribe' && r.on === 'webview').map((r) => r.to);
    const events = ['NavigationStarting', 'FrameNavigationStarting', 'NewWindowRequested', 'WebMessageReceived'];
    for (const event of [...events, 'WebResourceRequested', 'FrameCreated']) {
      assert.ok(subscribed.includes(event), event);
    }
    assert.deepEqual(record.filter((r) => r.event === 'filter'), [{ event: 'filter', uri: 'varn://*', context: 'all' }]);
    const navigate = record.findIndex((r) => r.event === 'navigate');
    assert.equal(record[navigate].uri, startAddress);
    assert.ok(navigate > record.findLastIndex((r) => r.event === 'script' || r.event === 'subscribe'));
    assert.equal(record.find((r) => r.event === 'navigation' && r.cause === 'Navigate').cancelled, false);
    assert.deepEqual(record.filter((r) => r.event === 'visible').map((r) => r.value), [true]);

    // Closed by its window: the webview closed, and every object of the runtime let go.
    const closed = record.findIndex((r) => r.event === 'close');
    assert.equal(record[closed].handlers_held, 0, 'handlers of the webview\'s events still held after Close');
    assert.ok(closed > record.findIndex((r) => r.event === 'close_window'));
    const released = record.slice(closed).filter((r) => r.event === 'released').map((r) => r.object);
    assert.deepEqual(released.sort(), ['controller', 'environment', 'webview']);
  } finally {
    wm.kill('SIGTERM');
    await wmEnded;
  }
});

// Windows' Restart Manager closes a running program during an upgrade by posting WM_CLOSE to its
// windows, and a person may close the window as it appears. While the window is made, the backend
// waits for each of the runtime's completions in a loop that handles messages, so the close
// arrives there: before the controller, and before each added script's completion. Whenever it
// comes, the program ends cleanly: exit 0, nothing on standard error, the window never navigated,
// and every object of the runtime let go.
const closeMoments = ['controller', 'script 0', 'script 1'];

test('close during start: a close before each of the runtime\'s completions ends the program with 0 and nothing left', { timeout: 240000 }, async () => {
  for (const moment of closeMoments) {
    const run = s.startProgram(runner, exe, [], { VARN_STANDIN_CLOSE_BEFORE: moment });
    try {
      const exit = await run.finished(90000);
      const record = run.record();
      assert.deepEqual(exit, { code: 0, signal: null }, `${moment}: exit; stderr:\n${run.stderr()}`);
      assert.equal(run.stderr(), '', moment);
      const closing = record.find((r) => r.event === 'close_before');
      assert.ok(closing && closing.completion === moment && closing.windows >= 1, `${moment}: the close was posted to the window`);
      assert.deepEqual(record.filter((r) => r.event === 'navigate'), [], `${moment}: the window never loaded a page`);
      const released = record.filter((r) => r.event === 'released').map((r) => r.object).sort();
      assert.deepEqual(released, ['controller', 'environment', 'webview'], `${moment}: released`);
      assert.ok(record.some((r) => r.event === 'close'), `${moment}: the controller closed`);
    } finally {
      run.close();
    }
  }
});

// The navigation rule's table (tests/url/page_policy_test.cpp and the Linux window tests), by the
// address the webview reports.
const navigationCases = [
  { name: 'channel root', uri: startAddress, allowed: true },
  { name: 'dev root', uri: `https://${devHost}/`, allowed: true },
  { name: 'prod path query fragment', uri: `https://${prodHost}/app/x?q=1#frag`, allowed: true },
  { name: 'sign-in main', uri: `https://${signinMain}/common/oauth2/v2.0/authorize?client_id=x`, allowed: true },
  { name: 'sign-in online', uri: `https://${signinOnline}/tenant/login`, allowed: true },
  { name: 'explicit 443', uri: `https://${devHost}:443/`, allowed: true },
  { name: 'upper case', uri: `HTTPS://${devHost.toUpperCase()}/`, allowed: true },
  { name: 'another host', uri: 'https://other.example/link', allowed: false },
  { name: 'http', uri: `http://${devHost}/plain`, allowed: false },
  { name: 'port 8443', uri: `https://${devHost}:8443/port`, allowed: false },
  { name: 'sign-in port 8443', uri: `https://${signinMain}:8443/`, allowed: false },
  { name: 'user name', uri: `https://u@${devHost}/`, allowed: false },
  { name: 'password', uri: `https://u:p@${devHost}/`, allowed: false },
  { name: 'allowed host as user name', uri: `https://${devHost}@evil.example/`, allowed: false },
  { name: 'sub-domain', uri: `https://evil.${devHost}/`, allowed: false },
  { name: 'ends with the host', uri: `https://evil${devHost}/`, allowed: false },
  { name: 'host as sub-domain', uri: `https://${devHost}.evil.example/`, allowed: false },
  { name: 'trailing dot', uri: `https://${devHost}./`, allowed: false },
  { name: 'ip address', uri: 'https://127.0.0.1/', allowed: false },
  { name: 'ftp', uri: `ftp://${devHost}/file`, allowed: false },
  { name: 'about blank', uri: 'about:blank', allowed: false },
  { name: 'data', uri: 'data:text/html,<p>x</p>', allowed: false },
  { name: 'file', uri: 'file:///C:/users/x/index.html', allowed: false },
  { name: 'javascript', uri: 'javascript:alert(1)', allowed: false },
  { name: 'local origin', uri: 'varn://localhost/', allowed: false },
];

test('profile: a user without a local application-data folder gets a webview without a data folder of its own', { timeout: 180000 }, async () => {
  // A Wine prefix of this test's own, made afresh (see below), whose user has no local
  // application-data folder: Windows' lookup of that known folder then fails. The registry is
  // changed while no wineserver holds it.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-prefix-'));
  const prefix = path.join(dir, 'prefix');
  const own = { command: runner.command, options: ['--prefix', prefix, ...runner.options] };
  try {
    const made = await h.run(own.command, [...own.options, '--init']);
    assert.equal(made.code, 0, made.stderr);
    const stopped = await h.run(runner.command, ['--prefix', prefix, '--stop']);
    assert.equal(stopped.code, 0, stopped.stderr);
    const registry = path.join(prefix, 'user.reg');
    const entry = /^"Local AppData"=str\(2\):".*"$/gm;
    const text = fs.readFileSync(registry, 'utf8');
    assert.equal(text.match(entry)?.length, 1, 'the user shell folder in the registry');
    fs.writeFileSync(registry, text.replace(entry, '"Local AppData"=str(2):""'));

    const record = await runToEnd([], undefined, own);
    assert.equal(record.find((r) => r.event === 'environment').user_data_folder, null);
    assert.deepEqual(record.filter((r) => r.event === 'navigate').map((r) => r.uri), [startAddress]);
  } finally {
    await h.run(runner.command, ['--prefix', prefix, '--stop']);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('profile: another file where the profile folder should be ends the start with a report and exit 101', { timeout: 180000 }, async () => {
  // A Wine prefix of this test's own, with a file in the place of the profile folder inside the
  // user's local application-data folder. It is made afresh: a copy of the tree's prefix, taken
  // while other tests' programs run in it, can catch its registry half written.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-prefix-'));
  const prefix = path.join(dir, 'prefix');
  const own = { command: runner.command, options: ['--prefix', prefix, ...runner.options] };
  try {
    const made = await h.run(own.command, [...own.options, '--init']);
    assert.equal(made.code, 0, made.stderr);
    const users = path.join(prefix, 'drive_c', 'users');
    const user = fs.readdirSync(users).find((name) => name !== 'Public' && fs.existsSync(path.join(users, name, 'AppData', 'Local')));
    assert.ok(user, 'the user of the copied prefix');
    fs.writeFileSync(path.join(users, user, 'AppData', 'Local', settings.identifier), 'not a folder');

    const run = s.startProgram(own, exe, [{ do: 'close' }]);
    try {
      assert.deepEqual(await run.finished(), { code: 101, signal: null }, run.stderr());
      const reports = run.stderr().split(/\r?\n/).filter((l) => l.startsWith('VARN QELO Desktop could not start: '));
      assert.deepEqual(reports, [
        "VARN QELO Desktop could not start: a folder of the webview's profile could not be made (another file is in its place, or its parent cannot be written)",
      ]);
      assert.deepEqual(run.record().filter((r) => r.event === 'environment'), [], 'no webview environment was made');
    } finally {
      run.close();
    }
  } finally {
    await h.run(runner.command, ['--prefix', prefix, '--stop']);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('navigation: the allowed hosts pass and everything else is cancelled, at the top, redirected and in frames; no new window ever opens', { timeout: 180000 }, async () => {
  const steps = [];
  const expected = [];
  for (const row of navigationCases) {
    for (const [where, step] of [
      ['top', { do: 'navigate', uri: row.uri, user: true }],
      ['redirect', { do: 'navigate', uri: row.uri, redirected: true }],
      ['frame', { do: 'navigate', uri: row.uri, frame: 'inner' }],
    ]) {
      steps.push(step);
      expected.push({ name: `${row.name} (${where})`, uri: row.uri, cancelled: !row.allowed });
    }
  }
  // A frame that the page made: its own NavigationStarting goes with the webview's.
  steps.push({ do: 'frame', name: 'made' });
  const frameStep = steps.length;
  steps.push({ do: 'navigate', uri: 'https://other.example/in-frame', frame: 'made' });
  steps.push({ do: 'navigate', uri: `https://${signinOnline}/in-frame`, frame: 'made' });
  const newWindows = [startAddress, `https://${signinMain}/`, 'https://other.example/popup', 'about:blank'];
  const firstNewWindow = steps.length;
  for (const uri of newWindows) steps.push({ do: 'new_window', uri });
  steps.push({ do: 'new_window', uri: `https://${devHost}/scripted`, user: false });

  const lines = stepLines(await runToEnd(steps));
  expected.forEach((want, i) => {
    const line = lines[i];
    assert.equal(line.uri, want.uri, want.name);
    assert.equal(line.handlers, 1, `${want.name}: one handler answered`);
    assert.equal(line.cancelled, want.cancelled, want.name);
  });
  assert.equal(lines[frameStep].cancelled, true);
  assert.equal(lines[frameStep + 1].cancelled, false);
  const lastNewWindow = steps.length - 1;
  for (let i = firstNewWindow; i <= lastNewWindow; i++) {
    assert.equal(lines[i].event, 'new_window');
    const { handled, new_window: opened } = lines[i];
    assert.deepEqual({ handled, opened }, { handled: true, opened: false }, lines[i].uri);
  }
});

test('web messages: a QELO page reaches runtime_assertion and the agent, every other caller gets its exact refusal, and what is not a call is ignored', { timeout: 180000 }, async () => {
  const challenge = 'c'.repeat(64);
  const call = (id, args = { challenge }, command = 'runtime_assertion') => s.callText('{{key}}', id, command, args);
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-agent-'));
  const agent = await s.startAgent(runner, process.env.VARN_TEST_AGENT, settings.agentEndpoint, 'valid', logDir);
  const notAllowed = (name = 'runtime_assertion') => `Command ${name} not allowed by ACL`;
  // The reply to a call, posted to `to`: a refusal's exact text, or the agent's record for origin.
  const refused = (id, error, to = 'top') => ({ to, text: JSON.stringify({ id, ok: false, error }) });
  const record = (id, origin, to = 'top') => ({ to, id, origin });
  const top = (source, text) => ({ do: 'message', source, text });
  const inFrame = (frame, source, text) => ({ do: 'message', frame, source, text });
  const cases = [
    ['QELO page, channel host', top(`${startAddress}app?x=1#y`, call(1)), [record(1, startOrigin)]],
    ['QELO page, production host', top(`https://${prodHost}/`, call(2)), [record(2, `https://${prodHost}`)]],
    ['QELO page, short challenge', top(startAddress, call(3, { challenge: 'short' })),
      [refused(3, 'QELO recibió un desafío local no válido')]],
    ['frame made', { do: 'frame', name: 'signin' }, []],
    ['frame made', { do: 'frame', name: 'qelo' }, []],
    ['cross-origin frame', inFrame('signin', `https://${signinOnline}/frame`, call(4)),
      [refused(4, notAllowed(), 'frame signin')]],
    // A frame of the other QELO host passes the gate; the command reads the page's own address.
    ['QELO frame', inFrame('qelo', `https://${prodHost}/frame`, call(5)), [record(5, startOrigin, 'frame qelo')]],
    ['without the key', top(startAddress, JSON.stringify({ id: 6, command: 'runtime_assertion', args: '{}' })), []],
    ['another key', top(startAddress, s.callText('0'.repeat(32), 7, 'runtime_assertion', { challenge })), []],
    ['not a string', { do: 'message', json: call(8) }, []],
    ['not JSON', top(startAddress, 'runtime_assertion'), []],
    ['sign-in page', top(`https://${signinMain}/`, call(9)), [refused(9, notAllowed())]],
    ['another host', top('https://other.example/', call(10)), [refused(10, notAllowed())]],
    ['QELO host over http', top(`http://${devHost}/`, call(11)), [refused(11, notAllowed())]],
    ['local page', top('varn://localhost/', call(12)), [refused(12, 'El origen de QELO no está autorizado')]],
    ['local page, unknown command', top('varn://localhost/', call(13, {}, 'no_such_command')),
      [refused(13, 'Command no_such_command not found')]],
    ['QELO page, built-in command', top(startAddress, call(14, {}, 'shell:app.version')),
      [refused(14, notAllowed('shell:app.version'))]],
  ];
  let lines;
  try {
    lines = stepLines(await runToEnd(cases.map(([, step]) => step)));
  } finally {
    await agent.stop();
  }
  cases.forEach(([name, , posts], i) => {
    assert.equal(lines[i].handlers, 1, `${name}: one handler`);
    assert.equal(lines[i].posts.length, posts.length, `${name}: ${JSON.stringify(lines[i].posts)}`);
    posts.forEach((want, j) => {
      const got = lines[i].posts[j];
      assert.equal(got.to, want.to, name);
      assert.equal(got.kind, 'json', name);
      if (want.text !== undefined) {
        assert.equal(got.text, want.text, name);
        return;
      }
      // The agent's record, its eight members in their order, as the page receives it.
      const reply = JSON.parse(got.text);
      assert.deepEqual(Object.keys(reply), ['id', 'ok', 'value'], name);
      assert.equal(reply.id, want.id, name);
      assert.equal(reply.ok, true, `${name}: ${got.text}`);
      const members = ['schema_version', 'device_id', 'device_uuid', 'origin', 'challenge', 'timestamp', 'nonce', 'signature'];
      assert.deepEqual(Object.keys(reply.value), members, name);
      const { origin, schema_version: version, device_id: device } = reply.value;
      assert.deepEqual([origin, reply.value.challenge, version, device], [want.origin, challenge, 1, 4242], name);
    });
  });

  // The agent was asked three times, for the QELO pages alone, by the page's origin.
  const requests = fs.readdirSync(logDir).sort();
  const asked = requests.map((file) => JSON.parse(fs.readFileSync(path.join(logDir, file), 'utf8')));
  fs.rmSync(logDir, { recursive: true, force: true });
  assert.deepEqual(asked.map((r) => [r.origin, r.challenge, r.schema_version]), [
    [startOrigin, challenge, 1],
    [`https://${prodHost}`, challenge, 1],
    [startOrigin, challenge, 1],
  ]);
});

test('local origin: every path answers 200 with the page under its policy, a fresh style nonce per response that matches the page', { timeout: 180000 }, async () => {
  const requests = [
    { do: 'resource', uri: 'varn://localhost/' },
    { do: 'resource', uri: 'varn://localhost/index.html' },
    { do: 'resource', uri: 'varn://localhost/some/deep/path' },
    { do: 'resource', uri: 'varn://localhost/style.css', context: 'stylesheet' },
    { do: 'resource', uri: `${startAddress}app`, context: 'document' },
  ];
  const lines = stepLines(await runToEnd(requests));
  const page = fs.readFileSync(source('frontend/index.html'), 'utf8');
  const nonces = [];
  for (const line of lines.slice(0, 4)) {
    assert.equal(line.filtered, true, line.uri);
    assert.equal(line.handlers, 1, line.uri);
    const { status, reason, headers, body } = line.response;
    assert.deepEqual({ status, reason }, { status: 200, reason: 'OK' }, line.uri);
    assert.equal(headers.length, 2, headers.join('\n'));
    assert.equal(headers[0], 'Content-Type: text/html; charset=utf-8');
    const policy = /^Content-Security-Policy: (.+)$/.exec(headers[1])?.[1];
    assert.ok(policy, headers[1]);
    const style = policy.split(';').map((d) => d.trim().split(/\s+/)).find((d) => d[0] === 'style-src');
    assert.ok(style, policy);
    const policyNonces = style.filter((t) => t.startsWith("'nonce-")).map((t) => /^'nonce-(\d+)'$/.exec(t)[1]);
    assert.equal(policyNonces.length, 1, policy);
    const nonce = /<style nonce="(\d+)">/.exec(body)?.[1];
    assert.equal(nonce, policyNonces[0], `${line.uri}: the page's nonce is the policy's`);
    assert.equal(body, page.replace('__VARN_STYLE_NONCE__', nonce), line.uri);
    assert.equal(line.response.body_bytes, Buffer.byteLength(body), line.uri);
    nonces.push(nonce);
  }
  assert.equal(new Set(nonces).size, nonces.length, `a new nonce each time: ${nonces}`);
  // Other addresses are the webview's own: no filter names them.
  assert.deepEqual({ filtered: lines[4].filtered, response: lines[4].response }, { filtered: false, response: null });
});

test('page process ended: the window loads again the page it showed, or its start address when that page was refused', { timeout: 180000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-marker-'));
  const shown = `${startAddress}app/page?x=1`;
  const steps = [
    { do: 'navigate', uri: shown, user: true },
    { do: 'process_failed', kind: 'render_process_exited' },
    s.markerStep(path.join(dir, 'first')),
    // The top-level document now reports an address the window would not have opened.
    { do: 'message', source: 'https://other.example/', text: 'not a call' },
    { do: 'process_failed', kind: 'render_process_exited' },
    s.markerStep(path.join(dir, 'second')),
  ];
  const reloads = (run) => run.record().filter((r) => r.event === 'navigate').slice(1);
  const record = await runToEnd(steps, async (run) => {
    await h.waitFor(() => reloads(run).length === 1, { timeout: 30000, what: 'the first reload' });
    fs.writeFileSync(path.join(dir, 'first'), '');
    await h.waitFor(() => reloads(run).length === 2, { timeout: 30000, what: 'the second reload' });
    fs.writeFileSync(path.join(dir, 'second'), '');
  });
  fs.rmSync(dir, { recursive: true, force: true });
  const lines = stepLines(record);
  assert.equal(lines[1].handlers, 1, 'the backend answers ProcessFailed');
  const navigations = record.filter((r) => r.event === 'navigate').map((r) => r.uri);
  assert.deepEqual(navigations, [startAddress, shown, startAddress]);
  // Each reload passed the navigation rule like any navigation.
  const reloaded = record.filter((r) => r.event === 'navigation' && r.cause === 'Navigate');
  assert.deepEqual(reloaded.map((r) => r.cancelled), [false, false, false]);
});

test('downloads: only a QELO page may download, and only files of a QELO origin; everything else is cancelled', { timeout: 180000 }, async () => {
  const qeloFile = `https://${devHost}/files/report.pdf`;
  const rows = [
    // [step, cancelled]
    [{ do: 'navigate', uri: `${startAddress}app`, user: true }, null],
    [{ do: 'download', uri: qeloFile }, false],
    [{ do: 'download', uri: `https://${prodHost}/files/report.pdf` }, false],
    [{ do: 'download', uri: `blob:https://${devHost}/0b0c3c4e-6a53-4f0e-a5a2-52c0cbb2a3f1` }, false],
    // What a sign-in frame inside the QELO page can start.
    [{ do: 'download', uri: `https://${signinMain}/files/run.sh` }, true],
    [{ do: 'download', uri: `blob:https://${signinOnline}/9d9a7c7e-1111-4b6e-9d2e-000000000000` }, true],
    [{ do: 'download', uri: 'data:application/x-sh;base64,ZWNobyBoaQo=' }, true],
    [{ do: 'download', uri: 'https://other.example/file.bin' }, true],
    [{ do: 'download', uri: `http://${devHost}/files/report.pdf` }, true],
    // The window shows a sign-in page: not even a QELO file goes ahead.
    [{ do: 'navigate', uri: `https://${signinMain}/common/login`, user: true }, null],
    [{ do: 'download', uri: qeloFile }, true],
  ];
  const lines = stepLines(await runToEnd(rows.map(([step]) => step)));
  rows.forEach(([step, cancelled], i) => {
    if (cancelled === null) {
      assert.equal(lines[i].cancelled, false, `${step.uri} opens`);
      return;
    }
    assert.equal(lines[i].event, 'download');
    assert.equal(lines[i].handlers, 1, `${step.uri}: one handler answered`);
    assert.equal(lines[i].cancelled, cancelled, step.uri);
  });
});

// The command runs on the window's thread within the agent's 4-second bound. With a hung agent
// ("silent": it reads the request and never answers) or a slow one, the calls that the page sent
// meanwhile wait in the window, at most 64 of them; those still there when an exchange ends at its
// bound get its sentence without asking the agent again, a frame's are let go when the frame is
// destroyed, and a close request ends the program before any further exchange.
test('slow agent: waiting calls are bounded, share a timed-out answer, go with their frame or page, and never hold a close request', { timeout: 200000 }, async () => {
  const challenge = 'c'.repeat(64);
  const call = (id) => s.callText('{{key}}', id, 'runtime_assertion', { challenge });
  const top = (id) => ({ do: 'message', source: startAddress, text: call(id) });
  const noAnswer = 'El agente de dispositivo no respondió';
  const overBound = 'Command runtime_assertion not run: too many calls waiting';
  const run = async (behaviour, steps) => {
    const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-agent-'));
    const agent = await s.startAgent(runner, process.env.VARN_TEST_AGENT, settings.agentEndpoint, behaviour, logDir);
    const program = s.startProgram(runner, exe, [...steps, { do: 'close' }]);
    try {
      const exit = await program.finished(100000);
      const record = program.record();
      assert.deepEqual(exit, { code: 0, signal: null }, `exit; stderr:\n${program.stderr()}`);
      const replies = record.filter((r) => r.event === 'post').map((r) => ({ to: r.to, ...JSON.parse(r.text) }));
      return { record, replies, asked: fs.readdirSync(logDir).length };
    } finally {
      program.close();
      await agent.stop();
      fs.rmSync(logDir, { recursive: true, force: true });
    }
  };

  // 100 calls from a hung agent's page, then a close request: the first call runs and ends at
  // the bound; 64 wait; the rest are refused at once; the close ends the program with no further
  // exchange (one per call would take over six minutes).
  {
    const { replies, asked } = await run('silent', Array.from({ length: 100 }, (_, i) => top(i + 1)));
    assert.equal(asked, 1);
    assert.deepEqual(replies.find((r) => r.id === 1), { to: 'top', id: 1, ok: false, error: noAnswer });
    const refused = replies.filter((r) => r.error === overBound).map((r) => r.id);
    assert.deepEqual(refused, Array.from({ length: 35 }, (_, i) => i + 66));
  }

  // Frames without the grant (two sign-in frames) sending calls as fast as they can, around one of
  // the QELO page's behind a slow agent: their calls are refused at once and take no place in the
  // window, so the page's own call waits and runs.
  {
    const signin = (frame, id) => ({ do: 'message', frame, source: `https://${signinMain}/frame`, text: call(id) });
    const flood = [];
    for (let i = 0; i < 40; i += 1) flood.push(signin('a', 1000 + i), signin('b', 2000 + i));
    const { replies, asked } = await run('slow:1500', [
      { do: 'frame', name: 'a' }, { do: 'frame', name: 'b' }, top(1), ...flood, top(2), { do: 'wait', ms: 5000 }]);
    assert.equal(asked, 2);
    const framed = replies.filter((r) => r.to !== 'top');
    assert.equal(framed.length, 80);
    assert.ok(framed.every((r) => r.error === 'Command runtime_assertion not allowed by ACL'), JSON.stringify(framed[0]));
    assert.deepEqual(replies.filter((r) => r.to === 'top').map((r) => [r.id, r.ok]), [[1, true], [2, true]]);
  }

  // Eight calls, then a pause in which the window comes round to its queue: the seven that waited
  // get the first call's sentence without the agent being asked again.
  {
    const { replies, asked } = await run('silent', [...Array.from({ length: 8 }, (_, i) => top(i + 1)), { do: 'wait', ms: 3000 }]);
    assert.equal(asked, 1);
    assert.deepEqual(replies.map((r) => [r.id, r.error]), Array.from({ length: 8 }, (_, i) => [i + 1, noAnswer]));
  }

  // A call that takes the agent a second and a half, four calls of a frame that is destroyed
  // meanwhile, and one more call of the page: the agent is asked for the page's two alone.
  {
    const inFrame = (id) => ({ do: 'message', frame: 'f', source: `https://${prodHost}/frame`, text: call(id) });
    const { replies, asked } = await run('slow:1500', [
      { do: 'frame', name: 'f' }, top(1), inFrame(2), inFrame(3), inFrame(4), inFrame(5),
      { do: 'frame_destroyed', name: 'f' }, top(6), { do: 'wait', ms: 6000 }]);
    assert.equal(asked, 2);
    for (const id of [1, 6]) assert.equal(replies.find((r) => r.id === id)?.ok, true, `call ${id}`);
  }

  // A call of the QELO page that waits while the window goes to the production host, and one that
  // the page posted before it was left but that arrives after: neither is signed for the page now
  // shown, nor answered to it. A call sent while the navigation is still pending waits for the
  // page that sent it, which is still shown, and runs for it.
  {
    const prodPage = `https://${prodHost}/`;
    const { replies, asked } = await run('slow:1500', [
      top(1), { do: 'navigate', uri: prodPage, pending: true }, top(2), { do: 'content' },
      { do: 'message', source: startAddress, stale: true, text: call(3) }, { do: 'wait', ms: 4000 }]);
    assert.equal(asked, 1);
    assert.deepEqual(replies.map((r) => [r.id, r.ok]), [[1, true]]);
  }
  {
    const prodPage = `https://${prodHost}/`;
    const { replies, asked } = await run('slow:1500', [
      top(1), { do: 'navigate', uri: prodPage, pending: true }, top(2), { do: 'wait', ms: 4000 }, { do: 'content' }]);
    assert.equal(asked, 2);
    assert.deepEqual(replies.map((r) => [r.id, r.ok, r.value?.origin]), [[1, true, startOrigin], [2, true, startOrigin]]);
  }
});

// The window's document is the one it shows, not the one it is going to. WebView2 documents only
// that Source changes with SourceChanged, before the new document's content begins to load
// (ContentLoading); during a history navigation to a page that answers slowly it can name that
// page while the page before is still shown. Here the sign-in page holding a QELO frame goes back
// to the QELO page, whose content arrives only with the `content` step.
test('shown document: while the window goes back from a sign-in page to a QELO page, the sign-in page and its QELO frame get no assertion and no download', { timeout: 180000 }, async () => {
  const challenge = 'c'.repeat(64);
  const call = (id) => s.callText('{{key}}', id, 'runtime_assertion', { challenge });
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-agent-'));
  const agent = await s.startAgent(runner, process.env.VARN_TEST_AGENT, settings.agentEndpoint, 'valid', logDir);
  const qeloPage = `${startAddress}app`;
  const qeloFile = `https://${devHost}/files/report.pdf`;
  const refused = (id, error, to = 'top') => ({ to, text: JSON.stringify({ id, ok: false, error }) });
  const record = (id, origin) => ({ to: 'top', id, origin });
  const rows = [
    // [what, step, what the backend posts, or whether the download is cancelled]
    ['the sign-in page', { do: 'navigate', uri: `https://${signinMain}/common/login`, user: true }, []],
    ['its QELO frame', { do: 'frame', name: 'qelo' }, []],
    ['its QELO frame loaded', { do: 'navigate', uri: `https://${devHost}/in-signin`, frame: 'qelo' }, []],
    ['going back, the QELO page not yet there', { do: 'navigate', uri: qeloPage, pending: true }, []],
    ['the QELO frame calls', { do: 'message', frame: 'qelo', text: call(1) },
      [refused(1, 'El origen de QELO no está autorizado', 'frame qelo')]],
    ['the sign-in page calls', { do: 'message', text: call(2) }, [refused(2, 'Command runtime_assertion not allowed by ACL')]],
    ['a QELO file meanwhile', { do: 'download', uri: qeloFile }, true],
    ['the QELO page arrives', { do: 'content' }, []],
    ['the QELO page calls', { do: 'message', text: call(3) }, [record(3, startOrigin)]],
    ['the QELO page downloads', { do: 'download', uri: qeloFile }, false],
    ['within the QELO page', { do: 'navigate', uri: `${qeloPage}#section`, same_document: true }, []],
    ['the QELO page calls again', { do: 'message', text: call(4) }, [record(4, startOrigin)]],
    ['to the production host, answered by the error page', { do: 'navigate', uri: `https://${prodHost}/`, pending: true }, []],
    ['the error page arrives', { do: 'content', error_page: true }, []],
    ['a QELO file from the error page', { do: 'download', uri: qeloFile }, true],
    // The page's process ends: the window shows no page until its reload has arrived.
    ['the QELO page again', { do: 'navigate', uri: qeloPage, user: true }, []],
    ['its process ends', { do: 'process_failed', kind: 'render_process_exited' }, []],
    ['a QELO file with no page shown', { do: 'download', uri: qeloFile }, true],
  ];
  let lines;
  let everything;
  try {
    everything = await runToEnd(rows.map(([, step]) => step));
    lines = stepLines(everything);
  } finally {
    await agent.stop();
  }
  // The backend follows the documents the window shows.
  const subscribed = everything.filter((r) => r.event === 'subscribe' && r.on === 'webview').map((r) => r.to);
  for (const event of ['SourceChanged', 'ContentLoading']) assert.ok(subscribed.includes(event), event);
  assert.deepEqual([lines[3].cancelled, lines[3].pending, lines[3].source_changed], [false, true, 1]);
  rows.forEach(([what, step, want], i) => {
    const line = lines[i];
    if (step.do === 'download') {
      assert.equal(line.handlers, 1, what);
      assert.equal(line.cancelled, want, what);
      return;
    }
    assert.equal(line.posts?.length ?? 0, want.length, `${what}: ${JSON.stringify(line.posts)}`);
    want.forEach((expected, j) => {
      const got = line.posts[j];
      assert.equal(got.to, expected.to, what);
      if (expected.text !== undefined) {
        assert.equal(got.text, expected.text, what);
        return;
      }
      const reply = JSON.parse(got.text);
      assert.equal(reply.ok, true, `${what}: ${got.text}`);
      assert.deepEqual([reply.id, reply.value.origin, reply.value.challenge], [expected.id, expected.origin, challenge], what);
    });
  });
  // The agent was asked by the QELO page alone, once it was shown.
  const asked = fs.readdirSync(logDir).sort().map((file) => JSON.parse(fs.readFileSync(path.join(logDir, file), 'utf8')).origin);
  fs.rmSync(logDir, { recursive: true, force: true });
  assert.deepEqual(asked, [startOrigin, startOrigin]);
});

test('notice: a load that fails shows it in place of the page and the window tries its address again; an ended page process reloads at once', { timeout: 180000 }, async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-notice-'));
  const steps = [
    { do: 'load_failed', status: 'connection_reset' },
    s.markerStep(path.join(dir, 'first')),
    // The try failed too: the notice again, and a later try.
    { do: 'load_failed', status: 'cannot_connect' },
    s.markerStep(path.join(dir, 'second')),
    // The window shows its page again; a navigation the rule refuses leaves it there.
    { do: 'navigate', uri: 'https://other.example/', redirected: true },
    { do: 'process_failed', kind: 'render_process_exited' },
    s.markerStep(path.join(dir, 'third')),
  ];
  const tries = (run) => run.record().filter((r) => r.event === 'navigate').slice(1);
  const record = await runToEnd(steps, async (run) => {
    for (const [count, name] of [[1, 'first'], [2, 'second'], [3, 'third']]) {
      await h.waitFor(() => tries(run).length === count, { timeout: 30000, what: `try ${count}` });
      fs.writeFileSync(path.join(dir, name), '');
    }
  });
  fs.rmSync(dir, { recursive: true, force: true });
  const lines = stepLines(record);
  assert.equal(lines[0].handlers, 1, 'the backend answers NavigationCompleted');
  // Each failure put the notice in place of the page, then the window's own address; the first
  // end of the page process reloads at once, with no notice (the third try is the recovery's).
  const shown = record.filter((r) => r.event === 'navigate_to_string' || r.event === 'navigate').map((r) => r.event === 'navigate' ? r.uri : 'notice');
  assert.deepEqual(shown, [startAddress, 'notice', startAddress, 'notice', startAddress, startAddress]);
  const notices = record.filter((r) => r.event === 'navigate_to_string').map((r) => r.text);
  const nonces = notices.map((text) => {
    assert.ok(text.includes('No ha sido posible abrir el servicio. Comprueba la conexión e inténtalo de nuevo.'), text);
    // The local page with the policy of its response inside it: the style's nonce is the policy's.
    const style = /<style nonce="(\d+)">/.exec(text)?.[1];
    const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(text)?.[1] ?? '';
    assert.ok(style && policy.includes(`'nonce-${style}'`), policy);
    return style;
  });
  assert.equal(new Set(nonces).size, nonces.length, 'a fresh nonce each time');
  // The notice's own navigation is let through; the refused one is not, and brings no notice.
  const navigations = record.filter((r) => r.event === 'navigation');
  assert.deepEqual(navigations.filter((r) => r.cause === 'NavigateToString').map((r) => [r.uri, r.cancelled]),
    [['about:blank', false], ['about:blank', false]]);
  assert.equal(lines[4].cancelled, true);
});

// Logging off, shutting down, and Restart Manager closing the program for an update (an MSI
// upgrade while the window is open) send WM_QUERYENDSESSION and WM_ENDSESSION; the window must not
// refuse, and must be gone with the program ended with 0 when WM_ENDSESSION has returned, as
// Windows may end the process at any moment after it.
test('end of session: a logoff and Restart Manager\'s close end the program with 0', { timeout: 180000 }, async () => {
  const never = path.join(os.tmpdir(), `varn-standin-never-${process.pid}`);
  for (const reason of ['closeapp', 'logoff']) {
    const run = s.startProgram(runner, exe, [s.markerStep(never)]);
    try {
      await run.waitForLine((r) => r.event === 'waiting', 'the window waiting for nothing');
      const sent = await h.run(runner.command, [...runner.options, process.env.VARN_END_SESSION, reason]);
      assert.equal(sent.code, 0, `${reason}: ${sent.stdout}${sent.stderr}`);
      assert.deepEqual(sent.stdout.trim().split(/\r?\n/), ['query 1', 'ended'], reason);
      assert.deepEqual(await run.finished(10000), { code: 0, signal: null }, reason);
      assert.equal(run.stderr(), '', reason);
    } finally {
      run.close();
    }
  }
});
