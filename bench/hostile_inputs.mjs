// What hostile outside hosts and hostile request bodies cost the running program: for each input,
// the longest answer time of GET /api/status while the input is read (polled every 50 ms), how
// long the hostile request itself took, and the program's peak resident memory (VmHWM) of a start
// that read only that input. Outside hosts are one loopback server of this script's own that
// floods, drips or sends objects of very many members.
//
//   node bench/hostile_inputs.mjs build-rel/tarvo-video-forvex [baseline/tarvo-video-forvex]
//
// Each program is copied into a scratch folder of its own and started there with --server; a
// second program (an earlier build) is measured the same way, one scenario after the other.
// A request still unanswered after LIMIT_MS is reported as "> LIMIT_MS" and its program killed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const LIMIT_MS = Number(process.env.ZR_BENCH_LIMIT_MS || 30000);

function manyMembers(n, first) {
  const parts = [first];
  for (let i = 0; i < n; ++i) parts.push(`"m${i}":0`);
  return '{' + parts.join(',') + '}';
}

// The hostile outside host: what it answers depends on the path (or, as a proxy, on the
// absolute address it is asked for).
function hostileHost() {
  const guidesMembers = manyMembers(300000, '"guides":[]');
  const server = http.createServer((req, res) => {
    const url = req.url;
    if (url.includes('/ip-long')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ status: 'success', query: 'q'.repeat(50 * 2 ** 20), country: 'X' }));
    } else if (url.includes('/guides-members')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(guidesMembers);
    } else if (url.includes('/guides-flood') || url.includes('/json/')) {
      // 300 MB for the guides, 500 MB as the IP answer, sent as fast as they are taken.
      const total = url.includes('/json/') ? 500 * 2 ** 20 : 300 * 2 ** 20;
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': String(total) });
      const chunk = Buffer.alloc(2 ** 20, 'x');
      let sent = 0;
      const pump = () => {
        while (sent < total) {
          sent += chunk.length;
          if (!res.write(chunk)) return res.once('drain', pump);
        }
        res.end();
      };
      res.on('close', () => { sent = total; });
      pump();
    } else if (url.includes('/guides-drip')) {
      // One byte every 2 s, for ever.
      res.writeHead(200, { 'Content-Type': 'application/json' });
      const t = setInterval(() => res.write(' '), 2000);
      res.on('close', () => clearInterval(t));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

function request(port, method, target, body, timeoutMs = LIMIT_MS) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const headers = body === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent: false }, (res) => {
      let size = 0;
      res.on('data', (c) => { size += c.length; });
      res.on('end', () => resolve({ status: res.statusCode, size, ms: performance.now() - t0 }));
    });
    req.setTimeout(timeoutMs, () => {
      req.destroy();
      resolve({ status: 0, size: 0, ms: performance.now() - t0 });
    });
    req.on('error', () => resolve({ status: 0, size: 0, ms: performance.now() - t0 }));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function vmKb(pid, field) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
    return m ? Number(m[1]) : -1;
  } catch {
    return -1;
  }
}

// Starts a copy of `program` with --server, its guides address at `guidesPath` of the hostile host
// and its IP service behind `ipPath` (the hostile host is then the proxy that answers).
async function startProgram(program, hostPort, guidesPath, ipPath) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zr-hostile-'));
  const exe = path.join(dir, path.basename(program));
  fs.copyFileSync(program, exe);
  fs.chmodSync(exe, 0o755);
  const port = await freePort();
  const base = `http://127.0.0.1:${hostPort}`;
  const env = { ...process.env, ZR_STUDIO_PORT: String(port), TARVO_GUIDES_URL: `${base}${guidesPath || '/none'}`,
    TARVO_IPGEO_URL: `http://ipgeo.invalid${ipPath || ''}`, TARVO_UPDATE_URL: `${base}/updates/`,
    TARVO_STATS_URL: `${base}/stats`, TARVO_MUSE_HOST: '127.0.0.1:1', TARVO_EXT_HOST: '127.0.0.1:1' };
  delete env.DISPLAY;
  const child = spawn(exe, ['--server'], { cwd: dir, env, stdio: 'ignore' });
  for (let i = 0; i < 300; ++i) {
    if ((await request(port, 'GET', '/api/status', undefined, 1000)).status === 200) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return { child, port, dir, hostPort };
}

