// The page's rough edges found in a day of use, driven through its real controls against the real
// program with --server: every non-loopback request is blocked, page errors fail the test, and
// screenshots are kept at 1600×940, 1240×800 and 900 pixels wide.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync, readdirSync, readFileSync } from 'node:fs';
import vm from 'node:vm';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  ROOT, startApp, startAppWithMuse, signIn, signInAccountBrowser, launchBrowser, openPage, loadPage, shot, pngBytes, mp4Bytes, dropFiles, waitFor,
} from './page_env.mjs';

const VI_ONLY = /[ăâđêôơưĂÂĐÊÔƠƯàảãáạằẳẵắặầẩẫấậèẻẽéẹềểễếệìỉĩíịòỏõóọồổỗốộờởỡớợùủũúụừửữứựỳỷỹýỵ]/i;
// Under --server there is no window file dialog: the route refuses and the page falls back to the
// browser's chooser, which Chromium logs as a failed request.
// `expected` names the refusals a test provokes on purpose (Chromium logs each as a failed load).
const pageFaults = (errors, expected = /^$/) => errors.filter((e) => !/status of 400 .*\/api\/refs\/pick-(files|folder)\?/.test(e)
  && !(/status of 400 /.test(e) && expected.test(e.split(' @ ')[1] || '')));

