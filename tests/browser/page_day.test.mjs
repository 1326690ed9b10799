// A day's use of the page at volume: a library of many results made through the Muse stand-in,
// a long library seeded on disk, outside hosts that accept connections and never answer, and the
// program stopped under the page and started again. Every non-loopback request of the page is
// blocked (or, for the font, sent to a loopback server that never answers); page errors fail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import {
  startApp, startAppWithMuse, signIn, launchBrowser, openPage, loadPage, shot, waitFor, pngBytes, BLOCK_OUTSIDE_BY_RESOLVER,
} from './page_env.mjs';

const SIZES = [[1600, 940], [1240, 800], [900, 800]];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

async function openView(page, view) {
  await page.click(`.nav[data-view="${view}"]`);
  await page.waitForSelector(`#v-${view}.on`);
}

// Follows the page's picture requests (thumbnails and All Media pictures): how many are on their
// way at once at most, and which addresses were asked for.
function watchPictures(page) {
  const w = { inflight: 0, peak: 0, urls: [] };
  const isPic = (r) => /\/thumb\/|\/api\/am\/(thumb|media)/.test(r.url());
  page.on('request', (r) => {
    if (!isPic(r)) return;
    w.inflight += 1;
    w.peak = Math.max(w.peak, w.inflight);
    w.urls.push(new URL(r.url()).pathname + new URL(r.url()).search);
  });
  const done = (r) => { if (isPic(r)) w.inflight -= 1; };
  page.on('requestfinished', done);
  page.on('requestfailed', done);
  return w;
}

// What the library's grid shows: the tiles' boxes, the grid's own box and its scroll room.
function libraryLayout(page) {
  return page.evaluate(() => {
    const grid = document.getElementById('lib-grid');
    const g = grid.getBoundingClientRect();
    const tiles = [...grid.querySelectorAll('.tile')].map((t) => {
      const m = t.querySelector('.media').getBoundingClientRect();
      const img = t.querySelector('img');
      // The tile clips what it holds: its own height is what is seen of the picture.
      return { w: m.width, h: Math.min(m.height, t.getBoundingClientRect().height), top: m.top, bottom: m.bottom, wide: t.querySelector('.media').classList.contains('wide'),
        pic: img.dataset.pic || '', loaded: img.complete && img.naturalWidth > 0 };
    });
    return { top: g.top, bottom: g.bottom, scroll: grid.scrollHeight, client: grid.clientHeight, tiles };
  });
}

function assertAspect(t, what) {
  const want = t.wide ? 9 / 16 : 16 / 9;
  assert.ok(Math.abs(t.h / t.w - want) < 0.03, `${what}: ${t.w}×${t.h} keeps ${t.wide ? '16:9' : '9:16'}`);
  assert.ok(t.w >= 179.5, `${what}: ${t.w} px wide, at least 180`);
}

