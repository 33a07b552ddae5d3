// The test network itself: a CONNECT tunnel to any host reaches the local HTTPS server with a
// certificate that the test authority signed; plain-http absolute-form requests are answered too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';
import tls from 'node:tls';

import { startDisplay, run } from './harness.mjs';
import { readBuildSettings } from './settings.mjs';
import { startTestNetwork } from './testnet.mjs';

const { certDir, proxyPort } = readBuildSettings(process.env.VARN_BUILD_DIR || 'build');

function tunnel(host, port) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: `${host}:${port}` });
    req.on('connect', (res, socket) => {
      if (res.statusCode !== 200) reject(new Error(`CONNECT answered ${res.statusCode}`));
      else resolve(socket);
    });
    req.on('error', reject);
    req.end();
  });
}

async function httpsThroughProxy(host, { method = 'GET', path: target = '/', body } = {}) {
  const socket = await tunnel(host, 443);
  const secure = tls.connect({ socket, servername: host, ca: fs.readFileSync(path.join(certDir, 'ca.pem')) });
  await new Promise((resolve, reject) => {
    secure.once('secureConnect', resolve);
    secure.once('error', reject);
  });
  return new Promise((resolve, reject) => {
    const req = http.request({ createConnection: () => secure, host, method, path: target, headers: { host } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('tunnels any host to the local HTTPS server under the test authority', async () => {
  const net = await startTestNetwork({
    certDir,
    proxyPort,
    handler: (req, res, { scheme, host, path: target, body }) => {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(`${scheme} ${host} ${target} ${body.length}`);
    },
  });
  try {
    for (const host of ['qelo-dev.varn.example', 'login.microsoftonline.com', 'other.example']) {
      const answer = await httpsThroughProxy(host, { path: '/a?b=1' });
      assert.equal(answer.status, 200);
      assert.equal(answer.text, `https ${host} /a?b=1 0`);
    }
    const posted = await httpsThroughProxy('qelo.varn.example', { method: 'POST', path: '/__report', body: 'hello' });
    assert.equal(posted.text, 'https qelo.varn.example /__report 5');
    const last = net.requests.at(-1);
    assert.deepEqual(
      { scheme: last.scheme, host: last.host, method: last.method, path: last.path, body: last.body },
      { scheme: 'https', host: 'qelo.varn.example', method: 'POST', path: '/__report', body: 'hello' },
    );
    assert.equal(net.requests.length, 4);
  } finally {
    await net.close();
  }
});

test('answers plain-http absolute-form requests and reports a failing handler as 500', async () => {
  const net = await startTestNetwork({
    certDir,
    proxyPort,
    handler: (req, res, { scheme, host }) => {
      if (host === 'broken.example') throw new Error('boom');
      res.end(`${scheme} ${host}`);
    },
  });
  try {
    const get = (host) =>
      new Promise((resolve, reject) => {
        http
          .get({ host: '127.0.0.1', port: proxyPort, path: `http://${host}:8080/x`, headers: { host } }, (res) => {
            let text = '';
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve({ status: res.statusCode, text }));
          })
          .on('error', reject);
      });
    assert.deepEqual(await get('qelo-dev.varn.example'), { status: 200, text: 'http qelo-dev.varn.example' });
    assert.equal((await get('broken.example')).status, 500);
    assert.equal(net.requests[0].path, '/x');
  } finally {
    await net.close();
  }
  // The port is free again after close().
  const again = await startTestNetwork({ certDir, proxyPort, handler: (req, res) => res.end() });
  await again.close();
});

test('starts a display with a window manager and a session bus', async () => {
  const display = await startDisplay();
  try {
    const info = await run('xdpyinfo', [], { env: display.env });
    assert.equal(info.code, 0);
    const wm = await run('wmctrl', ['-m'], { env: display.env });
    assert.match(wm.stdout, /Openbox/i);
    assert.match(display.env.DBUS_SESSION_BUS_ADDRESS, /^unix:/);
  } finally {
    await display.close();
  }
});
