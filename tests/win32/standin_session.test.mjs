// The Windows program's window across a whole session, against the stand-in runtime's faithful
// orders of WebView2's events (standin_runtime/README.md): downloads started by a navigation,
// navigations overtaken before they completed, a server's pages of an HTTP error status, the
// browser process ending, same-document navigations while another is pending, the built-in error
// page, a reload key held down, and a frame that navigates while its calls wait. Each test says
// what the window must do; the record tells what it did.
//
// CTest passes VARN_BUILD_DIR, VARN_STANDIN_EXE, VARN_TEST_AGENT and VARN_WINE_RUN, as to
// standin_window.test.mjs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { channelUrl, readBuildSettings } from '../net/settings.mjs';
import * as s from './standin.mjs';

for (const name of ['VARN_BUILD_DIR', 'VARN_STANDIN_EXE', 'VARN_TEST_AGENT']) {
  if (!process.env[name]) throw new Error(`${name} is not set (the test runs from CTest)`);
}
const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const exe = process.env.VARN_STANDIN_EXE;
const runner = s.wineRunner();
const devHost = settings.qeloDevHost;
const prodHost = settings.qeloHost;
const signinHost = settings.signinHosts.find((host) => host === 'login.microsoftonline.com');
if (!signinHost) throw new Error(`login.microsoftonline.com is not a sign-in host of this tree: ${settings.signinHosts}`);
const startAddress = channelUrl(settings);
const startOrigin = startAddress.slice(0, -1);
const qeloPage = `${startAddress}app`;

const runToEnd = (steps, during) => s.runToEnd(runner, exe, steps, during);
// The network down from the start: an `answer` at the head of the script governs the program's
// first navigation. The pause after it keeps a later `answer` out of the head, where it would
// govern the first navigation instead.
const networkDown = [{ do: 'answer', outcome: 'cannot_connect' }, { do: 'wait', ms: 0 }];
const notices = (lines) => lines.filter((r) => r.event === 'navigate_to_string');
const navigates = (lines, uri = startAddress) => lines.filter((r) => r.event === 'navigate' && r.uri === uri);
// What the record holds after step `index`'s line: what came of the steps after it, and what the
// program did meanwhile, on its own or on its timers.
const after = (record, index) => record.slice(record.findIndex((r) => r.step === index && r.event !== 'post') + 1);
const describe = (lines) =>
  lines
    .filter((r) => !['subscribe', 'bounds', 'visible', 'focus', 'parent_moved', 'script', 'released'].includes(r.event))
    .map((r) => ('error' in r ? `${r.event} (${r.error})` : r.uri ? `${r.event} ${r.uri}` : r.event))
    .join(', ');

// The device agent on the program's pipe for the calls of a test, its requests logged in a folder
// of their own; the number of requests it got.
async function withAgent(behaviour, body) {
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-standin-agent-'));
  const agent = await s.startAgent(runner, process.env.VARN_TEST_AGENT, settings.agentEndpoint, behaviour, logDir);
  try {
    const result = await body();
    return { ...result, asked: fs.readdirSync(logDir).length };
  } finally {
    await agent.stop();
    fs.rmSync(logDir, { recursive: true, force: true });
  }
}
const challenge = 'c'.repeat(64);
const call = (id) => s.callText('{{key}}', id, 'runtime_assertion', { challenge });

// A link (or location=) to a file of the QELO page's own origin: WebView2 completes the navigation
// as a failure, the connection aborted, before the download starts (WebView2Feedback #4417, #5172).
// That failure is no failed load of the page, which stays shown: no notice, no retry.
test('session: download by link: a file of the QELO page downloads, and the page stays with no notice and no retry', { timeout: 180000 }, async () => {
  const file = `https://${devHost}/files/report.pdf`;
  const record = await runToEnd([
    { do: 'navigate', uri: qeloPage, user: true },
    { do: 'navigate', uri: file, download: true, user: true },
    { do: 'wait', ms: 3000 },
  ]);
  const lines = s.stepLines(record);
  assert.equal(lines[0].completed?.success, true, 'the QELO page shown');
  assert.equal(lines[1].cancelled, false, 'the navigation to the file goes ahead');
  assert.deepEqual([lines[1].completed?.status, lines[1].completed?.http_status], ['connection_aborted', 0]);
  assert.equal(lines[1].download?.handlers, 1, 'the program answers the download');
  assert.equal(lines[1].download?.cancelled, false, 'the download of the QELO file goes ahead');
  const since = after(record, 0);
  assert.equal(notices(since).length, 0, `no notice after the download; the record after the QELO page: ${describe(since)}`);
  assert.equal(navigates(since).length, 0, `no retry of the start address; the record after the QELO page: ${describe(since)}`);
});

