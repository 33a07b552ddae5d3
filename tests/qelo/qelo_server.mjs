// A local QELO server for the tests and the demo: a request handler for the test network
// (tests/net/testnet.mjs) that serves the QELO application page and the runtime endpoints.
//
//   GET  /app/runtime/challenge  a fresh random challenge of 64 characters, good for one
//                                presentation on the origin that asked for it
//   POST /app/runtime            "agent-attested": the device assertion, checked against the
//                                enrolled device (signature, identifiers, origin, challenge issued
//                                and unused, nonce not seen before, timestamp recent);
//                                "desktop-shell": the unattested compatibility mode, accepted only
//                                with the X-VARN-Desktop-Shell header and only on a host that runs
//                                the development configuration
//   POST /test/state             the page reports what it saw (markers, readiness promise)
//   POST /test/loaded            the page reports the moment of its load event (benchmark)
//   anything else                the application page (on every host the test network serves, so
//                                that pages of other hosts can be looked at as well); its `frame`
//                                query parameters add frames, `next` an address it then goes to
//
// Every decision is kept in `events`, every reported page state in `states`, every load report in
// `loads`.
import crypto from 'node:crypto';
import { k_record_fields, verifyRecord } from './assertion.mjs';

export const k_qelo_host = process.env.VARN_QELO_HOST || 'qelo.varn.example';
export const k_qelo_dev_host = process.env.VARN_QELO_DEV_HOST || 'qelo-dev.varn.example';

const k_challenge_lifetime_ms = 5 * 60 * 1000;
const k_timestamp_tolerance_ms = 2 * 60 * 1000;

// What the challenge endpoint answers: a real challenge, or one of the broken answers the tests
// use to see how the page script copes.
export const challenge_answers = ['challenge', 'number', 'not-json', 'server-error'];

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
  res.end(body);
}
const sendJson = (res, status, value, headers) => send(res, status, 'application/json', JSON.stringify(value), headers);

function bodyText(body) {
  if (body === undefined || body === null) return '';
  return Buffer.isBuffer(body) ? body.toString('utf8') : String(body);
}

