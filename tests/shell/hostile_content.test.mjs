// What a hostile page on an allowed host can still try, in the real shell under Xvfb on the local
// test network: flood the invoke channel, send command names that are not what they seem, ...
// CTest passes VARN_BUILD_DIR (the build tree whose shell runs).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from '../net/harness.mjs';
import { readBuildSettings } from '../net/settings.mjs';
import { startTestNetwork } from '../net/testnet.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR);
const channelHost = settings.channel === 'dev' ? settings.qeloDevHost : settings.qeloHost;
const signinHost = settings.signinHosts[1];
// An allowed host whose server presents a certificate of no authority the shell trusts.
const refusedCertificateHost = settings.signinHosts[0];
const challenge = 'c'.repeat(64);

// ---- The test pages ------------------------------------------------------------------------

const reportScript = `
  const report = (what, value) => fetch('/__report', { method: 'POST', body: JSON.stringify({ what, value }) });
`;

function page(body, script = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><title>test page</title></head>
<body>${body}<script>${reportScript}${script}</script></body></html>`;
}

// The flood, run by a sign-in page framed by the QELO page: a page that may call nothing sends
// thousands of calls whose name or arguments are 2 MiB long, then keeps the most calls it may have
// waiting at once busy with calls at the limits. It reports how its calls ended.
const k_flood_calls = 1000;
const floodScript = `
  (async () => {
    const invoke = window.__VARN_SHELL__.invoke;
    const big = 'x'.repeat(2 * 1024 * 1024);
    const expect = (name) => 'Command ' + name + ' not allowed by ACL';
    const tally = { calls: 0, refused: 0, other: [] };
    const settle = (name) => (promise) => promise.then(
      () => tally.other.push('resolved'),
      (error) => {
        if (typeof error === 'string' && error.length === expect(name).length && error.endsWith(' not allowed by ACL') &&
            error.startsWith('Command ' + name.slice(0, 64))) tally.refused += 1;
        else tally.other.push(String(error).slice(0, 80));
      });
    report('flood-start', true);
    const waiting = [];
    for (let i = 0; i < ${k_flood_calls}; i += 1) {
      const name = big + i;
      waiting.push(settle(name)(invoke(name, {})));
      waiting.push(settle('runtime_assertion')(invoke('runtime_assertion', { challenge: big })));
      tally.calls += 2;
    }
    await Promise.all(waiting);
    // Calls at the limits, as many waiting at once as the page may have, for as long again.
    const name = 'n'.repeat(256);
    const args = { challenge: 'a'.repeat(60 * 1024) };
    let left = ${k_flood_calls};
    const pump = async () => {
      while (left > 0) {
        left -= 1;
        tally.calls += 1;
        await settle(name)(invoke(name, args));
      }
    };
    await Promise.all(Array.from({ length: 32 }, pump));
    report('flood-done', tally);
  })();
`;

// What a page gets when it asks for every script dialog and for printing, reported to its origin.
const dialogScript = `
  const started = Date.now();
  const answers = [alert('alert'), confirm('confirm'), prompt('prompt', 'text')];
  print();
  report('dialogs', { answers, returned: true, top: window.top === window });
`;

// What a frame of no address of its own (one the page adds with no source: its initial empty
// document) gets when the page asks it for every script dialog and for printing: inert ones,
// fixed in place, and no bridge.
const emptyFrameDialogsScript = `
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const w = frame.contentWindow;
  // A dialog shown would hold the page: the frame's own ones are not called.
  if (Object.getOwnPropertyDescriptor(w, 'confirm').writable) return "the dialogs are the frame's own";
  return [w.alert('alert'), w.confirm('confirm'), w.prompt('prompt', 'text'), w.print(),
    Object.getOwnPropertyDescriptor(w, 'print').writable, typeof w.__VARN_SHELL__];
`;

// Every way a page can start a download: a link with the download attribute to its own origin,
// to a blob and to a data: address, and a navigation to an attachment.
const downloadScript = `
  (async () => {
    const click = (href) => {
      const a = document.createElement('a');
      a.href = href;
      a.download = 'saved.sh';
      document.body.appendChild(a);
      a.click();
    };
    click('/file?by=link');
    click(URL.createObjectURL(new Blob(['echo blob'], { type: 'application/octet-stream' })));
    click('data:application/octet-stream,echo%20data');
    await new Promise((resolve) => setTimeout(resolve, 500));
    await report('downloads', true);
    location.href = '/file?by=navigation';
  })();
`;

const pages = {
  main: page('<h1>QELO test page</h1>'),
  downloadsFramed: page(`<iframe src="https://${signinHost}/downloads"></iframe>`),
  downloads: page('downloads', downloadScript),
  dialogsFramed: page(`<iframe src="https://${signinHost}/dialogs"></iframe>`),
  dialogs: page('dialogs', dialogScript),
  flooded: page(`<iframe src="https://${signinHost}/flood"></iframe>`),
  flood: page('flood', floodScript),
};

function handler(reports) {
  return (req, res, { host, path: target, body }) => {
    const send = (status, type, text, headers = {}) => {
      res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store', ...headers });
      res.end(text);
    };
    const pathname = target.split('?')[0];
    if (req.method === 'POST' && pathname === '/__report') {
      reports.push({ host, ...JSON.parse(body.toString('utf8')) });
      return send(200, 'text/plain', 'ok');
    }
    if (pathname === '/app/runtime/challenge') return send(404, 'text/plain', 'no challenge here');
    if (pathname === '/app/runtime') return send(204, 'text/plain', '');
    if (pathname === '/redirect') {
      return send(302, 'text/plain', '', { location: new URL(target, 'https://x/').searchParams.get('to') });
    }
    if (pathname === '/kept') return send(200, 'text/html', pages.main, { 'cache-control': 'max-age=0' });
    if (pathname === '/flooded') return send(200, 'text/html', pages.flooded);
    if (pathname === '/downloads-framed') return send(200, 'text/html', pages.downloadsFramed);
    if (pathname === '/downloads') return send(200, 'text/html', pages.downloads);
    if (pathname === '/file') {
      return send(200, 'application/octet-stream', `#!/bin/sh\necho from ${host}\n`, { 'content-disposition': 'attachment; filename="run.sh"' });
    }
    if (pathname === '/dialogs-framed') return send(200, 'text/html', pages.dialogsFramed);
    if (pathname === '/dialogs') return send(200, 'text/html', pages.dialogs);
    if (pathname === '/flood') return send(200, 'text/html', pages.flood);
    return send(200, 'text/html', pages.main);
  };
}

