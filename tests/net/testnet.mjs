// The local test network: every host the shell's webview asks for is served on loopback.
//
// A test build of the shell sends all of its webview's traffic through an HTTP proxy on
// 127.0.0.1:<proxyPort> and trusts the test certificate authority made at configure time
// (build/testnet/ca.pem). This module is that proxy and the servers behind it:
//
//   import { startTestNetwork } from './testnet.mjs';
//   const net = await startTestNetwork({ certDir, proxyPort, handler });
//   ...
//   await net.close();
//
// startTestNetwork({ certDir, proxyPort, handler, certificateFor }) -> Promise<{ requests, close, proxyPort }>
//   certDir    folder holding server.pem and server.key (the server certificate, valid for the
//              QELO hosts, the sign-in hosts, other.example, frame.example and their sub-domains)
//   certificateFor  optional (host) => { cert, key } | undefined: another certificate (PEM) to
//              present for that TLS server name, for tests of a certificate the shell refuses
//   proxyPort  the loopback port the shell's proxy setting names (varn::build::k_test_proxy_port)
//   handler    async (req, res, { scheme, host, path, body }) => void
//              req/res are Node's http.IncomingMessage/ServerResponse; scheme is 'https' or
//              'http'; host is the host name asked for, lower case, without the port; path is
//              the request target (path and query); body is the whole request body, a Buffer.
//              The handler must end res. A handler that throws gets a 500 answer.
//   requests   an array to which every request is appended, in arrival order, before the
//              handler runs: { scheme, host, method, path, headers, body } with headers as Node
//              gives them (lower-case names) and body as a UTF-8 string.
//   close()    stops the proxy and the servers and drops every open connection; returns a Promise.
//
// How it works: a CONNECT to any host and port is tunnelled to one local HTTPS server (TLS with
// server.pem/server.key), whatever host was asked; the host then comes from the Host header (or
// the TLS server name). A plain-http request in absolute form (GET http://host/path) is answered
// by a local HTTP server. Nothing ever connects anywhere but loopback.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import path from 'node:path';

function hostWithoutPort(hostHeader) {
  if (!hostHeader) return '';
  const text = String(hostHeader).toLowerCase();
  if (text.startsWith('[')) return text.slice(0, text.indexOf(']') + 1);
  const colon = text.lastIndexOf(':');
  return colon >= 0 ? text.slice(0, colon) : text;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

export async function startTestNetwork({ certDir, proxyPort, handler, certificateFor }) {
  if (!certDir) throw new Error('startTestNetwork: certDir is required');
  if (!proxyPort) throw new Error('startTestNetwork: proxyPort is required');
  if (typeof handler !== 'function') throw new Error('startTestNetwork: handler must be a function');

  const requests = [];
  const sockets = new Set();
  const track = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  };

  const serve = (scheme) => async (req, res) => {
    let host;
    let target;
    if (scheme === 'http') {
      // Absolute form through the proxy: the host is the URL's.
      try {
        const url = new URL(req.url);
        host = url.hostname.toLowerCase();
        target = url.pathname + url.search;
      } catch {
        host = hostWithoutPort(req.headers.host);
        target = req.url;
      }
    } else {
      host = hostWithoutPort(req.headers.host) || String(req.socket.servername || '').toLowerCase();
      target = req.url;
    }
    let body;
    try {
      body = await readBody(req);
    } catch {
      res.destroy();
      return;
    }
    requests.push({ scheme, host, method: req.method, path: target, headers: req.headers, body: body.toString('utf8') });
    try {
      await handler(req, res, { scheme, host, path: target, body });
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain; charset=utf-8' });
      res.end(`test network handler failed: ${error && error.message}`);
    }
  };

  const tlsServer = https.createServer(
    {
      cert: fs.readFileSync(path.join(certDir, 'server.pem')),
      key: fs.readFileSync(path.join(certDir, 'server.key')),
      ...(certificateFor && {
        SNICallback: (name, done) => {
          const other = certificateFor(String(name).toLowerCase());
          done(null, other ? tls.createSecureContext(other) : undefined);
        },
      }),
    },
    serve('https'),
  );
  tlsServer.on('connection', track);
  tlsServer.on('tlsClientError', () => {});
  const tlsPort = await listen(tlsServer, 0);

  const proxy = http.createServer(serve('http'));
  proxy.on('connection', track);
  proxy.on('clientError', (error, socket) => socket.destroy());
  proxy.on('connect', (req, client, head) => {
    // Whatever host and port were asked for, the tunnel leads to the local HTTPS server.
    const upstream = net.connect(tlsPort, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    track(upstream);
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
  });
  try {
    await listen(proxy, proxyPort);
  } catch (error) {
    tlsServer.close();
    for (const socket of sockets) socket.destroy();
    throw error;
  }

  let closed = false;
  const close = async () => {
    if (closed) return;
    closed = true;
    const done = Promise.all([proxy, tlsServer].map((server) => new Promise((resolve) => server.close(() => resolve()))));
    for (const socket of sockets) socket.destroy();
    await done;
  };

  return { requests, close, proxyPort };
}
