// The All Media view driven through the page only: the real program with --server and its default
// settings, one account whose own browser is signed in at the loopback Muse stand-in, and the
// stand-in's threads, files and journal as the outside truth.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  startApp, startAppWithMuse, signIn, launchBrowser, openPage, loadPage, shot, pngBytes, dropFiles, waitFor,
  cleanUp,
  scaled,
} from './page_env.mjs';

const VI_ONLY = /[ăâđêôơưĂÂĐÊÔƠƯàảãáạằẳẵắặầẩẫấậèẻẽéẹềểễếệìỉĩíịòỏõóọồổỗốộờởỡớợùủũúụừửữứựỳỷỹýỵ]/i;
// A reply that tries to be markup, a list, a link with a full stop after it and a non-web link.
const REPLY = 'Đây là kết quả cho bạn:\n\n- Ý thứ nhất\n- Ý **quan trọng**\n\nXem thêm ở https://example.com/a.\n'
  + '<img src=x onerror="window.__pwned=1"> và javascript:alert(1)';

let env;
let muse;
let app;
let browser;
let threadA;   // two videos and a picture
let threadB;

before(async () => {
  env = await startAppWithMuse();
  ({ muse, app } = env);
  browser = await launchBrowser();
  const { id: aid } = await app.api('POST', '/api/accounts', {});
  await signIn(app, muse.host, aid);
  threadB = await muse.control('POST', '/__control/threads', { account: 'acc', title: 'Phố đêm', text: 'Thành phố về đêm', reply: 'Muse đã nhận' });
  threadA = await muse.control('POST', '/__control/threads', {
    account: 'acc', title: 'Mèo trong vũ trụ', text: '[Tạo video · tỷ lệ 9:16 dọc]\nVẽ con mèo', reply: REPLY,
    files: [{ kind: 'video', width: 64, height: 112, seconds: 1 }, { kind: 'image', width: 64, height: 64 },
      { kind: 'video', width: 96, height: 64, seconds: 1 }],
  });
});
after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  ['the program and the Muse stand-in', () => env && env.stop()],
]));

// Opens the page on the All Media view with its thread list loaded.
async function withView(fn, size, threads = 2) {
  const env = await openPage(browser, app, size);
  try {
    await loadPage(env.page, app);
    await env.page.click('.nav[data-view="allmedia"]');
    await env.page.waitForFunction((n) => document.querySelectorAll('#am-sessions .am-s').length >= n, threads, { timeout: scaled(120000) });
    await fn(env);
    // Under --server there is no window file dialog: its route refuses and the page falls back to
    // the browser's own chooser, which Chromium logs as a failed request.
    assert.deepEqual(env.errors.filter((e) => !/status of 400 .*\/api\/refs\/pick-files\?/.test(e)), []);
    // The page reaches Muse's files only through the program.
    assert.deepEqual(env.requests.filter((u) => u.includes(muse.host)), []);
  } finally {
    await env.context.close();
  }
}
const row = (page, title) => page.locator('#am-sessions .am-s', { hasText: title });
async function openThread(page, title) {
  await row(page, title).click();
  await page.waitForFunction(() => document.querySelectorAll('#am-msgs .am-u').length >= 1, null, { timeout: scaled(60000) });
}
const journal = (type) => muse.control('GET', '/__control/journal?type=' + type);