// Every fixed text the program can put in a reply, as written in its sources, has an English form
// in the page: refusals (whole, or built from fixed pieces around names and numbers), the issues of
// a refused body, refusal texts kept in named constants, errors that routes answer with their text,
// and stored account and task messages. Activity-log lines, stored names and what is sent to Muse
// stay as written and are not read here.
const LIT = String.raw`"((?:[^"\\]|\\.)*)"`;
// A literal and what is added to it: the literals stay, each other piece stands as "1".
const BUILT = LIT + String.raw`((?:\s*\+\s*(?:"(?:[^"\\]|\\.)*"|[^";{}+]+))*)`;
const REPLY_LEADS = [
  String.raw`HttpRefusal\(\d+,\s*`,                       // a refusal
  String.raw`Refused\([\w:]+,\s*`,                        // a refusal of the runner or a feature
  String.raw`issues_?\.add\("\w+",\s*[^,]+,\s*`,          // an issue of a refused body
  String.raw`refusal = `,                                 // the same, chosen first
  String.raw`\{"(?:status_msg|message|msg|error)",\s*`,   // a stored message or one the page shows
];
// Errors whose text a route answers, in the code that answers routes (the rest are faults of the
// program itself).
const THROW_LEAD = String.raw`throw [\w:]*(?:Error|error)\(`;
const ROUTE_SIDE = /[\\/](api|update|allmedia|film|writer)[\\/]|[\\/]runner[\\/]actions/;
function replyTexts() {
  const files = [];
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(join(d, e.name));
      else if (/\.(cpp|h)$/.test(e.name)) files.push(join(d, e.name));
    }
  };
  walk(join(ROOT, 'src', 'zrstudio'));
  const unq = (t) => t.replace(/\\"/g, '"').replace(/\\n/g, '\n').replace(/\\\\/g, '\\');
  const texts = new Map(); // sample text -> where
  const take = (head, rest, where) => {
    let text = unq(head);
    for (const piece of (rest || '').matchAll(new RegExp(String.raw`\+\s*(?:` + LIT + String.raw`|[^";{}+]+)`, 'g')))
      text += piece[1] !== undefined ? unq(piece[1]) : '1';
    if (VI_ONLY.test(text)) texts.set(text, where);
  };
  const sources = files.map((f) => [f, readFileSync(f, 'utf8').replace(/^\s*\/\/.*$/gm, '')]);
  const consts = new Map();
  for (const [f, src] of sources) {
    const re = new RegExp(String.raw`(?:constexpr|const)\s+(?:const\s+)?(?:char\s*\*|std::string_view)\s*(?:const\s+)?(\w+)\s*=\s*` + LIT, 'g');
    for (const m of src.matchAll(re)) consts.set(m[1], [m[2], f]);
  }
  for (const [f, src] of sources) {
    const leads = ROUTE_SIDE.test(f) ? [...REPLY_LEADS, THROW_LEAD] : REPLY_LEADS;
    for (const lead of leads) {
      for (const m of src.matchAll(new RegExp(lead + BUILT, 'g'))) take(m[1], m[2], f);
      for (const m of src.matchAll(new RegExp(lead + String.raw`(\w+)\b`, 'g')))
        if (consts.has(m[1])) take(consts.get(m[1])[0], '', consts.get(m[1])[1] + ' ' + m[1]);
    }
    for (const m of src.matchAll(/(?:status_msg|message)='([^']+)'/g)) if (VI_ONLY.test(m[1])) texts.set(m[1], f);
  }
  return texts;
}
test('every fixed reply text of the program has an English form, and English counts of one are singular', () => {
  const texts = replyTexts();
  assert.ok(texts.size >= 100, 'the sources were read: ' + texts.size);
  for (const x of ['Thư mục lưu phải là đường dẫn đầy đủ (bắt đầu từ gốc ổ đĩa)', 'Đang cài bản cập nhật — đợi cài xong rồi thử lại',
    'Giá trị phải là 1', 'Không mở được trình quản lý file (xdg-open) cho 1'])
    assert.ok(texts.has(x), 'read from the sources: ' + x);
  const ctx = { window: {}, document: { documentElement: { lang: 'en' }, body: null } };
  vm.runInNewContext(readFileSync(join(ROOT, 'src', 'zrstudio', 'static', 'i18n.js'), 'utf8').replace(/\n  apply\(\);\n/, '\n'), ctx);
  const { server, t } = ctx.window.I18N;
  const missing = [...texts].filter(([x]) => VI_ONLY.test(server(x))).map(([x, where]) => x + ' (' + where.slice(ROOT.length) + ')');
  assert.deepEqual(missing, []);
  // A known head keeps what follows as written, or its own English form; Muse's own words are not touched.
  assert.equal(server('Không dùng được file: a/b.mp4'), 'Cannot use the file: a/b.mp4');
  assert.equal(server('Thử lại lần 2: Quá 300 giây chưa có kết quả'), 'Retry 2: No result after 300 seconds');
  assert.equal(server('Chờ Tài khoản 3 đăng nhập lại'), 'Waiting for Tài khoản 3 to sign in again');
  assert.equal(server('Muse nói: xin chào'), 'Muse nói: xin chào');
  assert.equal(server("Giá trị phải là 'vi' hoặc 'en'"), "The value must be 'vi' or 'en'");
  // Counts: one takes the singular, any other number the plural.
  const counts = [
    ['Đã thêm {n} proxy', { n: 1 }, 'Added 1 proxy'], ['Đã thêm {n} proxy', { n: 3 }, 'Added 3 proxies'],
    ['{b} dòng sai', { b: 1 }, '1 bad line'], ['{b} dòng sai', { b: 0 }, '0 bad lines'],
    ['Xoá {n} proxy chết khỏi kho? Tài khoản đang dùng chúng sẽ không còn proxy.', { n: 1 },
      'Delete 1 dead proxy from the store? Accounts using it are left without a proxy.'],
    ['{x} prompt cuối không có ảnh tham chiếu', { x: 1 }, 'The last prompt has no reference picture'],
    ['{x} prompt cuối không có ảnh tham chiếu', { x: 2 }, 'The last 2 prompts have no reference picture'],
    ['{t} tác vụ: {v} video × {n} prompt (lặp vòng)', { t: 2, v: 1, n: 2 }, '2 tasks: 1 video × 2 prompts (cycled)'],
  ];
  for (const [vi, vars, en] of counts) assert.equal(t(vi, vars), en);
  // No English form is left with a count that has no singular.
  const forms = /\{\w+\|[^{}|]*\|(?:[^{}]|\{\w+\})*\}/g;
  const plural = Object.entries(ctx.window.I18N.EN).filter(([, en]) => /\{\w+\} (?:\w+ )?(?:proxies|accounts|pictures|files|links|tasks|prompts|videos|lines|threads|scenes|characters|days|minutes)\b/.test(en.replace(forms, '')));
  assert.deepEqual(plural, []);
});

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// The JSON bodies the page sends to `path` (POST), in order.
function bodiesTo(page, path) {
  const list = [];
  page.on('request', (r) => {
    if (r.method() !== 'POST') return;
    const u = new URL(r.url());
    if (u.pathname === path) list.push(JSON.parse(r.postData() || 'null'));
  });
  return list;
}
const tiles = (page, zone) => page.locator(`.zone[data-zone="${zone}"] .th`).count();
async function toastMatching(page, re) {
  await page.waitForFunction((src) => {
    const t = document.getElementById('toast');
    return t.classList.contains('on') && new RegExp(src).test(t.textContent);
  }, re.source, { timeout: 20000 });
  return page.textContent('#toast');
}
async function studio(page, entry) {
  await page.click(`.nav[data-view="${entry}"]`);
  await page.waitForFunction((e) => document.querySelector(`.nav[data-view="${e}"]`).classList.contains('on'), entry);
}
// The writer's button stays inside its card's head.
async function wrOpenFits(page) {
  const [b, card] = await Promise.all([page.locator('#wr-open').boundingBox(), page.locator('.composer').boundingBox()]);
  const inner = await page.$eval('#wr-open', (x) => x.scrollWidth <= x.clientWidth + 1);
  return b.x >= card.x && b.x + b.width <= card.x + card.width + 0.5 && inner;
}

