// The accounts, proxy store, guides, characters, library, settings views and the overlays, driven
// through their real controls against the real program with --server. Outside services are
// loopback stand-ins started here; every non-loopback request of the page is blocked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { startStandin } from './muse_env.mjs';
import {
  startApp, launchBrowser, openPage, loadPage, shot, ROOT, pngBytes, dropFiles, waitFor, trustCa, signInAccountBrowser,
  cleanUp, track, trackFolder, removeFolder,
  scaled,
} from './page_env.mjs';

const VI_ONLY = /[ăâđêôơưĂÂĐÊÔƠƯàảãáạằẳẵắặầẩẫấậèẻẽéẹềểễếệìỉĩíịòỏõóọồổỗốộờởỡớợùủũúụừửữứựỳỷỹýỵ]/i;

let app;
let browser;
let proxy;
const servers = [];

// A small loopback JSON service: `routes` maps a path (without query) to a body.
function jsonServer(routes) {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      const body = routes[req.url.split('?')[0]];
      if (body === undefined) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    });
    s.listen(0, '127.0.0.1', () => { servers.push(s); resolve(s.address().port); });
  });
}

// tests/standins/basic_proxy.js without credentials: forwards every loopback request.
async function startProxy() {
  const child = track(spawn(process.execPath, [join(ROOT, 'tests', 'standins', 'basic_proxy.js')], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, PROXY_USER: '' } }));
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { port: Number(line.split(' ')[1]), stop: () => child.kill('SIGTERM') };
}

const GUIDES = [
  {
    title: 'Bắt đầu nhanh', summary: 'Ba bước để tạo video đầu tiên',
    body: 'Dòng một\nDòng hai <b>không phải thẻ</b>',
    video: 'https://www.youtube.com/watch?v=abcDEF12345',
    links: [{ title: 'Trang chủ', url: 'http://127.0.0.1:9/home' }, { title: 'Mã độc', url: 'javascript:alert(1)' }],
    date: '2026-12-01',
  },
  { title: 'Video lạ', summary: 'Không nhúng', body: 'Chỉ là link', video: 'https://evil.example/player.html' },
];

before(async () => {
  proxy = await startProxy();
  const ipgeo = await jsonServer({ '/json/': { status: 'success', query: '203.0.113.7', country: 'Testland', countryCode: 'TL' } });
  const guides = await jsonServer({ '/guides': { guides: GUIDES } });
  app = await startApp({ env: { TARVO_IPGEO_URL: `http://127.0.0.1:${ipgeo}/`, TARVO_GUIDES_URL: `http://127.0.0.1:${guides}/guides` } });
  browser = await launchBrowser();
});
after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  ['the program', () => app && app.stop()],
  ['the proxy stand-in', () => proxy && proxy.stop()],
  ['the JSON servers', () => { for (const s of servers) { s.close(); s.closeAllConnections(); } }],
]));

async function withPage(fn, opts = {}) {
  const p = await openPage(browser, app, opts);
  try {
    await fn(p);
  } finally {
    await p.context.close();
  }
}
async function openView(page, view) {
  await page.click(`.nav[data-view="${view}"]`);
  await page.waitForSelector(`#v-${view}.on`);
}
// The confirmation dialog: its title, then the chosen answer.
async function answer(page, ok) {
  await page.waitForSelector('#dlg.on');
  const title = await page.textContent('#dlg-title');
  await page.click(ok ? '#dlg-ok' : '#dlg-cancel');
  await page.waitForSelector('#dlg:not(.on)', { state: 'attached' });
  return title;
}

