// The test device agent and the test QELO server on their own, over a real Unix socket and a real
// HTTP server on loopback: the end-to-end tests rely on both refusing what a real pair would.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test, before, after } from 'node:test';
import { enrollDevice, k_record_fields, signRecord, verifyRecord } from './assertion.mjs';
import { startDeviceAgent } from './device_agent.mjs';
import { createQeloServer, k_qelo_dev_host, k_qelo_host } from './qelo_server.mjs';

const device = enrollDevice();
const otherDevice = enrollDevice({ deviceId: device.deviceId, deviceUuid: device.deviceUuid });
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qelo-fixtures-'));
const endpoint = path.join(dir, 'agent.sock');
let agent;
let qelo;
let web;
let port;

before(async () => {
  agent = await startDeviceAgent({ endpoint, device });
  qelo = createQeloServer({ device });
  // The host and scheme come from the Host header here; the test network would supply them.
  web = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => qelo.handler(req, res, {
      scheme: 'https', host: req.headers.host, path: req.url, body: Buffer.concat(chunks),
    }));
  });
  await new Promise((resolve) => web.listen(0, '127.0.0.1', resolve));
  port = web.address().port;
});

after(async () => {
  await agent.close();
  await new Promise((resolve) => web.close(resolve));
  fs.rmSync(dir, { recursive: true, force: true });
});

function askAgent(line) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(endpoint);
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    socket.on('error', reject);
    // Like the shell, the request's end is its line feed; the connection stays open.
    socket.write(line);
  });
}