test('studio: each view keeps its own pictures, a file goes once, refusals keep the rest, the chooser falls back to the browser', async () => {
  const app = await startApp();
  const { page, errors, context, quiet } = await openPage(browser, app);
  try {
    const sent = bodiesTo(page, '/api/tasks');
    await loadPage(page, app);
    const red = pngBytes(24, 32, [220, 40, 40]);
    // The same picture twice under two names, another one, and a picture the program refuses
    // (an ending it does not take) in the middle of the drop.
    await dropFiles(page, '.zone[data-zone="refs"]', [
      { name: 'do.png', type: 'image/png', bytes: red },
      { name: 'bad.tiff', type: 'image/tiff', bytes: pngBytes(20, 20, [10, 10, 10]) },
      { name: 'do-copy.png', type: 'image/png', bytes: red },
      { name: 'xanh.png', type: 'image/png', bytes: pngBytes(24, 32, [40, 40, 220]) },
    ]);
    const msg = await toastMatching(page, /bad\.tiff/);
    assert.match(msg, /Không tải lên được bad\.tiff: Chỉ nhận file ảnh hoặc video/);
    assert.match(msg, /Đã có sẵn trong ô, không thêm lại: do-copy\.png/);
    assert.equal(await tiles(page, 'refs'), 2, 'the good files are kept, the copy is not attached again');
    assert.equal(await page.textContent('#batch-refs'), 'Đợt này gửi kèm 2 ảnh');
    await shot(page, 'edges-refs-image-1600');
    await page.setViewportSize({ width: 1240, height: 800 });
    assert.ok(await wrOpenFits(page));
    await shot(page, 'edges-refs-image-1240');
    await page.setViewportSize({ width: 900, height: 800 });
    await shot(page, 'edges-refs-image-900');
    await page.setViewportSize({ width: 1600, height: 940 });

    // The video view has its own, empty zone, and its batch goes without pictures.
    await studio(page, 'video');
    assert.equal(await tiles(page, 'refs'), 0);
    assert.equal(await page.isVisible('#batch-refs'), false);
    // "Chọn thư mục" without a window dialog: the browser's folder chooser; its pictures go in.
    const folderDir = mkdtempSync(join(tmpdir(), 'zr-edges-folder-'));
    try {
      writeFileSync(join(folderDir, 'a.png'), pngBytes(16, 16, [250, 200, 0]));
      writeFileSync(join(folderDir, 'ghi-chu.txt'), 'không phải ảnh');
      const [folder] = await Promise.all([
        page.waitForEvent('filechooser'),
        page.click('.zone[data-zone="refs"] [data-pick="folder"]'),
      ]);
      assert.equal(await folder.element().evaluate((i) => i.webkitdirectory), true);
      await folder.setFiles(folderDir);
      await page.waitForFunction(() => document.querySelectorAll('.zone[data-zone="refs"] .th').length === 1);
    } finally { rmSync(folderDir, { recursive: true, force: true }); }
    assert.equal(await page.textContent('#batch-refs'), 'Đợt này gửi kèm 1 ảnh');
    // "Chọn file" (the zone's add tile now): the browser's file chooser.
    const [chooser] = await Promise.all([
      page.waitForEvent('filechooser'),
      page.click('.zone[data-zone="refs"] [data-pick="files"]'),
    ]);
    assert.ok(chooser.isMultiple());
    await chooser.setFiles([{ name: 'tim.png', mimeType: 'image/png', buffer: pngBytes(18, 18, [150, 20, 200]) }]);
    await page.waitForFunction(() => document.querySelectorAll('.zone[data-zone="refs"] .th').length === 2);
    assert.equal(await page.textContent('#batch-refs'), 'Đợt này gửi kèm 2 ảnh');
    await page.fill('#prompts', 'Video một');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForSelector('#tasks .trow:has-text("Video một")');

    // Back in the image view its two pictures are still there, and go with its batch only.
    await studio(page, 'image');
    assert.equal(await tiles(page, 'refs'), 2);
    await page.fill('#prompts', 'Ảnh một\nẢnh hai');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForSelector('#tasks .trow:has-text("Ảnh hai")');
    await quiet();
    assert.equal(sent.length, 2);
    assert.equal(sent[0].kind, 'video');
    assert.equal(sent[0].refs.length, 2, 'the video batch carries only the video view\'s pictures');
    assert.equal(sent[1].kind, 'image');
    assert.equal(sent[1].refs.length, 2);
    assert.ok(!sent[1].refs.some((r) => sent[0].refs.includes(r)));
    assert.deepEqual(pageFaults(errors, /\/api\/refs\/upload$/), []);
  } finally {
    await context.close();
    await app.stop();
  }
});