test('sixty results made through Muse: the library keeps their aspect, scrolls to the last, and the page stays answering', async () => {
  const env = await startAppWithMuse();
  const { app, muse } = env;
  try {
    const { id: aid } = await app.api('POST', '/api/accounts', {});
    await signIn(app, muse.host, aid);
    const N = 21;
    const three = { delayMs: 100, files: [1, 2, 3].map(() => ({ kind: 'image', width: 90, height: 160 })) };
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: Array.from({ length: N }, () => three) });

    const { page, errors, context } = await openPage(browser, app);
    try {
      await loadPage(page, app);
      await page.fill('#prompts', Array.from({ length: N }, (_, i) => `Cảnh số ${i + 1} trong ngày`).join('\n'));
      await page.click('#add-run');
      await page.waitForFunction((n) => document.querySelectorAll('#tasks .trow .dot.s-done').length === n, N, { timeout: 600000 });
      const pics = watchPictures(page);

      // The first visit of the library: the thumbnails are made now, while a status request of the
      // page itself gets through at once.
      await openView(page, 'library');
      await page.waitForFunction((n) => document.querySelectorAll('#lib-grid .tile').length === n, N * 3);
      assert.equal(await page.textContent('#lib-n-all'), String(N * 3));
      const [pageMs, directMs] = await Promise.all([
        page.evaluate(async () => { const t0 = performance.now(); await (await fetch('/api/status')).json(); return performance.now() - t0; }),
        (async () => { const t0 = performance.now(); await (await fetch(app.base + '/api/status')).json(); return performance.now() - t0; })(),
      ]);
      assert.ok(pageMs < 1000 + 3 * directMs, `the page's status request took ${pageMs.toFixed(0)} ms (directly ${directMs.toFixed(0)} ms)`);

      // Pictures come for the tiles in view, a few at a time; those far below are not asked for.
      let lay = await libraryLayout(page);
      const inView = lay.tiles.filter((t) => t.top < lay.bottom && t.bottom > lay.top);
      assert.ok(inView.length >= 6, `${inView.length} tiles in view`);
      await waitFor(async () => (await libraryLayout(page)).tiles.filter((t) => t.top < lay.bottom && t.bottom > lay.top).every((t) => t.loaded), 60000, 'the pictures in view');
      lay = await libraryLayout(page);
      const far = lay.tiles.filter((t) => t.top > lay.bottom + 1000);
      assert.ok(far.length > 0, 'some tiles lie far below the view');
      for (const t of far) assert.ok(!pics.urls.includes(t.pic), 'a picture far below the view was asked for: ' + t.pic);
      assert.ok(pics.peak <= 3, `${pics.peak} pictures on their way at once`);
      assert.ok(lay.scroll > lay.client + 200, `the grid scrolls (${lay.scroll} > ${lay.client})`);
      lay.tiles.forEach((t, i) => assertAspect(t, 'tile ' + i));

      // The last result scrolls into view, with its picture.
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        await page.locator('#lib-grid .tile').first().scrollIntoViewIfNeeded();
        await shot(page, `day-library-${w}x${h}`);
        const last = page.locator('#lib-grid .tile').last();
        await last.scrollIntoViewIfNeeded();
        await page.waitForFunction(() => { const i = document.querySelector('#lib-grid .tile:last-child img'); return i.complete && i.naturalWidth > 0; }, null, { timeout: 60000 });
        lay = await libraryLayout(page);
        const t = lay.tiles[lay.tiles.length - 1];
        assert.ok(t.top >= lay.top - 1 && t.bottom <= lay.bottom + 1, `${w}×${h}: the last tile is in view (${t.top}–${t.bottom} in ${lay.top}–${lay.bottom})`);
        lay.tiles.forEach((x, i) => assertAspect(x, `${w}×${h} tile ${i}`));
        await shot(page, `day-library-${w}x${h}-end`);
      }
      assert.ok(pics.peak <= 3, `${pics.peak} pictures on their way at once`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await env.stop();
  }
});

// Results written the way finished tasks leave them: files in the output folder and the tasks'
// rows pointing at them.
async function seedResults(app, groups) {
  const root = (await app.api('GET', '/api/settings')).output_dir_effective;
  const png = pngBytes(18, 32);
  const sql = [];
  let n = 0;
  for (const g of groups) {
    const files = [];
    mkdirSync(join(root, 'seed', g.ratio.replace(':', 'x')), { recursive: true });
    for (let i = 0; i < g.count; i++) {
      const rel = `seed/${g.ratio.replace(':', 'x')}/r${String(n++).padStart(5, '0')}.png`;
      writeFileSync(join(root, rel), png);
      files.push(rel);
    }
    sql.push(`UPDATE tasks SET status='done', ratio='${g.ratio}', outputs='${JSON.stringify(files)}' WHERE id='${g.id}';`);
  }
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(app.data, 'studio.db'), sql.join('\n')]);
  return root;
}