// A navigation that another one overtakes completes as cancelled, after the new one's
// NavigationStarting ("Navigation events for WebView2 apps"). That is no failed load: the window
// goes on to the navigation that overtook it.
test('session: overtaken navigations: neither a navigation nor an F5 retry overtaken on the notice brings another notice', { timeout: 180000 }, async () => {
  // The start address cannot be reached: the notice shows. From it the window goes to a QELO page
  // that answers slowly, and on before it arrives to the sign-in page.
  {
    const record = await runToEnd([
      ...networkDown,
      { do: 'answer', outcome: 'loaded' },
      { do: 'navigate', uri: qeloPage, pending: true, user: true },
      { do: 'navigate', uri: `https://${signinHost}/common/oauth2/v2.0/authorize?client_id=x`, user: true },
      { do: 'wait', ms: 2500 },
    ]);
    const lines = s.stepLines(record);
    assert.equal(notices(record.slice(0, record.indexOf(lines[2]))).length, 1, 'the notice for the start address');
    assert.equal(lines[3].pending, true);
    assert.equal(lines[4].cancelled, false, 'the sign-in page opens');
    assert.deepEqual([lines[4].overtaken?.id, lines[4].overtaken?.status], [lines[3].id, 'operation_canceled']);
    assert.equal(lines[4].completed?.success, true, 'the sign-in page shown');
    const since = after(record, 3);
    assert.equal(notices(since).length, 0, `no further notice once the sign-in page opens; the record from then: ${describe(since)}`);
  }
  // F5 twice on the notice while the service answers slowly: each tries the start address, the
  // second try overtakes the first, and the window still shows one notice.
  {
    const record = await runToEnd([
      ...networkDown,
      { do: 'answer', outcome: 'pending' },
      { do: 'key', vk: 'F5' },
      // A person's second press comes well after the first press's action.
      { do: 'wait', ms: 200 },
      { do: 'key', vk: 'F5' },
      { do: 'wait', ms: 2500 },
    ]);
    const lines = s.stepLines(record);
    assert.deepEqual([lines[3].handled, lines[5].handled], [true, true], 'F5 on the notice is the window\'s');
    const tries = navigates(record).slice(1);
    assert.ok(tries.length >= 2, `each F5 tries the start address; the record: ${describe(record)}`);
    assert.equal(notices(record).length, 1, `one notice only; the record: ${describe(record)}`);
  }
});

// A page the QELO server sent with an HTTP error status is the server's answer, shown as sent:
// no failed load of the network. A 401 or a 407 asks for credentials, which WebView2's own dialog
// asks the user for when the program neither gives nor refuses them (the IDL comment of
// ICoreWebView2_10::add_BasicAuthenticationRequested).
test('session: http status pages: a 404 stays as the server sent it; a 401 and a 407 get WebView2\'s own prompt; no notice for any', { timeout: 180000 }, async () => {
  const rows = [
    // [status, address]
    [404, `https://${devHost}/no/such/page`],
    [401, `https://${devHost}/protected`],
    [407, `https://${devHost}/through-proxy`],
  ];
  const problems = [];
  for (const [status, uri] of rows) {
    const record = await runToEnd([{ do: 'navigate', uri, status, user: true }, { do: 'wait', ms: 2500 }]);
    const [line] = s.stepLines(record);
    if (line.cancelled !== false) problems.push(`${status}: cancelled`);
    if (line.completed?.http_status !== status) problems.push(`${status}: completed ${JSON.stringify(line.completed)}`);
    if (status !== 404 && (line.auth?.cancelled !== false || line.auth?.prompt !== true))
      problems.push(`${status}: not WebView2's own prompt: ${JSON.stringify(line.auth)}`);
    // From the program's first load on: the start address, then the page of that status.
    const since = record.slice(record.findIndex((r) => r.event === 'navigation' && r.cause === 'Navigate') + 1);
    if (notices(since).length > 0) problems.push(`${status}: a notice: ${describe(since)}`);
    if (navigates(since).length > 0) problems.push(`${status}: a retry of the start address: ${describe(since)}`);
  }
  assert.deepEqual(problems, []);
});