// ---- The test build's control port --------------------------------------------------------

const control = (request, timeout) => h.shellControl(settings.controlPort, request, timeout);

const evaluate = (script) => control({ op: 'eval', script });
const documentLoaded = (address) =>
  h.waitFor(
    () => evaluate('return [location.href, document.readyState]').then(([href, state]) => href === address && state === 'complete'),
    { timeout: 30000, what: `the document ${address}` },
  );
// The page's own invoke function, called in the main frame; the outcome as { resolved } or
// { rejected }.
const call = (command, args) =>
  evaluate(`return await window.__VARN_SHELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((value) => ({ resolved: value }), (error) => ({ rejected: error }))`);
const notAllowed = (name) => ({ rejected: `Command ${name} not allowed by ACL` });
// Whether a device agent listens on this machine decides between the record and this sentence;
// either way the command's handler ran.
const reachedHandler = (answer) => {
  if ('rejected' in answer) assert.equal(answer.rejected, 'El agente de dispositivo no está disponible');
  else assert.equal(answer.resolved.origin, `https://${channelHost}`);
};

// The UI process's peak resident memory so far, in KiB.
const peakMemory = (pid) => Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// ---- Fixture ------------------------------------------------------------------------------

let display;
let network;
const reports = [];

let certificateDir;

