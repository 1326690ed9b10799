// The page in narrow and wide windows, in both languages: every row and control of the studio's
// queue, the accounts, the library and All Media stays readable and inside its card, the floating
// result detail leaves the run controls in reach and can be closed, and the guides say when their
// host cannot be reached. The real program with --server; every non-loopback request of the page
// is blocked, page errors fail, and screenshots are kept for each window size and language.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, launchBrowser, openPage, loadPage, shot, waitFor, pngBytes, cleanUp } from './page_env.mjs';

const SIZES = [[1600, 940], [1240, 800], [900, 700]];
const LANGS = ['vi', 'en'];
const LONG = 'Một cô gái đi dạo trên phố cổ Hội An lúc hoàng hôn, đèn lồng đỏ treo dọc mái hiên, mưa phùn nhẹ, máy quay lia chậm theo bước chân';

// The guides' host: each request waits until the test answers it or breaks the connection, so the
// page is seen while it waits, whatever the machine's speed.
function guidesHost() {
  const waiting = [];
  const server = http.createServer((req, res) => { waiting.push({ req, res }); });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    waiting,
    // The next request still waiting for its answer (one the program gave up on is passed over).
    async next() {
      for (;;) {
        await waitFor(() => waiting.length > 0, 30000, 'a guides request');
        const w = waiting.shift();
        if (!w.req.socket.destroyed) return w;
      }
    },
    async answer(body) {
      const { res } = await this.next();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    },
    async fail() {
      const { req } = await this.next();
      req.socket.destroy();
    },
    close() { for (const w of waiting) w.req.socket.destroy(); server.close(); server.closeAllConnections(); },
  })));
}

let app;
let browser;
let guides;
before(async () => {
  guides = await guidesHost();
  app = await startApp({ env: { TARVO_GUIDES_URL: `http://127.0.0.1:${guides.port}/guides` } });
  browser = await launchBrowser();
  // Three accounts, a queue of long prompts with tags, and a library of results.
  for (let i = 0; i < 3; i++) await app.api('POST', '/api/accounts', {});
  const pid = (await app.api('GET', '/api/projects')).projects[0].id;
  await app.api('POST', '/api/tasks', { project_id: pid, kind: 'image', prompts: [1, 2, 3, 4].map((i) => `${i}. ${LONG}`), ratio: '16:9', run: false });
  await app.api('POST', '/api/tasks', { project_id: pid, kind: 'video', prompts: [`5. ${LONG}`], ratio: '9:16', run: false });
  const tasks = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.filter((t) => t.kind === 'image').slice(0, 2);
  const root = (await app.api('GET', '/api/settings')).output_dir_effective;
  mkdirSync(join(root, 'seed'), { recursive: true });
  const sql = tasks.map((t, i) => {
    const files = [0, 1, 2].map((k) => `seed/r${i}${k}.png`);
    for (const f of files) writeFileSync(join(root, f), pngBytes(32, 18));
    return `UPDATE tasks SET status='done', outputs='${JSON.stringify(files)}' WHERE id='${t.id}';`;
  });
  execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(app.data, 'studio.db'), sql.join('\n')]);
});
after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  ['the program', () => app && app.stop()],
  ['the guides host', () => guides && guides.close()],
]));

// `expected` names the refusals a test provokes on purpose (Chromium logs each as a failed load).
async function withPage(size, lang, fn, expected = /^$/) {
  await app.api('POST', '/api/lang', { lang });
  const p = await openPage(browser, app, { width: size[0], height: size[1] });
  try {
    await loadPage(p.page, app);
    await fn(p);
    assert.deepEqual(p.errors.filter((e) => !(/status of 4\d\d /.test(e) && expected.test(e.split(' @ ')[1] || ''))), []);
  } finally {
    await p.context.close();
  }
}
// `fn` once in every window size and language, with the tag that names its screenshots.
async function inEveryWindow(fn) {
  for (const lang of LANGS) {
    for (const size of SIZES) await withPage(size, lang, (p) => fn({ ...p, lang, size, tag: `${lang}-${size[0]}` }));
  }
}
// The studio once its queue of four tasks is drawn and the page is quiet.
async function queueDrawn({ page, quiet }) {
  await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 4);
  await quiet();
}
async function openView(page, view) {
  await page.click(`.nav[data-view="${view}"]`);
  await page.waitForFunction((v) => document.querySelector(`.nav[data-view="${v}"]`).classList.contains('on'), view);
}

