#!/usr/bin/env node
// Loopback stand-in of the Muse web application (HTTPS), with a test control under /__control/.
//
//   node server.js [--port N] [--cert server.pem --key server.key] [--workdir DIR]
//                  [--names DNS:a.localhost,DNS:b.localhost] [--poll-ms 1000]
//                  [--default-delay-ms 300] [--answer-delay-ms 0] [--ffmpeg PATH]
//                  [--video-fixture clip.mp4]
//
// Without --cert/--key it makes a throw-away CA and a server certificate with the openssl
// command in --workdir (a fresh temporary folder by default). Once listening on 127.0.0.1 it
// prints one line of JSON on stdout: {"port": N, "ca": path-or-null, "workdir": path}.
// Every Host header is accepted, so *.localhost names reach the same application.
// See README.md in this folder for the interface and the control requests.
'use strict';

const https = require('https');
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const { makePng, VideoMaker } = require('./media');
const { pageHtml } = require('./page');

// ---------------------------------------------------------------- options

const argv = process.argv.slice(2);
function opt(name, dflt) {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
}

const ATTACHMENT_BUDGET = 10485760;     // raw bytes of all attachments of one message
const BODY_LIMIT = 48 * 1024 * 1024;    // request bodies beyond this are refused unread
const POLL_MS = Number(opt('--poll-ms', 1000));
const DEFAULT_DELAY_MS = Number(opt('--default-delay-ms', 300));
// How long the answer to an accepted send is held by default (an account's answerDelayMs, or a
// rule's, overrides it): a real Muse answers a send seconds after it has taken the message.
const ANSWER_DELAY_MS = Number(opt('--answer-delay-ms', 0)) || 0;
const workdir = opt('--workdir') || fs.mkdtempSync(path.join(os.tmpdir(), 'muse-standin-'));
fs.mkdirSync(workdir, { recursive: true });
const videos = new VideoMaker(workdir, opt('--ffmpeg'), opt('--video-fixture'));