before(async () => {
  certificateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'varn-refused-'));
  const made = await h.run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${refusedCertificateHost}`, '-addext', `subjectAltName=DNS:${refusedCertificateHost}`, '-days', '2',
    '-keyout', path.join(certificateDir, 'key.pem'), '-out', path.join(certificateDir, 'cert.pem')]);
  assert.equal(made.code, 0, made.stderr);
  const refused = {
    cert: fs.readFileSync(path.join(certificateDir, 'cert.pem')),
    key: fs.readFileSync(path.join(certificateDir, 'key.pem')),
  };
  display = await h.startDisplay();
  network = await startTestNetwork({
    certDir: settings.certDir,
    proxyPort: settings.proxyPort,
    handler: handler(reports),
    certificateFor: (host) => (host === refusedCertificateHost ? refused : undefined),
  });
});

after(async () => {
  await network?.close();
  await display?.close();
  if (certificateDir) fs.rmSync(certificateDir, { recursive: true, force: true });
});

async function openShell() {
  const profile = h.freshProfile(display.env, 'varn-hostile-');
  // The print dialog looks for printers through the system bus, which this display has none of,
  // and says so on the standard error stream; printing to a file is all these tests need.
  fs.mkdirSync(path.join(profile.env.XDG_CONFIG_HOME, 'gtk-4.0'), { recursive: true });
  fs.writeFileSync(path.join(profile.env.XDG_CONFIG_HOME, 'gtk-4.0', 'settings.ini'), '[Settings]\ngtk-print-backends=file\n');
  // The user's download folder, which the save dialog opens on.
  fs.mkdirSync(path.join(profile.env.HOME, 'Downloads'));
  fs.writeFileSync(path.join(profile.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const shell = h.launchShell(settings.shell, { env: profile.env });
  try {
    const id = await h.waitForWindow(display, { pid: shell.pid, timeout: 30000 });
    await documentLoaded(`https://${channelHost}/`);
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
    return await h.withTimeout(shell.exited, 15000, 'the shell to exit');
  } finally {
    shell.kill('SIGKILL');
    profile.close();
  }
}

// Runs body with a fresh shell, then closes its window, which must end it with exit code 0 and
// nothing on its standard error stream. A failure of the body is the one reported.
async function withShell(body) {
  const opened = await openShell();
  let exit;
  try {
    await body(opened);
  } finally {
    exit = await closeShell(opened).catch((error) => error);
  }
  assert.deepEqual(exit, { code: 0, signal: null });
  assert.equal(opened.shell.stderr(), '');
  return opened;
}

const waitReport = (what, host, timeout = 20000) =>
  h.waitFor(() => reports.filter((r) => r.what === what && r.host === host).at(-1), { timeout, what: `report ${what} from ${host}` });

// ---- Tests ----------------------------------------------------------------------------------