function request(host, method, pathname, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathname, headers: { Host: host, ...headers } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const requestLine = (challenge, origin) => `${JSON.stringify({ challenge, origin, schema_version: 1 })}\n`;

async function challengeFor(host, session) {
  const answer = await request(host, 'GET', '/app/runtime/challenge', { headers: { Cookie: `qelo_session=${session}` } });
  assert.equal(answer.status, 200);
  return JSON.parse(answer.text).challenge;
}

const present = (host, session, assertion, extra = {}) => request(host, 'POST', '/app/runtime', {
  headers: { 'Content-Type': 'application/json', Cookie: `qelo_session=${session}`, ...extra.headers },
  body: JSON.stringify(extra.body || { mode: 'agent-attested', assertion }),
});

test('agent signs the challenge for the origin it was given', async () => {
  const origin = `https://${k_qelo_dev_host}`;
  const challenge = 'c'.repeat(64);
  const answer = JSON.parse(await askAgent(requestLine(challenge, origin)));
  assert.deepEqual(Object.keys(answer), k_record_fields);
  assert.equal(answer.origin, origin);
  assert.equal(answer.challenge, challenge);
  assert.equal(answer.device_id, device.deviceId);
  assert.ok(verifyRecord(answer, device.publicKey));
  assert.ok(!verifyRecord({ ...answer, origin: `https://${k_qelo_host}` }, device.publicKey));
  assert.ok(!verifyRecord(answer, otherDevice.publicKey));
});

test('agent closes without an answer on a malformed request', async () => {
  for (const line of ['not json\n', '{"challenge":"x","origin":"o","schema_version":2}\n', '{"challenge":1,"origin":"o","schema_version":1}\n']) {
    assert.equal(await askAgent(line), '', line);
  }
});

test('challenges are 64 characters, fresh each time', async () => {
  const a = await challengeFor(k_qelo_dev_host, 's1');
  const b = await challengeFor(k_qelo_dev_host, 's1');
  assert.match(a, /^[A-Za-z0-9_-]{64}$/);
  assert.notEqual(a, b);
});

test('an attested assertion is verified once and refused when presented again', async () => {
  const origin = `https://${k_qelo_dev_host}`;
  const challenge = await challengeFor(k_qelo_dev_host, 's2');
  const assertion = JSON.parse(await askAgent(requestLine(challenge, origin)));
  assert.equal((await present(k_qelo_dev_host, 's2', assertion)).status, 200);
  assert.equal((await present(k_qelo_dev_host, 's2', assertion)).status, 403);
  assert.deepEqual(qelo.events.filter((e) => e.kind === 'runtime').slice(-2).map((e) => [e.outcome, e.reason]),
    [['verified', null], ['refused', 'challenge not issued or already used']]);
});

const refusals = [
  ['origin of the other host', (a) => ({ ...a, origin: `https://${k_qelo_host}` }), 'origin'],
  ['challenge never issued', (a) => ({ ...a, challenge: 'x'.repeat(64) }), 'challenge not issued or already used'],
  ['signature of another key', (a) => signRecord({ ...a, signature: undefined }, otherDevice.privateKey), 'signature'],
  ['changed nonce', (a) => ({ ...a, nonce: `${a.nonce}x` }), 'signature'],
  ['other device', (a) => ({ ...a, device_id: a.device_id + 1 }), 'unknown device'],
  ['old timestamp', (a) => ({ ...a, timestamp: a.timestamp - 10 * 60 * 1000 }), 'timestamp'],
  ['members out of order', ({ signature, ...rest }) => ({ signature, ...rest }), 'assertion fields'],
];

for (const [name, alter, reason] of refusals) {
  test(`assertion refused: ${name}`, async () => {
    const origin = `https://${k_qelo_dev_host}`;
    const challenge = await challengeFor(k_qelo_dev_host, 's3');
    const assertion = alter(JSON.parse(await askAgent(requestLine(challenge, origin))));
    assert.equal((await present(k_qelo_dev_host, 's3', assertion)).status, 403);
    assert.equal(qelo.events.at(-1).reason, reason);
  });
}

test('a replayed nonce is refused even with a fresh challenge', async () => {
  const origin = `https://${k_qelo_dev_host}`;
  const first = JSON.parse(await askAgent(requestLine(await challengeFor(k_qelo_dev_host, 's4'), origin)));
  assert.equal((await present(k_qelo_dev_host, 's4', first)).status, 200);
  const challenge = await challengeFor(k_qelo_dev_host, 's4');
  const { signature, ...unsigned } = { ...first, challenge };
  assert.ok(signature);
  const replay = signRecord(unsigned, device.privateKey);
  assert.equal((await present(k_qelo_dev_host, 's4', replay)).status, 403);
  assert.equal(qelo.events.at(-1).reason, 'nonce replayed');
});

test('a challenge issued to another session is refused', async () => {
  const origin = `https://${k_qelo_dev_host}`;
  const assertion = JSON.parse(await askAgent(requestLine(await challengeFor(k_qelo_dev_host, 's5'), origin)));
  assert.equal((await present(k_qelo_dev_host, 's6', assertion)).status, 403);
  assert.equal(qelo.events.at(-1).reason, 'challenge issued elsewhere');
});

const compatibility = [
  ['development host with the header', k_qelo_dev_host, { 'X-VARN-Desktop-Shell': '1' }, 200, null],
  ['development host without the header', k_qelo_dev_host, {}, 403, 'header'],
  ['production host with the header', k_qelo_host, { 'X-VARN-Desktop-Shell': '1' }, 403, 'production configuration'],
];

for (const [name, host, headers, status, reason] of compatibility) {
  test(`compatibility mode: ${name}`, async () => {
    const answer = await present(host, 's7', null, { headers, body: { mode: 'desktop-shell' } });
    assert.equal(answer.status, status);
    assert.equal(qelo.events.at(-1).reason, reason);
  });
}

test('the application page sets a session cookie on QELO hosts only', async () => {
  const qeloPage = await request(k_qelo_dev_host, 'GET', '/');
  assert.equal(qeloPage.status, 200);
  assert.match(qeloPage.headers['set-cookie'][0], /^qelo_session=[0-9a-f]{32}; Path=\/; Secure; HttpOnly/);
  const other = await request('other.example', 'GET', '/');
  assert.equal(other.status, 200);
  assert.equal(other.headers['set-cookie'], undefined);
  assert.equal((await request('other.example', 'GET', '/app/runtime/challenge')).status, 404);
});