// The browser process ending closes the webview ("The WebView automatically moves to the Closed
// state. The app has to recreate a new WebView": the IDL comment of
// COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED). The window makes a new environment and
// controller in its place, and shows its page again.
test('session: browser process ended: the window makes a new webview in its place and shows its page again', { timeout: 180000 }, async () => {
  const result = await s.runProgram(runner, exe, [
    { do: 'navigate', uri: qeloPage, user: true },
    { do: 'process_failed', kind: 'browser_process_exited' },
    // The script goes on with the webview the program made next.
    { do: 'navigate', uri: `${qeloPage}/next`, user: true },
  ]);
  const { record } = result;
  const lines = s.stepLines(record);
  assert.equal(lines[1].closed, true, 'the stand-in closed the webview');
  const environments = record.filter((r) => r.event === 'environment');
  const controllers = record.filter((r) => r.event === 'controller');
  assert.equal(environments.length, 2, `a new environment after the browser process ended; the record: ${describe(record)}`);
  assert.equal(controllers.length, 2, `a new controller; the record: ${describe(record)}`);
  assert.equal(controllers[1].parent, controllers[0].parent, 'on the same window');
  const again = record.slice(record.indexOf(controllers[1])).filter((r) => r.event === 'navigate').map((r) => r.uri);
  assert.ok(again.includes(qeloPage) || again.includes(startAddress), `the page again in the new webview: ${again}`);
  assert.equal(lines[2].handlers, 1, 'the new webview answers the next navigation');
  assert.equal(lines[2].cancelled, false);
  s.assertClean(result);
});

// A navigation within the shown QELO page while the window goes to the sign-in page, which has
// not arrived yet: the page that calls is still the QELO page, though Source names the sign-in
// page by then (SourceChanged for no new document reads it).
test('session: same-document navigation while the sign-in page is pending: the QELO page\'s call keeps its QELO origin', { timeout: 180000 }, async () => {
  const { lines } = await withAgent('valid', async () => ({
    lines: s.stepLines(await runToEnd([
      { do: 'navigate', uri: qeloPage, user: true },
      { do: 'navigate', uri: `https://${signinHost}/common/oauth2/v2.0/authorize?client_id=x`, pending: true, user: true },
      { do: 'navigate', uri: `${qeloPage}#step-2`, same_document: true },
      { do: 'message', text: call(1) },
    ])),
  }));
  assert.equal(lines[2].source, `https://${signinHost}/common/oauth2/v2.0/authorize?client_id=x`, 'Source names the pending page');
  assert.equal(lines[3].source, `${qeloPage}#step-2`, 'the QELO page sends the call');
  assert.equal(lines[3].posts.length, 1, `the QELO page's call answered: ${JSON.stringify(lines[3].posts)}`);
  const reply = JSON.parse(lines[3].posts[0].text);
  assert.deepEqual([reply.id, reply.ok, reply.error], [1, true, undefined], lines[3].posts[0].text);
  assert.equal(reply.value.origin, startOrigin);
});