// What does not fit in one view: texts cut off, boxes outside their row or card or the window,
// boxes drawn over each other. Each fault is named, so a failure says what and where.
function layoutFaults(page, view) {
  return page.evaluate((view) => {
    const faults = [];
    const box = (e) => e.getBoundingClientRect();
    const inside = (a, b, what) => {
      if (a.left < b.left - 1 || a.right > b.right + 1) faults.push(`${what}: ${Math.round(a.left)}–${Math.round(a.right)} outside ${Math.round(b.left)}–${Math.round(b.right)}`);
    };
    const overlap = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
    const uncut = (e, what) => { if (e.scrollWidth > e.clientWidth + 1) faults.push(`${what} cut: "${e.textContent.trim()}" ${e.scrollWidth} in ${e.clientWidth}`); };
    const win = { left: 0, right: window.innerWidth };
    if (view === 'queue') {
      const rows = [...document.querySelectorAll('#tasks .trow')];
      if (rows.length !== 4) faults.push(`${rows.length} rows`);
      const card = box(document.querySelector('.queue'));
      rows.forEach((r, i) => {
        const rb = box(r);
        inside(rb, card, `row ${i}`);
        uncut(r, `row ${i}`);
        const p = r.querySelector('.p');
        if (box(p).width < 80) faults.push(`row ${i}: prompt ${Math.round(box(p).width)} px wide`);
        for (const c of r.children) inside(box(c), rb, `row ${i} ${c.className}`);
        const st = box(r.querySelector('.st'));
        for (const tag of r.querySelectorAll('.meta .tag')) {
          if (overlap(box(tag), st)) faults.push(`row ${i}: tag "${tag.textContent}" over the state`);
          inside(box(tag), rb, `row ${i} tag`);
        }
        for (const s of r.querySelectorAll('.st > span')) uncut(s, `row ${i} state`);
      });
    } else if (view === 'any') {
      // Every visible control of the view lies in its card and in the window; no card scrolls sideways.
      for (const c of document.querySelectorAll('.view.on .card')) {
        if (!c.offsetParent) continue;
        const cb = box(c);
        inside(cb, win, `card ${c.className}`);
        for (const b of c.querySelectorAll('.card-b')) if (b.scrollWidth > b.clientWidth + 1) faults.push(`${c.className}: its body scrolls sideways ${b.scrollWidth} in ${b.clientWidth}`);
        for (const e of c.querySelectorAll('button, input, select, textarea')) {
          if (!e.offsetParent || e.closest('.menu, .hide') || e.type === 'file') continue;
          inside(box(e), cb, `${e.id || e.className || e.tagName} "${(e.textContent || e.placeholder || '').trim().slice(0, 30)}"`);
        }
      }
    } else if (view === 'accounts') {
      const rows = [...document.querySelectorAll('#acc-table .acc')];
      if (rows.length !== 3) faults.push(`${rows.length} account rows`);
      const card = box(document.querySelector('#v-accounts .card-b'));
      rows.forEach((r, i) => {
        const rb = box(r);
        inside(rb, card, `account ${i}`);
        uncut(r, `account ${i}`);
        for (const c of r.children) inside(box(c), rb, `account ${i} ${c.className}`);
        for (const b of r.querySelectorAll('button')) { inside(box(b), card, `account ${i} button "${b.textContent}"`); inside(box(b), win, 'in the window'); uncut(b, `account ${i} button`); }
        for (const b of r.querySelectorAll('.sess > *')) inside(box(b), rb, `account ${i} state`);
      });
      for (const b of document.querySelectorAll('.acc-bar > *')) inside(box(b), card, `limits bar ${b.className || b.tagName}`);
    } else if (view === 'library') {
      const tiles = [...document.querySelectorAll('#lib-grid .tile')];
      if (tiles.length !== 6) faults.push(`${tiles.length} tiles`);
      tiles.forEach((t, i) => {
        for (const b of t.querySelectorAll('.tile-acts button')) { inside(box(b), box(t), `tile ${i} "${b.textContent}"`); uncut(b, `tile ${i} button`); }
      });
      for (const b of document.querySelectorAll('#v-library .card-h button')) inside(box(b), win, `"${b.textContent}"`);
    } else if (view === 'allmedia') {
      const title = document.querySelector('.am-left .card-h h2 > span:not(.am-count)');
      uncut(title, 'the conversations title');
      inside(box(title), box(document.querySelector('.am-left')), 'the conversations title');
      const bar = box(document.getElementById('am-bar'));
      for (const c of document.getElementById('am-bar').children) if (c.offsetParent) inside(box(c), bar, `composer ${c.id || c.className}`);
      const sel = document.getElementById('am-ratio');
      const cs = getComputedStyle(sel);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const text = ctx.measureText(sel.selectedOptions[0].textContent).width;
      // The selected ratio, its padding and the list's arrow.
      if (sel.clientWidth < text + 30) faults.push(`the ratio list ${sel.clientWidth} px for "${sel.selectedOptions[0].textContent}" (${Math.round(text)} px)`);
      const send = box(document.getElementById('am-send'));
      if (send.width < 36 || Math.abs(send.width - send.height) > 1) faults.push(`the send button ${send.width}×${send.height}`);
      inside(send, win, 'the send button');
    }
    return faults;
  }, view);
}