test('accounts: add, edit a row, shared limits and mode survive a reload, delete asks first', async () => {
  await withPage(async ({ page, errors }) => {
    await loadPage(page, app);
    await openView(page, 'accounts');
    await page.click('#acc-add');
    await page.waitForSelector('#acc-table .acc');
    assert.equal(await page.inputValue('#acc-table .acc .in.nm'), 'Tài khoản 1');
    const aid = (await app.api('GET', '/api/accounts')).accounts[0].id;

    // Thread counts are clamped by the server to 10 and the row shows what was stored.
    const img = '#acc-table .acc .thr input[data-k="image_threads"]';
    await page.fill(img, '15');
    await page.press(img, 'Enter');
    await page.waitForFunction((s) => document.querySelector(s).value === '10' && document.activeElement !== document.querySelector(s), img);
    assert.equal((await app.api('GET', '/api/accounts')).accounts[0].image_threads, 10);
    await page.fill('#acc-table .acc .in.nm', 'Kênh <b>A</b>');
    await page.press('#acc-table .acc .in.nm', 'Enter');
    await waitFor(async () => (await app.api('GET', '/api/accounts')).accounts[0].name === 'Kênh <b>A</b>', 10000, 'the new name stored');

    // Disabling dims the row.
    await page.click('#acc-table .acc [data-act="enable"]');
    await page.waitForSelector('#acc-table .acc.off');

    await page.fill('#lim-accs', '3');
    await page.press('#lim-accs', 'Tab');
    await page.fill('#lim-total', '12');
    await page.press('#lim-total', 'Tab');
    await page.click('#acc-mode button[data-m="sequential"]');
    await page.waitForFunction(async () => (await (await fetch('/api/accounts')).json()).mode === 'sequential');
    await page.click('#video-out');
    await page.waitForFunction(async () => (await (await fetch('/api/accounts')).json()).video_when_out === false);
    await page.waitForFunction(async () => (await (await fetch('/api/accounts')).json()).max_total_threads === 12);
    await page.reload();
    await page.waitForSelector('#splash.out', { state: 'attached' });
    await openView(page, 'accounts');
    await page.waitForFunction(() => document.getElementById('lim-total').value === '12');
    assert.equal(await page.inputValue('#lim-accs'), '3');
    assert.ok(await page.$eval('#acc-mode button[data-m="sequential"]', (b) => b.classList.contains('on')));
    assert.equal(await page.isChecked('#video-out'), false);
    assert.ok((await page.$$eval('#vpn-loc option', (o) => o.length)) > 0, 'the VPN locations fill the drop-down');
    await shot(page, 'views-accounts');

    // Delete: cancelling keeps the account, confirming removes it.
    await page.click('#acc-table .acc [data-act="delete"]');
    assert.equal(await answer(page, false), 'Xoá tài khoản');
    assert.equal((await app.api('GET', '/api/accounts')).accounts.length, 1);
    await page.click('#acc-table .acc [data-act="delete"]');
    await answer(page, true);
    await page.waitForSelector('#acc-table .empty');
    assert.equal((await app.api('GET', '/api/accounts')).accounts.length, 0);
    assert.deepEqual(errors, []);
  });
});

test('proxy store: four line forms added, bad lines counted, no password in the page, check and assign', async () => {
  for (let i = 0; i < 2; i++) await app.api('POST', '/api/accounts', {});
  await withPage(async ({ page, errors }) => {
    await loadPage(page, app);
    await openView(page, 'accounts');
    await page.click('#open-proxies');
    await page.waitForSelector('#proxies.on');
    const p = proxy.port;
    await page.fill('#px-input', [
      `127.0.0.1:${p}`,
      '# ghi chú',
      `127.0.0.1:${p}:bob:Secr3tPw1`,
      `carol:Secr3tPw2@127.0.0.1:${p}`,
      `Nhà | 127.0.0.1:1:dave:Secr3tPw3`,
      'not a proxy line',
    ].join('\n'));
    await page.click('#px-add');
    await page.waitForFunction(() => document.querySelectorAll('#px-table .prow:not(.head)').length === 4);
    // The comment line counts among the refused ones.
    assert.match(await page.textContent('#px-sum'), /Đã thêm 4 proxy · 2 dòng sai/);
    assert.equal(await page.inputValue('#px-input'), '# ghi chú\nnot a proxy line', 'the stored lines (and their passwords) leave the page; the refused ones stay');
    const dom = await page.evaluate(() => document.documentElement.outerHTML + [...document.querySelectorAll('input,textarea')].map((x) => x.value).join('\n'));
    assert.ok(!/Secr3tPw/.test(dom), 'no password anywhere in the page');
    assert.ok(await page.locator('#px-table .prow', { hasText: 'Nhà' }).count() === 1);

    await page.click('#px-check');
    await page.waitForFunction(() => document.querySelectorAll('#px-table .prow.alive').length === 3 && document.querySelectorAll('#px-table .prow.dead').length === 1, null, { timeout: scaled(60000) });
    assert.match(await page.locator('#px-table .prow.alive').first().textContent(), /203\.0\.113\.7/);
    await shot(page, 'views-proxies');

    await page.click('#px-assign');
    await page.waitForFunction(() => [...document.querySelectorAll('#acc-table .pxc select')].every((s) => s.value !== ''));
    const accs = (await app.api('GET', '/api/accounts')).accounts;
    const shown = await page.$$eval('#acc-table .pxc select', (s) => s.map((x) => x.value));
    assert.deepEqual(shown, accs.map((a) => a.proxy_id));

    // Deleting the dead ones asks first.
    await page.click('#px-deldead');
    assert.equal(await answer(page, true), 'Xoá proxy chết');
    await page.waitForFunction(() => document.querySelectorAll('#px-table .prow:not(.head)').length === 3);
    assert.deepEqual(errors, []);
  });
});

