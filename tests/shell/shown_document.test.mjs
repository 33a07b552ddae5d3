// The window's document is the one it shows, never the one it is going to. A sign-in page that
// holds a QELO frame goes back to a QELO page that answers slowly: for as long as that page takes,
// the webview already reports the QELO address while the sign-in page is still shown and running.
// Meanwhile the QELO frame gets no assertion, the sign-in page itself is refused, and its dialogs
// and printing are not taken for the QELO page's; once the QELO page has arrived, it is the one
// the window shows. The real shell under Xvfb on the local test network, with the QELO server and
// the test device agent on the tree's agent endpoint, in a fresh profile.
// CTest passes VARN_BUILD_DIR (the build tree whose shell runs).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';
import { enrollDevice } from '../qelo/assertion.mjs';
import { createQeloServer } from '../qelo/qelo_server.mjs';
import { startAgentProcess } from '../qelo/world.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const channelHost = settings.channel === 'dev' ? settings.qeloDevHost : settings.qeloHost;
const signinHost = settings.signinHosts[1];
const challenge = 'c'.repeat(64);

const home = `https://${channelHost}/`;
// The QELO page the sign-in page goes back to; it answers late once the test asks for it.
const slowPage = `https://${channelHost}/before-signin`;
const signinPage = `https://${signinHost}/signin`;
const k_slow_ms = 15000;
const k_frame_calls = 15;

// ---- The test pages ------------------------------------------------------------------------

const reportScript = `
  const report = (what, value) => fetch('/__report', { method: 'POST', body: JSON.stringify({ what, value }) });
`;

function page(body, script) {
  return `<!doctype html><html><head><meta charset="utf-8"><title>test page</title></head>
<body>${body}<script>${reportScript}${script}</script></body></html>`;
}

const pages = {
  // The sign-in page with a QELO frame. The test has it ask for every script dialog and for
  // printing, then report what came back and how long that took (a dialog shown would hold it).
  signin: page(`<h1>sign-in</h1><iframe id="qelo" src="https://${channelHost}/in-signin"></iframe>`, `
    window.tryDialogs = () => setTimeout(() => {
      const started = Date.now();
      const answers = [alert('alert'), confirm('confirm'), prompt('prompt', 'text')];
      print();
      report('dialogs', { answers, ms: Date.now() - started });
    }, 0);
  `),
  // The QELO frame inside the sign-in page: told to start, it calls runtime_assertion again and
  // again through its own invoke function and reports each answer.
  frame: page('QELO frame', `
    report('frame-ready', typeof window.__VARN_SHELL__);
    window.addEventListener('message', async (event) => {
      if (event.data !== 'start') return;
      for (let i = 0; i < ${k_frame_calls}; i += 1) {
        const answer = await window.__VARN_SHELL__.invoke('runtime_assertion', { challenge: '${challenge}' })
          .then((value) => ({ resolved: value }), (error) => ({ rejected: error }));
        await report('frame-call', answer);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      report('frame-done', true);
    });
  `),
};

// ---- Fixture: the QELO server behind the test network, the test agent, one display ---------

const reports = [];
let slow = false;
let display;
let network;
let agent;

function handler(qelo) {
  return async (req, res, info) => {
    const { host, path: target, body } = info;
    const send = (status, type, text) => {
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
      res.end(text);
    };
    const pathname = target.split('?')[0];
    if (req.method === 'POST' && pathname === '/__report') {
      reports.push({ host, ...JSON.parse(body.toString('utf8')) });
      return send(200, 'text/plain', 'ok');
    }
    if (host === signinHost && pathname === '/signin') return send(200, 'text/html', pages.signin);
    if (host === channelHost && pathname === '/in-signin') return send(200, 'text/html', pages.frame);
    // The QELO server's own page (no-store: going back loads it again), late when asked.
    if (host === channelHost && pathname === '/before-signin' && slow) await h.sleep(k_slow_ms);
    return qelo.handler(req, res, info);
  };
}

before(async () => {
  const device = enrollDevice();
  const qelo = createQeloServer({
    device,
    developmentHosts: [settings.qeloDevHost],
    qeloHosts: [settings.qeloHost, settings.qeloDevHost],
  });
  display = await h.startDisplay();
  network = await startTestNetwork({ certDir: settings.certDir, proxyPort: settings.proxyPort, handler: handler(qelo) });
  agent = await startAgentProcess({ endpoint: settings.agentEndpoint, device });
});

after(async () => {
  await agent?.close();
  await network?.close();
  await display?.close();
});

const control = (request) => h.shellControl(settings.controlPort, request);
const evaluate = (script) => control({ op: 'eval', script });
const documentLoaded = (address, timeout = 30000) =>
  h.waitFor(
    () => evaluate('return [location.href, document.readyState]').then(([href, state]) => href === address && state === 'complete'),
    { timeout, what: `the document ${address}` },
  );