test('without any account the view says so and leads to the accounts view', async () => {
  const bare = await startApp();
  const { page, errors, context } = await openPage(browser, bare);
  try {
    await loadPage(page, bare);
    await page.click('.nav[data-view="allmedia"]');
    await page.waitForSelector('#am-sessions .am-empty');
    assert.equal(await page.textContent('#am-sessions .am-empty b'), 'Chưa có tài khoản Muse');
    assert.equal(await page.textContent('#am-n'), '0');
    // Sending without an account is refused by the page itself.
    await page.fill('#am-input', 'Xin chào');
    await page.press('#am-input', 'Enter');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Chưa chọn tài khoản');
    // A picture dropped on the composer is attached; its cross takes it off again.
    await dropFiles(page, '#am-composer', [{ name: 'ref.png', type: 'image/png', bytes: pngBytes(20, 20) }]);
    await page.waitForSelector('#am-refs .am-ref img');
    await page.click('#am-refs .am-ref .x');
    await page.waitForSelector('#am-refs', { state: 'hidden' });
    await page.click('#am-sessions .am-empty button');
    await page.waitForSelector('#v-accounts.on');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await bare.stop();
  }
});

test('the account\'s threads appear with their titles; one opens as a chat with its media', async () => {
  await withView(async ({ page, requests }) => {
    const titles = await page.$$eval('#am-sessions .am-s .t', (l) => l.map((x) => x.textContent));
    assert.deepEqual(titles, ['Mèo trong vũ trụ', 'Phố đêm'], 'newest first');
    assert.equal(await page.textContent('#am-n'), '2');
    assert.equal(await page.textContent('#am-sessions .am-day'), 'Hôm nay');
    assert.match(await row(page, 'Mèo trong vũ trụ').locator('.sn').textContent(), /2 video · 1 ảnh|1 ảnh · 2 video/);
    // Search folds case and marks.
    await page.fill('#am-q', 'meo TRONG');
    await page.waitForFunction(() => document.querySelectorAll('#am-sessions .am-s').length === 1);
    await page.fill('#am-q', '');
    await page.waitForFunction(() => document.querySelectorAll('#am-sessions .am-s').length === 2);

    await openThread(page, 'Mèo trong vũ trụ');
    assert.equal(await page.textContent('#am-title'), 'Mèo trong vũ trụ');
    assert.ok(await row(page, 'Mèo trong vũ trụ').evaluate((r) => r.classList.contains('on')));
    // The user's turn: its generation head as a tag, its text in the bubble.
    assert.equal(await page.textContent('#am-msgs .am-u .tag'), 'Tạo video · tỷ lệ 9:16 dọc');
    assert.equal(await page.textContent('#am-msgs .am-u .bub'), 'Vẽ con mèo');
    // Muse's text laid out from plain text; its markup stays literal and nothing of it runs.
    const txt = page.locator('#am-msgs .am-a .txt');
    assert.deepEqual(await txt.locator('li').allTextContents(), ['Ý thứ nhất', 'Ý quan trọng']);
    assert.equal(await txt.locator('li b').textContent(), 'quan trọng');
    assert.equal(await txt.locator('.am-link').count(), 1, 'only the http(s) address is a link');
    assert.equal(await txt.locator('.am-link').textContent(), 'https://example.com/a');
    assert.match(await txt.textContent(), /<img src=x onerror="window.__pwned=1"> và javascript:alert\(1\)/);
    assert.equal(await txt.locator('img, script, a').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The link opens through the program, and only as the address itself.
    const opened = [];
    await page.route('**/api/open-url', (r) => { opened.push(r.request().postDataJSON()); r.fulfill({ json: { ok: true } }); });
    await txt.locator('.am-link').click();
    await waitFor(() => opened.length === 1, 5000, 'the open-url request');
    assert.deepEqual(opened, [{ url: 'https://example.com/a' }]);

    // Media: one card per file in the chat, the same files in the grid, counts per kind.
    await page.waitForFunction(() => document.querySelectorAll('#am-msgs .am-mcard').length === 3);
    assert.equal(await page.locator('#am-grid .am-g').count(), 3);
    assert.deepEqual(await page.$$eval('#am-gkind b', (l) => l.map((x) => x.textContent)), ['3', '1', '2']);
    await page.waitForFunction(() => { const i = document.querySelector('#am-msgs .am-mcard:not(.vid) img'); return i && i.complete && i.naturalWidth === 64; }, null, { timeout: scaled(60000) });
    await page.waitForFunction(() => [...document.querySelectorAll('#am-msgs .am-mcard.vid video')].every((v) => v.readyState >= 1), null, { timeout: scaled(60000) });
    await page.waitForFunction(() => [...document.querySelectorAll('#am-grid .am-g img')].every((i) => i.complete && i.naturalWidth > 0), null, { timeout: scaled(60000) });
    assert.equal(await page.locator('#am-msgs .am-mcard .ph').count(), 0, 'placeholders leave once loaded');
    const media = requests.filter((u) => /\/api\/am\/(media|thumb)\?/.test(u));
    assert.ok(media.some((u) => u.includes('/api/am/thumb?')) && media.some((u) => u.includes('/api/am/media?')));
    await page.click('#am-gkind button[data-k="video"]');
    assert.equal(await page.locator('#am-grid .am-g').count(), 2);
    assert.equal(await page.locator('#am-grid .am-g .pl').count(), 2);
    await page.click('#am-gkind button[data-k=""]');
    await shot(page, 'allmedia-thread');

    // The open thread in the account's own browser.
    const loads = (await journal('pageLoad')).length;
    await page.click('#am-chrome');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Đã mở trong Chrome của tài khoản', null, { timeout: scaled(60000) });
    await waitFor(async () => (await journal('pageLoad')).slice(loads).some((l) => l.path === '/thread/' + threadA.id), 30000, 'the thread in the account browser');
  });
});

test('rename and pin show in the list at once and reach Muse', async () => {
  await withView(async ({ page, requests }) => {
    const lists = () => requests.filter((u) => u.includes('/api/am/sessions?')).length;
    const before = lists();
    await row(page, 'Phố đêm').hover();
    await row(page, 'Phố đêm').locator('[data-a="rename"]').click();
    await page.waitForSelector('#dlg.on');
    assert.equal(await page.inputValue('#dlg-input'), 'Phố đêm');
    await page.fill('#dlg-input', '  Phố đêm "mưa" \\ ');
    await page.click('#dlg-ok');
    await page.waitForFunction(() => [...document.querySelectorAll('#am-sessions .am-s .t')].some((t) => t.textContent === 'Phố đêm "mưa" \\'), null, { timeout: scaled(5000) });
    assert.equal(lists(), before, 'shown without fetching the list again');
    assert.equal((await muse.control('GET', '/__control/threads/' + threadB.id)).title, 'Phố đêm "mưa" \\');

    const r = row(page, 'Phố đêm "mưa"');
    await r.hover();
    await r.locator('[data-a="more"]').click();
    await page.locator('.rmenu button', { hasText: 'Ghim lên đầu' }).click();
    await page.waitForFunction(() => { const f = document.querySelector('#am-sessions .am-s'); return f && f.querySelector('.pin') && f.textContent.includes('mưa'); }, null, { timeout: scaled(5000) });
    assert.equal(await page.textContent('#am-sessions .am-day'), 'Đã ghim');
    assert.equal(lists(), before);
    assert.equal((await muse.control('GET', '/__control/threads/' + threadB.id)).pinned, true);
    await shot(page, 'allmedia-pinned');
    // Unpinning puts it back under its day.
    await row(page, 'Phố đêm "mưa"').hover();
    await row(page, 'Phố đêm "mưa"').locator('[data-a="more"]').click();
    await page.locator('.rmenu button', { hasText: 'Bỏ ghim' }).click();
    await page.waitForFunction(() => !document.querySelector('#am-sessions .pin'), null, { timeout: scaled(5000) });
    assert.equal((await muse.control('GET', '/__control/threads/' + threadB.id)).pinned, false);
  });
});

test('an image request with a picture attached becomes a new turn at Muse and its picture shows', async () => {
  await withView(async ({ page }) => {
    await openThread(page, 'Mèo trong vũ trụ');
    await page.click('#am-mode button[data-m="image"]');
    await page.selectOption('#am-ratio', '16:9');
    // Without the window's file dialog the browser's own chooser is used and the file uploaded.
    const ref = pngBytes(30, 40);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#am-attach')]);
    await chooser.setFiles({ name: 'ref.png', mimeType: 'image/png', buffer: ref });
    await page.waitForSelector('#am-refs .am-ref img');
    assert.ok(await page.isVisible('#am-refs'));
    await page.click('#am-input');
    await page.keyboard.type('Một chú mèo đội mũ');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('nền trời sao');
    assert.equal(await page.inputValue('#am-input'), 'Một chú mèo đội mũ\nnền trời sao', 'Shift+Enter breaks the line');
    const sent = (await journal('message')).length;
    await page.keyboard.press('Enter');
    const msg = await waitFor(async () => (await journal('message')).slice(sent)[0], 30000, 'the message at Muse');
    assert.equal(msg.thread, threadA.id, 'continues the open thread');
    assert.ok(msg.ok);
    const lines = msg.text.split('\n');
    assert.match(lines[0], /^\[Tạo ảnh · tỷ lệ 16:9/);
    assert.deepEqual(lines.slice(1), ['Một chú mèo đội mũ', 'nền trời sao']);
    assert.equal(msg.attachments.length, 1);
    assert.equal(msg.attachments[0].kind, 'image');
    await page.waitForFunction(() => document.getElementById('am-input').value === '' && document.getElementById('am-refs').classList.contains('hide'));
    // The new turn and, once Muse is done, its picture.
    await page.waitForFunction(() => [...document.querySelectorAll('#am-msgs .am-u .bub')].some((b) => b.textContent === 'Một chú mèo đội mũ\nnền trời sao'));
    await page.waitForFunction(() => document.querySelectorAll('#am-msgs .am-mcard').length === 4, null, { timeout: scaled(60000) });
    assert.equal(await page.textContent('#am-gn-all'), '4');
    assert.equal(await page.textContent('#am-gn-image'), '2');
    await page.waitForFunction(() => !document.querySelector('#am-msgs .am-typing') && document.getElementById('am-st').textContent === '');
    await shot(page, 'allmedia-sent');
  });
});

test('a chat message in a new thread starts the thread and shows Muse\'s answer', async () => {
  await withView(async ({ page }) => {
    await page.click('#am-new');
    assert.equal(await page.textContent('#am-title'), 'Cuộc trò chuyện mới');
    assert.equal(await page.locator('#am-msgs .am-empty').count(), 1);
    await page.click('#am-mode button[data-m="chat"]');
    assert.ok(await page.$eval('#am-ratio', (s) => s.disabled), 'no ratio for chat');
    // Nothing to send: the page says so and sends nothing.
    const sent = (await journal('message')).length;
    await page.click('#am-send');
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('on'));
    assert.equal(await page.textContent('#toast'), 'Chưa nhập nội dung');
    await page.fill('#am-input', '  Xin chào Muse  ');
    await page.click('#am-send');
    const msg = await waitFor(async () => (await journal('message')).slice(sent)[0], 30000, 'the message at Muse');
    assert.equal(msg.text, 'Xin chào Muse');
    assert.notEqual(msg.thread, threadA.id);
    assert.notEqual(msg.thread, threadB.id);
    await page.waitForFunction(() => [...document.querySelectorAll('#am-msgs .am-a .txt')].some((t) => t.textContent === 'Muse đã nhận: Xin chào Muse'), null, { timeout: scaled(60000) });
    await page.waitForFunction(() => document.querySelectorAll('#am-sessions .am-s').length === 3);
    assert.equal(await page.textContent('#am-sessions .am-s.on .t'), 'Xin chào Muse');
    assert.equal(await page.textContent('#am-title'), 'Xin chào Muse');
    // Muse's answer was read on screen: the thread is seen at Muse too.
    await waitFor(async () => (await muse.control('GET', '/__control/threads/' + msg.thread)).seen === true, 20000, 'the thread marked seen');
    assert.equal(await page.locator('#am-sessions .am-s.on .un').count(), 0);
  });
});

test('two chosen files are saved into All_Media of the output folder', async () => {
  await withView(async ({ page }) => {
    await openThread(page, 'Mèo trong vũ trụ');
    await page.waitForFunction(() => document.querySelectorAll('#am-grid .am-g').length >= 3);
    assert.equal(await page.textContent('#am-save span'), 'Tải xuống (0)');
    assert.equal(await page.textContent('#am-merge span'), 'Ghép (0)');
    await page.click('#am-grid .am-g >> nth=0');
    await page.click('#am-grid .am-g >> nth=1');
    assert.equal(await page.locator('#am-grid .am-g.sel').count(), 2);
    assert.equal(await page.textContent('#am-save span'), 'Tải xuống (2)');
    assert.equal(await page.textContent('#am-merge span'), 'Ghép (1)', 'only videos count for joining');
    assert.equal(await page.locator('#am-msgs .am-mcard [data-a="pick"].hot').count(), 2, 'the chat cards show the choice too');
    await page.click('#am-save');
    await page.waitForFunction(() => /^Đã lưu 2 file vào /.test(document.getElementById('toast').textContent), null, { timeout: scaled(60000) });
    const dir = join(app.appDir, 'outputs', 'All_Media');
    const files = readdirSync(dir).sort();
    assert.equal(files.length, 2);
    const state = await muse.control('GET', '/__control/threads/' + threadA.id);
    const [v1, im] = state.media;
    assert.match(files[0], /^\d{8}_\d{6}_01_Meo_trong_vu_tru_1\.mp4$/);
    assert.match(files[1], /^\d{8}_\d{6}_02_Meo_trong_vu_tru_2\.png$/);
    assert.equal(statSync(join(dir, files[0])).size, v1.bytes);
    assert.equal(statSync(join(dir, files[1])).size, im.bytes);
    await shot(page, 'allmedia-selected');
  });
});

test('joining two videos shows its progress and then the joined film', async () => {
  await withView(async ({ page }) => {
    await openThread(page, 'Mèo trong vũ trụ');
    await page.click('#am-gkind button[data-k="video"]');
    await page.waitForFunction(() => document.querySelectorAll('#am-grid .am-g').length === 2);
    await page.click('#am-selall');
    assert.equal(await page.textContent('#am-selall'), 'Bỏ chọn');
    assert.equal(await page.textContent('#am-merge span'), 'Ghép (2)');
    await page.evaluate(() => {
      window.__pcts = [];
      new MutationObserver(() => {
        const p = document.querySelector('#am-job .pct');
        if (p && window.__pcts[window.__pcts.length - 1] !== p.textContent) window.__pcts.push(p.textContent);
      }).observe(document.getElementById('v-allmedia'), { subtree: true, childList: true, characterData: true });
    });
    await page.click('#am-merge');
    await page.waitForSelector('#am-job .bar');
    await page.waitForSelector('#am-job.done video', { timeout: scaled(120000) });
    const src = await page.getAttribute('#am-job video', 'src');
    assert.match(src, /^\/files\/All_Media\/ghep_\d{8}_\d{6}\.mp4$/);
    assert.ok(existsSync(join(app.appDir, 'outputs', decodeURIComponent(src.slice('/files/'.length)))));
    await page.waitForFunction(() => { const v = document.querySelector('#am-job video'); return v.readyState >= 1 && v.duration > 1.5; }, null, { timeout: scaled(30000) });
    const pcts = await page.evaluate(() => window.__pcts);
    assert.equal(pcts[pcts.length - 1], '100%');
    assert.match(await page.textContent('#am-job'), /Đã ghép xong: ghep_/);
    await shot(page, 'allmedia-joined');
  });
});

test('frame grab and face swap through their dialogs', async () => {
  await withView(async ({ page }) => {
    await openThread(page, 'Mèo trong vũ trụ');
    const vcard = page.locator('#am-msgs .am-mcard.vid').first();
    await vcard.waitFor();
    await vcard.locator('button[title="Bắt khung hình"]').click();
    await page.waitForSelector('#am-framem.on');
    await page.waitForFunction(() => document.getElementById('am-fvideo').readyState >= 1, null, { timeout: scaled(30000) });
    await page.click('#am-frow button[data-fs="0.04"]');
    await page.click('#am-frow button[data-fs="0.04"]');
    assert.equal(await page.textContent('#am-ftime'), '0.08s');
    await page.click('#am-frow button[data-fs="-1"]');
    assert.equal(await page.textContent('#am-ftime'), '0.00s', 'never before the start');
    await page.click('#am-frow button[data-fs="1"]');
    const end = await page.$eval('#am-fvideo', (v) => Math.min(1, v.duration).toFixed(2) + 's');
    assert.equal(await page.textContent('#am-ftime'), end, 'never past the end');
    await page.click('#am-frow button[data-fs="-1"]');
    await page.click('#am-frow button[data-fs="0.04"]');
    await page.click('#am-frow button[data-fs="0.04"]');
    await page.click('#am-fgrab');
    await page.waitForFunction(() => { const i = document.querySelector('#am-fshots img'); return i && i.complete && i.naturalWidth === 64; }, null, { timeout: scaled(30000) });
    const frames = readdirSync(join(app.data, 'refs')).filter((f) => /^frame_[0-9a-f]{12}\.jpg$/.test(f));
    assert.equal(frames.length, 1);
    // Kept in the output folder beside the other saved files, named after the video and the moment.
    const outDir = join(app.appDir, 'outputs', 'All_Media');
    const jpgs = () => (existsSync(outDir) ? readdirSync(outDir).filter((f) => f.endsWith('.jpg')) : []);
    assert.deepEqual(jpgs(), []);
    await page.click('#am-fshots [data-a="save"]');
    await page.waitForFunction(() => /^Đã lưu 1 file vào .*All_Media$/.test(document.getElementById('toast').textContent), null, { timeout: scaled(30000) });
    assert.ok(await page.locator('#am-fshots [data-a="save"].hot').count() === 1, 'the saved frame is marked');
    const kept = jpgs();
    assert.equal(kept.length, 1);
    assert.match(kept[0], /^\d{8}_\d{6}_01_Meo_trong_vu_tru_1_\d+ms\.jpg$/);
    assert.equal(statSync(join(outDir, kept[0])).size, statSync(join(app.data, 'refs', frames[0])).size);
    assert.equal(await page.getAttribute('#am-fshots [data-a="save"]', 'title'), 'Đã lưu: ' + kept[0]);
    assert.ok(existsSync(join(app.data, 'refs', frames[0])), 'the frame itself stays to be attached');
    await page.click('#am-fshots img');
    await page.waitForSelector('#am-refs .am-ref img');
    await shot(page, 'allmedia-frame');
    await page.click('#am-fclose');
    assert.ok(!(await page.isVisible('#am-framem')));
    // The grabbed frame stays attached; the face swap brings its own two pictures.
    await page.click('#am-refs .am-ref .x');

    await vcard.locator('button[title="Đổi khuôn mặt"]').click();
    await page.waitForSelector('#am-facem.on');
    await page.waitForSelector('#am-ftarget video');
    assert.equal(await page.textContent('#am-fsrc'), 'Chưa chọn');
    const pool = page.locator('#am-fpool img');
    assert.ok(await pool.count() >= 1, 'the thread\'s pictures are offered');
    const sent = (await journal('message')).length;
    await page.click('#am-fgo');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Chưa chọn ảnh khuôn mặt mới');
    await pool.first().click();
    assert.ok(await pool.first().evaluate((i) => i.classList.contains('on')));
    await page.waitForSelector('#am-fsrc img');
    assert.match(await page.inputValue('#am-fprompt'), /^Đổi khuôn mặt: /);
    await shot(page, 'allmedia-face');
    await page.click('#am-fgo');
    const msg = await waitFor(async () => (await journal('message')).slice(sent)[0], 60000, 'the face swap at Muse');
    assert.equal(msg.thread, threadA.id);
    assert.match(msg.text, /^\[Tạo video · tỷ lệ [^\]]*\]\nĐổi khuôn mặt: /);
    assert.deepEqual(msg.attachments.map((a) => a.kind), ['video', 'image']);
    await page.waitForFunction(() => !document.getElementById('am-facem').classList.contains('on'));
    assert.equal(await page.textContent('#toast'), 'Đã gửi yêu cầu đổi khuôn mặt lên Muse');
  });
});

