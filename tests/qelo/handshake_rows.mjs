// What a run of the page script in a QELO window must show, whichever shell hosts the page: the
// Linux shell in its window (handshake.test.mjs) and the Windows shell's page side in Chromium
// (tests/chromium/page_message.test.mjs). One run gives { states, requests, events, agentRequests }:
// the states the pages reported to the QELO server, the test network's requests, the server's
// decisions and the device agent's request lines.
//
//   const rows = handshakeRows(settings, { platform: 'linux' });
//   for (const row of rows.table) test(row.name, async () => row.expect(await run({ agent: row.agent, prepare: row.prepare })));
//
// Each row of `table` is one run of the channel's QELO page: { key, name, agent (whether the
// device agent runs), prepare(qelo) (shapes the QELO server before the page loads), expect(run) }.
// The helpers check the rows that the two tests shape differently (frames, other pages).
import assert from 'node:assert/strict';
import { k_record_fields } from './assertion.mjs';
import { channelUrl } from './world.mjs';

// The broken challenge answers of the QELO server (qelo_server.mjs) and how the tests name them.
const challengeAnswers = [
  ['number', 'whose challenge is a number'],
  ['not-json', 'that is not JSON'],
  ['server-error', 'that is an unsuccessful status'],
];

// settings: readBuildSettings(); platform: the shell platform the page script was filled with;
// resendsDropped: whether the engine's network stack sends a request again by itself when its
// connection closes without an answer (Chromium's does, WebKitGTK's does not), so that the server
// sees one dropped request of the page's more than once.
export function handshakeRows(settings, { platform, resendsDropped = false }) {
  const channel = settings.channel;
  const dev = channel === 'dev';
  const host = new URL(channelUrl(settings)).hostname;
  const origin = `https://${host}`;

  const runtimeRequests = (requests) =>
    requests.filter((r) => r.host === host && r.path.startsWith('/app/runtime')).map((r) => `${r.method} ${r.path}`);
  const withHeader = (requests) => requests.filter((r) => 'x-varn-desktop-shell' in r.headers);
  const topState = (states) => states.find((s) => s.top && s.host === host);
  const runtimeOutcomes = (events) => events.filter((e) => e.kind === 'runtime').map((e) => [e.mode, e.outcome]);

  function assertMarked(state) {
    assert.ok(state.hasPromise, 'the page has the readiness promise');
    assert.ok(state.rootClasses.includes('varn-desktop-shell'));
    assert.ok(state.bodyClasses.includes('varn-desktop-shell'));
    const markers = { varnDesktopShell: 'true', varnShellPlatform: platform, varnShellBackdrop: 'native', varnShellChannel: channel, varnShellVersion: settings.version };
    // The dataset keeps the order in which the markers were set.
    assert.deepEqual(Object.keys(state.dataset).slice(0, 5), Object.keys(markers));
    for (const [key, value] of Object.entries(markers)) assert.equal(state.dataset[key], value, key);
    // The page's first script, in its head, already saw them.
    assert.deepEqual(state.firstScriptSaw, { rootClasses: ['varn-desktop-shell'], dataset: markers });
  }

  // A page the script leaves alone: no class, no marker, no promise.
  function assertUnmarked(state) {
    assert.equal(state.hasPromise, false, state.href);
    assert.deepEqual(state.rootClasses, [], state.href);
    assert.deepEqual(state.bodyClasses, [], state.href);
    assert.deepEqual(state.dataset, {}, state.href);
    assert.deepEqual(state.firstScriptSaw, { rootClasses: [], dataset: {} }, state.href);
  }

  // The channel's QELO page ran the attested handshake, once, and the server verified it.
  function expectAttested({ states, requests, events, agentRequests }) {
    const state = topState(states);
    assertMarked(state);
    assert.equal(state.ready, true);
    assert.equal(state.dataset.varnAgentRuntime, 'verified');

    assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge', 'POST /app/runtime']);
    const [challenge, post] = requests.filter((r) => r.host === host && r.path.startsWith('/app/runtime'));
    // The challenge must not come from the HTTP cache: the engine marks such a request no-cache.
    assert.equal(challenge.headers['cache-control'], 'no-cache');
    assert.equal(challenge.headers.pragma, 'no-cache');
    assert.equal(post.headers['cache-control'], undefined);
    // Same-origin credentials: both carry the session cookie the page's answer set.
    assert.match(challenge.headers.cookie || '', /qelo_session=[0-9a-f]{32}/);
    assert.equal(post.headers.cookie, challenge.headers.cookie);
    assert.equal(post.headers['content-type'], 'application/json');
    assert.deepEqual(withHeader(requests), []);
    const body = JSON.parse(post.body);
    assert.deepEqual(Object.keys(body), ['mode', 'assertion']);
    assert.equal(body.mode, 'agent-attested');
    assert.deepEqual(Object.keys(body.assertion), k_record_fields);
    assert.equal(body.assertion.origin, origin);
    // The agent was asked once, for this origin and the challenge the server issued.
    assert.equal(agentRequests.length, 1);
    const asked = JSON.parse(agentRequests[0]);
    assert.equal(asked.origin, origin);
    assert.equal(asked.challenge, body.assertion.challenge);
    assert.deepEqual(runtimeOutcomes(events), [['agent-attested', 'verified']]);
  }

  // No device agent answers: the command fails, and the channel decides what follows.
  function expectWithoutAgent({ states, requests, events }) {
    const state = topState(states);
    assertMarked(state);
    assert.equal(state.dataset.varnAgentRuntime, undefined);
    if (dev) {
      // Exactly one compatibility request, and the promise carries its outcome.
      assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge', 'POST /app/runtime']);
      const [compatibility] = withHeader(requests);
      assert.equal(withHeader(requests).length, 1);
      assert.equal(compatibility.headers['x-varn-desktop-shell'], '1');
      assert.equal(compatibility.headers['content-type'], 'application/json');
      assert.equal(compatibility.body, '{"mode":"desktop-shell"}');
      assert.deepEqual(runtimeOutcomes(events), [['desktop-shell', 'accepted']]);
      assert.equal(state.ready, true);
    } else {
      assert.equal(state.ready, false);
      assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge']);
      assert.deepEqual(withHeader(requests), []);
    }
  }

  // The server answered the challenge request with one of challengeAnswers: the command is never
  // called and the agent never asked.
  function expectChallengeAnswer({ states, requests, agentRequests }) {
    const state = topState(states);
    assert.equal(state.dataset.varnAgentRuntime, undefined);
    assert.deepEqual(agentRequests, [], 'the agent was never asked');
    if (dev) {
      assert.equal(state.ready, true);
      assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge', 'POST /app/runtime']);
      assert.equal(withHeader(requests).length, 1);
    } else {
      assert.equal(state.ready, false);
      assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge']);
    }
  }

  // The channel's QELO page shows a QELO page of the same host at framedHref in a frame: the page
  // attests, the frame is not marked and starts nothing.
  function expectFramedQeloPage({ states, requests }, framedHref) {
    const page = topState(states);
    assertMarked(page);
    assert.equal(page.ready, true);
    assert.equal(page.dataset.varnAgentRuntime, 'verified');
    const framed = states.filter((s) => !s.top && s.href === framedHref);
    assert.equal(framed.length, 1, JSON.stringify(states));
    assertUnmarked(framed[0]);
    // One handshake, the top document's.
    assert.deepEqual(runtimeRequests(requests), ['GET /app/runtime/challenge', 'POST /app/runtime']);
  }

  // The promise's outcome and the server's decisions, where the compatibility request is refused
  // or fails on the network (development channel only).
  const runtimeOutcomeKinds = (events) => events.filter((e) => e.kind === 'runtime').map((e) => e.outcome);
  // The page's one compatibility request, dropped, and nothing else of the runtime's.
  const assertOneDropped = (events) => {
    const outcomes = runtimeOutcomeKinds(events);
    if (resendsDropped) {
      assert.ok(outcomes.length >= 1, JSON.stringify(outcomes));
      assert.deepEqual(new Set(outcomes), new Set(['dropped']));
    } else {
      assert.deepEqual(outcomes, ['dropped']);
    }
  };
  function expectCompatibilityRefused({ states, requests }) {
    const state = topState(states);
    assert.equal(state.ready, false);
    assert.equal(withHeader(requests).length, 1);
    assert.equal(state.dataset.varnAgentRuntime, undefined);
  }
  function expectRejected({ states, events }) {
    const state = topState(states);
    assert.equal(typeof state.rejected, 'string');
    assert.equal(state.ready, undefined);
    assertOneDropped(events);
  }
  function expectFalseAfterDrop({ states, events }) {
    const state = topState(states);
    assert.equal(state.rejected, undefined);
    assert.equal(state.ready, false);
    assertOneDropped(events);
  }

  const none = () => {};
  const table = [
    { key: 'attested', name: `${channel}: the attested handshake succeeds`, agent: true, prepare: none, expect: expectAttested },
    { key: 'no-agent', name: `${channel}: without a device agent`, agent: false, prepare: none, expect: expectWithoutAgent },
    ...(dev ? [{
      key: 'no-agent-compatibility-refused',
      name: 'dev: without a device agent, a compatibility request the server refuses gives false',
      agent: false,
      prepare: (qelo) => qelo.setDevelopmentHosts([]),
      expect: expectCompatibilityRefused,
    }] : []),
    ...challengeAnswers.map(([answer, what]) => ({
      key: `challenge-${answer}`,
      name: `${channel}: a challenge answer ${what}`,
      agent: true,
      prepare: (qelo) => qelo.setChallengeAnswer(answer),
      expect: expectChallengeAnswer,
    })),
    // A network failure of the compatibility request rejects the promise only when the server had
    // refused the challenge; after a failure of the command it gives false.
    ...(dev ? [{
      key: 'challenge-refused-compatibility-dropped',
      name: 'dev: a refused challenge, then a compatibility request that fails on the network, rejects',
      agent: true,
      prepare: (qelo) => {
        qelo.setChallengeAnswer('server-error');
        qelo.setDropCompatibility(true);
      },
      expect: expectRejected,
    }, {
      key: 'no-agent-compatibility-dropped',
      name: 'dev: a failed command, then a compatibility request that fails on the network, gives false',
      agent: false,
      prepare: (qelo) => qelo.setDropCompatibility(true),
      expect: expectFalseAfterDrop,
    }] : []),
  ];

  return {
    table,
    host,
    origin,
    runtimeRequests,
    assertMarked,
    assertUnmarked,
    expectFramedQeloPage,
  };
}