test('a library of more than two thousand results shows them all, asking only for the pictures in view', async () => {
  const app = await startApp();
  try {
    const { projects } = await app.api('GET', '/api/projects');
    const pid = projects[0].id;
    await app.api('POST', '/api/tasks', { project_id: pid, kind: 'image', prompts: ['Dọc', 'Ngang'], ratio: '9:16' });
    const tasks = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.sort((a, b) => a.seq - b.seq);
    await seedResults(app, [{ id: tasks[0].id, ratio: '9:16', count: 2040 }, { id: tasks[1].id, ratio: '16:9', count: 12 }]);
    const total = 2052;
    const { page, errors, context } = await openPage(browser, app, { width: 1240, height: 800 });
    try {
      await loadPage(page, app);
      const pics = watchPictures(page);
      await openView(page, 'library');
      await page.waitForFunction((n) => document.querySelectorAll('#lib-grid .tile').length === n, total, { timeout: 60000 });
      assert.equal(await page.textContent('#lib-n-all'), String(total));
      let lay = await libraryLayout(page);
      await waitFor(async () => (await libraryLayout(page)).tiles.filter((t) => t.top < lay.bottom && t.bottom > lay.top).every((t) => t.loaded), 60000, 'the pictures in view');
      assert.ok(pics.urls.length < 100, `${pics.urls.length} pictures asked for with ${total} tiles`);
      assert.ok(pics.peak <= 3, `${pics.peak} pictures on their way at once`);
      // Both aspects, and the very last result reachable.
      const wide = lay.tiles.filter((t) => t.wide);
      assert.equal(wide.length, 12);
      lay.tiles.slice(0, 40).concat(wide).forEach((t, i) => assertAspect(t, 'tile ' + i));
      await page.locator('#lib-grid .tile').last().scrollIntoViewIfNeeded();
      await page.waitForFunction(() => { const i = document.querySelector('#lib-grid .tile:last-child img'); return i.complete && i.naturalWidth > 0; }, null, { timeout: 60000 });
      lay = await libraryLayout(page);
      assertAspect(lay.tiles[lay.tiles.length - 1], 'the last tile');
      assert.ok(pics.urls.length < 200, `${pics.urls.length} pictures asked for after the scroll to the end`);
      await shot(page, 'day-library-2052-end');
      // The kind chips show each part whole.
      await page.click('#lib-kind button[data-k="video"]');
      await page.waitForSelector('#lib-grid .empty');
      await page.click('#lib-kind button[data-k=""]');
      await page.waitForFunction((n) => document.querySelectorAll('#lib-grid .tile').length === n, total);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await app.stop();
  }
});

test('outside hosts that accept and never answer: the splash leaves and the page works in the system fonts', async () => {
  // Accepts every connection and never sends a byte.
  const held = [];
  const sink = net.createServer((s) => { held.push(s); s.on('error', () => {}); });
  await new Promise((r) => sink.listen(0, '127.0.0.1', r));
  const port = sink.address().port;
  const app = await startApp();
  const slow = await launchBrowser([
    `--host-resolver-rules=MAP fonts.googleapis.com 127.0.0.1:${port}, MAP fonts.gstatic.com 127.0.0.1:${port}, ` + BLOCK_OUTSIDE_BY_RESOLVER[0].split('=')[1],
  ]);
  try {
    const { page, errors, context } = await openPage(slow, app, { route: false });
    try {
      await loadPage(page, app);
      // The page's script ran: projects are listed and a view switches.
      await page.waitForFunction(() => document.querySelectorAll('#project option').length >= 1);
      await openView(page, 'settings');
      assert.ok(held.length >= 1, 'the font host was reached and held');
      assert.equal(await page.$eval('#font-css', (l) => l.sheet === null && l.media === 'print'), true, 'the font sheet is still on its way');
      const font = await page.$eval('body', (b) => getComputedStyle(b).fontFamily);
      assert.match(font, /Segoe UI|system-ui|sans-serif/);
      await shot(page, 'day-font-never-answers');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await slow.close();
    for (const s of held) s.destroy();
    sink.close();
    await app.stop();
  }
});

// The running copy of the program started for `app`: its process id and environment.
function programOf(app) {
  const exe = join(app.appDir, 'tarvo-video-forvex');
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readlinkSync(`/proc/${d}/exe`) !== exe) continue;
      const env = Object.fromEntries(readFileSync(`/proc/${d}/environ`, 'utf8').split('\0').filter(Boolean)
        .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)]));
      return { pid: Number(d), exe, env };
    } catch (e) { /* gone or not ours */ }
  }
  throw new Error('the program is not running');
}

test('the program killed under the page: a notice within seconds, gone with fresh views once it is back', async () => {
  const app = await startApp();
  let killed = false;
  let again = null;
  let againOut = '';
  try {
    const { page, errors, context } = await openPage(browser, app);
    try {
      await loadPage(page, app);
      await page.waitForFunction(() => document.querySelectorAll('#project option').length >= 1);
      assert.ok(!(await page.isVisible('#link-lost')));
      const prog = programOf(app);
      process.kill(prog.pid, 'SIGKILL');
      killed = true;
      const t0 = Date.now();
      await page.waitForSelector('#link-lost.on', { timeout: 15000 });
      const noticeMs = Date.now() - t0;
      assert.ok(noticeMs < 10000, `the notice came after ${noticeMs} ms`);
      assert.equal(await page.textContent('#link-lost b'), 'Mất kết nối tới chương trình');
      assert.match(await page.textContent('#link-lost span'), /tự cập nhật khi chương trình chạy lại/);
      await shot(page, 'day-program-stopped');

      // While it is down the project is renamed on disk; the page shows the new name once the
      // program is back, without a reload.
      execFileSync('sqlite3', [join(app.data, 'studio.db'), "UPDATE projects SET name='Dự án sau khi mở lại'"]);
      again = spawn(prog.exe, ['--server'], { cwd: app.appDir, env: prog.env, stdio: ['ignore', 'pipe', 'pipe'] });
      again.stdout.on('data', (d) => { againOut += d; });
      again.stderr.on('data', (d) => { againOut += d; });
      await page.waitForSelector('#link-lost', { state: 'hidden', timeout: 60000 });
      await page.waitForFunction(() => document.querySelector('#project option:checked').textContent === 'Dự án sau khi mở lại', null, { timeout: 15000 });
      assert.equal(await page.evaluate(() => document.body.classList.contains('link-down')), false);
      await shot(page, 'day-program-back');
      // The page's "cannot reach" messages while down are not page errors; nothing else is. A
      // request under way when the program was killed ends reset, the later ones refused.
      assert.deepEqual(errors.filter((e) => !/Failed to load resource: net::ERR_CONNECTION_(REFUSED|RESET)/.test(e)), []);
    } finally {
      await context.close();
    }
  } finally {
    if (again && again.exitCode === null) {
      again.kill('SIGTERM');
      const t = setTimeout(() => again.kill('SIGKILL'), 15000);
      await new Promise((r) => (again.exitCode !== null ? r() : again.once('exit', r)));
      clearTimeout(t);
    }
    // The first copy was killed: its folder is removed here (its own stop waits for a normal end).
    if (killed) rmSync(app.dir, { recursive: true, force: true }); else await app.stop();
    const report = againOut.search(/ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:/);
    if (report >= 0) throw new Error('sanitizer report from the program started again:\n' + againOut.slice(Math.max(0, report - 200), report + 4000));
  }
});

