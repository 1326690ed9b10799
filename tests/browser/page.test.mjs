// The web page as a user sees it: the real program with --server, headless Chromium, every
// non-loopback request blocked. Screenshots go to build/artifacts/page/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import vm from 'node:vm';
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  startApp, launchBrowser, openPage, loadPage, shot, STATIC, pngBytes, mp4Bytes, dropFiles, sleep,
  cleanUp, trackFolder, removeFolder,
  scaled,
} from './page_env.mjs';

const FILES = ['app.js', 'favicon.png', 'i18n.js', 'icon.png', 'index.html', 'logo.png', 'style.css'];
const VI_ONLY = /[ăâđêôơưĂÂĐÊÔƠƯàảãáạằẳẵắặầẩẫấậèẻẽéẹềểễếệìỉĩíịòỏõóọồổỗốộờởỡớợùủũúụừửữứựỳỷỹýỵ]/i;

let app;
let browser;
const scratch = trackFolder(mkdtempSync(join(tmpdir(), 'zr-page-files-')));

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});
after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  ['the program', () => app && app.stop()],
  ['the scratch folder', () => removeFolder(scratch)],
]));

async function withPage(opts, fn) {
  const p = await openPage(browser, app, opts);
  try {
    await fn(p);
  } finally {
    await p.context.close();
  }
}