describe('page calls', () => {
  test('a frame that floods the invoke channel neither swells the window process nor stalls it', { timeout: 240000 }, async (t) => {
    reports.length = 0;
    await withShell(async (opened) => {
      const before = peakMemory(opened.shell.pid);
      await evaluate('location.href = "/flooded"; return true');
      await waitReport('flood-start', signinHost, 30000);
      // The main loop's answer time, measured by round trips through the control port for as long
      // as the flood lasts (a minute at most): the port answers from the window's main loop, with no
      // page involved.
      const deadline = Date.now() + 60000;
      let worst = 0;
      let done;
      while (!(done = reports.find((r) => r.what === 'flood-done')) && Date.now() < deadline) {
        const start = Date.now();
        await control({ op: 'uri' }, 60000).catch(() => {});
        worst = Math.max(worst, Date.now() - start);
        await h.sleep(20);
      }
      const peak = peakMemory(opened.shell.pid);
      const figures = `window process peak memory ${Math.round(before / 1024)} MiB before the flood, ` +
        `${Math.round(peak / 1024)} MiB after; main loop worst answer time ${worst} ms`;
      t.diagnostic(figures);
      assert.ok(done, `the flood was still running after a minute (${figures})`);
      assert.deepEqual(done.value.other, []);
      assert.equal(done.value.refused, 3 * k_flood_calls);
      // Generous bounds: the calls that crossed are small, and few at a time.
      assert.ok(peak - before < 192 * 1024, figures);
      assert.ok(worst < 1500, figures);
    });
  });

  // A removed frame's document may still run its scripts. One that calls again whenever a call
  // settles must not spin against a channel that can no longer answer it (before, a removed QELO
  // frame settled some 80,000 calls in 5 s at 300 % processor): once gone, it calls no more.
  test('a removed frame calls no more', { timeout: 120000 }, async () => {
    await withShell(async () => {
      const counts = await evaluate(`
        const frame = document.createElement('iframe');
        frame.src = '/kept';
        document.body.appendChild(frame);
        await new Promise((resolve) => frame.addEventListener('load', resolve, { once: true }));
        const shell = frame.contentWindow.__VARN_SHELL__;
        let settled = 0;
        const go = () => shell.invoke('runtime_assertion', { challenge: 'c'.repeat(64) })
          .then(() => { settled += 1; go(); }, () => { settled += 1; go(); });
        for (let i = 0; i < 4; i += 1) go();
        await new Promise((resolve) => setTimeout(resolve, 500));
        frame.remove();
        const removed = settled;
        await new Promise((resolve) => setTimeout(resolve, 2000));
        return { before: removed, after: settled - removed };`);
      assert.ok(counts.before > 0, 'the frame called while it was there');
      assert.ok(counts.after <= 4, JSON.stringify(counts));
    });
  });

  test('the channel limits hold on the page side: name length, argument size, calls waiting at once', { timeout: 120000 }, async () => {
    await withShell(async () => {
      // Forty calls at once from the QELO page: the first 32 reach the command, the rest are
      // refused at once.
      const burst = await evaluate(`
        const calls = [];
        for (let i = 0; i < 40; i += 1) {
          calls.push(window.__VARN_SHELL__.invoke('runtime_assertion', { challenge: ${JSON.stringify(challenge)} })
            .then((value) => ({ resolved: value }), (error) => ({ rejected: error })));
        }
        return await Promise.all(calls);`);
      for (const answer of burst.slice(0, 32)) reachedHandler(answer);
      for (const answer of burst.slice(32)) assert.deepEqual(answer, notAllowed('runtime_assertion'));
      // Calls that the arguments' own toJSON makes count as well: with 31 waiting, a call whose
      // arguments make one more while they are written out is the 33rd.
      const nested = await evaluate(`
        const invoke = window.__VARN_SHELL__.invoke;
        const settle = (p) => p.then((value) => ({ resolved: value }), (error) => ({ rejected: error }));
        const calls = [];
        for (let i = 0; i < 31; i += 1) calls.push(settle(invoke('runtime_assertion', { challenge: ${JSON.stringify(challenge)} })));
        const inner = [];
        const outer = settle(invoke('runtime_assertion', { challenge: ${JSON.stringify(challenge)},
          toJSON() { inner.push(settle(invoke('runtime_assertion', { challenge: ${JSON.stringify(challenge)} }))); return { challenge: ${JSON.stringify(challenge)} }; } }));
        await Promise.all(calls);
        return { inner: await Promise.all(inner), outer: await outer };`);
      reachedHandler(nested.inner[0]);
      assert.deepEqual(nested.outer, notAllowed('runtime_assertion'));
      // The window is free again once they are answered.
      reachedHandler(await call('runtime_assertion', { challenge }));

      // On the local origin, where an unknown name reaches the dispatch ("not found"), a name or
      // arguments over the limits never leave the page.
      await control({ op: 'load', uri: 'varn://localhost/' });
      await documentLoaded('varn://localhost/');
      const cases = [
        ['a'.repeat(256), {}, 'Command ' + 'a'.repeat(256) + ' not found'],
        ['a'.repeat(257), {}, 'Command ' + 'a'.repeat(257) + ' not allowed by ACL'],
        // Counted in UTF-16 code units, as the page counts them: 128 emoji are 256 units.
        ['\u{1F600}'.repeat(128), {}, 'Command ' + '\u{1F600}'.repeat(128) + ' not found'],
        ['\u{1F600}'.repeat(128) + 'a', {}, 'Command ' + '\u{1F600}'.repeat(128) + 'a not allowed by ACL'],
        // '{"challenge":"' and '"}' around the challenge make the JSON text 64 KiB exactly.
        ['runtime_assertion', { challenge: 'c'.repeat(64 * 1024 - 16) }, 'El origen de QELO no está autorizado'],
        ['runtime_assertion', { challenge: 'c'.repeat(64 * 1024 - 15) }, 'Command runtime_assertion not allowed by ACL'],
      ];
      for (const [name, args, expected] of cases) {
        assert.deepEqual(await call(name, args), { rejected: expected }, `${name.slice(0, 20)}… (${name.length})`);
      }
    });
  });
});