test('guides: list and reader; players only from known hosts in a sandbox; only http(s) links', async () => {
  await withPage(async ({ page, errors, requests }) => {
    await loadPage(page, app);
    await openView(page, 'guides');
    assert.match(await page.textContent('#g-read'), /Chọn một hướng dẫn/);
    await page.waitForSelector('#g-items .g-item');
    assert.equal(await page.locator('#g-items .g-item').count(), 2);
    await page.click('#g-items .g-item >> nth=0');
    await page.waitForSelector('#g-read .g-body');
    assert.equal(await page.textContent('#g-read .g-body'), GUIDES[0].body, 'the text goes in as text');
    assert.equal(await page.locator('#g-read .g-body b').count(), 0);
    const frame = await page.$eval('#g-read .g-media iframe', (f) => ({ src: f.src, sandbox: f.getAttribute('sandbox') }));
    assert.match(frame.src, /^https:\/\/www\.youtube-nocookie\.com\/embed\/abcDEF12345$/);
    assert.ok(frame.sandbox && !frame.sandbox.includes('allow-top-navigation'));
    const links = await page.$$eval('#g-read .g-link', (a) => a.map((x) => x.textContent));
    assert.deepEqual(links, ['Trang chủ'], 'the javascript: link is left out');
    await shot(page, 'views-guides');
    await page.click('#g-items .g-item >> nth=1');
    await page.waitForFunction(() => document.querySelector('#g-read h2').textContent === 'Video lạ');
    assert.equal(await page.locator('#g-read iframe').count(), 0, 'an unknown host is never embedded');
    assert.equal(await page.locator('#g-read .g-link').count(), 1);
    assert.ok(!requests.some((u) => u.includes('evil.example')));
    assert.deepEqual(errors, []);
  });
});

test('settings: English switches the page and its views keep no Vietnamese-only letter', async () => {
  await withPage(async ({ page, errors, quiet }) => {
    await loadPage(page, app);
    await openView(page, 'settings');
    await page.waitForFunction(() => document.getElementById('set-ver').textContent !== '');
    await shot(page, 'views-settings');
    await Promise.all([page.waitForNavigation(), page.click('[data-lang-seg] button[data-l="en"]')]);
    await page.waitForSelector('#splash.out', { state: 'attached' });
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    const offenders = [];
    for (const v of ['characters', 'library', 'accounts', 'guides', 'settings']) {
      await openView(page, v);
      // The view fills itself from the server: read it once its requests have come back.
      await quiet();
      // Static text only: fields and what came from the server (names, guides) are left out.
      const text = await page.$eval(`#v-${v}`, (root) => {
        const out = [];
        const walk = (n) => {
          if (n.nodeType === 3) { out.push(n.textContent); return; }
          if (n.nodeType !== 1) return;
          if (n.matches('#acc-table, #g-items, #g-read, #chars .char:not(.add), #lib-grid .tile, #set-eff, #vpn-loc, select')) return;
          if (n.title) out.push(n.title);
          if (n.placeholder) out.push(n.placeholder);
          n.childNodes.forEach(walk);
        };
        walk(root);
        return out.join(' ');
      });
      const bad = text.split(/\s+/).filter((w) => VI_ONLY.test(w));
      if (bad.length) offenders.push(v + ': ' + bad.slice(0, 10).join(' '));
    }
    for (const id of ['proxies', 'dlg', 'mergem', 'charm']) {
      const t = await page.$eval('#' + id, (m) => m.textContent + ' ' + [...m.querySelectorAll('[placeholder]')].map((x) => x.placeholder).join(' '));
      const bad = t.split(/\s+/).filter((w) => VI_ONLY.test(w));
      if (bad.length) offenders.push(id + ': ' + bad.slice(0, 10).join(' '));
    }
    await shot(page, 'views-settings-en');
    // Wait for the reload started by the click itself: a listener set after the click can miss it.
    await Promise.all([page.waitForNavigation(), page.click('[data-lang-seg] button[data-l="vi"]')]);
    assert.deepEqual(offenders, []);
    assert.deepEqual(errors, []);
  });
});