test('accounts: limits refuse empty and negative values and send only the one changed; the proxy box keeps refused lines', async () => {
  const app = await startApp();
  const { page, errors, context, quiet } = await openPage(browser, app);
  try {
    await app.api('POST', '/api/accounts/limits', { max_parallel_accounts: 3, max_total_threads: 9 });
    const sent = bodiesTo(page, '/api/accounts/limits');
    await loadPage(page, app);
    await page.click('.nav[data-view="accounts"]');
    await page.waitForFunction(() => document.getElementById('lim-accs').value === '3');
    // "0" means no limit: a field left empty, a typed word (a number field keeps it as empty),
    // a negative or a fractional value must never be sent as 0.
    for (const [field, value] of [['#lim-accs', ''], ['#lim-accs', '-2'], ['#lim-total', '2.5'], ['#lim-total', '']]) {
      await page.fill(field, value);
      await page.press(field, 'Tab');
      const m = await toastMatching(page, /Giá trị không hợp lệ/);
      assert.match(m, /Giá trị không hợp lệ: (TK chạy đồng thời|Tổng luồng)/, `${field}=${JSON.stringify(value)}`);
      await page.evaluate(() => document.getElementById('toast').classList.remove('on'));
    }
    await quiet();
    assert.deepEqual(sent, [], 'nothing is sent for a refused value');
    let s = await app.api('GET', '/api/accounts');
    assert.equal(s.max_parallel_accounts, 3);
    assert.equal(s.max_total_threads, 9);
    await page.fill('#lim-total', '12');
    await page.press('#lim-total', 'Tab');
    await toastMatching(page, /Đã lưu/);
    await quiet();
    assert.deepEqual(sent, [{ max_total_threads: 12 }], 'only the changed limit is sent');
    s = await app.api('GET', '/api/accounts');
    assert.equal(s.max_parallel_accounts, 3);
    assert.equal(s.max_total_threads, 12);

    await page.click('#open-proxies');
    await page.waitForSelector('#proxies.on');
    await page.fill('#px-input', ['127.0.0.1:3128:ann:Secr3tPw', 'proxy-xau:port', '127.0.0.2:8080', 'chỉ là chữ'].join('\n'));
    await page.click('#px-add');
    await page.waitForFunction(() => document.querySelectorAll('#px-table .prow:not(.head)').length === 2);
    assert.equal(await page.inputValue('#px-input'), 'proxy-xau:port\nchỉ là chữ', 'the refused lines stay to be fixed');
    assert.match(await page.textContent('#px-sum'), /Đã thêm 2 proxy · 2 dòng sai được giữ lại trong ô để sửa/);
    assert.ok(!(await page.evaluate(() => document.getElementById('px-input').value.includes('Secr3tPw'))), 'a stored password leaves the box');
    // Every line refused: the box keeps them all.
    await page.fill('#px-input', 'sai một\nsai hai');
    await page.click('#px-add');
    await toastMatching(page, /Đã thêm 0 proxy · 2 dòng sai/);
    assert.equal(await page.inputValue('#px-input'), 'sai một\nsai hai');
    await shot(page, 'edges-proxies-1600');
    assert.deepEqual(pageFaults(errors), []);
  } finally {
    await context.close();
    await app.stop();
  }
});