test('the page and its assets come from the compiled map with the build stamp', async () => {
  const r = await fetch(app.base + '/');
  assert.equal(r.status, 200);
  assert.match(r.headers.get('content-type'), /text\/html/);
  const html = await r.text();
  assert.ok(!html.includes('__VER__') && !html.includes('__LANG__'));
  assert.match(html, /<html lang="vi">/);
  const stamps = [...html.matchAll(/\?v=([^"&]+)"/g)].map((m) => m[1]);
  assert.equal(stamps.length, 3, 'style sheet and two scripts carry the stamp');
  const sha = createHash('sha1');
  for (const f of FILES) sha.update(readFileSync(join(STATIC, f)));
  const want = sha.digest('hex').slice(0, 10);
  for (const s of stamps) assert.equal(s, want);
  const types = {
    '/style.css': /text\/css/, '/i18n.js': /javascript/, '/app.js': /javascript/,
    '/favicon.png': /image\/png/, '/icon.png': /image\/png/, '/logo.png': /image\/png/,
  };
  for (const [path, type] of Object.entries(types)) {
    const a = await fetch(app.base + path);
    assert.equal(a.status, 200, path);
    assert.match(a.headers.get('content-type'), type, path);
    const body = Buffer.from(await a.arrayBuffer());
    assert.ok(body.equals(readFileSync(join(STATIC, path.slice(1)))), path + ' is served byte for byte');
  }
});

test('the three pictures have their sizes', () => {
  const size = (f) => { const b = readFileSync(join(STATIC, f)); return [b.readUInt32BE(16), b.readUInt32BE(20), b[25]]; };
  assert.deepEqual(size('favicon.png'), [64, 64, 6]);
  assert.deepEqual(size('icon.png'), [256, 256, 6]);
  assert.deepEqual(size('logo.png'), [638, 640, 6]);
});

test('every Vietnamese text the interface script shows has an English form', () => {
  const ctx = { window: {}, document: { documentElement: { lang: 'en' }, body: null } };
  const src = readFileSync(join(STATIC, 'i18n.js'), 'utf8').replace(/\n  apply\(\);\n/, '\n');
  vm.runInNewContext(src, ctx);
  const { EN, t } = ctx.window.I18N;
  const app = readFileSync(join(STATIC, 'app.js'), 'utf8');
  const keys = [...app.matchAll(/T\('((?:[^'\\]|\\.)*)'/g)].map((m) => m[1].replace(/\\'/g, "'"));
  assert.ok(keys.length > 100);
  const missing = [...new Set(keys)].filter((k) => VI_ONLY.test(k) && !(k in EN));
  assert.deepEqual(missing, []);
  for (const [k, v] of Object.entries(EN)) {
    assert.ok(!VI_ONLY.test(v), `English form of "${k}" keeps a Vietnamese letter`);
    const holes = (x) => [...x.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');
    assert.equal(holes(v), holes(k), `placeholders of "${k}"`);
  }
  assert.equal(t('Đã thêm {n} tác vụ', { n: 3 }), 'Added 3 tasks');
});

test('the shell loads cleanly and every sidebar entry shows exactly one view', async () => {
  await withPage({}, async ({ page, errors, blocked }) => {
    await loadPage(page, app);
    assert.ok(blocked.length >= 1, 'the web font was asked for and blocked');
    assert.equal(await page.textContent('#crumb-view'), 'Tạo ảnh');
    assert.equal(await page.textContent('#run-state em'), 'Đang nghỉ');
    assert.ok(await page.isDisabled('#halt-btn'));
    assert.equal(await page.locator('svg symbol').count(), 44);
    const entries = [
      ['image', 'v-studio', 'Tạo ảnh', 'Hàng đợi ảnh'], ['video', 'v-studio', 'Tạo video', 'Hàng đợi video'],
      ['allmedia', 'v-allmedia'], ['characters', 'v-characters'], ['library', 'v-library'], ['accounts', 'v-accounts'],
      ['guides', 'v-guides'], ['settings', 'v-settings'], ['remix', 'v-studio', 'Remix video', 'Hàng đợi remix'],
    ];
    for (const [entry, view, title, queue] of entries) {
      await page.click(`.nav[data-view="${entry}"]`);
      const on = await page.$$eval('section.view.on', (l) => l.map((s) => s.id));
      assert.deepEqual(on, [view], entry);
      assert.deepEqual(await page.$$eval('.nav.on', (l) => l.map((b) => b.dataset.view)), [entry]);
      const label = await page.textContent(`.nav[data-view="${entry}"] span`);
      assert.equal(await page.textContent('#crumb-view'), label);
      if (title) {
        assert.equal(await page.textContent('#compose-title'), title);
        assert.equal(await page.textContent('#queue-title'), queue);
      }
      await sleep(250);
      await shot(page, 'view-' + entry);
    }
    await page.click('.nav[data-view="remix"]');
    assert.ok(await page.isVisible('#remix-box'));
    assert.ok(!(await page.isVisible('#mode-fld')));
    assert.deepEqual(errors, []);
  });
});

test('the detail column hides at 1240 px and shows at 1241 px on the dark ground', async () => {
  for (const [width, shown] of [[1240, false], [1241, true]]) {
    await withPage({ width, height: 900 }, async ({ page, errors }) => {
      await loadPage(page, app);
      assert.equal(await page.isVisible('#detail'), shown, String(width));
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bg, 'rgb(11, 8, 34)');
      const cols = await page.evaluate(() => getComputedStyle(document.getElementById('v-studio')).gridTemplateColumns.split(' ').length);
      assert.equal(cols, shown ? 3 : 2);
      if (!shown) {
        await page.evaluate(() => document.getElementById('detail').classList.add('float'));
        assert.ok(await page.isVisible('#detail'), 'a floating detail shows at 1240 px');
      }
      assert.deepEqual(errors, []);
    });
  }
});

test('prompts with markup show as text in the queue and the detail', async () => {
  const nasty = '<img src=x onerror=alert(1)>';
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    await page.fill('#prompts', nasty + '\nCon mèo <b>đậm</b>');
    assert.equal(await page.textContent('#prompt-n'), '2');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 2);
    const texts = await page.$$eval('#tasks .trow .p', (l) => l.map((e) => e.textContent));
    assert.ok(texts.includes(nasty));
    assert.equal(await page.locator('#tasks img[src="x"], #tasks b').count(), 0);
    await page.locator('#tasks .trow', { hasText: 'onerror' }).click();
    await page.waitForSelector('#detail-b .box-p');
    assert.equal(await page.textContent('#detail-b .d-title'), '#1 · ' + nasty);
    assert.equal(await page.locator('#detail-b img[src="x"]').count(), 0);
    assert.equal(await page.locator('#tasks .trow .dot.s-idle').count(), 2);
    await shot(page, 'queue-markup');
    assert.deepEqual(errors, []);
    // Clean up for the tests that follow.
    const ids = (await app.api('GET', '/api/tasks?project_id=' + (await currentProject(page)))).tasks.map((t) => t.id);
    await app.api('POST', '/api/tasks/action', { ids, action: 'delete' });
  });
});