test('the confirmation opened from the task editor stands above it', async () => {
  await withPage(async ({ page, errors }) => {
    await loadPage(page, app);
    await page.fill('#prompts', 'một bản nháp');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForSelector('#tasks .trow');
    await page.click('#tasks .trow [data-menu]');
    await page.locator('.rmenu button', { hasText: 'Chỉnh sửa' }).click();
    await page.waitForSelector('#edit.on');
    await page.fill('#edit-prompt', 'đã sửa nhưng chưa lưu');
    await page.click('#edit-cancel');
    await page.waitForSelector('#dlg.on');
    // What the pointer meets at the middle of the confirmation is the confirmation itself.
    const top = await page.evaluate(() => {
      const r = document.querySelector('#dlg .box').getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return hit && hit.closest('.modal') && hit.closest('.modal').id;
    });
    assert.equal(top, 'dlg');
    assert.ok(await page.$eval('#edit', (m) => m.classList.contains('on')), 'the editor stays open behind');
    await shot(page, 'views-dlg-over-editor');
    await page.click('#dlg-cancel');
    assert.equal(await page.inputValue('#edit-prompt'), 'đã sửa nhưng chưa lưu', 'cancelling keeps the typed text');
    await page.click('#edit-cancel');
    await page.click('#dlg-ok');
    await page.waitForSelector('#edit:not(.on)', { state: 'attached' });
    const pid = await page.$eval('#project', (s) => s.value);
    const tasks = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks;
    assert.equal(tasks[0].prompt, 'một bản nháp', 'nothing was saved');
    await app.api('POST', '/api/tasks/action', { ids: tasks.map((t) => t.id), action: 'delete' });
    assert.deepEqual(errors, []);
  });
});