describe('command names', () => {
  // Each call runs in the page, which compares the answer with what it expects code unit by code
  // unit (a lone surrogate cannot cross the control port as JSON) and shows it well-formed.
  const check = (cases) =>
    evaluate(`
      const cases = ${cases};
      const out = [];
      for (const [name, args, expected] of cases) {
        const answer = await window.__VARN_SHELL__.invoke(name, args)
          .then((value) => ({ resolved: value }), (error) => ({ rejected: error }));
        const text = 'rejected' in answer ? answer.rejected : JSON.stringify(answer.resolved);
        out.push({ name: name.toWellFormed(), matches: expected === null ? null : answer.rejected === expected,
                   answer: typeof text === 'string' ? text.toWellFormed() : String(text) });
      }
      return out;`);

  test('a name arrives byte for byte; one that is not well-formed text is refused as sent', { timeout: 120000 }, async () => {
    await withShell(async () => {
      const acl = "(name) => 'Command ' + name + ' not allowed by ACL'";
      const results = await check(`(() => {
        const acl = ${acl};
        const challenge = ${JSON.stringify(challenge)};
        return [
          ['runtime_assertion\\u0000x', { challenge }, acl('runtime_assertion\\u0000x')],
          ['runtime_assertion\\u0000', { challenge }, acl('runtime_assertion\\u0000')],
          ['runtime_assertion\\ud800', { challenge }, acl('runtime_assertion\\ud800')],
          ['runtime_assertion\\udfff', { challenge }, acl('runtime_assertion\\udfff')],
          ['\\ud800', { challenge }, acl('\\ud800')],
          ['\\udc00runtime_assertion', { challenge }, acl('\\udc00runtime_assertion')],
          ['runtime_assertion\\u{1F600}', { challenge }, acl('runtime_assertion\\u{1F600}')],
          ['runtime_assertion', { challenge }, null],
        ];
      })()`);
      for (const result of results.slice(0, -1)) assert.equal(result.matches, true, JSON.stringify(result));
      reachedHandler({ rejected: results.at(-1).answer });

      // A challenge that is not well-formed text gets the command's own sentence; a lone surrogate
      // elsewhere in the arguments changes nothing.
      const invalid = 'QELO recibió un desafío local no válido';
      const challenges = await check(`(() => {
        const c = ${JSON.stringify(challenge)};
        return [
          ['runtime_assertion', { challenge: '\\ud800' + c }, ${JSON.stringify(invalid)}],
          ['runtime_assertion', { challenge: c + '\\udfff' }, ${JSON.stringify(invalid)}],
          ['runtime_assertion', { challenge: c.slice(1) + '\\udc00\\ud800' }, ${JSON.stringify(invalid)}],
          ['runtime_assertion', { challenge: '\\u{1F600}' + c }, null],
          ['runtime_assertion', { challenge: c, note: '\\ud800' }, null],
          ['runtime_assertion', { challenge: c, ['\\ud800']: 1 }, null],
        ];
      })()`);
      for (const result of challenges.slice(0, 3)) assert.equal(result.matches, true, JSON.stringify(result));
      for (const result of challenges.slice(3)) {
        assert.notEqual(result.answer, invalid, JSON.stringify(result));
        if (!result.answer.startsWith('{')) reachedHandler({ rejected: result.answer });
      }

      // On the local origin the dispatch names an unknown command exactly as sent, and the
      // origin's sentence comes before the challenge's.
      await control({ op: 'load', uri: 'varn://localhost/' });
      await documentLoaded('varn://localhost/');
      const local = await check(`[
        ['no_such\\u0000command', {}, 'Command no_such\\u0000command not found'],
        ['no_such\\ud800', {}, 'Command no_such\\ud800 not allowed by ACL'],
        ['runtime_assertion', { challenge: '\\ud800' + ${JSON.stringify(challenge)} }, 'El origen de QELO no está autorizado'],
      ]`);
      for (const result of local) assert.equal(result.matches, true, JSON.stringify(result));
    });
  });
});