test('cancel, seen, deleting a turn and deleting a thread, from the thread list and the chat', async () => {
  const running = await muse.control('POST', '/__control/threads', { account: 'acc', title: 'Đang chạy dở', text: 'Làm video dài', running: true });
  // Muse answers again in a thread that is not on screen: it turns unseen.
  await muse.control('POST', `/__control/threads/${threadB.id}/outcome`, { text: 'Thêm một câu trả lời' });
  await waitFor(async () => (await muse.control('GET', '/__control/threads/' + threadB.id)).seen === false, 10000, 'the answer');
  await withView(async ({ page }) => {
    const menu = async (title, item) => {
      await row(page, title).hover();
      await row(page, title).locator('[data-a="more"]').click();
      await page.locator('.rmenu button', { hasText: item }).click();
    };
    await page.waitForSelector('#am-sessions .am-s .run');
    assert.equal(await row(page, 'Đang chạy dở').locator('.run').count(), 1);
    assert.equal(await row(page, 'Phố đêm').locator('.un').textContent(), '1');

    await menu('Đang chạy dở', 'Dừng tạo');
    await page.waitForFunction(() => !document.querySelector('#am-sessions .am-s .run'));
    const cancels = await journal('cancel');
    assert.ok(cancels.some((c) => c.thread === running.id));

    await menu('Phố đêm', 'Đánh dấu đã xem');
    await waitFor(async () => (await row(page, 'Phố đêm').locator('.un').count()) === 0, 5000, 'the unread count to go');
    assert.equal((await muse.control('GET', '/__control/threads/' + threadB.id)).seen, true);

    await openThread(page, 'Đang chạy dở');
    await page.locator('#am-msgs .am-u .meta button', { hasText: 'Xoá lượt này' }).click();
    await page.waitForSelector('#dlg.on');
    await page.click('#dlg-ok');
    await page.waitForSelector('#am-msgs .am-empty');
    assert.equal(await page.textContent('#am-msgs .am-empty b'), 'Cuộc trò chuyện trống');
    assert.deepEqual((await muse.control('GET', '/__control/threads/' + running.id)).events, []);

    await menu('Đang chạy dở', 'Xoá cuộc trò chuyện');
    await page.waitForSelector('#dlg.on');
    assert.match(await page.textContent('#dlg-text'), /Đang chạy dở/);
    await page.click('#dlg-ok');
    await page.waitForFunction(() => ![...document.querySelectorAll('#am-sessions .am-s .t')].some((t) => t.textContent === 'Đang chạy dở'));
    assert.equal(await page.textContent('#am-title'), 'Cuộc trò chuyện mới', 'the open thread was the one deleted');
    await assert.rejects(muse.control('GET', '/__control/threads/' + running.id), /404/);
  });
});