// The window shows its own notice in place of a failed load, so WebView2's error page is never
// wanted: with IsBuiltInErrorPageEnabled off, WebView2 shows a blank page instead (its IDL
// comment), and no error page of WebView2's is ever committed for a failed try.
test('session: error page off: the window turns WebView2\'s error page off, and a failed retry commits none', { timeout: 180000 }, async () => {
  const record = await runToEnd([...networkDown, { do: 'wait', ms: 2500 }]);
  const settingLine = record.find((r) => r.event === 'setting' && r.name === 'IsBuiltInErrorPageEnabled');
  assert.deepEqual(settingLine?.value, false, 'the program turns the built-in error page off');
  assert.ok(record.indexOf(settingLine) < record.findIndex((r) => r.event === 'navigate'), 'before its first navigation');
  const failed = record.filter((r) => r.event === 'navigation' && r.cause === 'Navigate' && r.completed?.success === false);
  assert.ok(failed.length >= 2, `the start address and a retry, both failed: ${describe(record)}`);
  assert.deepEqual(failed.map((r) => r.completed.error_page), failed.map(() => false), 'no error page committed');
});

// F5 held down on the notice: one key-down, then the keyboard's auto-repeats (WasKeyDown, which
// Microsoft's own sample ignores). One try of the start address, made after the key's handler has
// returned, never inside it: WebView2 waits for the handler's decision before it goes on.
test('session: held key: F5 held on the notice tries the start address once, never inside the key handler', { timeout: 180000 }, async () => {
  const record = await runToEnd([
    ...networkDown,
    { do: 'answer', outcome: 'pending' },
    { do: 'key', vk: 'F5' },
    ...Array.from({ length: 4 }, () => ({ do: 'key', vk: 'F5', repeat: true })),
    { do: 'wait', ms: 1500 },
  ]);
  const keys = record.filter((r) => r.event === 'key');
  assert.equal(keys.length, 5);
  assert.deepEqual(keys.map((r) => r.navigations_during), [0, 0, 0, 0, 0], 'no navigation inside the key handler');
  const firstNotice = record.findIndex((r) => r.event === 'navigate_to_string');
  const tries = navigates(record.slice(firstNotice));
  assert.equal(tries.length, 1, `one try of the start address; the record from the notice: ${describe(record.slice(firstNotice))}`);
});

// A frame's calls that wait behind a slow command belong to the frame's document: when the frame
// navigates to a new document (its own ContentLoading; the frame stays the same object), they go
// without running, as they go when the frame is destroyed.
test('session: frame navigation: a frame\'s waiting calls go when the frame shows a new document', { timeout: 180000 }, async () => {
  const top = (id) => ({ do: 'message', source: startAddress, text: call(id) });
  const inFrame = (id) => ({ do: 'message', frame: 'f', source: `https://${prodHost}/frame`, text: call(id) });
  // The calls that waited are answered from the window's queue, outside any event of the
  // stand-in's: the run is checked as the slow agent's window tests check theirs.
  const { result, asked } = await withAgent('slow:1500', async () => ({
    result: await s.runProgram(runner, exe, [
      { do: 'frame', name: 'f' },
      { do: 'navigate', uri: `https://${prodHost}/frame`, frame: 'f' },
      top(1), inFrame(2), inFrame(3), inFrame(4), inFrame(5),
      { do: 'navigate', uri: `https://${prodHost}/frame/next`, frame: 'f' },
      top(6),
      { do: 'wait', ms: 6000 },
    ]),
  }));
  const { record } = result;
  assert.deepEqual(result.exit, { code: 0, signal: null }, `exit; stderr:\n${result.stderr}`);
  assert.deepEqual(record.filter((r) => r.event === 'error' || 'error' in r), [], 'problems in the record');
  const lines = s.stepLines(record);
  assert.deepEqual([lines[7].cancelled, lines[7].frame_id], [false, lines[0].frame_id], 'the same frame, navigated');
  const replies = record.filter((r) => r.event === 'post').map((r) => ({ to: r.to, ...JSON.parse(r.text) }));
  assert.deepEqual(replies.map((r) => [r.to, r.id, r.ok]), [['top', 1, true], ['top', 6, true]],
    'answers to the page\'s two calls alone');
  assert.equal(asked, 2, 'the agent was asked for the page\'s two calls alone');
});
