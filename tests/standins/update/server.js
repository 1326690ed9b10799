'use strict';
// The maker's update and report server, on loopback, for tests.
//
//   node server.js --port 0 --key <key.json> [--store <folder> --version V --notes N]
//
// Prints {"port": N} on its first line. The key file holds {"seed": base64, "pub": base64}
// (an Ed25519 test key pair, see keygen.js). Routes:
//   GET  /updates/latest-linux.json?t=...   the signed manifest of the store
//   GET  /updates/files/<sha256>.gz         a stored file, gzip-compressed
//   POST /report                            a usage report: recorded, answered by the report mode
// Control (tests only):
//   POST /__control/store    {"folder", "version", "notes", "extra": {...}}  build and sign a store
//   POST /__control/manifest {"manifest": {...}, "sign": true} or {"raw": "text"}  serve this one
//   POST /__control/mode     {"report"|"manifest"|"files": "ok"|"500"|"html"|"slow", "slowMs"}
//                            files also: "cut" (half, then the connection drops), "corrupt"
//                            (damaged gzip of the same length), "bomb" (inflates to 64 MiB)
//   GET  /__control/log      {"requests": [{"method","url","headers","body","at"}...]}
const http = require('http');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const crypto = require('crypto');
const { canonical, sign, loadKey } = require('./sign.js');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

const key = loadKey(args.key);
const files = new Map();          // sha256 -> gzip bytes
let manifestText = '{}';
const modes = { report: 'ok', manifest: 'ok', files: 'ok', slowMs: 30000 };
const requests = [];

function walk(root, rel, out) {
  for (const name of fs.readdirSync(path.join(root, rel)).sort()) {
    const r = rel ? rel + '/' + name : name;
    const st = fs.statSync(path.join(root, r));
    if (st.isDirectory()) walk(root, r, out);
    else out.push(r);
  }
  return out;
}

function buildStore(want) {
  const entries = [];
  for (const rel of walk(want.folder, '', [])) {
    const data = fs.readFileSync(path.join(want.folder, rel));
    const sha = crypto.createHash('sha256').update(data).digest('hex');
    const gz = zlib.gzipSync(data);
    files.set(sha, gz);
    entries.push({ path: rel, sha256: sha, size: data.length, gz: gz.length });
  }
  const m = Object.assign({ version: want.version || '0.3.23', notes: want.notes || '', files: entries }, want.extra || {});
  manifestText = JSON.stringify(sign(m, key));
  return m;
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function send(res, status, type, body) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Answers by the failure mode of that kind of request; returns true when it answered.
function failure(res, mode) {
  if (mode === '500') { send(res, 500, 'application/json', '{"error":"down"}'); return true; }
  if (mode === 'html') { send(res, 200, 'text/html', '<html><body>Maintenance</body></html>'); return true; }
  if (mode === 'slow') { setTimeout(() => { try { send(res, 200, 'application/json', '{}'); } catch (e) {} }, modes.slowMs); return true; }
  return false;
}

const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const url = new URL(req.url, 'http://127.0.0.1');
  if (!url.pathname.startsWith('/__control/')) {
    requests.push({ method: req.method, url: req.url, headers: req.headers, body: body.toString('latin1'), at: Date.now() });
  }
  try {
    if (url.pathname === '/__control/store') {
      const m = buildStore(JSON.parse(body.toString('utf8')));
      return send(res, 200, 'application/json', JSON.stringify({ ok: true, manifest: JSON.parse(manifestText), canonical: canonical(m) }));
    }
    if (url.pathname === '/__control/manifest') {
      const want = JSON.parse(body.toString('utf8'));
      manifestText = want.raw !== undefined ? want.raw : JSON.stringify(want.sign ? sign(want.manifest, key) : want.manifest);
      return send(res, 200, 'application/json', JSON.stringify({ ok: true, text: manifestText }));
    }
    if (url.pathname === '/__control/mode') {
      Object.assign(modes, JSON.parse(body.toString('utf8')));
      return send(res, 200, 'application/json', '{"ok":true}');
    }
    if (url.pathname === '/__control/log') {
      return send(res, 200, 'application/json', JSON.stringify({ requests }));
    }
    if (req.method === 'POST' && url.pathname === '/report') {
      if (failure(res, modes.report)) return;
      return send(res, 200, 'application/json', '{"ok":true}');
    }
    if (req.method === 'GET' && url.pathname === '/updates/latest-linux.json') {
      if (failure(res, modes.manifest)) return;
      return send(res, 200, 'application/json', manifestText);
    }
    const fm = /^\/updates\/files\/([0-9a-f]{64})\.gz$/.exec(url.pathname);
    if (req.method === 'GET' && fm && files.has(fm[1])) {
      const gz = files.get(fm[1]);
      if (modes.files === 'corrupt') {
        // Same length, damaged in the middle of the deflate data.
        const bad = Buffer.from(gz);
        for (let i = 12; i < bad.length - 8; i += 3) bad[i] ^= 0x5a;
        res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bad.length });
        return res.end(bad);
      }
      if (modes.files === 'bomb') {
        // A small stream that inflates far beyond any signed size.
        const bomb = zlib.gzipSync(Buffer.alloc(64 << 20));
        res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': bomb.length });
        return res.end(bomb);
      }
      if (modes.files === 'cut') {
        // Announces the whole length, sends half, then drops the connection.
        res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': gz.length });
        res.write(gz.subarray(0, Math.floor(gz.length / 2)));
        return setTimeout(() => res.socket.destroy(), 50);
      }
      if (failure(res, modes.files)) return;
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': gz.length });
      return res.end(gz);
    }
    send(res, 404, 'application/json', '{"error":"not found"}');
  } catch (e) {
    send(res, 400, 'application/json', JSON.stringify({ error: String(e && e.message || e) }));
  }
});

if (args.store) buildStore({ folder: args.store, version: args.version, notes: args.notes });
server.listen(Number(args.port || 0), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