test('English: table-driven texts, the account table, server texts and refusals; the writer button fits at every width', async () => {
  const env = await startAppWithMuse();
  const { muse, app } = env;
  const { page, errors, context } = await openPage(browser, app);
  try {
    await loadPage(page, app);
    // The Vietnamese page first: the writer button fits its card.
    for (const [w, h] of [[1600, 940], [1240, 800]]) {
      await page.setViewportSize({ width: w, height: h });
      assert.ok(await wrOpenFits(page), `"Viết bằng AI" fits at ${w}`);
    }
    await page.setViewportSize({ width: 1600, height: 940 });
    await page.click('.nav[data-view="settings"]');
    await Promise.all([page.waitForNavigation(), page.click('[data-lang-seg] [data-l="en"]')]);
    await page.waitForSelector('#splash.out', { state: 'attached' });
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    // The tour, replayed from the settings, in English.
    await page.click('.nav[data-view="settings"]');
    await page.click('#tour-replay');
    await page.waitForSelector('#tour:not(.hide)');
    for (;;) {
      const t = await page.textContent('#tour-tip');
      assert.ok(!VI_ONLY.test(t), 'tour step in English: ' + t);
      if (/Welcome/.test(t)) await shot(page, 'edges-en-tour-1600');
      if (await page.textContent('#tour-next') === 'Done') { await page.click('#tour-next'); break; }
      await page.click('#tour-next');
    }
    await page.waitForSelector('#tour.hide', { state: 'attached' });

    // The studio: chips, statuses, the refusal of a remix without a video, the writer button.
    for (const [w, h] of [[1600, 940], [1240, 800]]) {
      await page.setViewportSize({ width: w, height: h });
      assert.ok(await wrOpenFits(page), `"Write with AI" fits at ${w}`);
    }
    await page.setViewportSize({ width: 1600, height: 940 });
    await page.fill('#prompts', 'Một\nHai');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 2);
    const chips = await page.textContent('#chips');
    assert.ok(!VI_ONLY.test(chips), chips);
    assert.match(chips, /Running 0/);
    assert.match(await page.textContent('#tasks .trow .st'), /^Not run/);
    await studio(page, 'remix');
    await page.fill('#prompts', 'Remix một');
    await page.click('#add-run');
    assert.equal(await toastMatching(page, /remix/i), 'A video remix needs at least 1 reference video');

    // The account table: states, buttons and the server's own messages.
    await page.click('.nav[data-view="accounts"]');
    await page.click('#acc-add');
    await page.waitForSelector('#acc-table .acc');
    const row = page.locator('#acc-table .acc').first();
    assert.match(await row.locator('.sess .st').textContent(), /^Not checked$/);
    await row.locator('[data-act="login"]').click();
    await page.waitForFunction(() => /Waiting for you to sign in in Chrome/.test(document.querySelector('#acc-table .acc .sess').textContent), null, { timeout: 30000 });
    assert.match(await row.locator('.sess .st').textContent(), /^Checking$/);
    await shot(page, 'edges-en-accounts-1600');
    let table = await page.$eval('#acc-table', (t) => t.textContent);
    assert.ok(!VI_ONLY.test(table), 'account table in English: ' + table);
    // The accounts note names Muse only.
    const note = await page.textContent('#v-accounts p.sub');
    assert.match(note, /sign in to Muse in the window/);
    assert.ok(!/Meta/.test(note));
    // A second click while the window is open: the server's message, in English.
    await row.locator('[data-act="login"]').click();
    assert.equal(await toastMatching(page, /sign-in window/), 'The sign-in window is open');
    const aid = (await app.api('GET', '/api/accounts')).accounts[0].id;
    await signInAccountBrowser(app, muse.host, aid);
    await page.waitForFunction(() => document.querySelector('#acc-table .acc .sess .st.ok'), null, { timeout: 60000 });
    assert.match(await page.textContent('#acc-table .acc .sess'), /^Signed in\s*Signed in/);
    table = await page.$eval('#acc-table', (t) => t.textContent);
    assert.ok(!VI_ONLY.test(table), 'account table in English: ' + table);
    await page.setViewportSize({ width: 1240, height: 800 });
    await shot(page, 'edges-en-accounts-1240');
    await page.setViewportSize({ width: 900, height: 800 });
    await shot(page, 'edges-en-accounts-900');
    await page.click('.nav[data-view="settings"]');
    assert.ok(!/Meta/.test(await page.textContent('#stats-note')));
    assert.deepEqual(pageFaults(errors, /\/api\/tasks$/), []);
  } finally {
    await context.close();
    await env.stop();
  }
});