test('narrow and wide windows, both languages: every view keeps its controls inside its cards', async () => {
  await inEveryWindow(async ({ page, tag }) => {
    for (const view of ['image', 'video', 'remix', 'characters', 'library', 'accounts', 'guides', 'settings', 'allmedia']) {
      await openView(page, view);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.deepEqual(await layoutFaults(page, 'any'), [], `${view} ${tag}`);
    }
  });
});

test('narrow and wide windows, both languages: queue, accounts, library and All Media rows wrap rather than clip', async () => {
  await inEveryWindow(async (p) => {
    const { page, quiet, tag } = p;
    await queueDrawn(p);
    await shot(page, `narrow-queue-${tag}`);
    assert.deepEqual(await layoutFaults(page, 'queue'), [], `queue ${tag}`);
    await openView(page, 'accounts');
    await page.waitForFunction(() => document.querySelectorAll('#acc-table .acc').length === 3);
    await quiet();
    await shot(page, `narrow-accounts-${tag}`);
    assert.deepEqual(await layoutFaults(page, 'accounts'), [], `accounts ${tag}`);
    await openView(page, 'library');
    await page.waitForFunction(() => document.querySelectorAll('#lib-grid .tile').length === 6);
    await quiet();
    await shot(page, `narrow-library-${tag}`);
    assert.deepEqual(await layoutFaults(page, 'library'), [], `library ${tag}`);
    // All Media keeps asking the (absent) Muse of its account: its markup is what is measured.
    await openView(page, 'allmedia');
    await page.waitForSelector('#am-bar', { state: 'visible' });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await shot(page, `narrow-allmedia-${tag}`);
    assert.deepEqual(await layoutFaults(page, 'allmedia'), [], `All Media ${tag}`);
  });
});

// The element a click at the middle of `sel` reaches.
const hits = (page, sel) => page.$eval(sel, (e) => {
  const b = e.getBoundingClientRect();
  const at = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
  return !!at && (at === e || e.contains(at));
});

test('the floating detail starts below the header, leaves the run controls in reach, closes by mouse and with the studio view', async () => {
  await inEveryWindow(async (p) => {
    const { page, size, tag } = p;
    await queueDrawn(p);
    await page.click('#tasks .trow >> nth=0');
    await page.waitForSelector('#detail-b .d-title', { state: 'attached' });
    if (size[0] > 1240) {
      // Wide: the detail has its own column and nothing to close.
      assert.equal(await page.$eval('#detail', (d) => d.classList.contains('float')), false);
      assert.equal(await page.isVisible('#d-close'), false, tag);
      await shot(page, `narrow-detail-${tag}`);
      return;
    }
    await page.waitForSelector('#detail.float');
    const [head, panel] = await Promise.all([page.locator('header.top').boundingBox(), page.locator('#detail').boundingBox()]);
    assert.ok(panel.y >= head.y + head.height, `${tag}: the panel at ${panel.y} starts below the header ending at ${head.y + head.height}`);
    assert.ok(await hits(page, '#halt-btn'), `${tag}: "Dừng" can be reached`);
    assert.ok(await hits(page, '#run-all'), `${tag}: "Chạy tất cả" can be reached`);
    await shot(page, `narrow-detail-${tag}`);
    // Closed by its button.
    await page.click('#d-close');
    await page.waitForSelector('#detail:not(.float)', { state: 'attached' });
    assert.equal(await page.isVisible('#detail'), false);
    // Open again, then the videos: the panel goes and the queue takes the clicks again.
    await page.click('#tasks .trow >> nth=1');
    await page.waitForSelector('#detail.float');
    await openView(page, 'video');
    await page.waitForSelector('#detail:not(.float)', { state: 'attached' });
    assert.equal(await page.isVisible('#detail'), false);
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 1);
    assert.ok(await hits(page, '#tasks .trow .rbtn'), `${tag}: the queue takes the clicks`);
    await shot(page, `narrow-detail-closed-${tag}`);
  });
});