// Writes prompts and adds them to the queue without running them.
async function addOnly(page, text) {
  await page.fill('#prompts', text);
  await page.click('#add-more');
  await page.click('#add-menu [data-a="only"]');
}

async function currentProject(page) {
  return page.$eval('#project', (s) => s.value);
}

test('model mode and the remix entry plan their tasks', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const pid = await currentProject(page);
    const before = new Set((await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.map((t) => t.id));
    const newTasks = async () => (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.filter((t) => !before.has(t.id));

    // Model: one fixed model picture, two rotating outfits, three prompts: three tasks, the
    // outfits taken in turn.
    await page.click('#mode [data-m="model"]');
    assert.ok(await page.isVisible('#model-box'));
    assert.ok(!(await page.isVisible('#free-box')));
    await dropFiles(page, '#model', [{ name: 'model.png', type: 'image/png', bytes: pngBytes() }]);
    await page.waitForSelector('#model .th');
    await dropFiles(page, '#rotate', [
      { name: 'a.png', type: 'image/png', bytes: pngBytes(20, 20, [10, 200, 10]) },
      { name: 'b.png', type: 'image/png', bytes: pngBytes(20, 20, [10, 10, 200]) },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#rotate .th').length === 2);
    await page.fill('#rot-label', 'áo');
    await page.fill('#prompts', 'một\nhai\nba');
    assert.match(await page.textContent('#model-plan'), /^3 tác vụ/);
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length >= 3);
    let made = (await newTasks()).sort((a, b) => a.seq - b.seq);
    assert.deepEqual(made.map((t) => t.prompt), ['một', 'hai', 'ba']);
    const roles = made.map((t) => t.refs.map((r) => r.role + ':' + (r.role === 'rotate' ? r.label : '')));
    assert.deepEqual(roles, [['model:', 'rotate:áo'], ['model:', 'rotate:áo'], ['model:', 'rotate:áo']]);
    assert.equal(made[0].refs[1].path, made[2].refs[1].path, 'outfits rotate');
    assert.notEqual(made[0].refs[1].path, made[1].refs[1].path);
    for (const t of made) { assert.equal(t.kind, 'image'); assert.equal(t.status, 'idle'); before.add(t.id); }

    // Remix: two videos and one prompt: one task per video.
    await page.click('.nav[data-view="remix"]');
    const clip = mp4Bytes(scratch);
    await dropFiles(page, '#videos', [
      { name: 'one.mp4', type: 'video/mp4', bytes: clip }, { name: 'two.mp4', type: 'video/mp4', bytes: clip },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#videos .th').length === 2);
    await page.click('#ratio [data-r="16:9"]');
    await page.fill('#prompts', 'nhảy theo nhạc');
    assert.match(await page.textContent('#remix-plan'), /^2 tác vụ/);
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 2);
    made = await newTasks();
    assert.equal(made.length, 2);
    for (const t of made) {
      assert.equal(t.kind, 'remix');
      assert.equal(t.ratio, '16:9');
      assert.equal(t.prompt, 'nhảy theo nhạc');
      assert.deepEqual(t.refs.map((r) => r.role), ['video']);
    }
    assert.notEqual(made[0].refs[0].path, made[1].refs[0].path);
    await shot(page, 'remix-planned');
    assert.deepEqual(errors, []);
    await app.api('POST', '/api/tasks/action', { ids: (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.map((t) => t.id), action: 'delete' });
  });
});

test('a refused creation shows the server\'s reason', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    await page.click('.nav[data-view="remix"]');
    await page.fill('#prompts', 'không có video');
    await page.click('#add-run');
    await page.waitForSelector('#toast.on.err');
    assert.equal(await page.textContent('#toast'), 'Remix video cần ít nhất 1 video tham chiếu');
    // The refused request itself is the only console entry.
    assert.deepEqual(errors.map((e) => e.replace(/127\.0\.0\.1:\d+/, 'APP')),
      ['console: Failed to load resource: the server responded with a status of 400 (Bad Request) @ http://APP/api/tasks']);
  });
});