function stopProgram(p) {
  p.child.kill('SIGKILL');
  fs.rmSync(p.dir, { recursive: true, force: true });
}

// Polls the status route while `work` runs; the longest answer time.
async function whileReading(port, work) {
  let stop = false;
  let worst = 0;
  const poll = (async () => {
    while (!stop) {
      const r = await request(port, 'GET', '/api/status', undefined, LIMIT_MS);
      worst = Math.max(worst, r.ms);
      await new Promise((res) => setTimeout(res, 50));
    }
  })();
  const t0 = performance.now();
  const out = await work();
  const took = performance.now() - t0;
  stop = true;
  await poll;
  return { worst, took, out };
}

// Bodies are made before any timing: building them holds this script's own loop.
const FILM_BODY = manyMembers(330000, '"idea":"x"');
const UPLOAD_BODY = JSON.stringify({ name: 'p.png', data: 'A'.repeat(60 * 1000 * 1000) });

const scenarios = [
  ['330,000-member body to /api/writer/film', async (p) =>
    request(p.port, 'POST', '/api/writer/film', FILM_BODY)],
  ['guides list of 300,000 members', async (p) => request(p.port, 'GET', '/api/guides'), '/guides-members'],
  ['guides host sending 300 MB', async (p) => request(p.port, 'GET', '/api/guides'), '/guides-flood'],
  ['12 guides calls to a host dripping a byte every 2 s, then /api/update/check', async (p) => {
    const calls = [];
    for (let i = 0; i < 12; ++i) calls.push(request(p.port, 'GET', '/api/guides'));
    await new Promise((r) => setTimeout(r, 1000));
    const check = await request(p.port, 'GET', '/api/update/check');
    await Promise.all(calls);
    return check;
  }, '/guides-drip'],
  ['IP check through a proxy answering 500 MB', async (p) => {
    await request(p.port, 'POST', '/api/proxies', JSON.stringify({ text: `127.0.0.1:${p.hostPort}` }));
    return request(p.port, 'POST', '/api/proxies/check');
  }, null, ''],
  ['IP answer of 50 MB, then GET /api/proxies', async (p) => {
    await request(p.port, 'POST', '/api/proxies', JSON.stringify({ text: `127.0.0.1:${p.hostPort}` }));
    await request(p.port, 'POST', '/api/proxies/check');
    return request(p.port, 'GET', '/api/proxies');
  }, null, '/ip-long'],
  ['upload of a 45 MB picture (60 MB of Base64)', async (p) =>
    request(p.port, 'POST', '/api/refs/upload', UPLOAD_BODY)],
];

async function main() {
  const programs = process.argv.slice(2);
  if (!programs.length) throw new Error('usage: node bench/hostile_inputs.mjs PROGRAM [BASELINE]');
  const host = await hostileHost();
  for (const [name, run, guidesPath, ipPath] of scenarios) {
    for (const program of programs) {
      // The outside addresses are read once at start: each scenario starts its own program.
      const q = await startProgram(program, host.address().port, guidesPath, ipPath);
      const idleKb = vmKb(q.child.pid, 'VmHWM');
      const { worst, took, out } = await whileReading(q.port, () => run(q));
      const peakKb = vmKb(q.child.pid, 'VmHWM');
      const rssKb = vmKb(q.child.pid, 'VmRSS');
      const fmt = (ms) => (ms >= LIMIT_MS ? `> ${LIMIT_MS / 1000} s` : `${(ms / 1000).toFixed(2)} s`);
      // A scenario of several requests reports the one its name ends with.
      console.log(`${name} | ${program}: status worst ${fmt(worst)}, request ${fmt(out.ms ?? took)} ` +
        `(HTTP ${out.status}, ${out.size} bytes), peak ${(peakKb / 1024).toFixed(0)} MB ` +
        `(idle ${(idleKb / 1024).toFixed(0)} MB), resident after ${(rssKb / 1024).toFixed(0)} MB`);
      stopProgram(q);
    }
  }
  host.close();
  host.closeAllConnections?.();
  process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