test('characters, writer and settings: one character is tagged once, the writer starts in image mode, a new folder is warned about', async () => {
  const app = await startApp();
  const { page, errors, context, quiet } = await openPage(browser, app);
  const other = mkdtempSync(join(tmpdir(), 'zr-edges-out-'));
  try {
    const up = async (rgb) => (await app.api('POST', '/api/refs/upload', { name: 'lan.png', data: 'data:image/png;base64,' + pngBytes(20, 30, rgb).toString('base64') })).path;
    await app.api('POST', '/api/characters', { name: 'Lan', note: '', images: [await up([200, 10, 10]), await up([10, 200, 10])] });
    await loadPage(page, app);
    await page.fill('#prompts', 'Lan đi dạo trong công viên');
    await page.click('#add-more');
    await page.click('#add-menu [data-a="only"]');
    await page.waitForSelector('#tasks .trow .tag.c');
    assert.equal(await page.textContent('#tasks .trow .tag.c'), '1 nhân vật');

    // The writer opened from the image view writes picture prompts.
    await page.click('#wr-open');
    await page.waitForSelector('#wrm.on');
    assert.ok(await page.$eval('#wr-mode [data-m="prompts"]', (b) => b.classList.contains('on')));
    assert.equal(await page.inputValue('#wr-kind'), 'image');
    await page.click('#wr-close');
    await studio(page, 'video');
    await page.click('#wr-open');
    await page.waitForSelector('#wrm.on');
    assert.equal(await page.inputValue('#wr-kind'), 'video');
    await page.click('#wr-close');

    // A new output folder without moving the old files: the page says what it means first.
    const saved = bodiesTo(page, '/api/settings');
    await page.click('.nav[data-view="settings"]');
    await page.waitForFunction(() => document.getElementById('set-eff').textContent !== '');
    await page.fill('#set-out', other);
    await page.click('#set-save');
    await page.waitForSelector('#dlg.on');
    assert.match(await page.textContent('#dlg-text'), /không hiện trong Thư viện/);
    await shot(page, 'edges-settings-warn-1600');
    await page.click('#dlg-cancel');
    await quiet();
    assert.deepEqual(saved, [], 'nothing saved when the user steps back');
    assert.equal((await app.api('GET', '/api/settings')).output_dir || '', '');
    await page.click('#set-save');
    await page.waitForSelector('#dlg.on');
    await page.click('#dlg-ok');
    await page.waitForFunction(() => document.getElementById('set-msg').textContent === 'Đã lưu');
    assert.equal(saved.length, 1);
    assert.equal(saved[0].output_dir, other);
    assert.equal(saved[0].move_old, false);
    // Saving again with the same folder asks nothing.
    await page.click('#set-save');
    await quiet();
    assert.equal(await page.isVisible('#dlg'), false);
    assert.equal(saved.length, 2);
    assert.deepEqual(pageFaults(errors), []);
  } finally {
    await context.close();
    await app.stop();
    rmSync(other, { recursive: true, force: true });
  }
});