test('English after switching and reloading, Vietnamese again after switching back', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    await page.click('.nav[data-view="settings"]');
    await Promise.all([page.waitForNavigation(), page.click('[data-lang-seg] [data-l="en"]')]);
    await page.waitForSelector('#splash.out', { state: 'attached' });
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    // Every view, dialog and overlay: no visible text, hint or tooltip keeps a Vietnamese letter.
    const leftovers = await page.evaluate((re) => {
      const rx = new RegExp(re, 'i');
      const bad = [];
      for (const m of document.querySelectorAll('.modal, .view, #tour')) m.classList.remove('hide');
      const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = w.nextNode(); n; n = w.nextNode()) {
        // Texts from the server (project names, log lines, tasks) are the user's own data.
        if (n.parentElement.closest('script, style, #project, #console-body, #console-last, #tasks, #detail-b, #toast')) continue;
        if (rx.test(n.nodeValue)) bad.push(n.nodeValue.trim());
      }
      for (const e of document.querySelectorAll('[placeholder], [title]')) {
        if (e.closest('#tasks, #detail-b, #console-body')) continue;
        for (const a of ['placeholder', 'title']) if (rx.test(e.getAttribute(a) || '')) bad.push(a + ': ' + e.getAttribute(a));
      }
      return bad;
    }, VI_ONLY.source);
    assert.deepEqual(leftovers, []);
    await page.reload();
    await page.waitForSelector('#splash.out', { state: 'attached' });
    assert.equal(await page.textContent('#crumb-view'), 'Images');
    assert.equal(await page.textContent('#run-state em'), 'Idle');
    await shot(page, 'english-studio');
    await page.click('.nav[data-view="settings"]');
    assert.ok(await page.$eval('[data-lang-seg] [data-l="en"]', (b) => b.classList.contains('on')));
    await Promise.all([page.waitForNavigation(), page.click('[data-lang-seg] [data-l="vi"]')]);
    await page.waitForSelector('#splash.out', { state: 'attached' });
    assert.equal(await page.getAttribute('html', 'lang'), 'vi');
    assert.equal(await page.textContent('#crumb-view'), 'Tạo ảnh');
    assert.equal(await page.textContent('#add-run span'), 'Tạo & chạy');
    assert.deepEqual(errors, []);
  });
});

test('the picture-group stepper keeps a whole number from 1 to 20', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const cases = [
      [async () => page.click('#refgrp-row [data-d="-1"]'), '1'],
      [async () => { for (let i = 0; i < 25; i++) await page.click('#refgrp-row [data-d="1"]'); }, '20'],
      [async () => { await page.fill('#ref-group', '0'); await page.press('#ref-group', 'Tab'); }, '1'],
      [async () => { await page.fill('#ref-group', '25'); await page.press('#ref-group', 'Tab'); }, '20'],
      [async () => { await page.fill('#ref-group', '7'); await page.press('#ref-group', 'Tab'); }, '7'],
      [async () => page.click('#refgrp-row [data-d="-1"]'), '6'],
    ];
    for (const [step, want] of cases) {
      await step();
      assert.equal(await page.inputValue('#ref-group'), want);
    }
    assert.deepEqual(errors, []);
  });
});

