#!/usr/bin/env node
// Scriptable loopback HTTP/HTTPS server for tests.
//
//   node simple_http.js [--cert server.pem --key server.key] [--routes routes.json]
//
// Listens on 127.0.0.1 port 0 (HTTPS when --cert/--key are given) and on a second plain-HTTP
// admin port, then prints one line "LISTENING <port> <admin-port>" on stdout.
//
// Admin API (JSON):
//   POST   /routes    a route object or an array of them (added; later routes win)
//   DELETE /routes    drop every route
//   GET    /requests  every request received so far, oldest first
//   DELETE /requests  forget them
//
// Route fields: path | prefix, method, status, headers, body | body_base64 | size, redirect,
// delay_ms, chunk_size + chunk_delay_ms, hang, echo, times, no_length.
'use strict';

const http = require('http');
const https = require('https');
const fs = require('fs');

const args = process.argv.slice(2);
function arg(name) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
}

let routes = [];
const received = [];
const hanging = new Set();

if (arg('--routes')) {
  const r = JSON.parse(fs.readFileSync(arg('--routes'), 'utf8'));
  routes = Array.isArray(r) ? r : [r];
}

function findRoute(method, path) {
  for (let i = routes.length - 1; i >= 0; i--) {
    const r = routes[i];
    if (r.method && r.method.toUpperCase() !== method) continue;
    if (r.path !== undefined && r.path !== path) continue;
    if (r.prefix !== undefined && !path.startsWith(r.prefix)) continue;
    if (r.path === undefined && r.prefix === undefined) continue;
    if (r.times !== undefined) {
      r.times -= 1;
      if (r.times <= 0) routes.splice(i, 1);
    }
    return r;
  }
  return null;
}

function patternBody(size) {
  const unit = Buffer.from('0123456789');
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i += unit.length) unit.copy(out, i, 0, Math.min(unit.length, size - i));
  return out;
}

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

async function serve(req, res, bodyBuf) {
  const path = req.url.split('?')[0];
  const rec = {
    method: req.method,
    path,
    url: req.url,
    headers: req.headers,
    body: bodyBuf.toString('utf8'),
    body_base64: bodyBuf.toString('base64'),
  };
  received.push(rec);
  const r = findRoute(req.method, path);
  if (!r) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
    return;
  }
  if (r.hang) {
    hanging.add(res);
    return;
  }
  if (r.delay_ms) await sleep(r.delay_ms);
  let body;
  if (r.echo) {
    body = Buffer.from(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: rec.body }));
  } else if (r.body_base64 !== undefined) {
    body = Buffer.from(r.body_base64, 'base64');
  } else if (r.size !== undefined) {
    body = patternBody(r.size);
  } else {
    body = Buffer.from(r.body !== undefined ? String(r.body) : '');
  }
  const headers = Object.assign({}, r.headers || {});
  let status = r.status || 200;
  if (r.redirect !== undefined) {
    headers['Location'] = r.redirect;
    if (!r.status) status = 302;
  }
  if (r.echo && !headers['Content-Type']) headers['Content-Type'] = 'application/json';
  if (!r.no_length) headers['Content-Length'] = String(body.length);
  res.writeHead(status, headers);
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  if (r.chunk_size) {
    for (let i = 0; i < body.length; i += r.chunk_size) {
      if (res.destroyed) return;
      res.write(body.subarray(i, i + r.chunk_size));
      if (r.chunk_delay_ms && i + r.chunk_size < body.length) await sleep(r.chunk_delay_ms);
    }
    res.end();
  } else {
    res.end(body);
  }
}

function handler(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    serve(req, res, Buffer.concat(chunks)).catch((e) => {
      try {
        res.writeHead(500);
        res.end(String(e));
      } catch (_) {}
    });
  });
}

function adminHandler(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    const reply = (obj) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    try {
      if (req.url === '/routes' && req.method === 'POST') {
        const r = JSON.parse(text);
        for (const x of Array.isArray(r) ? r : [r]) routes.push(x);
        return reply({ ok: true });
      }
      if (req.url === '/routes' && req.method === 'DELETE') {
        routes = [];
        return reply({ ok: true });
      }
      if (req.url === '/requests' && req.method === 'GET') return reply(received);
      if (req.url === '/requests' && req.method === 'DELETE') {
        received.length = 0;
        return reply({ ok: true });
      }
      res.writeHead(404);
      res.end('not found');
    } catch (e) {
      res.writeHead(400);
      res.end(String(e));
    }
  });
}

const cert = arg('--cert');
const key = arg('--key');
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handler)
  : http.createServer(handler);
server.keepAliveTimeout = 1000;
const admin = http.createServer(adminHandler);

server.listen(0, '127.0.0.1', () => {
  admin.listen(0, '127.0.0.1', () => {
    process.stdout.write(`LISTENING ${server.address().port} ${admin.address().port}\n`);
  });
});

// End with the parent: the helper closes our stdin when it goes.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
