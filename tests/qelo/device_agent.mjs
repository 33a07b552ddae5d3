// A test device agent on the shell's agent endpoint (a Unix domain socket): it reads one request
// line, signs the challenge for the request's origin with its enrolled device key (see
// assertion.mjs) and answers one JSON object, then closes the connection.
//
// As a module: startDeviceAgent({ endpoint, device }) -> { requests, close() }.
// As a program: node device_agent.mjs --endpoint PATH --device FILE (a JSON file written by
// exportDevice); it prints "ready" once it listens, then "request " and the line of every request
// it reads, and stops on SIGTERM or SIGINT.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { importDevice, signRecord } from './assertion.mjs';

const k_max_request = 64 * 1024;

function endpointInUse(endpoint) {
  return new Promise((resolve) => {
    const probe = net.connect(endpoint);
    probe.once('connect', () => { probe.destroy(); resolve(true); });
    probe.once('error', () => resolve(false));
  });
}

// A socket file left by an agent that is gone is removed; a live agent or anything that is not a
// socket is left alone and the start fails.
async function claimEndpoint(endpoint) {
  fs.mkdirSync(path.dirname(endpoint), { recursive: true, mode: 0o755 });
  let stat;
  try {
    stat = fs.lstatSync(endpoint);
  } catch {
    return;
  }
  if (!stat.isSocket()) throw new Error(`${endpoint} exists and is not a socket`);
  if (await endpointInUse(endpoint)) throw new Error(`another agent listens on ${endpoint}`);
  fs.unlinkSync(endpoint);
}

function parseRequest(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return null;
  }
  if (!request || typeof request !== 'object' || Array.isArray(request)) return null;
  const keys = Object.keys(request);
  if (keys.length !== 3 || request.schema_version !== 1) return null;
  if (typeof request.challenge !== 'string' || typeof request.origin !== 'string') return null;
  return request;
}

// answer(request, record) may replace the signed record's text (tests of a misbehaving agent); by
// default the agent signs what it was asked. onRequest(line) sees every request line.
export async function startDeviceAgent({ endpoint, device, answer, onRequest } = {}) {
  await claimEndpoint(endpoint);
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buffered = Buffer.alloc(0);
    let answered = false;
    socket.on('data', (chunk) => {
      if (answered) return;
      buffered = Buffer.concat([buffered, chunk]);
      const end = buffered.indexOf(0x0a);
      if (end < 0) {
        if (buffered.length > k_max_request) socket.destroy();
        return;
      }
      answered = true;
      const line = buffered.subarray(0, end).toString('utf8');
      const request = parseRequest(line);
      requests.push({ line, request });
      if (onRequest) onRequest(line);
      if (!request) {
        socket.end();
        return;
      }
      const record = signRecord({
        schema_version: 1,
        device_id: device.deviceId,
        device_uuid: device.deviceUuid,
        origin: request.origin,
        challenge: request.challenge,
        timestamp: Date.now(),
        nonce: crypto.randomBytes(18).toString('base64url'),
      }, device.privateKey);
      const text = answer ? answer(request, record) : JSON.stringify(record);
      socket.end(text);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(endpoint, resolve);
  });
  fs.chmodSync(endpoint, 0o600);
  return {
    endpoint,
    requests,
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

async function main(argv) {
  const option = (name) => {
    const at = argv.indexOf(name);
    if (at < 0 || at + 1 >= argv.length) throw new Error(`missing ${name}`);
    return argv[at + 1];
  };
  const device = importDevice(JSON.parse(fs.readFileSync(option('--device'), 'utf8')));
  const agent = await startDeviceAgent({
    endpoint: option('--endpoint'),
    device,
    onRequest: (line) => process.stdout.write(`request ${line}\n`),
  });
  const stop = () => agent.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdout.write('ready\n');
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  main(process.argv.slice(2)).catch((error) => {
    process.stderr.write(`device agent: ${error.message}\n`);
    process.exit(1);
  });
}