// The update dialog over a program that stops answering. The program's own update routes are
// answered here (a download under way, then one ready to install), and "unreachable" is a refused
// request; the page's clock is moved on over the long waits.
test('the update dialog says when the program cannot be reached while downloading, and when the restart does not come', async () => {
  const app = await startApp();
  try {
    const { page, errors, context } = await openPage(browser, app);
    try {
      const net = { down: false, state: 'downloading', statusDown: false };
      const json = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
      await context.route('**/api/update/**', (route) => {
        const path = new URL(route.request().url()).pathname;
        if (net.down) return route.abort('connectionrefused');
        if (path === '/api/update/check') return json(route, { available: true, version: '0.3.99', current: '0.3.22', size: 0 });
        if (path === '/api/update/status') return json(route, { version: '0.3.99', current: '0.3.22', state: net.state, progress: 40, notes: 'Ghi chú', checked_at: 1 });
        if (path === '/api/update/apply') return json(route, { ok: true });
        return route.continue();
      });
      await context.route('**/api/status', (route) => (net.statusDown ? route.abort('connectionrefused') : route.continue()));
      await page.clock.install();
      await loadPage(page, app);
      await openView(page, 'settings');
      await page.click('#upd-check');
      await page.waitForSelector('#updm.on');
      await page.waitForFunction(() => document.getElementById('u-msg').textContent === 'Đang tải bản mới…');

      // Unreachable during the download: said at once, and given up after a while.
      net.down = true;
      await page.waitForFunction(() => /Không kết nối được tới chương trình — đang thử lại/.test(document.getElementById('u-msg').textContent), null, { timeout: 15000 });
      assert.equal(await page.isDisabled('#u-go'), true);
      await shot(page, 'day-update-unreachable');
      await page.clock.fastForward('01:05');
      await page.waitForFunction(() => /Mất kết nối tới chương trình khi đang tải bản mới/.test(document.getElementById('u-msg').textContent), null, { timeout: 15000 });
      assert.equal(await page.isDisabled('#u-go'), false);
      assert.equal(await page.textContent('#u-go'), 'Thử lại');

      // Ready and installed, but the program never closes: said when the wait runs out.
      net.down = false;
      net.state = 'ready';
      await page.click('#u-go');
      await page.waitForFunction(() => /Đã cài bản mới/.test(document.getElementById('u-msg').textContent));
      await page.clock.fastForward('10:05');
      await page.waitForFunction(() => /App chưa đóng để cài bản mới sau 10 phút/.test(document.getElementById('u-msg').textContent), null, { timeout: 15000 });
      assert.equal(await page.textContent('#u-go'), 'Cài đặt ngay');
      assert.equal(await page.isDisabled('#u-go'), false);

      // Installed again; this time the program closes and never answers again.
      await page.click('#u-go');
      await page.waitForFunction(() => /Đã cài bản mới/.test(document.getElementById('u-msg').textContent));
      net.statusDown = true;
      await page.waitForSelector('#link-lost.on', { timeout: 15000 });
      await page.clock.fastForward('10:05');
      await page.waitForFunction(() => /App đã đóng nhưng chưa mở lại sau 10 phút/.test(document.getElementById('u-msg').textContent), null, { timeout: 15000 });
      await shot(page, 'day-update-restart-late');
      assert.equal(await page.textContent('#u-go'), 'Chờ app mở lại');
      // Opened by hand later: the page finds it and reloads.
      const reloaded = page.waitForEvent('load', { timeout: 30000 });
      net.statusDown = false;
      await reloaded;
      await page.waitForSelector('#splash.out', { state: 'attached', timeout: 20000 });
      assert.deepEqual(errors.filter((e) => !/Failed to load resource: net::ERR_CONNECTION_REFUSED/.test(e)), []);
    } finally {
      await context.close();
    }
  } finally {
    await app.stop();
  }
});