test('queue: counts, search, chips, a poll that rewrites only the changed row, bulk delete', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const pid = await currentProject(page);
    const lines = Array.from({ length: 30 }, (_, i) => `cảnh số ${i + 1}`);
    await page.fill('#prompts', lines.join('\n') + '\n\n   \n');
    assert.equal(await page.textContent('#prompt-n'), '30', 'blank lines are no prompts');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 30);
    assert.equal(await page.inputValue('#prompts'), '', 'the composer empties after creating');
    const chip = (f) => page.textContent(`#chips [data-f="${f}"] b`);
    assert.equal(await chip('all'), '30');
    assert.equal(await chip('idle'), '30');
    assert.equal(await chip('done'), '0');
    // Newest first, then oldest first.
    assert.equal(await page.textContent('#tasks .trow:first-child .seq'), '30');
    await page.click('#sort-btn');
    await page.click('#sort-menu [data-s="old"]');
    assert.equal(await page.textContent('#tasks .trow:first-child .seq'), '1');
    await page.fill('#search', '#7');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 1);
    assert.equal(await page.textContent('#tasks .trow .p'), 'cảnh số 7');
    await page.fill('#search', 'số 1');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 11);
    await page.fill('#search', '');
    await page.click('#chips [data-f="done"]');
    assert.equal(await page.locator('#tasks .trow').count(), 0);
    assert.equal(await page.textContent('#tasks .empty b'), 'Chưa có tác vụ');
    await page.click('#chips [data-f="all"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 30);

    // Another change to one task: the next poll rewrites that row and no other. The page polls
    // by itself too, so the rows are watched from before the change: whichever poll sees it
    // first, only that row may be touched.
    const tasks = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks;
    const t = tasks.find((x) => x.seq === 12);
    await page.evaluate(() => {
      const rows = new Set();
      const mo = new MutationObserver((l) => {
        for (const m of l) { const n = m.target.nodeType === 1 ? m.target : m.target.parentElement; const r = n.closest('.trow'); if (r) rows.add(r.querySelector('.seq').textContent); }
      });
      mo.observe(document.getElementById('tasks'), { subtree: true, childList: true, characterData: true, attributes: true });
      window.__touched = { rows, mo };
    });
    await app.api('PATCH', '/api/tasks/' + t.id, { prompt: 'cảnh mười hai, sửa lại' });
    const touched = await page.evaluate(async () => {
      await window.__zrPage.refreshTasks();
      await new Promise((r) => setTimeout(r, 0));
      window.__touched.mo.disconnect();
      return [...window.__touched.rows];
    });
    assert.deepEqual(touched, ['12']);
    assert.equal(await page.textContent('#tasks .trow:nth-child(12) .p'), 'cảnh mười hai, sửa lại');

    // Select all shown, delete through the selection bar and its confirmation.
    await page.click('#sel-btn');
    await page.click('#sel-menu [data-a="all"]');
    assert.ok(await page.isVisible('#selbar'));
    assert.equal(await page.textContent('#sel-n'), 'Đã chọn 30');
    await page.click('#selbar [data-a="delete"]');
    await page.waitForSelector('#dlg.on');
    await page.click('#dlg-ok');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 0);
    assert.ok(!(await page.isVisible('#selbar')));
    assert.equal((await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.length, 0);
    assert.deepEqual(errors, []);
  });
});

test('projects: create from the header, switch, rename, delete', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const first = await currentProject(page);
    await page.click('#p-new');
    await page.fill('#dlg-input', 'Quảng cáo <i>Tết</i>');
    await page.press('#dlg-input', 'Enter');
    await page.waitForFunction((f) => document.getElementById('project').value !== f, first);
    assert.equal(await page.$eval('#project', (s) => s.selectedOptions[0].textContent), 'Quảng cáo <i>Tết</i>');
    await page.click('#p-more');
    await page.click('#p-menu [data-a="rename"]');
    await page.fill('#dlg-input', 'Tết 2027');
    await page.click('#dlg-ok');
    await page.waitForFunction(() => document.getElementById('project').selectedOptions[0].textContent === 'Tết 2027');
    const names = (await app.api('GET', '/api/projects')).projects.map((p) => p.name);
    assert.ok(names.includes('Tết 2027'));
    await page.click('#p-more');
    await page.click('#p-menu [data-a="delete"]');
    await page.click('#dlg-ok');
    await page.waitForFunction((f) => document.getElementById('project').value === f, first);
    assert.ok(!(await app.api('GET', '/api/projects')).projects.some((p) => p.name === 'Tết 2027'));
    // Escape leaves a question unanswered and changes nothing.
    await page.click('#p-new');
    await page.fill('#dlg-input', 'không tạo');
    await page.keyboard.press('Escape');
    assert.ok(!(await page.isVisible('#dlg')));
    assert.ok(!(await app.api('GET', '/api/projects')).projects.some((p) => p.name === 'không tạo'));
    assert.deepEqual(errors, []);
  });
});