describe('refused navigations', () => {
  test('a server redirect to another scheme leaves the page as it was', { timeout: 180000 }, async () => {
    await withShell(async () => {
      // A page the webview may keep in its back-forward cache, so that "as it was" can be seen.
      const kept = `https://${channelHost}/kept`;
      await evaluate(`location.href = ${JSON.stringify(kept)}; return true`);
      await documentLoaded(kept);
      const targets = [
        'data:text/html,<h1>data</h1>',
        'data:text/html;base64,PGgxPmRhdGE8L2gxPg==',
        'about:blank',
        'javascript:alert(1)',
        'blob:https://' + channelHost + '/0c6f4a52-0000-4000-8000-000000000000',
        'varn://localhost/',
        'mailto:someone@example.com',
        'ws://' + channelHost + '/socket',
        'ftp://' + channelHost + '/file',
        'http://' + channelHost + '/plain',
        'no-such-scheme:x',
      ];
      const redirect = async (to) => {
        const asked = network.requests.length;
        await evaluate(`location.href = ${JSON.stringify('/redirect?to=' + encodeURIComponent(to))}; return true`);
        await h.waitFor(() => network.requests.slice(asked).some((r) => r.path.startsWith('/redirect?')), { what: `the redirect to ${to}` });
        await h.sleep(1000);
      };
      for (const to of targets) {
        await evaluate('window.__marker = "still here"; return true');
        await redirect(to);
        const seen = await h.waitFor(async () => {
          const [href, state, marker, shell] = await evaluate('return [location.href, document.readyState, window.__marker, typeof window.__VARN_SHELL__]');
          return state === 'complete' && { href, marker, shell };
        }, { what: `the page after the redirect to ${to}` });
        assert.deepEqual({ to, ...seen }, { to, href: kept, marker: 'still here', shell: 'object' });
        assert.equal(await control({ op: 'uri' }), kept, to);
      }
      // A page the webview does not keep comes back at its own address, loaded again.
      const home = `https://${channelHost}/`;
      await evaluate(`location.href = ${JSON.stringify(home)}; return true`);
      await documentLoaded(home);
      await redirect('data:text/html,<h1>data</h1>');
      await h.waitFor(async () => {
        const [href, state, text] = await evaluate('return [location.href, document.readyState, document.body ? document.body.innerText : ""]');
        return href === home && state === 'complete' && text.includes('QELO test page');
      }, { what: 'the page loaded again at its address' });
      assert.equal(await control({ op: 'uri' }), home);
    });
  });

  test('the error page of the webview has no bridge', { timeout: 120000 }, async () => {
    await withShell(async () => {
      // A certificate the webview refuses on an allowed address shows its error page, filed under
      // that address. The page marks its own document first, so that the error page is told from it
      // (the webview reports the address before it shows the error page).
      const failing = `https://${refusedCertificateHost}/signin`;
      await evaluate(`window.__left = true; location.href = ${JSON.stringify(failing)}; return true`);
      await h.waitFor(async () => (await control({ op: 'uri' })) === failing, { what: 'the error page' });
      const seen = await h.waitFor(async () => {
        const [left, state, text, shell] = await evaluate('return [window.__left === true, document.readyState, document.body ? document.body.innerText : "", typeof window.__VARN_SHELL__]');
        return !left && state === 'complete' && text.length > 0 && { text, shell };
      }, { what: 'the error page loaded' });
      assert.equal(seen.shell, 'undefined', `the error page ("${seen.text}") has a bridge`);
    });
  });
});

