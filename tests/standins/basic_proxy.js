#!/usr/bin/env node
// A loopback HTTP forward proxy that demands Basic proxy credentials.
//
//   PROXY_USER=u PROXY_PASS=p node basic_proxy.js
//
// Listens on 127.0.0.1 port 0 and prints one line "LISTENING <port>" on stdout.
// - Without PROXY_USER (or with it empty) every request is forwarded without a check.
// - Otherwise a request whose Proxy-Authorization is not "Basic base64(user:pass)" gets 407 with
//   a Basic challenge; a good one is forwarded.
// Only loopback targets (127.0.0.0/8, localhost, ::1) are forwarded; anything else gets 502.
// CONNECT tunnels are served the same way.
//
// GET /__seen (a direct request, not through the proxy) answers every proxied request so far:
//   [{method, url, auth}]  where auth is the decoded "user:password" (null when none was sent).
'use strict';

const http = require('http');
const net = require('net');

const USER = process.env.PROXY_USER || '';
const PASS = process.env.PROXY_PASS || '';
const seen = [];

function decode(h) {
  if (!h) return null;
  if (!h.startsWith('Basic ')) return h;
  return Buffer.from(h.slice(6), 'base64').toString('utf8');
}

function authorised(req) {
  if (!USER) return true;
  return decode(req.headers['proxy-authorization']) === USER + ':' + PASS;
}

function loopback(host) {
  const h = (host || '').replace(/^\[|\]$/g, '');
  return h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

const server = http.createServer((req, res) => {
  if (req.url === '/__seen') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(seen));
    return;
  }
  seen.push({ method: req.method, url: req.url, auth: decode(req.headers['proxy-authorization']) });
  if (!authorised(req)) {
    res.writeHead(407, { 'Proxy-Authenticate': 'Basic realm="proxy"', 'Content-Type': 'text/plain' });
    res.end('proxy authentication required');
    return;
  }
  let target;
  try {
    target = new URL(req.url);
  } catch (_) {
    res.writeHead(400);
    res.end('absolute URL expected');
    return;
  }
  if (target.protocol !== 'http:' || !loopback(target.hostname)) {
    res.writeHead(502);
    res.end('only loopback targets');
    return;
  }
  const headers = Object.assign({}, req.headers);
  delete headers['proxy-authorization'];
  delete headers['proxy-connection'];
  const up = http.request(
    {
      host: target.hostname.replace(/^\[|\]$/g, ''),
      port: target.port || 80,
      path: target.pathname + target.search,
      method: req.method,
      headers,
    },
    (ur) => {
      res.writeHead(ur.statusCode, ur.headers);
      ur.pipe(res);
    }
  );
  up.on('error', (e) => {
    try {
      res.writeHead(502);
      res.end(String(e));
    } catch (_) {}
  });
  req.pipe(up);
});

server.on('connect', (req, socket, head) => {
  // The socket is handed over raw: a browser that resets it must not end the stand-in.
  let up = null;
  socket.on('error', () => { if (up) up.destroy(); });
  seen.push({ method: 'CONNECT', url: req.url, auth: decode(req.headers['proxy-authorization']) });
  if (!authorised(req)) {
    socket.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="proxy"\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  const i = req.url.lastIndexOf(':');
  const host = req.url.slice(0, i);
  const port = Number(req.url.slice(i + 1));
  if (!loopback(host)) {
    socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  up = net.connect(port, host.replace(/^\[|\]$/g, ''), () => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) up.write(head);
    up.pipe(socket);
    socket.pipe(up);
  });
  up.on('error', () => socket.destroy());
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`LISTENING ${server.address().port}\n`);
});

// End with the parent: the test closes our stdin when it goes.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