test('a long queue shown by parts ends complete and in order, also when a render cuts in', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const pid = await currentProject(page);
    const n = 1500;
    await app.api('POST', '/api/tasks', { project_id: pid, kind: 'image', prompts: Array.from({ length: n }, (_, i) => `dài ${i + 1}`), run: false });
    for (const cutIn of [false, true]) {
      await page.reload();
      await page.waitForSelector('#splash.out', { state: 'attached' });
      await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length > 0);
      if (cutIn) await page.click('#chips [data-f="all"]');
      await page.waitForFunction((k) => document.querySelectorAll('#tasks .trow').length === k, n, { timeout: scaled(30000) });
      await sleep(300);
      const seqs = await page.$$eval('#tasks .trow .seq', (l) => l.map((e) => Number(e.textContent)));
      assert.equal(seqs.length, n);
      assert.deepEqual(seqs, Array.from({ length: n }, (_, i) => seqs[0] - i), `newest first, no gap or repeat (cut in: ${cutIn})`);
    }
    assert.deepEqual(errors, []);
    const ids = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.map((t) => t.id);
    await app.api('POST', '/api/tasks/action', { ids, action: 'delete' });
  });
});

test('the row menu edits a task through the task editor', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const pid = await currentProject(page);
    await addOnly(page, 'bản nháp đầu');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 1);
    await page.click('#tasks .trow [data-menu]');
    const menu = page.locator('.rmenu');
    await menu.waitFor();
    assert.deepEqual((await menu.locator('button').allTextContents()).map((s) => s.trim()),
      ['Chạy', 'Chỉnh sửa', 'Sao chép prompt', 'Xoá']);
    await menu.locator('button', { hasText: 'Chỉnh sửa' }).click();
    await page.waitForSelector('#edit.on');
    assert.equal(await page.inputValue('#edit-prompt'), 'bản nháp đầu');
    assert.ok(await page.$eval('#edit-ratio [data-r="9:16"]', (b) => b.classList.contains('on')));
    await page.fill('#edit-prompt', 'bản đã sửa\ndòng hai');
    await page.click('#edit-ratio [data-r="1:1"]');
    await page.click('#edit-save');
    await page.waitForFunction(() => !document.getElementById('edit').classList.contains('on'));
    await page.waitForFunction(() => document.querySelector('#tasks .trow .p').textContent === 'bản đã sửa\ndòng hai');
    const [t] = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks;
    assert.equal(t.prompt, 'bản đã sửa\ndòng hai');
    assert.equal(t.ratio, '1:1');
    assert.equal(t.status, 'idle', 'saving without rerun leaves it waiting');
    assert.equal(await page.textContent('#tasks .trow .tag'), '1:1');
    assert.deepEqual(errors, []);
    await app.api('POST', '/api/tasks/action', { ids: [t.id], action: 'delete' });
  });
});

test('prompt splitting: one per line, or blocks between delimiter lines', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const cases = [
      // [text, delimiter, prompts]
      ['a\nb\n\n  c  ', '', ['a', 'b', 'c']],
      ['cảnh 1\ndòng hai\n===\ncảnh 2\n===\n\n===', '===', ['cảnh 1\ndòng hai', 'cảnh 2']],
      ['x === y\nz', '===', ['x === y\nz']],
      ['   \n\n', '', []],
    ];
    await page.click('#adv summary');
    for (const [text, delim, want] of cases) {
      await page.fill('#delim', delim);
      await page.fill('#prompts', text);
      assert.equal(await page.textContent('#prompt-n'), String(want.length), JSON.stringify(text));
      assert.equal(await page.textContent('#char-n'), String([...text].length));
    }
    // The last real case goes to the server as two prompts of several lines.
    const pid = await currentProject(page);
    await page.fill('#delim', '===');
    await addOnly(page, cases[1][0]);
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 2);
    const made = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.sort((a, b) => a.seq - b.seq);
    assert.deepEqual(made.map((t) => t.prompt), cases[1][2]);
    await app.api('POST', '/api/tasks/action', { ids: made.map((t) => t.id), action: 'delete' });
    assert.deepEqual(errors, []);
  });
});

