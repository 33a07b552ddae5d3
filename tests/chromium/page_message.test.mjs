// The page side of the Windows shell, run in Chromium (the engine WebView2 embeds), headless, on
// the local test network with the local QELO server and the test device agent: every document
// gets the scripts the Windows shell injects (webview.mjs), and every message the page's bridge
// posts is answered by this build tree's native side of the channel (page_message_host.cpp), with
// the real permission layer, command and device agent client. The handshake rows are those of the
// Linux shell's end-to-end test (tests/qelo/handshake_rows.mjs); the rest are the channel's own:
// who may call from where, and the bridge's limits, which refuse a call before it leaves the page.
//
// VARN_BUILD_DIR names the build tree (its channel, test network and agent endpoint);
// VARN_PAGE_MESSAGE_HOST the host program; VARN_CHROMIUM the browser (else `chromium` on the PATH).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { sleep } from '../net/harness.mjs';
import { handshakeRows } from '../qelo/handshake_rows.mjs';
import { channelUrl, readBuildSettings, startWorld } from '../qelo/world.mjs';
import { findChromium, launchChromium } from './cdp.mjs';
import { openWindow, startPageMessageHost } from './webview.mjs';

const settings = readBuildSettings(process.env.VARN_BUILD_DIR || 'build');
const hostProgram = process.env.VARN_PAGE_MESSAGE_HOST || path.join(path.dirname(settings.bare), 'varn-page-message-host');
const chromium = findChromium();
const skip = chromium ? false : 'chromium page test skipped: no chromium on the PATH (make deps installs it)';
if (skip) console.log(skip);

const channel = settings.channel;
const url = channelUrl(settings);
const rows = handshakeRows(settings, { platform: 'windows', resendsDropped: true });
const { host, origin, assertUnmarked, runtimeRequests } = rows;
const signinHost = settings.signinHosts[1];
const notAllowed = (name) => `Command ${name} not allowed by ACL`;
const challenge = 'c'.repeat(64);

let messageHost;
let browser;

