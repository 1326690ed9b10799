// Shared set-up for the web page's browser tests: starts the built program with --server in a
// throw-away folder of its own (as a user would run a copy), opens the page in headless Chromium
// with every non-loopback request blocked, collects page errors, and keeps screenshots.
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, mkdirSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import { chromium } from 'playwright-core';
import { startStandin } from './muse_env.mjs';
import { track, trackFolder, endProcessesIn, removeFolder, cleanUp, scaled } from './harness.mjs';

export { cleanUp, scaled, removeFolder, track, trackFolder };

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(here, '..', '..');
export const BUILD = process.env.ZR_BUILD_DIR ? join(ROOT, process.env.ZR_BUILD_DIR) : join(ROOT, 'build');
export const APP_BIN = process.env.ZR_APP_BIN || join(BUILD, 'tarvo-video-forvex');
export const SHOTS = process.env.ZR_PAGE_SHOTS || join(BUILD, 'artifacts', 'page');
export const STATIC = join(ROOT, 'src', 'zrstudio', 'static');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the program. `env` adds to (or, with null, removes from) the inherited environment.
// The first-run tour covers the page until it is finished; tests of other things start with it
// done, as a returning user would (`tour: true` keeps the first-run state). `bin` runs another
// build of the program (for example the packaged test build that trusts the test update key).
export async function startApp({ env = {}, tour = false, bin = APP_BIN } = {}) {
  const dir = trackFolder(mkdtempSync(join(tmpdir(), 'zr-page-')));
  const appDir = join(dir, 'app');
  const home = join(dir, 'home');
  let child = null;
  let out = '';
  // Ends the program and everything working in its folder (copies it started after an update,
  // account browsers, a browser window), then removes the folder; each step whatever the
  // others do. Under the sanitizer build a report in the program's output fails the run.
  const stop = async () => {
    await cleanUp([
      ['the program', async () => {
        if (!child || child.exitCode !== null || child.signalCode !== null) return;
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), scaled(15000));
        await ended;
        clearTimeout(t);
      }],
      ['the processes left in its folder', () => { endProcessesIn(dir); }],
      ['its folder', () => removeFolder(dir)],
      ['its output', () => {
        const report = out.search(/ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
        if (report >= 0) throw new Error('sanitizer report from the program:\n' + out.slice(Math.max(0, report - 200), report + 4000));
      }],
    ]);
  };
  try {
    mkdirSync(appDir);
    mkdirSync(home);
    const exe = join(appDir, 'tarvo-video-forvex');
    copyFileSync(bin, exe);
    execFileSync('chmod', ['+x', exe]);
    // The modules an installation carries beside the program (the image library opens on the
    // first thumbnail).
    for (const m of ['tarvo-window.so', 'tarvo-images.so']) copyFileSync(join(dirname(bin), m), join(appDir, m));
    const port = await freePort();
    const full = {
      ...process.env,
      ZR_STUDIO_PORT: String(port),
      HOME: home,
      PATH: join(ROOT, 'tests', 'support', 'chrome-shim') + ':' + process.env.PATH,
      // Every outside service points at a closed loopback port unless the test gives a stand-in.
      TARVO_MUSE_HOST: 'muse.localhost:9',
      TARVO_EXT_HOST: '127.0.0.1:9',
      TARVO_IPGEO_URL: 'http://127.0.0.1:9/',
      TARVO_GUIDES_URL: 'http://127.0.0.1:9/guides',
      TARVO_UPDATE_URL: 'http://127.0.0.1:9/update',
      TARVO_STATS_URL: 'http://127.0.0.1:9/stats',
    };
    delete full.DISPLAY;
    for (const [k, v] of Object.entries(env)) {
      if (v === null) delete full[k]; else full[k] = v;
    }
    child = track(spawn(exe, ['--server'], { cwd: appDir, env: full, stdio: ['ignore', 'pipe', 'pipe'] }));
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + scaled(30000);
    for (;;) {
      if (child.exitCode !== null) throw new Error(`program ended early (${child.exitCode}):\n${out}`);
      try {
        const r = await fetch(base + '/api/status');
        if (r.ok) break;
      } catch (e) { /* not up yet */ }
      if (Date.now() > deadline) throw new Error('program did not answer:\n' + out);
      await sleep(100);
    }
    if (!tour) {
      const r = await fetch(base + '/api/settings', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ tour_done: true }),
      });
      if (!r.ok) throw new Error('could not mark the tour done: ' + r.status);
    }
    return {
      port, base, dir, appDir, home, data: join(appDir, 'data'),
      output: () => out,
      // The program's exit status once it has ended by itself (null while it runs).
      exitCode: () => child.exitCode,
      async api(method, path, body) {
        const r = await fetch(base + path, {
          method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        const text = await r.text();
        if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
        return text ? JSON.parse(text) : null;
      },
      stop,
    };
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
}

export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--no-first-run', '--disable-sync', ...extraArgs],
  });
}
// Request interception turns the browser's HTTP cache off; a measurement of cached loads blocks
// outside hosts at name resolution instead.
export const BLOCK_OUTSIDE_BY_RESOLVER = ['--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'];

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);
export function isLoopbackUrl(u) {
  try {
    const { hostname, protocol } = new URL(u);
    if (protocol === 'data:' || protocol === 'blob:' || protocol === 'about:') return true;
    return LOOPBACK.has(hostname) || hostname.endsWith('.localhost');
  } catch (e) { return false; }
}