test('with Muse: the running chip, the viewer\'s player, a remix join sends its kind and one follow per join, All Media titles', async () => {
  const env = await startAppWithMuse();
  const { muse, app } = env;
  const { page, errors, context, quiet } = await openPage(browser, app);
  try {
    const { id: aid } = await app.api('POST', '/api/accounts', {});
    await signIn(app, muse.host, aid);
    // One account with one image thread: the second task waits while the first runs.
    await app.api('PATCH', '/api/accounts/' + aid, { image_threads: 1 });
    const long = { delayMs: 12000, files: [{ kind: 'image', width: 90, height: 160 }, { kind: 'image', width: 160, height: 90 }] };
    const short = { delayMs: 300, files: [{ kind: 'image', width: 90, height: 160 }] };
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [long, short] });
    await loadPage(page, app);
    await page.fill('#prompts', 'Hai bức ảnh\nMột bức ảnh');
    await page.click('#add-run');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 2);
    await waitFor(async () => {
      const ts = (await app.api('GET', '/api/tasks?project_id=' + await page.$eval('#project', (x) => x.value))).tasks;
      return ts.filter((t) => t.status === 'running').length === 1 && ts.filter((t) => t.status === 'queued').length === 1;
    }, 60000, 'one running, one waiting');
    await page.waitForFunction(() => document.querySelector('#chips [data-f="running"] b').textContent === '1'
      && document.querySelectorAll('#tasks .trow .dot.s-queued').length === 1, null, { timeout: 20000 });
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-done').length === 2, null, { timeout: 120000 });

    // Two pictures of one task in the viewer: no video player beside either.
    const pid0 = await page.$eval('#project', (x) => x.value);
    const two = (await app.api('GET', '/api/tasks?project_id=' + pid0)).tasks.find((t) => t.outputs.length === 2);
    await page.locator('#tasks .trow', { hasText: two.prompt }).dblclick();
    await page.waitForSelector('#viewer.on');
    for (let i = 0; i < 3; i++) {
      assert.equal(await page.$eval('#v-video', (v) => v.classList.contains('show')), false, 'picture ' + (i + 1));
      assert.equal(await page.$eval('#v-img', (v) => v.classList.contains('show')), true);
      await shot(page, 'edges-viewer-' + (i + 1));
      await page.click('#v-next');
    }
    await page.click('#v-close');

    // The floating result panel at 1240 pixels is opaque over the queue.
    await page.setViewportSize({ width: 1240, height: 800 });
    await page.locator('#tasks .trow', { hasText: two.prompt }).click();
    await page.waitForSelector('#detail.float');
    const bg = await page.$eval('#detail', (d) => getComputedStyle(d).backgroundImage + ' ' + getComputedStyle(d).backgroundColor);
    assert.ok(!/rgba\([^)]*,\s*0?\.\d+\)/.test(bg), 'no see-through ground: ' + bg);
    await shot(page, 'edges-float-1240');
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 1600, height: 940 });

    // Two remixes of one video, then joined from the remix queue.
    const vid = { delayMs: 300, files: [{ kind: 'video', width: 64, height: 112, seconds: 1 }] };
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [vid, vid] });
    await studio(page, 'remix');
    const dir = mkdtempSync(join(tmpdir(), 'zr-edges-clip-'));
    try {
      await dropFiles(page, '.zone[data-zone="videos"]', [{ name: 'goc.mp4', type: 'video/mp4', bytes: mp4Bytes(dir) }]);
    } finally { rmSync(dir, { recursive: true, force: true }); }
    await page.waitForFunction(() => document.querySelectorAll('.zone[data-zone="videos"] .th').length === 1);
    await page.fill('#prompts', 'Remix ngày\nRemix đêm');
    await page.click('#add-run');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-done').length === 2, null, { timeout: 120000 });
    const joins = bodiesTo(page, '/api/merge');
    await page.click('#sel-btn');
    await page.click('#sel-menu [data-a="all"]');
    await page.click('#selbar [data-a="merge"]');
    await page.waitForSelector('#mergem.on');
    await page.fill('#m-name', 'remix_ghep');
    await page.click('#m-go');
    await waitFor(() => joins.length === 1, 20000, 'the join request');
    assert.equal(joins[0].kind, 'remix', 'a join from the remix queue is a remix');
    // The dialog closed while the join runs, then opened again: the first join's end leaves the
    // reopened dialog alone, and its bar starts empty.
    await page.click('#m-cancel');
    await page.click('#selbar [data-a="merge"]');
    await page.waitForSelector('#mergem.on');
    assert.equal(await page.isVisible('#m-prog'), false);
    const pid = await page.$eval('#project', (x) => x.value);
    await waitFor(async () => (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.some((t) => t.kind === 'remix' && /^Ghép 2 video/.test(t.prompt)), 60000, 'the joined remix');
    await page.waitForSelector('#tasks .trow:has-text("Ghép 2 video")', { timeout: 30000 });
    await quiet();
    assert.ok(await page.isVisible('#mergem'), 'the reopened dialog stays open');
    assert.equal(await page.isEnabled('#m-go'), true);
    assert.equal(joins.length, 1);
    await shot(page, 'edges-merge-reopened-1600');
    await page.click('#m-cancel');

    // All Media: threads whose titles share the request head are told apart.
    const head = '[Tạo video · tỷ lệ 9:16 dọc] ';
    await muse.control('POST', '/__control/threads', { account: 'acc', title: head + 'Cô gái đi dạo bên hồ', text: 'x' });
    await muse.control('POST', '/__control/threads', { account: 'acc', title: head + 'Chú mèo ngủ trên mái nhà', text: 'y' });
    await page.click('.nav[data-view="allmedia"]');
    const row = page.locator('#am-sessions .am-s', { hasText: 'Chú mèo ngủ trên mái nhà' });
    await row.waitFor({ timeout: 120000 });
    assert.equal(await row.locator('.t').textContent(), 'Chú mèo ngủ trên mái nhà');
    assert.equal(await row.locator('.t').getAttribute('title'), head + 'Chú mèo ngủ trên mái nhà');
    await shot(page, 'edges-allmedia-1600');
    await page.setViewportSize({ width: 900, height: 800 });
    await shot(page, 'edges-allmedia-900');
    assert.deepEqual(pageFaults(errors), []);
  } finally {
    await context.close();
    await env.stop();
  }
});