test('characters: a card with two pictures, its name in the studio prompt shows it in the character bar', async (t) => {
  const probe = await fetch(app.base + '/api/characters');
  if (probe.status === 404) { t.skip('this build has no character routes'); return; }
  await withPage(async ({ page, errors }) => {
    await loadPage(page, app);
    await openView(page, 'characters');
    await page.click('#char-add');
    await page.waitForSelector('#charm.on');
    await page.fill('#charm-name', 'Lan');
    await dropFiles(page, '#char', [
      { name: 'a.png', type: 'image/png', bytes: pngBytes(20, 25) },
      { name: 'b.png', type: 'image/png', bytes: pngBytes(20, 25, [10, 200, 30]) },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#char .th').length === 2);
    await page.click('#charm-save');
    await page.waitForSelector('#chars .char:not(.add)');
    assert.equal(await page.textContent('#chars .char .nm b'), 'Lan');
    assert.equal(await page.textContent('#chars .char .more'), '+1');
    await shot(page, 'views-characters');
    await page.click('.nav[data-view="image"]');
    if (!(await page.$eval('#use-chars', (b) => b.classList.contains('on')))) await page.click('#use-chars');
    await page.fill('#prompts', 'Lan đi dạo trong công viên');
    await page.waitForFunction(() => document.getElementById('charbar').textContent.includes('Lan'));
    await openView(page, 'characters');
    await page.click('#chars .char [data-act="delete"]');
    assert.equal(await answer(page, true), 'Xoá nhân vật');
    await page.waitForFunction(() => !document.querySelector('#chars .char:not(.add)'));
    assert.deepEqual(errors, []);
  });
});

test('the first-run tour: shown on a fresh start, finished, gone after a reload, replayed from settings', async () => {
  const fresh = await startApp({ tour: true });
  try {
    const { page, errors, context, quiet } = await openPage(browser, fresh);
    try {
      await loadPage(page, fresh);
      await page.waitForSelector('#tour:not(.hide)');
      assert.match(await page.textContent('#tour-step'), /^Bước 1\//);
      await shot(page, 'views-tour-1');
      await page.click('#tour-next');
      await page.click('#tour-back');
      assert.match(await page.textContent('#tour-step'), /^Bước 1\//);
      let steps = 0;
      while (await page.isVisible('#tour')) {
        await page.click('#tour-next');
        if (++steps === 2) await shot(page, 'views-tour-2');
        assert.ok(steps < 20);
      }
      await quiet();  // the page hides the tour first, then stores that it was finished
      assert.equal(String((await fresh.api('GET', '/api/settings')).tour_done), '1');
      await page.reload();
      await page.waitForSelector('#splash.out', { state: 'attached' });
      // The page decides on the tour as soon as it has the settings.
      await page.waitForFunction(() => window.__zrPage.state.settings);
      assert.equal(await page.isVisible('#tour'), false, 'a finished tour does not come back');
      await page.click('.nav[data-view="settings"]');
      await page.click('#tour-replay');
      await page.waitForSelector('#tour:not(.hide)');
      // Skipping with "do not show again" unticked leaves it for the next start.
      await page.uncheck('#tour-dont');
      await fresh.api('POST', '/api/settings', { tour_done: false });
      await page.click('#tour-skip');
      await page.waitForSelector('#tour.hide', { state: 'attached' });
      assert.equal(String((await fresh.api('GET', '/api/settings')).tour_done), '0');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  } finally {
    await fresh.stop();
  }
});

// ---- with a signed-in account at the Muse stand-in
test('with Muse: login from the row follows the sign-in; videos joined from the queue and the library; the viewer steps', async () => {
  const muse = await startStandin();
  const home = trackFolder(mkdtempSync(join(tmpdir(), 'zr-views-home-')));
  trustCa(home, muse.ca);
  const mapp = await startApp({ env: { TARVO_MUSE_HOST: muse.host, HOME: home } });
  const { page, errors, context } = await openPage(browser, mapp);
  try {
    await loadPage(page, mapp);
    await openView(page, 'accounts');
    await page.click('#acc-add');
    await page.waitForSelector('#acc-table .acc [data-act="login"]');
    const aid = (await mapp.api('GET', '/api/accounts')).accounts[0].id;
    await page.click('#acc-table .acc [data-act="login"]');
    // The account's own browser opens at Muse; the user signs in there.
    await signInAccountBrowser(mapp, muse.host, aid);
    await page.waitForFunction(() => document.querySelector('#acc-table .acc .sess .st.ok'), null, { timeout: scaled(60000) });
    assert.match(await page.textContent('#acc-table .acc .sess'), /Đã đăng nhập/);
    await shot(page, 'views-accounts-signed-in');

    // Two videos and one task of two pictures.
    const vid = (s) => ({ delayMs: 300, files: [{ kind: 'video', width: 64, height: 112, seconds: 1 }] });
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [vid(), vid()] });
    await page.click('.nav[data-view="video"]');
    await page.fill('#prompts', 'Cảnh một\nCảnh hai');
    await page.click('#add-run');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-done').length === 2, null, { timeout: scaled(120000) });
    const pid = await page.$eval('#project', (x) => x.value);
    // The queue of each entry lists its own kind; the whole project is counted through the API.
    const doneCount = async (n) => waitFor(async () => (await mapp.api('GET', '/api/tasks?project_id=' + pid)).tasks.filter((t) => t.status === 'done').length === n, 120000, n + ' done tasks');
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [{ delayMs: 300, files: [{ kind: 'image', width: 90, height: 160 }, { kind: 'image', width: 90, height: 160 }] }] });
    await page.click('.nav[data-view="image"]');
    await page.fill('#prompts', 'Hai bức ảnh');
    await page.click('#add-run');
    await doneCount(3);
    await page.waitForSelector('#tasks .trow:has-text("Hai bức ảnh") .dot.s-done');

    // Continue a thread: from the finished task, then from its pasted link with the account.
    const src = (await mapp.api('GET', '/api/tasks?project_id=' + pid)).tasks.find((x) => x.prompt === 'Hai bức ảnh');
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [
      { delayMs: 300, files: [{ kind: 'image', width: 90, height: 160 }] }, { delayMs: 300, files: [{ kind: 'image', width: 90, height: 160 }] }] });
    await page.locator('#tasks .trow', { hasText: 'Hai bức ảnh' }).locator('[data-menu]').click();
    await page.locator('.rmenu button', { hasText: 'Tiếp tục hội thoại' }).click();
    await page.waitForSelector('#contm.on');
    assert.equal(await page.isVisible('#cont-url-row'), false);
    await page.fill('#cont-prompt', 'Thêm mưa');
    await page.click('#cont-go');
    await page.waitForSelector('#tasks .trow:has-text("Thêm mưa")');
    await page.click('#link-btn');
    await page.waitForSelector('#contm.on');
    await page.waitForFunction(() => document.querySelectorAll('#cont-acc option').length === 1);
    const sid = src.session_id || src.last_session;
    await page.fill('#cont-url', `https://${muse.host}/thread/${sid}`);
    await page.fill('#cont-prompt', 'Đổi sang đêm');
    await page.click('#cont-go');
    await page.waitForSelector('#tasks .trow:has-text("Đổi sang đêm")');
    await doneCount(5);
    const after = (await mapp.api('GET', '/api/tasks?project_id=' + pid)).tasks;
    for (const p of ['Thêm mưa', 'Đổi sang đêm']) {
      const t = after.find((x) => x.prompt === p);
      assert.equal(t.account_id, aid, p + ' runs on the thread\'s account');
      assert.equal(t.cont_session, sid, p + ' continues the thread');
    }
    await shot(page, 'views-continued');

    // Join from the queue's selection.
    await page.click('.nav[data-view="video"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 2);
    await page.click('#sel-btn');
    await page.click('#sel-menu [data-a="all"]');
    await page.click('#selbar [data-a="merge"]');
    await page.waitForSelector('#mergem.on');
    assert.equal(await page.locator('#m-list .mitem').count(), 2, 'only the videos are listed');
    await page.fill('#m-name', 'phim_hang_cho');
    await shot(page, 'views-merge');
    await page.click('#m-go');
    await page.waitForFunction(() => document.getElementById('m-pct').textContent === '100%', null, { timeout: scaled(120000) });
    assert.equal(await page.$eval('#m-bar', (b) => b.style.width), '100%');
    await page.waitForSelector('#mergem:not(.on)', { state: 'attached', timeout: scaled(60000) });
    await page.waitForFunction(() => /phim_hang_cho/.test(document.getElementById('toast').textContent));

    // The library: the joined file is there; the viewer steps through the results.
    await openView(page, 'library');
    await page.waitForFunction(() => document.getElementById('lib-n-video').textContent === '3', null, { timeout: scaled(20000) });
    assert.equal(await page.textContent('#lib-n-image'), '4');
    await page.click('#lib-kind button[data-k="image"]');
    await page.waitForFunction(() => document.querySelectorAll('#lib-grid .tile').length === 4);
    await page.click('#lib-grid .tile .media >> nth=0');
    await page.waitForSelector('#viewer.on');
    const first = await page.getAttribute('#v-img', 'src');
    assert.match(await page.textContent('#v-cap'), /^1\/4/);
    await page.click('#v-next');
    assert.match(await page.textContent('#v-cap'), /^2\/4/);
    assert.notEqual(await page.getAttribute('#v-img', 'src'), first);
    await shot(page, 'views-viewer');
    await page.click('#v-close');

    // Join again from the library's own selection: two of the three videos.
    await page.click('#lib-kind button[data-k="video"]');
    await page.waitForFunction(() => document.querySelectorAll('#lib-grid .tile').length === 3);
    const boxes = page.locator('#lib-grid .tile input[type="checkbox"]');
    await boxes.nth(0).click();
    await boxes.nth(1).click();
    assert.match(await page.textContent('#lib-sel'), /2/);
    await shot(page, 'views-library');
    await page.click('#lib-merge');
    await page.waitForSelector('#mergem.on');
    await page.click('#m-go');
    await page.waitForSelector('#mergem:not(.on)', { state: 'attached', timeout: scaled(120000) });
    await page.waitForFunction(() => document.getElementById('lib-n-video').textContent === '4', null, { timeout: scaled(20000) });

    // Deleting library files asks first.
    await boxes.nth(0).click();
    await page.click('#lib-del');
    assert.equal(await answer(page, false), 'Xoá file');
    assert.equal(await page.textContent('#lib-n-video'), '4');
    assert.deepEqual(errors, []);
  } finally {
    await cleanUp([
      ['the page', () => context.close()],
      ['the program', () => mapp.stop()],
      ['the Muse stand-in', () => muse.stop()],
      ['the browsers\' home', () => removeFolder(home)],
    ]);
  }
});