function parseObject(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function cookie(headers, name) {
  for (const part of String(headers.cookie || '').split(';')) {
    const [key, ...rest] = part.trim().split('=');
    if (key === name) return rest.join('=');
  }
  return undefined;
}

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

// The application page. It shows the shell's markers and the handshake's outcome, and reports
// them to /test/state once the readiness promise has settled (or at once when there is none).
// frames: addresses shown in frames of the page; next: an address the page then goes to.
function applicationPage({ frames = [], next = null } = {}) {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>QELO</title>
<script>
// What the page's first script sees: the shell's markers are set before any script of the page runs.
window.firstScriptSaw = { rootClasses: [...document.documentElement.classList], dataset: { ...document.documentElement.dataset } };
</script>
<style>
  body { font: 16px/1.5 "DejaVu Sans", sans-serif; margin: 2em; background: #f4f6fb; color: #1c2230; }
  h1 { font-size: 1.6em; margin: 0 0 .8em; }
  table { border-collapse: collapse; }
  td { border: 1px solid #c8cede; padding: .25em .8em; }
  #outcome { font-size: 1.3em; font-weight: bold; margin: 1em 0; }
  iframe { width: 40em; height: 12em; border: 1px solid #c8cede; }
</style>
</head>
<body>
<h1>QELO <span id="where"></span></h1>
<div id="outcome">Handshake: pending</div>
<table id="markers"></table>
${frames.map((frame) => `<p>Frame ${escapeHtml(frame)}</p><iframe src="${escapeHtml(frame)}"></iframe>`).join('\n')}
<script>
window.addEventListener('load', () => {
  const loadedAt = Date.now();
  fetch('/test/loaded', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ loadedAt, top: window.top === window }) });
}, { once: true });
(async () => {
  const root = document.documentElement;
  document.getElementById('where').textContent = location.origin;
  const state = {
    href: location.href,
    top: window.top === window,
    hasPromise: '__VARN_NATIVE_RUNTIME_READY__' in window,
    firstScriptSaw: window.firstScriptSaw,
  };
  if (state.hasPromise) {
    try {
      state.ready = await window.__VARN_NATIVE_RUNTIME_READY__;
    } catch (error) {
      state.rejected = String(error);
    }
  }
  if (document.readyState === 'loading') {
    await new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve, { once: true }));
  }
  state.rootClasses = [...root.classList];
  state.bodyClasses = [...document.body.classList];
  state.dataset = { ...root.dataset };
  const outcome = !state.hasPromise ? 'no desktop shell'
    : state.rejected !== undefined ? 'rejected (' + state.rejected + ')'
    : state.dataset.varnAgentRuntime === 'verified' ? 'verified (device attested)'
    : state.ready ? 'accepted without attestation' : 'not attested';
  document.getElementById('outcome').textContent = 'Handshake: ' + outcome;
  const table = document.getElementById('markers');
  const rows = [['class', state.rootClasses.join(' ')], ...Object.entries(state.dataset)];
  for (const [key, value] of rows) {
    const tr = table.insertRow();
    tr.insertCell().textContent = key;
    tr.insertCell().textContent = value;
  }
  await fetch('/test/state', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(state) });
  const next = ${JSON.stringify(next).replace(/</g, "\\u003c")};
  if (next) location.href = next;
})();
</script>
</body>
</html>
`;
}

// device: the enrolled device, { deviceId, deviceUuid, publicKey } (assertion.mjs).
// developmentHosts: the hosts whose server runs the development configuration.
export function createQeloServer({ device, developmentHosts = [k_qelo_dev_host], qeloHosts = [k_qelo_host, k_qelo_dev_host] } = {}) {
  let development = [...developmentHosts];
  let rootPage = {};
  const events = [];
  const states = [];
  const loads = [];
  const issued = new Map();  // challenge -> { origin, session, at }
  const seenNonces = new Set();
  let challengeAnswer = 'challenge';
  let dropCompatibility = false;
  const waiters = new Set();

  const notify = () => {
    for (const waiter of waiters) waiter();
  };

  function issueChallenge(res, origin, session) {
    if (challengeAnswer === 'number') return sendJson(res, 200, { challenge: 1234567890 });
    if (challengeAnswer === 'not-json') return send(res, 200, 'application/json', 'challenge: not json');
    if (challengeAnswer === 'server-error') return sendJson(res, 503, { error: 'unavailable' });
    const challenge = crypto.randomBytes(48).toString('base64url');  // 64 characters
    issued.set(challenge, { origin, session, at: Date.now() });
    return sendJson(res, 200, { challenge });
  }

  // Returns the reason for refusing the assertion, or null when it is good. The challenge is
  // spent by its first presentation, whatever the outcome.
  function checkAssertion(assertion, origin, session) {
    if (!assertion || typeof assertion !== 'object' || Array.isArray(assertion)) return 'no assertion';
    if (Object.keys(assertion).join() !== k_record_fields.join()) return 'assertion fields';
    const ticket = typeof assertion.challenge === 'string' ? issued.get(assertion.challenge) : undefined;
    if (ticket) issued.delete(assertion.challenge);
    if (assertion.schema_version !== 1) return 'schema version';
    if (!device) return 'no enrolled device';
    if (assertion.device_id !== device.deviceId || assertion.device_uuid !== device.deviceUuid) return 'unknown device';
    if (assertion.origin !== origin) return 'origin';
    if (!ticket) return 'challenge not issued or already used';
    if (ticket.origin !== origin || ticket.session !== session) return 'challenge issued elsewhere';
    if (Date.now() - ticket.at > k_challenge_lifetime_ms) return 'challenge expired';
    if (!Number.isSafeInteger(assertion.timestamp) || Math.abs(Date.now() - assertion.timestamp) > k_timestamp_tolerance_ms) return 'timestamp';
    if (typeof assertion.nonce !== 'string' || assertion.nonce.length < 16) return 'nonce';
    if (seenNonces.has(assertion.nonce)) return 'nonce replayed';
    if (!verifyRecord(assertion, device.publicKey)) return 'signature';
    seenNonces.add(assertion.nonce);
    return null;
  }

  function runtime(req, res, host, origin, session, text) {
    const body = parseObject(text);
    const mode = body && body.mode;
    const record = (outcome, reason) => {
      events.push({ kind: 'runtime', host, mode, outcome, reason, session });
      notify();
    };
    if (mode === 'agent-attested') {
      const reason = Object.keys(body).join() !== 'mode,assertion' ? 'body members' : checkAssertion(body.assertion, origin, session);
      record(reason ? 'refused' : 'verified', reason);
      return reason ? sendJson(res, 403, { error: reason }) : sendJson(res, 200, { status: 'verified' });
    }
    if (mode === 'desktop-shell') {
      if (dropCompatibility) {
        // A network failure as the page sees it: the connection ends without an answer.
        record('dropped', 'connection dropped');
        req.socket.destroy();
        return undefined;
      }
      let reason = null;
      if (Object.keys(body).join() !== 'mode') reason = 'body members';
      else if (req.headers['x-varn-desktop-shell'] !== '1') reason = 'header';
      else if (!development.includes(host)) reason = 'production configuration';
      record(reason ? 'refused' : 'accepted', reason);
      return reason ? sendJson(res, 403, { error: reason }) : sendJson(res, 200, { status: 'desktop-shell' });
    }
    record('refused', 'mode');
    return sendJson(res, 400, { error: 'mode' });
  }

  function handler(req, res, { scheme, host, path, body }) {
    const url = new URL(path || req.url || '/', `${scheme}://${host}`);
    const origin = `${scheme}://${host}`;
    const text = bodyText(body);
    const isQelo = scheme === 'https' && qeloHosts.includes(host);
    let session = cookie(req.headers, 'qelo_session');

    if (req.method === 'POST' && url.pathname === '/test/state') {
      states.push({ scheme, host, origin, state: parseObject(text) });
      notify();
      return sendJson(res, 200, { ok: true });
    }
    if (req.method === 'POST' && url.pathname === '/test/loaded') {
      loads.push({ host, ...parseObject(text) });
      notify();
      return sendJson(res, 200, { ok: true });
    }
    if (isQelo && url.pathname === '/app/runtime/challenge') {
      events.push({ kind: 'challenge', host, session, answer: challengeAnswer });
      notify();
      if (req.method !== 'GET') return sendJson(res, 405, { error: 'method' });
      return issueChallenge(res, origin, session);
    }
    if (isQelo && url.pathname === '/app/runtime') {
      if (req.method !== 'POST') return sendJson(res, 405, { error: 'method' });
      return runtime(req, res, host, origin, session, text);
    }
    if (req.method !== 'GET' || url.pathname === '/favicon.ico' || url.pathname.startsWith('/app/')) {
      return sendJson(res, 404, { error: 'not found' });
    }
    const headers = {};
    if (isQelo && !session) {
      session = crypto.randomBytes(16).toString('hex');
      headers['Set-Cookie'] = `qelo_session=${session}; Path=/; Secure; HttpOnly; SameSite=Lax`;
    }
    // The root of a QELO host is the page the shell opens; the tests shape it with setRootPage.
    const page = isQelo && url.pathname === '/' && !url.search
      ? rootPage
      : { frames: url.searchParams.getAll('frame'), next: url.searchParams.get('next') };
    return send(res, 200, 'text/html; charset=utf-8', applicationPage(page), headers);
  }

  return {
    handler,
    events,
    states,
    loads,
    // { frames: [addresses], next: address }: what the root page of the QELO hosts holds.
    setRootPage(page) {
      rootPage = { ...page };
    },
    // The hosts whose server runs the development configuration (compatibility mode accepted).
    setDevelopmentHosts(hosts) {
      development = [...hosts];
    },
    // When set, every compatibility request ends in a dropped connection instead of an answer.
    setDropCompatibility(drop) {
      dropCompatibility = drop;
    },
    setChallengeAnswer(kind) {
      if (!challenge_answers.includes(kind)) throw new Error(`unknown challenge answer ${kind}`);
      challengeAnswer = kind;
    },
    // Resolves with the first value that `find` returns other than undefined, checked whenever
    // the server records something; rejects after timeoutMs.
    waitFor(find, timeoutMs = 20000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = find();
          if (found === undefined) return false;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out after ${timeoutMs} ms`));
        }, timeoutMs);
        if (!check()) waiters.add(check);
      });
    },
  };
}