test('guides: loading is shown, an unreachable host is said with the saved list, the last answer stays for the session', async () => {
  const cache = join(app.data, 'guides.json');
  rmSync(cache, { force: true });
  const saved = [{ title: 'Bản đã lưu', summary: 'Từ lần trước' }];
  const fresh = [{ title: 'Bài mới một', summary: 'a' }, { title: 'Bài mới hai', summary: 'b' }];
  for (const lang of LANGS) {
    await withPage([900, 700], lang, async ({ page }) => {
      const en = lang === 'en';
      const itemCount = () => page.locator('#g-items .g-item').count();
      // No saved list and no host: waiting, then that the guides could not be reached.
      await openView(page, 'guides');
      await page.waitForSelector('#g-items .g-wait');
      assert.match(await page.textContent('#g-items'), en ? /Loading the guides/ : /Đang tải hướng dẫn/);
      await shot(page, `narrow-guides-wait-${lang}`);
      await guides.fail();
      await page.waitForSelector('#g-items .g-off');
      await page.waitForSelector('#g-items .g-wait', { state: 'detached' });
      assert.equal(await page.textContent('#g-items'), en ? 'The guides could not be reached.' : 'Không kết nối được máy chủ hướng dẫn.');

      // A saved list: shown with the note once the host is given up.
      writeFileSync(cache, JSON.stringify({ guides: saved }));
      await page.click('#g-reload');
      await guides.fail();
      await page.waitForFunction(() => document.querySelectorAll('#g-items .g-item').length === 1 && !document.querySelector('#g-items .g-wait'));
      assert.equal(await page.textContent('#g-items .g-off'), en ? 'The guides could not be reached — showing the saved list.'
        : 'Không kết nối được máy chủ hướng dẫn — đang hiện danh sách đã lưu.');
      await shot(page, `narrow-guides-offline-${lang}`);

      // Another view and back: the last answer at once, while the new one is fetched.
      await openView(page, 'settings');
      await openView(page, 'guides');
      await page.waitForSelector('#g-items .g-wait');
      assert.equal(await itemCount(), 1);
      await guides.answer({ guides: fresh });
      await page.waitForFunction(() => document.querySelectorAll('#g-items .g-item').length === 2 && !document.querySelector('#g-items .g-wait'));
      assert.equal(await page.locator('#g-items .g-off').count(), 0, 'answered: no note');
      await page.click('#g-items .g-item >> nth=1');
      await page.waitForFunction(() => document.querySelector('#g-read h2') && document.querySelector('#g-read h2').textContent === 'Bài mới hai');
      await shot(page, `narrow-guides-online-${lang}`);
      rmSync(cache, { force: true });
    });
  }
  await app.api('POST', '/api/lang', { lang: 'vi' });
});

test('English: a refused output folder and a refused value are told in English', async () => {
  await withPage([1240, 800], 'en', async ({ page }) => {
    await openView(page, 'settings');
    await page.waitForFunction(() => document.getElementById('set-ver').textContent !== '');
    await page.fill('#set-out', 'outs/relative');
    await page.click('#set-save');
    await page.waitForSelector('#dlg.on');
    await page.click('#dlg-ok');
    await page.waitForFunction(() => { const t = document.getElementById('toast'); return t.classList.contains('on') && t.classList.contains('err'); });
    assert.equal(await page.textContent('#toast'), 'The output folder must be a full path (starting at the root of the drive)');
    // A value outside its list, as the program words it, in English.
    const r = await page.evaluate(async () => {
      const res = await fetch('/api/tasks', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ project_id: 'x', kind: 'image', prompts: ['a'], ratio: '2:1' }) });
      return (await res.json()).detail.map((d) => window.I18N.server(d.msg));
    });
    assert.deepEqual(r, ["The value must be '9:16', '16:9', '1:1', '4:3' or '3:4'"]);
    await shot(page, 'narrow-settings-refused-en');
  }, /\/api\/(settings|tasks)$/);
  await app.api('POST', '/api/lang', { lang: 'vi' });
});