// The SPKI hashes of the test network's authority and server certificate, which Chromium then
// accepts for this run alone.
function spkiHash(file) {
  const certificate = new crypto.X509Certificate(fs.readFileSync(file));
  return crypto.createHash('sha256').update(certificate.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
}

before(async () => {
  if (skip) return;
  assert.ok(fs.existsSync(hostProgram), `no page message host at ${hostProgram}`);
  messageHost = await startPageMessageHost(hostProgram);
  const trusted = ['ca.pem', 'server.pem'].map((name) => spkiHash(path.join(settings.certDir, name)));
  browser = await launchChromium({
    executable: chromium,
    args: [`--proxy-server=http://127.0.0.1:${settings.proxyPort}`, `--ignore-certificate-errors-spki-list=${trusted.join(',')}`],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (messageHost) {
    const exit = await messageHost.close();
    assert.deepEqual(exit, { code: 0, signal: null }, messageHost.stderr());
  }
});

// One window on a fresh world (server, and the agent when `agent`) until the pages have reported
// `count` states; then drive(window, qelo) and wait until the network is quiet and every message
// has been answered.
async function runWindow({ address = url, agent = true, count = 1, prepare = () => {}, drive = async () => {} } = {}) {
  const world = await startWorld({ settings, agent });
  let window;
  try {
    prepare(world.qelo);
    window = await openWindow({ browser, host: messageHost, userAgent: settings.userAgent });
    await window.navigate(address);
    await world.qelo.waitFor(() => (world.qelo.states.length >= count ? true : undefined), 30000).catch((error) => {
      const seen = world.network.requests.map((r) => `${r.method} ${r.scheme}://${r.host}${r.path}`);
      throw new Error(`${error.message}; states ${JSON.stringify(world.qelo.states)}; requests ${seen.join(', ')}`);
    });
    await drive(window, world.qelo);
    let seen = -1;
    while (seen !== world.network.requests.length) {
      seen = world.network.requests.length;
      await sleep(400);
    }
    await window.settled();
    assert.deepEqual(window.failures, []);
    return {
      states: world.qelo.states.map((s) => ({ ...s.state, host: s.host })),
      requests: world.network.requests,
      events: world.qelo.events,
      agentRequests: world.agent ? world.agent.requests() : [],
      messages: window.messages,
    };
  } finally {
    if (window) await window.close();
    await world.close();
  }
}

// A call of the page's invoke function, as a page script makes it, settled into a value.
const invokeExpression = (command, args) =>
  `window.__VARN_SHELL__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})` +
  '.then((value) => ({ resolved: value }), (error) => ({ rejected: error }))';

// A message as the bridge posts it, and the shell's reply to it.
function readMessage(message) {
  const posted = JSON.parse(message.text);
  assert.deepEqual(Object.keys(posted), ['key', 'id', 'command', 'args']);
  // This run's key, which only the bridge script the host composed carries.
  assert.match(posted.key, /^[0-9a-f]{32}$/);
  assert.ok(messageHost.scripts.bridge.includes(`(${JSON.stringify(posted.key)}, {`));
  return { ...posted, args: JSON.parse(posted.args), reply: message.reply === null ? null : JSON.parse(message.reply) };
}

// What the channel carried in each handshake row: the page's one call and the shell's reply, or
// no call at all when the page never had a challenge to send.
const failedCommand = (messages) => {
  assert.equal(messages.length, 1);
  const { reply } = readMessage(messages[0]);
  assert.equal(reply.ok, false);
  assert.equal(reply.error, 'El agente de dispositivo no está disponible');
};
const noCall = (messages) => assert.deepEqual(messages, [], 'the command was never called');
const carried = {
  attested: (messages) => {
    // One message, from the page itself, answered with the agent's record.
    assert.equal(messages.length, 1);
    const [message] = messages;
    assert.equal(message.source, url);
    assert.equal(message.top, url);
    const { command, args, reply, id } = readMessage(message);
    assert.equal(command, 'runtime_assertion');
    assert.deepEqual(Object.keys(args), ['challenge']);
    assert.deepEqual(Object.keys(reply), ['id', 'ok', 'value']);
    assert.equal(reply.id, id);
    assert.equal(reply.ok, true);
    assert.equal(reply.value.origin, origin);
    assert.equal(reply.value.challenge, args.challenge);
  },
  'no-agent': failedCommand,
  'no-agent-compatibility-refused': failedCommand,
  'no-agent-compatibility-dropped': failedCommand,
  'challenge-number': noCall,
  'challenge-not-json': noCall,
  'challenge-server-error': noCall,
  'challenge-refused-compatibility-dropped': noCall,
};

for (const row of rows.table) {
  test(row.name, { skip }, async () => {
    const run = await runWindow({ agent: row.agent, prepare: row.prepare });
    row.expect(run);
    carried[row.key](run.messages);
  });
}

// Each frame is judged by its own document's address, which the browser reports: a sign-in page
// (another site, so another process) is refused by the permission layer; a QELO page of the same
// host passes it, and the command then reads the window's top-level address, so the agent signs
// for the top-level page's origin.
test(`${channel}: calls from frames`, { skip }, async () => {
  const signinFramed = `https://${signinHost}/framed`;
  const qeloFramed = `https://${host}/framed`;
  const answers = {};
  const dialogs = {};
  // A frame's script dialogs and print are inert (a real dialog would hold the page until it is
  // answered); the window's own document keeps the browser's.
  const dialogExpression =
    "JSON.stringify([confirm('x'), prompt('x'), alert('x') === undefined, print() === undefined, " +
    "Object.getOwnPropertyDescriptor(globalThis, 'print').writable])";
  const run = await runWindow({
    count: 3,
    prepare: (qelo) => qelo.setRootPage({ frames: [signinFramed, qeloFramed] }),
    drive: async (window) => {
      for (const frameUrl of [signinFramed, qeloFramed]) {
        answers[frameUrl] = await window.evaluate(invokeExpression('runtime_assertion', { challenge }), { frameUrl });
        dialogs[frameUrl] = await window.evaluate(dialogExpression, { frameUrl });
      }
      dialogs.top = await window.evaluate("[alert, confirm, prompt, print].every((f) => /\\[native code\\]/.test(String(f)))");
      // A frame of no address of its own (one the page adds with no source: its initial empty
      // document) gets no bridge, and inert dialogs too.
      dialogs.empty = await window.evaluate(`(() => {
        const frame = document.createElement('iframe');
        document.body.appendChild(frame);
        const w = frame.contentWindow;
        // A dialog shown would hold the page: the frame's own ones are not called.
        if (Object.getOwnPropertyDescriptor(w, 'confirm').writable) return "the dialogs are the frame's own";
        return JSON.stringify([w.confirm('x'), w.prompt('x'), w.alert('x') === undefined, w.print() === undefined,
          Object.getOwnPropertyDescriptor(w, 'print').writable, typeof w.__VARN_SHELL__]);
      })()`);
    },
  });
  for (const frameUrl of [signinFramed, qeloFramed]) assert.equal(dialogs[frameUrl], '[false,null,true,true,false]', frameUrl);
  assert.equal(dialogs.top, true);
  assert.equal(dialogs.empty, '[false,null,true,true,false,"undefined"]');
  rows.expectFramedQeloPage(run, qeloFramed);
  assertUnmarked(run.states.find((s) => s.href === signinFramed));

  assert.deepEqual(answers[signinFramed], { rejected: notAllowed('runtime_assertion') });
  assert.equal(answers[qeloFramed].resolved.origin, origin);
  assert.equal(answers[qeloFramed].resolved.challenge, challenge);
  // The page's handshake, then one message from each frame, with each frame's own address.
  assert.deepEqual(run.messages.map((m) => [m.source, m.top]), [[url, url], [signinFramed, url], [qeloFramed, url]]);
  assert.equal(run.agentRequests.length, 2);
  assert.equal(JSON.parse(run.agentRequests[1]).origin, origin);
});

// WebView2 tells the host of the top-level document's frames only, so a frame inside a frame has
// no way to the shell: its calls are refused at once in the page, and nothing of it is posted.
test(`${channel}: a frame inside a frame is refused at once`, { skip }, async () => {
  const nested = `https://${host}/nested`;
  const framing = `https://${host}/framed?frame=${encodeURIComponent(nested)}`;
  let answer;
  const run = await runWindow({
    count: 3,
    prepare: (qelo) => qelo.setRootPage({ frames: [framing] }),
    drive: async (window) => {
      answer = await window.evaluate(invokeExpression('runtime_assertion', { challenge }), { frameUrl: nested });
    },
  });
  assert.deepEqual(answer, { rejected: notAllowed('runtime_assertion') });
  assert.deepEqual(run.messages.filter((m) => m.source === nested), []);
});

// Pages the window may show that are not QELO pages: the page script leaves them alone and the
// permission layer refuses their calls.
const otherPages = [
  ['a sign-in page', `https://${signinHost}/common/oauth2/authorize`],
  ['a page of another host', 'https://other.example/'],
];

for (const [what, address] of otherPages) {
  test(`${channel}: ${what} is not marked and its calls are refused`, { skip }, async () => {
    let answer;
    const run = await runWindow({
      address,
      drive: async (window) => {
        answer = await window.evaluate(invokeExpression('runtime_assertion', { challenge }));
      },
    });
    assert.equal(run.states.length, 1);
    const [state] = run.states;
    assert.equal(state.href, address);
    assert.equal(state.top, true);
    assertUnmarked(state);
    assert.deepEqual(answer, { rejected: notAllowed('runtime_assertion') });
    assert.deepEqual(run.messages.map((m) => [m.source, m.top]), [[address, address]]);
    assert.deepEqual(run.agentRequests, []);
    assert.ok(run.requests.every((r) => !r.path.startsWith('/app/runtime')));
  });
}

// The bridge's limits, on the channel's QELO page: a call beyond them is refused in the page, with
// the permission layer's text, and never reaches the shell; a call at the limit does. `posted` is
// how many messages reach the host; `check(answer)` runs on what the page got (computed in the
// page where the text holds a lone surrogate, which the protocol cannot carry back intact).
const argsAtLimit = { challenge: 'x'.repeat(64 * 1024 - '{"challenge":""}'.length) };
const limitRows = [
  {
    name: 'a name of 256 code units reaches the shell, which refuses it',
    expression: invokeExpression('n'.repeat(256), {}),
    answer: { rejected: notAllowed('n'.repeat(256)) },
    posted: 1,
  },
  {
    name: 'a name of 257 code units is refused in the page',
    expression: invokeExpression('n'.repeat(257), {}),
    answer: { rejected: notAllowed('n'.repeat(257)) },
    posted: 0,
  },
  {
    name: 'a name with a lone surrogate is refused in the page',
    expression: `(async () => {
      const name = 'runtime_assertion\\uD800';
      const answer = await window.__VARN_SHELL__.invoke(name, { challenge: ${JSON.stringify(challenge)} }).then(() => 'resolved', (error) => error);
      return answer === 'Command ' + name + ' not allowed by ACL';
    })()`,
    answer: true,
    posted: 0,
  },
  {
    name: 'arguments of 64 KiB of JSON text reach the command',
    expression: invokeExpression('runtime_assertion', argsAtLimit),
    answer: { rejected: 'QELO recibió un desafío local no válido' },
    posted: 1,
  },
  {
    name: 'arguments over 64 KiB of JSON text are refused in the page',
    expression: invokeExpression('runtime_assertion', { challenge: `${argsAtLimit.challenge}x` }),
    answer: { rejected: notAllowed('runtime_assertion') },
    posted: 0,
  },
  {
    // All 33 in one task, so that none can have been answered before the last one is made.
    name: 'a 33rd call while 32 wait is refused in the page, and calls go through again afterwards',
    expression: `(async () => {
      const call = () => window.__VARN_SHELL__.invoke('runtime_assertion', { challenge: 'short' }).then(() => 'resolved', (error) => error);
      const calls = [];
      for (let i = 0; i < 33; i += 1) calls.push(call());
      const answers = await Promise.all(calls);
      return { answers, again: await call() };
    })()`,
    answer: {
      answers: [...Array(32).fill('QELO recibió un desafío local no válido'), notAllowed('runtime_assertion')],
      again: 'QELO recibió un desafío local no válido',
    },
    posted: 33,
  },
  {
    // The arguments' own toJSON may call again while they are being written: the innermost 32
    // calls are posted first, the outermost is the 33rd.
    name: 'a 33rd call made while its arguments are written, by calls from their toJSON, is refused in the page',
    expression: `(async () => {
      const answers = [];
      const call = (depth) => window.__VARN_SHELL__.invoke('runtime_assertion', {
        toJSON() {
          if (depth > 1) answers.push(call(depth - 1));
          return { challenge: 'short' };
        },
      }).then(() => 'resolved', (error) => error);
      answers.push(call(33));
      return Promise.all(answers);
    })()`,
    answer: [...Array(32).fill('QELO recibió un desafío local no válido'), notAllowed('runtime_assertion')],
    posted: 32,
  },
  {
    // Without the run's key, which only the bridge holds, a message is not a call: no reply.
    name: 'a message the page posts itself reaches the shell and gets no reply',
    expression: `(window.chrome.webview.postMessage(JSON.stringify({ key: '0'.repeat(32), id: 0, command: 'runtime_assertion', args: '{}' })), true)`,
    answer: true,
    posted: 1,
    replies: [null],
  },
];

test(`${channel}: each document numbers its calls from a start of its own`, { skip }, async () => {
  // An answer reaches whichever document the window shows by then; one meant for the document
  // before must match none of the next one's calls.
  const run = await runWindow({
    drive: async (window, qelo) => {
      await window.evaluate(invokeExpression('no_such_command', {}));
      await window.navigate(url);
      await qelo.waitFor(() => (qelo.states.length >= 2 ? true : undefined), 30000);
      await window.evaluate(invokeExpression('no_such_command', {}));
    },
  });
  const calls = run.messages.map(readMessage);
  assert.deepEqual(calls.map((c) => c.command), ['runtime_assertion', 'no_such_command', 'runtime_assertion', 'no_such_command']);
  for (const call of calls) {
    assert.ok(Number.isSafeInteger(call.id), `id ${call.id}`);
    assert.equal(call.reply.id, call.id);
  }
  const [first, second] = [calls.slice(0, 2), calls.slice(2)];
  assert.deepEqual([first[1].id - first[0].id, second[1].id - second[0].id], [1, 1], 'one document counts its calls');
  assert.notEqual(first[0].id, second[0].id);
});

test(`${channel}: an answer that reaches the next document settles none of its calls`, { skip }, async () => {
  // The first document's call is answered only once the window shows the next document, whose
  // own call waits too: the first answer goes to the next document, which must take its own.
  let outcome;
  const run = await runWindow({
    drive: async (window) => {
      const release = window.hold();
      const first = await window.evaluate(`(${invokeExpression('first_missing', {})}, performance.timeOrigin)`);
      await window.navigate(url);
      // The next document's own handshake waits for its answer too, so it reports nothing yet.
      for (let tries = 0; (await window.evaluate('performance.timeOrigin')) === first; tries += 1) {
        assert.ok(tries < 100, 'the next document never came');
        await sleep(100);
      }
      await window.evaluate(`(window.__outcome = ${invokeExpression('second_missing', {})}, true)`);
      release();
      await window.settled();
      outcome = await window.evaluate('window.__outcome');
    },
  });
  const calls = run.messages.map((m) => ({ ...readMessage(m), deliveredTo: m.deliveredTo }))
    .filter((c) => c.command !== 'runtime_assertion');
  assert.deepEqual(calls.map((c) => [c.command, c.deliveredTo]), [['first_missing', 'next document'], ['second_missing', 'sender']]);
  assert.deepEqual(calls.map((c) => c.reply.error), [notAllowed('first_missing'), notAllowed('second_missing')]);
  assert.deepEqual(outcome, { rejected: notAllowed('second_missing') });
});

test(`${channel}: the bridge's limits`, { skip }, async () => {
  const results = [];
  const run = await runWindow({
    drive: async (window) => {
      // Messages of one document reach the host in the order posted, so a call that reaches it
      // and has been answered marks the end of everything the row posted.
      const barrier = () => window.evaluate(invokeExpression('no_such_command', {}));
      for (const row of limitRows) {
        const before = window.messages.length;
        const answer = await window.evaluate(row.expression);
        assert.deepEqual(await barrier(), { rejected: notAllowed('no_such_command') });
        const posted = window.messages.slice(before, -1);
        results.push({ row, answer, posted });
      }
    },
  });
  rows.table.find((row) => row.key === 'attested').expect(run);
  for (const { row, answer, posted } of results) {
    assert.deepEqual(answer, row.answer, row.name);
    assert.equal(posted.length, row.posted, row.name);
    for (const message of posted) assert.equal(message.source, url, row.name);
    if (row.replies) assert.deepEqual(posted.map((m) => m.reply), row.replies, row.name);
  }
  // No call of these rows reached the agent: only the handshake's.
  assert.equal(run.agentRequests.length, 1);
  assert.deepEqual(runtimeRequests(run.requests), ['GET /app/runtime/challenge', 'POST /app/runtime']);
});