function makeCertificate() {
  const ca = path.join(workdir, 'ca.pem');
  const caKey = path.join(workdir, 'ca.key');
  const cert = path.join(workdir, 'server.pem');
  const key = path.join(workdir, 'server.key');
  const csr = path.join(workdir, 'server.csr');
  const ext = path.join(workdir, 'server.ext');
  const names = ['DNS:localhost', 'DNS:*.localhost', 'DNS:muse.localhost', 'IP:127.0.0.1', 'IP:::1']
    .concat((opt('--names', '') || '').split(',').filter(Boolean));
  const run = (args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', caKey, '-out', ca, '-days', '3', '-subj', '/CN=Muse Stand-in Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  fs.writeFileSync(ext, `subjectAltName=${names.join(',')}\nbasicConstraints=CA:FALSE\n` +
    'extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n');
  run(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', csr, '-subj', '/CN=muse.localhost']);
  run(['x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey, '-CAcreateserial', '-out', cert,
    '-days', '3', '-extfile', ext]);
  return { ca, cert, key };
}

// ---------------------------------------------------------------- state

let accounts, sessions, loads, threads, approvals, files, journal, journalSeq, fileSeq, accepted;

function resetState() {
  accounts = new Map();    // name → account
  sessions = new Map();    // cookie token → account name
  loads = new Map();       // page-load id → {account, broken}
  threads = new Map();     // id → thread
  approvals = new Map();   // id → approval prompt
  files = new Map();       // path → {buf, kind, mime, thread}
  journal = [];
  journalSeq = 0;
  // Every message Muse took (a thread made or continued), kept apart from the journal so that
  // clearing the journal never hides a second send of the same text.
  accepted = [];
  fileSeq = 0;
}
resetState();

function defaultPlan() {
  return {
    pct: 37,
    resetsAt: Math.floor(Date.now() / 1000) + 3 * 86400,
    status: 'active',
    tier: 'pro',
    subtitle: 'Gia hạn hằng tháng',
    label: 'Muse Pro',
    topupTotal: 0,
    topupBalance: 0,
    topupLabel: '',
  };
}

function account(name) {
  if (!accounts.has(name)) {
    accounts.set(name, {
      name, expired: false, barred: false, sleepStart: 0, sleepUntil: 0,
      plan: defaultPlan(), queue: [], refuseNext: [], rules: [],
    });
  }
  return accounts.get(name);
}

function note(type, fields) {
  const entry = Object.assign({ seq: ++journalSeq, at: Date.now(), type }, fields);
  journal.push(entry);
  return entry;
}

function machine(acc) {
  if (acc.expired || acc.barred) return { state: 'sleeping', connected: false };
  const now = Date.now();
  if (acc.sleepUntil > now) {
    const half = (acc.sleepStart + acc.sleepUntil) / 2;
    return { state: now < half ? 'sleeping' : 'waking', connected: false };
  }
  return { state: 'running', connected: true };
}

function visibleTo(thread, name) {
  return thread && thread.owners.has(name);
}

function mediaItem(p) {
  const f = files.get(p);
  return { path: p, bytes: f.buf.length, kind: f.kind, mime: f.mime };
}

function eventOut(ev) {
  return { id: ev.id, type: ev.type, text: ev.text, at: ev.at, media: ev.media.map((m) => Object.assign({}, m)) };
}

function threadSummary(t, full) {
  const s = { id: t.id, status: t.status, title: t.title, pinned: t.pinned, seen: t.seen, updatedAt: t.updatedAt };
  if (full) {
    const last = t.events.slice().reverse().find((e) => e.text);
    s.preview = last ? last.text.slice(0, 200) : '';
    const kinds = t.media.map((p) => files.get(p).kind);
    s.media = { images: kinds.filter((k) => k === 'image').length, videos: kinds.filter((k) => k === 'video').length };
  }
  return s;
}

function titleFrom(text) {
  const lines = String(text || '').split('\n').map((l) => l.trim()).filter(Boolean);
  const body = lines.length > 1 && lines[0].startsWith('[') ? lines.slice(1).join(' ') : lines.join(' ');
  return Array.from(body || 'Cuộc trò chuyện mới').slice(0, 60).join('');
}

function newThread(owner, text) {
  const now = Date.now();
  const t = {
    id: crypto.randomUUID(), owners: new Set([owner]), title: titleFrom(text), pinned: false, seen: true,
    createdAt: now, updatedAt: now, status: 'idle', events: [], media: [], pending: null,
  };
  threads.set(t.id, t);
  return t;
}

function addEvent(t, type, text, media) {
  const ev = { id: crypto.randomUUID(), type, text: text || '', at: Date.now(), media: media || [] };
  t.events.push(ev);
  t.updatedAt = ev.at;
  return ev;
}

// One generated file: a new path, or new bytes under an existing path of the thread.
function produceFile(t, want) {
  const kind = want.kind === 'video' ? 'video' : 'image';
  const seed = ++fileSeq;
  let buf;
  if (want.base64 !== undefined) buf = Buffer.from(String(want.base64), 'base64');
  else if (kind === 'video') buf = videos.make(want, seed);
  else buf = makePng(want.width || 64, want.height || 64, seed, want.bytes || 0);
  const mime = want.mime || (kind === 'video' ? 'video/mp4' : 'image/png');
  let p = want.path;
  if (!p || !t.media.includes(p)) {
    const ext = kind === 'video' ? 'mp4' : 'png';
    p = p || `/outputs/${t.id}/${want.name || `${kind}-${seed}.${ext}`}`;
    if (!t.media.includes(p)) t.media.push(p);
  }
  files.set(p, { buf, kind, mime, thread: t.id, held: !!want.held, waiters: [] });
  return mediaItem(p);
}

// Outcome stages. A stage may carry: delayMs, files, text, approval, hang, then.
function schedule(t, stage) {
  stage = stage || {};
  t.status = 'running';
  const delay = stage.delayMs !== undefined ? Number(stage.delayMs) : DEFAULT_DELAY_MS;
  const pending = { stage, timer: null, approval: null };
  t.pending = pending;
  pending.timer = setTimeout(() => applyStage(t, pending), Math.max(0, delay));
}

function applyStage(t, pending) {
  if (t.pending !== pending || !threads.has(t.id)) return;
  clearTimeout(pending.timer);
  pending.timer = null;
  const stage = pending.stage;
  if (stage.hang) return;                           // running until cancelled
  if (stage.approval && !pending.approval) {
    const a = stage.approval;
    const owner = t.owners.values().next().value;
    const prompt = {
      id: crypto.randomUUID(), at: a.at !== undefined ? Number(a.at) : Date.now(),
      options: a.options !== undefined ? a.options : ['allow', 'deny'], rev: 1,
      label: a.label !== undefined ? a.label : 'Cho phép tải tệp lên và tạo liên kết công khai?',
      thread: t.id, account: owner, stage,
    };
    if (prompt.options === null) delete prompt.options;
    approvals.set(prompt.id, prompt);
    pending.approval = prompt.id;
    t.updatedAt = Date.now();
    return;                                          // running until decided
  }
  const media = (stage.files || []).map((f) => produceFile(t, f));
  if (media.length || stage.text) {
    addEvent(t, 'text', stage.text || '', media);
    t.seen = false;
  }
  t.pending = null;
  if (stage.then) schedule(t, stage.then);
  else t.status = 'idle';
}

function defaultOutcome(text) {
  if (/\[(Tạo video|Remix video)/.test(text)) return { files: [{ kind: 'video' }] };
  if (/\[Tạo ảnh/.test(text)) return { files: [{ kind: 'image', width: 64, height: 64 }] };
  return { text: 'Muse đã nhận: ' + Array.from(text).slice(0, 60).join('') };
}

function stopThread(t) {
  if (t.pending && t.pending.timer) clearTimeout(t.pending.timer);
  t.pending = null;
  for (const [id, a] of approvals) if (a.thread === t.id) approvals.delete(id);
  t.status = 'idle';
}

// ---------------------------------------------------------------- HTTP plumbing

function send(res, status, body, headers) {
  const data = Buffer.from(JSON.stringify(body === undefined ? null : body));
  res.writeHead(status, Object.assign({
    'Content-Type': 'application/json; charset=utf-8', 'Content-Length': data.length, 'Cache-Control': 'no-store',
  }, headers || {}));
  res.end(data);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > BODY_LIMIT) {
        reject(Object.assign(new Error('body too large'), { tooLarge: true }));
        req.destroy();
        return;
      }
      parts.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

async function readJson(req) {
  const raw = await readBody(req);
  if (!raw.length) return {};
  try {
    return JSON.parse(raw.toString('utf8'));
  } catch (e) {
    throw Object.assign(new Error('bad json'), { badJson: true });
  }
}

function cookies(req) {
  const out = {};
  for (const part of String(req.headers.cookie || '').split(';')) {
    const i = part.indexOf('=');
    if (i > 0) out[part.slice(0, i).trim()] = part.slice(i + 1).trim();
  }
  return out;
}

function signedInAs(req) {
  const tok = cookies(req).muse_sid;
  return tok && sessions.has(tok) ? sessions.get(tok) : null;
}

function isLoopback(req) {
  const a = req.socket.remoteAddress || '';
  return a === '::1' || a.startsWith('127.') || a.startsWith('::ffff:127.');
}

function isUuid(s) {
  return /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(s);
}

// ---------------------------------------------------------------- Muse interface

function decodeAttachments(list) {
  if (list === undefined || list === null) return [];
  if (!Array.isArray(list)) throw Object.assign(new Error('attachments must be a list'), { bad: true });
  return list.map((a) => {
    if (!a || typeof a !== 'object' || typeof a.dataBase64 !== 'string') {
      throw Object.assign(new Error('attachment without dataBase64'), { bad: true });
    }
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(a.dataBase64) || a.dataBase64.length % 4 !== 0) {
      throw Object.assign(new Error('attachment data is not Base64'), { bad: true });
    }
    const buf = Buffer.from(a.dataBase64, 'base64');
    return {
      name: a.filename, type: a.mimeType, kind: a.kind, size: buf.length,
      sha256: crypto.createHash('sha256').update(buf).digest('hex'),
    };
  });
}

async function handleSend(req, res, name, threadId) {
  const acc = account(name);
  const receivedAt = Date.now();
  const load = loads.get(String(req.headers['x-muse-load'] || ''));
  let body;
  try {
    body = await readJson(req);
  } catch (e) {
    if (e.tooLarge) {
      note('message', { account: name, thread: threadId, ok: false, reason: 'too_large' });
      return send(res, 413, { ok: false, reason: 'too_large' });
    }
    return send(res, 400, { ok: false, reason: 'bad_request' });
  }
  const text = typeof body.text === 'string' ? body.text : '';
  let atts;
  try {
    atts = decodeAttachments(body.attachments);
  } catch (e) {
    return send(res, 400, { ok: false, reason: 'bad_request', error: { kind: 'request', name: e.message } });
  }
  const entry = { account: name, thread: threadId, text, attachments: atts, load: load ? load.id : null };
  if (acc.refuseNext.length) {
    const reply = acc.refuseNext.shift();
    note('message', Object.assign(entry, { ok: false, reason: reply && reply.reason, forced: true }));
    return send(res, 200, reply);
  }
  // Standing rules pick by the message's text, whatever order parallel sends arrive in.
  const rule = acc.rules.find((r) => text.includes(r.match));
  if (rule && rule.refuse) {
    note('message', Object.assign(entry, { ok: false, reason: rule.refuse.reason, forced: true, rule: rule.match }));
    return send(res, 200, rule.refuse);
  }
  if (load && load.broken) {
    note('message', Object.assign(entry, { ok: false, reason: 'send_failed' }));
    return send(res, 502, { ok: false, reason: 'send_failed', error: { kind: 'transport', name: 'LinkError' } });
  }
  const total = atts.reduce((n, a) => n + a.size, 0);
  if (total > ATTACHMENT_BUDGET) {
    note('message', Object.assign(entry, { ok: false, reason: 'too_large', bytes: total }));
    return send(res, 413, { ok: false, reason: 'too_large' });
  }
  // A held send stays open this long, so that tests can see whether two sends overlap.
  if (acc.sendHoldMs > 0) await new Promise((resolve) => setTimeout(resolve, acc.sendHoldMs));
  // A held answer (below) gets its answeredAt when it goes out.
  let answerDelay = ANSWER_DELAY_MS;
  if (acc.answerDelayMs !== undefined) answerDelay = acc.answerDelayMs;
  if (rule && rule.answerDelayMs !== undefined) answerDelay = Number(rule.answerDelayMs) || 0;
  entry.receivedAt = receivedAt;
  if (!(answerDelay > 0)) entry.answeredAt = Date.now();
  let t;
  if (threadId) {
    t = threads.get(threadId);
    if (!visibleTo(t, name)) {
      note('message', Object.assign(entry, { ok: false, reason: 'not_found' }));
      return send(res, 404, { ok: false, reason: 'not_found', error: { kind: 'request', name: 'NotFound' } });
    }
    stopThread(t);
  } else {
    t = newThread(name, text);
  }
  addEvent(t, 'user', text, []);
  const noted = note('message', Object.assign(entry, { thread: t.id, ok: true }));
  accepted.push({ seq: noted.seq, at: noted.at, account: name, thread: t.id, text });
  schedule(t, rule && rule.outcome ? rule.outcome : acc.queue.length ? acc.queue.shift() : defaultOutcome(text));
  // The message is taken and its outcome runs; only the answer is held. A client that gives up
  // meanwhile leaves the message accepted, as with a real Muse.
  if (answerDelay > 0) {
    noted.answerDelayMs = answerDelay;
    await new Promise((resolve) => setTimeout(resolve, answerDelay));
    if (res.destroyed || res.writableEnded || req.socket.destroyed) {
      noted.unanswered = true;
      return undefined;
    }
    noted.answeredAt = Date.now();
  }
  return send(res, 200, { ok: true, id: t.id });
}

function parseRange(header, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(String(header).trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  let start, end;
  if (m[1] === '') {
    const n = Number(m[2]);
    start = Math.max(0, size - n);
    end = size - 1;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start >= size || end < start) return { unsatisfiable: true };
  return { start, end };
}

// Writes a body in pieces as the connection takes them, headers first, as a web server streams
// a file: one write of a large buffer would be encrypted whole before its first byte leaves.
function streamBody(res, buf) {
  const PIECE = 1 << 20;
  let at = 0;
  res.flushHeaders();
  const more = () => {
    while (at < buf.length) {
      const piece = buf.subarray(at, Math.min(buf.length, at + PIECE));
      at += piece.length;
      if (!res.write(piece)) return res.once('drain', more);
    }
    res.end();
  };
  res.on('close', () => { at = buf.length; });
  more();
}

function handleFile(req, res, name, url) {
  const p = url.searchParams.get('path') || '';
  const f = files.get(p);
  if (!f || !visibleTo(threads.get(f.thread), name)) return send(res, 404, { error: 'not_found' });
  if (f.held) {
    // Answered once the test releases the file: a download is under way until then.
    note('fileHeld', { account: name, path: p, method: req.method });
    f.waiters.push(() => {
      if (!res.destroyed && !res.writableEnded) handleFile(req, res, name, url);
    });
    return undefined;
  }
  const size = f.buf.length;
  const headers = { 'Content-Type': f.mime, 'Accept-Ranges': 'bytes', 'Cache-Control': 'no-store' };
  const head = req.method === 'HEAD';
  if (req.headers.range) {
    const r = parseRange(req.headers.range, size);
    if (r && r.unsatisfiable) {
      res.writeHead(416, Object.assign(headers, { 'Content-Range': `bytes */${size}`, 'Content-Length': 0 }));
      return res.end();
    }
    if (r) {
      if (!head) note('fileRead', { account: name, path: p, start: r.start, end: r.end });
      res.writeHead(206, Object.assign(headers, {
        'Content-Range': `bytes ${r.start}-${r.end}/${size}`, 'Content-Length': r.end - r.start + 1,
      }));
      return res.end(head ? undefined : f.buf.subarray(r.start, r.end + 1));
    }
  }
  if (!head) note('fileRead', { account: name, path: p, start: 0, end: size - 1 });
  const spoil = head ? '' : account(name).wholeFiles || '';
  if (spoil === 'error') return send(res, 500, { error: 'spoiled' });
  res.writeHead(200, Object.assign(headers, { 'Content-Length': size }));
  if (spoil === 'cut') {
    // Half the promised bytes, then the connection drops.
    res.write(f.buf.subarray(0, Math.floor(size / 2)));
    return setTimeout(() => res.destroy(), 100);
  }
  if (spoil === 'stall') return res.write(f.buf.subarray(0, Math.min(size, 4096)));
  if (head) return res.end();
  return streamBody(res, f.buf);
}

async function handleApi(req, res, url) {
  const p = url.pathname;
  const name = signedInAs(req);
  if (!name) return send(res, 401, { error: 'signed_out' });
  const acc = account(name);
  const load = loads.get(String(req.headers['x-muse-load'] || ''));
  const m = req.method;
  let g;

  if (p === '/api/me' && m === 'GET') {
    if (acc.barred) return send(res, 403, { error: 'barred' });
    if (acc.expired) return send(res, 401, { error: 'expired' });
    return send(res, 200, { vm: machine(acc).state });
  }
  if (p === '/api/machine' && m === 'GET') {
    return send(res, 200, Object.assign(machine(acc), { linkOk: !(load && load.broken) }));
  }
  if (p === '/api/plan' && m === 'GET') {
    note('planRead', { account: name });
    return send(res, 200, acc.plan || {});
  }
  if (p === '/api/events' && m === 'POST') {
    const ev = await readJson(req).catch(() => ({}));
    if (ev.type === 'navigate') note('navigate', { account: name, from: ev.from, to: ev.to, load: load ? load.id : null });
    return send(res, 200, { ok: true });
  }
  if (p === '/api/threads' && m === 'GET') {
    const full = url.searchParams.get('full') === '1';
    const list = [...threads.values()].filter((t) => t.owners.has(name))
      .sort((a, b) => b.updatedAt - a.updatedAt || b.createdAt - a.createdAt)
      .map((t) => threadSummary(t, full));
    return send(res, 200, list);
  }
  if (p === '/api/threads' && m === 'POST') return handleSend(req, res, name, null);
  if ((g = /^\/api\/threads\/([^/]+)\/messages$/.exec(p)) && m === 'POST') {
    return handleSend(req, res, name, decodeURIComponent(g[1]));
  }
  if ((g = /^\/api\/threads\/([^/]+)(\/[a-z]+)?$/.exec(p))) {
    const id = decodeURIComponent(g[1]);
    const op = g[2] || '';
    const t = threads.get(id);
    if (!visibleTo(t, name)) return send(res, 404, { ok: false, error: 'not_found' });
    if (op === '' && m === 'GET') {
      return send(res, 200, {
        id: t.id, status: t.status, title: t.title, media: t.media.map(mediaItem),
        texts: t.events.filter((e) => e.type === 'text' && e.text).map((e) => e.text),
      });
    }
    if (op === '' && m === 'DELETE') {
      stopThread(t);
      threads.delete(t.id);
      for (const mp of t.media) files.delete(mp);
      note('threadOp', { account: name, thread: id, op: 'delete' });
      return send(res, 200, { ok: true });
    }
    if (op === '/history' && m === 'GET') {
      const n = Math.max(1, Math.min(10000, parseInt(url.searchParams.get('n') || '50', 10) || 50));
      return send(res, 200, { id: t.id, status: t.status, events: t.events.slice(-n).map(eventOut) });
    }
    if (m === 'POST' && ['/cancel', '/rename', '/pin', '/seen'].includes(op)) {
      const body = await readJson(req).catch(() => ({}));
      if (op === '/cancel') {
        const was = t.status;
        stopThread(t);
        note('cancel', { account: name, thread: id, was });
      } else if (op === '/rename') {
        if (typeof body.title !== 'string') return send(res, 400, { ok: false, error: 'title' });
        t.title = body.title;
        note('threadOp', { account: name, thread: id, op: 'rename', title: body.title });
      } else if (op === '/pin') {
        t.pinned = !!body.pinned;
        note('threadOp', { account: name, thread: id, op: 'pin', pinned: t.pinned });
      } else {
        t.seen = true;
        note('threadOp', { account: name, thread: id, op: 'seen' });
      }
      return send(res, 200, { ok: true });
    }
  }
  if ((g = /^\/api\/turns\/([^/]+)$/.exec(p)) && m === 'DELETE') {
    const evId = decodeURIComponent(g[1]);
    for (const t of threads.values()) {
      if (!t.owners.has(name)) continue;
      const i = t.events.findIndex((e) => e.id === evId);
      if (i < 0) continue;
      let start = i;
      while (start > 0 && t.events[start].type !== 'user') start--;
      let end = i + 1;
      while (end < t.events.length && t.events[end].type !== 'user') end++;
      const gone = t.events.splice(start, end - start);
      const dropped = new Set(gone.flatMap((e) => e.media.map((x) => x.path)));
      const still = new Set(t.events.flatMap((e) => e.media.map((x) => x.path)));
      t.media = t.media.filter((mp) => !dropped.has(mp) || still.has(mp));
      const deleted = gone.map((e) => e.id);
      note('deleteTurn', { account: name, thread: t.id, event: evId, deleted });
      return send(res, 200, { ok: true, deleted });
    }
    note('deleteTurn', { account: name, event: evId, deleted: [] });
    return send(res, 404, { ok: false, deleted: [] });
  }
  if (p === '/api/approvals' && m === 'GET') {
    const list = [...approvals.values()].filter((a) => visibleTo(threads.get(a.thread), name)).map((a) => {
      const o = { id: a.id, at: a.at, rev: a.rev, label: a.label, thread: a.thread };
      if (a.options !== undefined) o.options = a.options;
      return o;
    });
    return send(res, 200, list);
  }
  if ((g = /^\/api\/approvals\/([^/]+)$/.exec(p)) && m === 'POST') {
    const id = decodeURIComponent(g[1]);
    const body = await readJson(req).catch(() => ({}));
    const a = approvals.get(id);
    if (!a || !visibleTo(threads.get(a.thread), name)) {
      note('decision', { account: name, approval: id, decision: body.decision, rev: body.rev, ok: false, reason: 'not_found' });
      return send(res, 404, { ok: false, reason: 'not_found' });
    }
    if (body.rev !== a.rev) {
      note('decision', { account: name, approval: id, thread: a.thread, decision: body.decision, rev: body.rev, ok: false, reason: 'stale_rev' });
      return send(res, 409, { ok: false, reason: 'stale_rev', rev: a.rev });
    }
    if (typeof body.decision !== 'string' || !body.decision) return send(res, 400, { ok: false, reason: 'decision' });
    approvals.delete(id);
    note('decision', { account: name, approval: id, thread: a.thread, decision: body.decision, rev: body.rev, ok: true });
    const t = threads.get(a.thread);
    const stage = a.stage.approval || {};
    let next;
    if (body.decision === 'deny') next = stage.afterDeny || a.stage.then || { text: 'Đã bỏ qua bước cần phê duyệt.', delayMs: 0 };
    else next = stage.afterAllow || a.stage.then || { text: 'Đã xong.', delayMs: 0 };
    if (t && t.pending && t.pending.approval === id) schedule(t, next);
    return send(res, 200, { ok: true });
  }
  if (p === '/api/files' && (m === 'GET' || m === 'HEAD')) return handleFile(req, res, name, url);
  return send(res, 404, { error: 'not_found' });
}

// ---------------------------------------------------------------- test control

function setAccount(name, body) {
  const acc = account(name);
  if (body.expired !== undefined) acc.expired = !!body.expired;
  if (body.barred !== undefined) acc.barred = !!body.barred;
  if (body.sleep !== undefined) {
    acc.sleepStart = Date.now();
    acc.sleepUntil = acc.sleepStart + Number(body.sleep) * 1000;
  }
  if (body.plan !== undefined) acc.plan = body.plan === null ? null : Object.assign({}, body.plan);
  if (body.sendHoldMs !== undefined) acc.sendHoldMs = Number(body.sendHoldMs) || 0;
  if (body.answerDelayMs !== undefined) {
    if (body.answerDelayMs === null) delete acc.answerDelayMs;
    else acc.answerDelayMs = Number(body.answerDelayMs) || 0;
  }
  if (body.refuseNext !== undefined) acc.refuseNext = acc.refuseNext.concat(body.refuseNext);
  if (body.wholeFiles !== undefined) acc.wholeFiles = String(body.wholeFiles || '');
  if (body.breakLink) for (const l of loads.values()) if (l.account === name) l.broken = true;
  return accountOut(acc);
}

function accountOut(acc) {
  return {
    name: acc.name, expired: acc.expired, barred: acc.barred, machine: machine(acc), plan: acc.plan,
    queued: acc.queue.length, refuseNext: acc.refuseNext.length,
    loads: [...loads.values()].filter((l) => l.account === acc.name).map((l) => ({ id: l.id, broken: l.broken })),
  };
}

function threadOut(t) {
  return {
    id: t.id, owners: [...t.owners], title: t.title, pinned: t.pinned, seen: t.seen, status: t.status,
    updatedAt: t.updatedAt, events: t.events.map(eventOut),
    media: t.media.map((mp) => Object.assign(mediaItem(mp), {
      sha256: crypto.createHash('sha256').update(files.get(mp).buf).digest('hex'),
    })),
    pending: t.pending ? { approval: t.pending.approval, hang: !!t.pending.stage.hang } : null,
    approvals: [...approvals.values()].filter((a) => a.thread === t.id)
      .map((a) => ({ id: a.id, at: a.at, options: a.options, rev: a.rev, label: a.label })),
  };
}

function newSession(name) {
  account(name);
  const tok = crypto.randomBytes(18).toString('hex');
  sessions.set(tok, name);
  return tok;
}

const COOKIE_ATTRS = 'Path=/; HttpOnly; Secure; SameSite=Lax';
// A sign-in lasts 30 days, as Muse's does: it outlives a browser that is closed or dies.
const SIGNIN_AGE = 'Max-Age=2592000';

async function handleControl(req, res, url) {
  if (!isLoopback(req)) return send(res, 403, { error: 'loopback only' });
  const p = url.pathname;
  const m = req.method;
  let g;
  const body = m === 'POST' ? await readJson(req) : {};

  if (p === '/__control/signin' && m === 'GET') {
    const name = url.searchParams.get('account') || 'default';
    const then = url.searchParams.get('then') || '/thread/new';
    const target = then.startsWith('/') && !then.startsWith('//') ? then : '/thread/new';
    const tok = newSession(name);
    note('signin', { account: name });
    res.writeHead(302, { Location: target, 'Set-Cookie': `muse_sid=${tok}; ${SIGNIN_AGE}; ${COOKIE_ATTRS}`, 'Content-Length': 0 });
    return res.end();
  }
  if (p === '/__control/signout' && m === 'GET') {
    const tok = cookies(req).muse_sid;
    if (tok) sessions.delete(tok);
    res.writeHead(302, { Location: '/', 'Set-Cookie': `muse_sid=; Max-Age=0; ${COOKIE_ATTRS}`, 'Content-Length': 0 });
    return res.end();
  }
  if (p === '/__control/session' && m === 'POST') {
    const name = String(body.account || 'default');
    return send(res, 200, { account: name, cookie: `muse_sid=${newSession(name)}` });
  }
  if (p === '/__control/account' && m === 'POST') {
    if (!body.account) return send(res, 400, { error: 'account' });
    return send(res, 200, setAccount(String(body.account), body));
  }
  if (p === '/__control/outcomes' && m === 'POST') {
    if (!body.account || !Array.isArray(body.outcomes)) return send(res, 400, { error: 'account, outcomes' });
    const acc = account(String(body.account));
    acc.queue.push(...body.outcomes);
    return send(res, 200, { queued: acc.queue.length });
  }
  if (p === '/__control/rules' && m === 'POST') {
    if (!body.account || !Array.isArray(body.rules)) return send(res, 400, { error: 'account, rules' });
    const acc = account(String(body.account));
    for (const r of body.rules) {
      if (!r || typeof r.match !== 'string' || !r.match) return send(res, 400, { error: 'rules[].match' });
    }
    acc.rules.push(...body.rules);
    return send(res, 200, { rules: acc.rules.length });
  }
  if (p === '/__control/threads' && m === 'POST') {
    if (!body.account) return send(res, 400, { error: 'account' });
    const name = String(body.account);
    account(name);
    const t = newThread(name, body.title || body.text || '');
    if (body.title) t.title = String(body.title);
    addEvent(t, 'user', body.text || 'Xin chào', []);
    const media = (body.files || []).map((f) => produceFile(t, f));
    if (media.length || body.reply) addEvent(t, 'text', body.reply || '', media);
    if (body.running) schedule(t, { hang: true });
    return send(res, 200, threadOut(t));
  }
  if ((g = /^\/__control\/threads\/([^/]+)(\/[a-z]+)?$/.exec(p))) {
    const t = threads.get(g[1]);
    if (!t) return send(res, 404, { error: 'not_found' });
    const op = g[2] || '';
    if (op === '' && m === 'GET') return send(res, 200, threadOut(t));
    if (op === '/share' && m === 'POST') {
      t.owners.add(String(body.account));
      account(String(body.account));
      return send(res, 200, threadOut(t));
    }
    if (op === '/advance' && m === 'POST') {
      if (t.pending && t.pending.timer) applyStage(t, t.pending);
      return send(res, 200, threadOut(t));
    }
    if (op === '/outcome' && m === 'POST') {
      // Adds a reply stage to the thread right away (e.g. a redone file under its old path).
      stopThread(t);
      schedule(t, Object.assign({}, body, { delayMs: body.delayMs !== undefined ? body.delayMs : 0 }));
      return send(res, 200, threadOut(t));
    }
    if (op === '/approval' && m === 'POST') {
      const owner = t.owners.values().next().value;
      const a = {
        id: crypto.randomUUID(), at: body.at !== undefined ? Number(body.at) : Date.now(),
        options: body.options !== undefined ? body.options : ['allow', 'deny'], rev: 1,
        label: body.label !== undefined ? body.label : 'Cho phép tải tệp lên?', thread: t.id, account: owner,
        stage: { approval: body, then: body.then },
      };
      if (a.options === null) delete a.options;
      approvals.set(a.id, a);
      t.status = 'running';
      if (t.pending && t.pending.timer) clearTimeout(t.pending.timer);
      t.pending = { stage: a.stage, timer: null, approval: a.id };
      return send(res, 200, { id: a.id, at: a.at, options: a.options, rev: a.rev, label: a.label, thread: t.id });
    }
  }
  if ((g = /^\/__control\/approvals\/([^/]+)\/bump$/.exec(p)) && m === 'POST') {
    const a = approvals.get(g[1]);
    if (!a) return send(res, 404, { error: 'not_found' });
    a.rev += 1;
    return send(res, 200, { id: a.id, rev: a.rev });
  }
  if (p === '/__control/files/release' && m === 'POST') {
    const released = [];
    for (const [fp, f] of files) {
      if (!f.held || (body.path !== undefined && body.path !== fp)) continue;
      f.held = false;
      released.push(fp);
      for (const w of f.waiters.splice(0)) w();
    }
    return send(res, 200, { ok: true, released });
  }
  if (p === '/__control/state' && m === 'GET') {
    return send(res, 200, {
      accounts: [...accounts.values()].map(accountOut),
      threads: [...threads.values()].map(threadOut),
    });
  }
  if (p === '/__control/journal' && m === 'GET') {
    const type = url.searchParams.get('type');
    const since = Number(url.searchParams.get('since') || 0);
    return send(res, 200, journal.filter((e) => e.seq > since && (!type || e.type === type)));
  }
  if (p === '/__control/accepted' && m === 'GET') {
    // Accepted messages, oldest first, and every text accepted more than once.
    const byText = new Map();
    for (const a of accepted) {
      if (!byText.has(a.text)) byText.set(a.text, []);
      byText.get(a.text).push(a);
    }
    const duplicates = [...byText.entries()].filter(([, list]) => list.length > 1).map(([text, list]) => ({
      text, count: list.length, accounts: list.map((a) => a.account), threads: list.map((a) => a.thread),
    }));
    return send(res, 200, { messages: accepted, duplicates });
  }
  if (p === '/__control/journal' && m === 'DELETE') {
    journal = [];
    return send(res, 200, { ok: true });
  }
  if (p === '/__control/reset' && m === 'POST') {
    for (const t of threads.values()) stopThread(t);
    resetState();
    return send(res, 200, { ok: true });
  }
  return send(res, 404, { error: 'unknown control request' });
}

// ---------------------------------------------------------------- server

function servePage(req, res, url) {
  const name = signedInAs(req);
  const load = { id: crypto.randomUUID(), account: name, broken: false };
  loads.set(load.id, load);
  note('pageLoad', { account: name, path: url.pathname, load: load.id, host: req.headers.host || '' });
  const html = Buffer.from(pageHtml({ loadId: load.id, signedIn: !!name, pollMs: POLL_MS }));
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': html.length, 'Cache-Control': 'no-store' });
  res.end(req.method === 'HEAD' ? undefined : html);
}

async function handle(req, res) {
  let url;
  try {
    url = new URL(req.url, 'https://muse.localhost');
  } catch (e) {
    return send(res, 400, { error: 'bad url' });
  }
  try {
    if (url.pathname.startsWith('/__control/')) return await handleControl(req, res, url);
    if (url.pathname.startsWith('/api/')) return await handleApi(req, res, url);
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204);
      return res.end();
    }
    if (req.method === 'GET' || req.method === 'HEAD') return servePage(req, res, url);
    return send(res, 405, { error: 'method' });
  } catch (e) {
    if (e.badJson) return send(res, 400, { error: 'bad json' });
    if (e.tooLarge) return send(res, 413, { ok: false, reason: 'too_large' });
    if (!res.headersSent) return send(res, 500, { error: String(e && e.stack || e) });
    res.destroy();
  }
}

let tls;
if (opt('--cert') && opt('--key')) tls = { cert: opt('--cert'), key: opt('--key'), ca: null };
else tls = makeCertificate();

const server = https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, (req, res) => {
  handle(req, res);
});
server.keepAliveTimeout = 5000;
server.listen(Number(opt('--port', 0)), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, ca: tls.ca || null, workdir }) + '\n');
});

function shutdown() {
  server.close();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