describe('printing and script dialogs', () => {
  const windowsOf = async (pid) =>
    (await h.run('wmctrl', ['-l', '-p'], { env: display.env })).stdout.split('\n').filter((l) => l.split(/\s+/)[2] === String(pid));
  const printDialog = (pid) =>
    h.waitFor(async () => (await windowsOf(pid)).find((l) => / Print$/.test(l))?.split(/\s+/)[0], { what: 'the print dialog' });

  test('only the QELO page itself prints or shows a dialog; frames and other pages get none', { timeout: 180000 }, async () => {
    await withShell(async ({ shell }) => {
      // A sign-in page framed by the QELO page, then the sign-in page itself: every dialog comes
      // back at once, unshown (a shown one would hold the page until dismissed).
      await evaluate('location.href = "/dialogs-framed"; return true');
      const framed = await waitReport('dialogs', signinHost);
      assert.deepEqual(framed.value, { answers: [null, false, null], returned: true, top: false });
      reports.length = 0;
      await evaluate(`location.href = "https://${signinHost}/dialogs"; return true`);
      const top = await waitReport('dialogs', signinHost);
      assert.deepEqual(top.value, { answers: [null, false, null], returned: true, top: true });
      assert.equal((await windowsOf(shell.pid)).length, 1, 'no dialog window');

      // The QELO page prints: the desktop's print dialog opens, and Escape cancels it.
      const home = `https://${channelHost}/`;
      await evaluate(`location.href = ${JSON.stringify(home)}; return true`);
      await documentLoaded(home);
      // A frame of no address of its own has the inert ones, like every frame.
      assert.deepEqual(await evaluate(emptyFrameDialogsScript), [null, false, null, null, false, 'undefined']);
      assert.equal((await windowsOf(shell.pid)).length, 1, 'no dialog window');
      await evaluate('setTimeout(() => { print(); window.__printed = true; }, 300); return true');
      const dialog = await printDialog(shell.pid);
      await h.run('xdotool', ['windowactivate', '--sync', dialog, 'key', '--clearmodifiers', 'Escape'], { env: display.env });
      await h.waitFor(async () => (await windowsOf(shell.pid)).length === 1, { what: 'the print dialog to close' });
      assert.equal(await h.waitFor(() => evaluate('return window.__printed')), true);
    });
  });

  // Closing the window ends the application whatever dialog its page has open, with exit code 0
  // and nothing on the standard error stream (withShell checks both).
  for (const [what, script] of [
    ['the print dialog', 'print()'],
    ['an alert', 'alert("open")'],
    ['a confirmation', 'confirm("open")'],
  ]) {
    test(`closing the window with ${what} open ends the application`, { timeout: 120000 }, async () => {
      await withShell(async ({ shell }) => {
        await evaluate(`setTimeout(() => { ${script}; window.__answered = true; }, 300); return true`);
        if (what === 'the print dialog') await printDialog(shell.pid);
        else await h.sleep(1500);
      });
    });
  }
});