test('another account shows its own threads, and the choice is kept', async () => {
  const { id: aid2 } = await app.api('POST', '/api/accounts', {});
  await signIn(app, muse.host, aid2, 'acc2');
  await muse.control('POST', '/__control/threads', { account: 'acc2', title: 'Của tài khoản hai', text: 'Xin chào', reply: 'Chào bạn' });
  await withView(async ({ page }) => {
    const accounts = await page.$$eval('#am-acc option', (l) => l.map((o) => o.value));
    assert.equal(accounts.length, 2);
    await page.selectOption('#am-acc', aid2);
    await page.waitForFunction(() => { const t = [...document.querySelectorAll('#am-sessions .am-s .t')].map((x) => x.textContent); return t.length === 1 && t[0] === 'Của tài khoản hai'; }, null, { timeout: scaled(120000) });
    assert.equal(await page.textContent('#am-n'), '1');
    assert.equal(await page.textContent('#am-title'), 'Cuộc trò chuyện mới');
    await page.reload();
    await page.waitForSelector('#splash.out', { state: 'attached' });
    await page.click('.nav[data-view="allmedia"]');
    await page.waitForFunction(() => document.querySelectorAll('#am-sessions .am-s').length === 1, null, { timeout: scaled(60000) });
    assert.equal(await page.inputValue('#am-acc'), aid2);
    // Back to the first account for the tests that follow.
    await page.selectOption('#am-acc', { index: 0 });
    await page.waitForFunction(() => document.querySelectorAll('#am-sessions .am-s').length >= 2, null, { timeout: scaled(60000) });
  }, undefined, 1);
});