// Opens the page at `size`, blocking every non-loopback request. `errors` collects page errors
// and console errors (a blocked outside request is not the page's fault and is left out).
export async function openPage(browser, app, { width = 1600, height = 940, route = true } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  // The program under test may run under the sanitizers on a busy machine.
  context.setDefaultTimeout(scaled(30000));
  const blocked = [];
  if (route) await context.route('**/*', (route) => {
    const u = route.request().url();
    if (isLoopbackUrl(u)) return route.continue();
    blocked.push(u);
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const loc = m.location() && m.location().url;
    if (loc && !isLoopbackUrl(loc)) return;
    // The character routes belong to another part of the program; until it has them the page
    // asks once, gets 404 and stops asking.
    if (/status of 404/.test(m.text()) && loc && /\/api\/characters(\/detect)?$/.test(loc)) return;
    errors.push('console: ' + m.text() + (loc ? ' @ ' + loc : ''));
  });
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss().catch(() => {}); });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  // quiet(): waits until none of the page's requests is on its way, then lets the page handle
  // what came back, for a check that must see a view filled from the server.
  let inflight = 0;
  page.on('request', () => { inflight += 1; });
  page.on('requestfinished', () => { inflight -= 1; });
  page.on('requestfailed', () => { inflight -= 1; });
  const quiet = async (ms = 20000) => {
    await waitFor(() => inflight <= 0, ms, 'the page\'s requests to come back');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  };
  return { context, page, errors, blocked, requests, quiet };
}

// Loads "/" and waits for the splash to leave.
export async function loadPage(page, app) {
  await page.goto(app.base + '/', { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('#splash.out', { state: 'attached', timeout: scaled(20000) });
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name + '.png') });
}

// A small real PNG (a solid colour) and a short real clip, for drops and uploads.
export function pngBytes(w = 24, h = 32, rgb = [200, 80, 240]) {
  return execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `color=c=0x${rgb.map((c) => c.toString(16).padStart(2, '0')).join('')}:s=${w}x${h}`,
    '-frames:v', '1', '-f', 'image2pipe', '-vcodec', 'png', '-'], { maxBuffer: 1 << 24 });
}
export function mp4Bytes(dir, name = 'clip.mp4') {
  const p = join(dir, name);
  if (!existsSync(p)) {
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=s=64x112:d=1:r=10', '-pix_fmt', 'yuv420p',
      '-c:v', 'libx264', p]);
  }
  return readFileSync(p);
}

// Drops files onto a drop zone the way a file manager does: a real drop event whose DataTransfer
// holds File objects.
export async function dropFiles(page, selector, files) {
  const payload = files.map((f) => ({ name: f.name, type: f.type, b64: Buffer.from(f.bytes).toString('base64') }));
  await page.evaluate(({ selector, payload }) => {
    const dt = new DataTransfer();
    for (const f of payload) {
      const bin = atob(f.b64);
      const arr = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) arr[i] = bin.charCodeAt(i);
      dt.items.add(new File([arr], f.name, { type: f.type }));
    }
    const z = document.querySelector(selector);
    z.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    z.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, { selector, payload });
}

export { sleep };

// Polls `fn` until it gives a true value; `ms` is the limit on an idle machine, scaled for slow
// builds and busy machines.
export async function waitFor(fn, ms, what) {
  const end = Date.now() + scaled(ms);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(200);
  }
}

// The account browsers of the program trust the Muse stand-in's test CA through their HOME.
export function trustCa(home, caFile) {
  const db = join(home, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', 'sql:' + db, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', 'sql:' + db, '-n', 'zr-test-ca', '-t', 'C,,', '-i', caFile]);
}

// Once the program has opened an account's own browser for its sign-in, signs that browser in at
// the stand-in as `account`, the way a user does in the window.
export async function signInAccountBrowser(app, museHost, aid, account = 'acc') {
  const portFile = join(app.data, 'chrome', aid, 'cdp_port');
  await waitFor(() => existsSync(portFile) && readFileSync(portFile, 'utf8').trim(), 60000, 'the account browser');
  const port = Number(readFileSync(portFile, 'utf8').trim().split(/\s+/)[0]);
  const cdp = await waitFor(async () => {
    try { return await chromium.connectOverCDP(`http://127.0.0.1:${port}`); } catch (e) { return null; }
  }, 30000, 'the DevTools port');
  try {
    const tab = await waitFor(() => cdp.contexts().flatMap((c) => c.pages()).find((p) => p.url().includes(museHost)), 30000, 'the Muse tab');
    await tab.goto(`https://${museHost}/__control/signin?account=${encodeURIComponent(account)}`);
  } finally {
    await cdp.close();
  }
}

// The program with the Muse stand-in as its Muse: the account browsers get a HOME whose NSS
// database trusts the stand-in's test CA. `stop()` ends both and removes that HOME.
export async function startAppWithMuse() {
  const muse = await startStandin();
  const home = trackFolder(mkdtempSync(join(tmpdir(), 'zr-page-home-')));
  let app = null;
  const stop = () => cleanUp([
    ['the program', () => app && app.stop()],
    ['the account browsers\' home', () => removeFolder(home)],
    ['the Muse stand-in', () => muse.stop()],
  ]);
  try {
    trustCa(home, muse.ca);
    app = await startApp({ env: { TARVO_MUSE_HOST: muse.host, HOME: home } });
    return { muse, app, stop };
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
}

// Signs an account in the way a user does: the program opens the account's browser for the
// sign-in, the user signs in there as `account`, and the program sees the account ready.
export async function signIn(app, museHost, aid, account = 'acc') {
  await app.api('POST', `/api/accounts/${aid}/login`, {});
  await signInAccountBrowser(app, museHost, aid, account);
  await waitFor(async () => (await app.api('GET', '/api/accounts')).accounts.find((a) => a.id === aid && a.status === 'ok'), 60000, 'the sign-in');
}