describe('downloads', () => {
  // Every file under the profile's home but the webview's own data, cache and configuration.
  const writtenFiles = (home) => {
    const found = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (dir === home && ['data', 'cache', 'config'].includes(entry.name)) continue;
        if (entry.isDirectory()) walk(full);
        else found.push(path.relative(home, full));
      }
    };
    walk(home);
    return found;
  };
  const windowsOf = async (pid) =>
    (await h.run('wmctrl', ['-l', '-p'], { env: display.env })).stdout.split('\n').filter((l) => l.split(/\s+/)[2] === String(pid));
  // The save dialog's window, once it is up, and a moment later, as a person acts on it: GTK
  // 4.18's dialog (Debian 13) answered or destroyed in its first instants, while it still loads
  // its folder, prints "gtk_box_remove: assertion 'GTK_IS_BOX (box)' failed" three times (3 of 6
  // runs that closed the window at once, none of 8 that waited 1.5 seconds); GTK 4.8's does not.
  const saveDialog = async (pid) => {
    const dialog = await h.waitFor(async () => {
      const others = (await windowsOf(pid)).filter((l) => !l.endsWith(settings.windowTitle));
      return others.length === 1 && others[0].split(/\s+/)[0];
    }, { what: 'the save dialog' });
    await h.sleep(1500);
    return dialog;
  };
  const key = (id, name) => h.run('xdotool', ['windowactivate', '--sync', id, 'key', '--clearmodifiers', name], { env: display.env });

  test('nothing is saved without the user: other pages and frames are refused, the QELO page asks', { timeout: 180000 }, async () => {
    await withShell(async ({ shell, profile }) => {
      const home = profile.env.HOME;
      // A sign-in page framed by the QELO page, then the sign-in page itself: every way of starting
      // a download is cancelled without a dialog, and nothing is written.
      for (const [address, host] of [[`https://${channelHost}/downloads-framed`, signinHost], [`https://${signinHost}/downloads`, signinHost]]) {
        reports.length = 0;
        const asked = network.requests.length;
        await evaluate(`location.href = ${JSON.stringify(address)}; return true`);
        await waitReport('downloads', host);
        await h.waitFor(() => network.requests.slice(asked).some((r) => r.path === '/file?by=navigation'), { what: 'the attachment asked for' });
        await h.sleep(1500);
        assert.deepEqual(writtenFiles(home), [], address);
        assert.equal((await windowsOf(shell.pid)).length, 1, `no dialog for ${address}`);
      }

      // The QELO page: its attachment opens the save dialog on the download folder; cancelled,
      // nothing is left behind, not even a partial file.
      const page = `https://${channelHost}/`;
      await evaluate(`location.href = ${JSON.stringify(page)}; return true`);
      await documentLoaded(page);
      await evaluate('location.href = "/file?by=qelo"; return true');
      const cancelled = await saveDialog(shell.pid);
      assert.deepEqual(writtenFiles(home), []);
      await key(cancelled, 'Escape');
      await h.waitFor(async () => (await windowsOf(shell.pid)).length === 1, { what: 'the save dialog to close' });
      await h.sleep(1000);
      assert.deepEqual(writtenFiles(home), []);
      // Accepted as proposed, the file is saved under its suggested name in the download folder.
      await evaluate('location.href = "/file?by=qelo"; return true');
      const accepted = await saveDialog(shell.pid);
      await key(accepted, 'Return');
      await h.waitFor(() => writtenFiles(home).includes(path.join('Downloads', 'run.sh')) &&
        fs.readFileSync(path.join(home, 'Downloads', 'run.sh'), 'utf8') === `#!/bin/sh\necho from ${channelHost}\n`,
      { what: 'the saved file' });
      assert.deepEqual(writtenFiles(home), [path.join('Downloads', 'run.sh')]);
      assert.equal(await control({ op: 'uri' }), page, 'the page stays');
      // A download link of the QELO page's own asks the same way.
      await evaluate(`const a = document.createElement('a');
        a.href = '/file?by=qelo-link'; a.download = 'made.sh';
        document.body.appendChild(a); a.click(); return true`);
      await key(await saveDialog(shell.pid), 'Escape');
      await h.waitFor(async () => (await windowsOf(shell.pid)).length === 1, { what: 'the save dialog to close' });
      await h.sleep(1000);
      assert.deepEqual(writtenFiles(home), [path.join('Downloads', 'run.sh')]);
    });
  });

  test('closing the window with the save dialog open ends the application', { timeout: 120000 }, async () => {
    await withShell(async ({ shell, profile }) => {
      await evaluate('location.href = "/file?by=qelo"; return true');
      await saveDialog(shell.pid);
    });
  });
});