test('at 1240 pixels the media card is hidden and the threads card narrows; at 1241 it shows', async () => {
  await withView(async ({ page }) => {
    assert.ok(!(await page.isVisible('.am-right')));
    const w = await page.$eval('.am-left', (e) => e.getBoundingClientRect().width);
    assert.ok(w >= 240 && w <= 280, `threads card ${w}px`);
    await shot(page, 'allmedia-1240');
    await page.setViewportSize({ width: 1241, height: 900 });
    await page.waitForSelector('.am-right', { state: 'visible' });
  }, { width: 1240, height: 900 });
});

test('in English the view and its dialogs keep no Vietnamese-only letter', async () => {
  await app.api('POST', '/api/lang', { lang: 'en' });
  try {
    await withView(async ({ page }) => {
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      await openThread(page, 'Mèo trong vũ trụ');
      await page.waitForFunction(() => document.querySelectorAll('#am-msgs .am-mcard').length >= 3);
      await page.locator('#am-msgs .am-mcard.vid').first().locator('.am-mbar .ib').first().waitFor();
      const bad = await page.evaluate((re) => {
        const rx = new RegExp(re, 'i');
        const out = [];
        for (const id of ['am-framem', 'am-facem']) document.getElementById(id).classList.add('on');
        for (const root of ['v-allmedia', 'am-framem', 'am-facem'].map((id) => document.getElementById(id))) {
          const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          for (let n = w.nextNode(); n; n = w.nextNode()) {
            // Account names, titles, messages and replies are the user's and Muse's own data.
            if (n.parentElement.closest('#am-acc, #am-sessions .am-s .t, #am-sessions .am-s .sn, #am-title, .am-u .bub, .am-u .tag, .am-a .txt')) continue;
            if (rx.test(n.nodeValue)) out.push(n.nodeValue.trim());
          }
          for (const e of root.querySelectorAll('[placeholder], [title]')) {
            if (e.closest('#am-sessions .am-s .t, #am-title')) continue;
            for (const a of ['placeholder', 'title']) if (rx.test(e.getAttribute(a) || '')) out.push(a + ': ' + e.getAttribute(a));
          }
        }
        for (const id of ['am-framem', 'am-facem']) document.getElementById(id).classList.remove('on');
        return out;
      }, VI_ONLY.source);
      assert.deepEqual(bad, []);
      assert.equal(await page.textContent('#am-save span'), 'Download (0)');
      await shot(page, 'allmedia-english');
    });
  } finally {
    await app.api('POST', '/api/lang', { lang: 'vi' });
  }
});