const waitReport = (what, host, timeout = 20000) =>
  h.waitFor(() => reports.filter((r) => r.what === what && r.host === host).at(-1), { timeout, what: `report ${what} from ${host}` });
const mainFrameCall = () =>
  evaluate(`return await window.__VARN_SHELL__.invoke('runtime_assertion', { challenge: '${challenge}' })
    .then((value) => ({ resolved: value }), (error) => ({ rejected: error }))`);
// The origins the agent was asked to sign for so far.
const agentOrigins = () => agent.requests().map((line) => JSON.parse(line).origin);
const windowsOf = async (pid) =>
  (await h.run('wmctrl', ['-l', '-p'], { env: display.env })).stdout.split('\n').filter((l) => l.split(/\s+/)[2] === String(pid));

test('going back to a slow QELO page, the sign-in page still shown gets no assertion, dialog or printing of the QELO page\'s', { timeout: 240000 }, async () => {
  const profile = h.freshProfile(display.env, 'varn-shown-document-');
  const shell = h.launchShell(settings.shell, { env: profile.env });
  let id;
  let exit;
  try {
    id = await h.waitForWindow(display, { pid: shell.pid, timeout: 30000 });
    await documentLoaded(home);
    await evaluate(`location.href = ${JSON.stringify(slowPage)}; return true`);
    await documentLoaded(slowPage);
    await evaluate(`location.href = ${JSON.stringify(signinPage)}; return true`);
    await documentLoaded(signinPage);
    assert.equal(await waitReport('frame-ready', channelHost).then((r) => r.value), 'object', 'the QELO frame has its bridge');

    // Back to the QELO page, which now answers late; the frame starts calling meanwhile.
    slow = true;
    const askedBefore = agentOrigins().length;
    await evaluate(`history.back();
      setTimeout(() => document.getElementById('qelo').contentWindow.postMessage('start', '*'), 300);
      return true`);
    // The webview reports the QELO address while the sign-in page is the one shown.
    await h.waitFor(async () => (await control({ op: 'uri' })) === slowPage, { what: 'the webview reporting the QELO address' });
    assert.equal(await evaluate('return location.href'), signinPage);

    // The sign-in page itself may not call the command: its own address is what the permission
    // layer judges, not the one the webview reports.
    assert.deepEqual(await mainFrameCall(), { rejected: 'Command runtime_assertion not allowed by ACL' });

    // The QELO frame inside the sign-in page reaches the command, which reads the address of the
    // document the window shows: the sign-in page's. No call gets an assertion, and the agent is
    // never asked.
    await waitReport('frame-done', channelHost, 60000);
    const answers = reports.filter((r) => r.what === 'frame-call' && r.host === channelHost).map((r) => r.value);
    assert.equal(answers.length, k_frame_calls);
    const assertions = answers.filter((a) => 'resolved' in a).length;
    assert.equal(assertions, 0, `the QELO frame inside the sign-in page obtained ${assertions} assertions`);
    assert.deepEqual(new Set(answers.map((a) => a.rejected)), new Set(['El origen de QELO no está autorizado']));
    assert.deepEqual(agentOrigins().slice(askedBefore), []);

    // The sign-in page's own dialogs and printing are answered at once, unshown.
    await evaluate('tryDialogs(); return true');
    const dialogs = await waitReport('dialogs', signinHost, 5000).catch(() => null);
    assert.ok(dialogs, 'the sign-in page\'s dialogs were shown (its alert is still open)');
    assert.deepEqual(dialogs.value.answers, [null, false, null]);
    assert.ok(dialogs.value.ms < 2000, `the dialogs held the page for ${dialogs.value.ms} ms`);
    assert.equal((await windowsOf(shell.pid)).length, 1, 'no dialog window');

    // All of it while the slow page had not arrived.
    assert.equal(await evaluate('return location.href'), signinPage, 'the QELO page arrived before the test was done');
    assert.equal(await control({ op: 'uri' }), slowPage);

    // Once the QELO page has arrived it is the document the window shows, and it gets its
    // assertion.
    await documentLoaded(slowPage, k_slow_ms + 30000);
    const answer = await mainFrameCall();
    assert.equal(answer.resolved?.origin, `https://${channelHost}`, JSON.stringify(answer));
  } catch (error) {
    error.message += `\nshell stderr:\n${shell.stderr()}`;
    throw error;
  } finally {
    slow = false;
    if (id) await h.closeWindow(display, id).catch(() => {});
    exit = await h.withTimeout(shell.exited, 15000, 'the shell to exit').catch((error) => error);
    shell.kill('SIGKILL');
    profile.close();
  }
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.equal(shell.stderr(), '');
});