test('templates are kept in the page and fill the prompt box; the log footer opens, shows and clears', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    await page.fill('#prompts', 'mẫu một\nmẫu <hai>');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="save-tpl"]');
    await page.fill('#dlg-input', 'Bộ <b>Tết</b>');
    await page.press('#dlg-input', 'Enter');
    await page.waitForSelector('#toast.on');
    await page.fill('#prompts', '');
    await page.reload();
    await page.waitForSelector('#splash.out', { state: 'attached' });
    await page.click('#tpl-btn');
    const tpl = page.locator('#tpl-menu .tpl');
    assert.equal(await tpl.count(), 1);
    assert.equal(await tpl.locator('b').textContent(), 'Bộ <b>Tết</b>');
    await tpl.click();
    assert.equal(await page.inputValue('#prompts'), 'mẫu một\nmẫu <hai>');
    assert.equal(await page.textContent('#prompt-n'), '2');
    assert.ok(!(await page.isVisible('#tpl-menu')));

    // The footer: the newest line at once, the body on demand, cleared through the route.
    await page.waitForFunction(() => document.getElementById('console-last').textContent.length > 0, null, { timeout: scaled(10000) });
    assert.ok(!(await page.isVisible('#console-body')));
    await page.click('#console-toggle');
    assert.ok(await page.isVisible('#console-body'));
    assert.ok(await page.locator('#console-body > div').count() >= 1);
    await page.click('#console-clear');
    await page.waitForFunction(() => document.querySelectorAll('#console-body > div').length === 0);
    assert.deepEqual((await app.api('GET', '/api/logs')).logs, []);
    assert.deepEqual(errors, []);
  });
});

test('selection: run and stop chosen tasks, redo the stopped ones from their chip', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    const pid = await currentProject(page);
    await addOnly(page, 'một\nhai\nba');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 3);
    const statuses = async () => (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.sort((a, b) => a.seq - b.seq).map((t) => t.status);
    // Tick two rows by hand and run them: with no account they wait in the queue.
    await page.click('#tasks .trow:nth-child(1) input');
    await page.click('#tasks .trow:nth-child(2) input');
    assert.equal(await page.textContent('#sel-n'), 'Đã chọn 2');
    await page.click('#selbar [data-a="run"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-queued').length === 2);
    assert.deepEqual(await statuses(), ['idle', 'queued', 'queued']);
    await page.click('#sel-btn');
    await page.click('#sel-menu [data-a="stop"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-stopped').length === 2);
    assert.deepEqual(await statuses(), ['idle', 'stopped', 'stopped']);
    // The redo chip counts failed and stopped tasks and puts them back in the queue.
    const redo = page.locator('#chips .redo');
    assert.ok(await redo.isVisible());
    assert.equal(await redo.locator('b').textContent(), '2');
    await redo.click();
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-queued').length === 2);
    await page.click('#sel-btn');
    await page.click('#sel-menu [data-a="none"]');
    assert.ok(!(await page.isVisible('#selbar')));
    await page.click('#sel-btn');
    await page.click('#sel-menu [data-a="pick-idle"]');
    assert.equal(await page.textContent('#sel-n'), 'Đã chọn 1');
    await app.api('POST', '/api/stop');
    await app.api('POST', '/api/tasks/action', { ids: (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.map((t) => t.id), action: 'delete' });
    assert.deepEqual(errors, []);
  });
});

test('settings: read, refused out of range, saved in range', async () => {
  await withPage({}, async ({ page, errors }) => {
    await loadPage(page, app);
    await page.click('.nav[data-view="settings"]');
    await page.waitForFunction(() => document.getElementById('set-img-to').value !== '');
    const s0 = await app.api('GET', '/api/settings');
    assert.equal(await page.inputValue('#set-retries'), String(s0.max_retries));
    assert.equal(await page.textContent('#set-eff'), s0.output_dir_effective);
    for (const [id, bad] of [['#set-retries', '9'], ['#set-img-to', '59'], ['#set-vid-to', '100']]) {
      const keep = await page.inputValue(id);
      await page.fill(id, bad);
      await page.click('#set-save');
      await page.waitForSelector('#toast.on.err');
      assert.match(await page.textContent('#toast'), /^Giá trị không hợp lệ/);
      await page.fill(id, keep);
      await page.evaluate(() => document.getElementById('toast').classList.remove('on'));
    }
    assert.deepEqual(await app.api('GET', '/api/settings'), s0, 'nothing was saved');
    await page.fill('#set-retries', '3');
    await page.fill('#set-img-to', '90');
    await page.click('#set-save');
    await page.waitForFunction(() => document.getElementById('set-msg').textContent === 'Đã lưu');
    const s1 = await app.api('GET', '/api/settings');
    assert.equal(Number(s1.max_retries), 3);
    assert.equal(Number(s1.image_timeout), 90);
    assert.deepEqual(errors, []);
  });
});
