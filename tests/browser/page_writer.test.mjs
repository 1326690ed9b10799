// The writing assistant dialog, driven through its real controls against the real program with
// --server: Muse's chat is the loopback stand-in (an account browser signed in there answers the
// writer with queued replies), every non-loopback request of the page is blocked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, loadPage, shot, waitFor, signIn, startAppWithMuse,
  cleanUp,
  scaled,
} from './page_env.mjs';

let env;
let muse;
let app;
let browser;
let aid;

before(async () => {
  env = await startAppWithMuse();
  ({ muse, app } = env);
  browser = await launchBrowser();
  ({ id: aid } = await app.api('POST', '/api/accounts', { name: 'Người viết' }));
  await signIn(app, muse.host, aid);
});
after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  ['the program and the Muse stand-in', () => env && env.stop()],
]));

// Muse's chat answers the next messages of the account with these texts, each after `delayMs`.
const block = (v) => 'Đây là kết quả:\n```json\n' + JSON.stringify(v, null, 2) + '\n```\nChúc vui!';
async function replies(texts, delayMs = 2500) {
  await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: texts.map((text) => ({ delayMs, text })) });
}

// `allow`: console lines of refusals the test itself brings about.
async function withPage(fn, { allow = [] } = {}) {
  const p = await openPage(browser, app);
  // The film routes belong to another part of the program; a build without them answers 404 to
  // the dialog's question for a running film, and the dialog goes on without one.
  const noFilm = (await fetch(app.base + '/api/autofilm/current')).status === 404;
  if (noFilm) allow = [...allow, /status of 404 .*\/api\/autofilm\/current$/];
  try {
    await loadPage(p.page, app);
    await fn(p);
    assert.deepEqual(p.errors.filter((e) => !allow.some((re) => re.test(e))), []);
  } finally {
    await p.context.close();
  }
}
// From the video view the writer starts on a scene script (from the image view it writes picture
// prompts).
async function openWriter(page) {
  if (!(await page.isVisible('.nav[data-view="video"].on'))) await page.click('.nav[data-view="video"]');
  await page.click('#wr-open');
  await page.waitForSelector('#wrm.on');
}

// Which fields each mode shows, as the user sees them.
const FIELDS = ['wr-genre', 'wr-platform', 'wr-kind', 'wr-fgenre', 'wr-flen', 'wr-count', 'wr-ratio', 'wr-style', 'wr-dialogue', 'wr-auto', 'wr-go', 'wr-extra'];
const SHOWN = {
  script: ['wr-genre', 'wr-platform', 'wr-count', 'wr-ratio', 'wr-style', 'wr-dialogue', 'wr-go', 'wr-extra'],
  prompts: ['wr-kind', 'wr-count', 'wr-ratio', 'wr-style', 'wr-go', 'wr-extra'],
  film: ['wr-fgenre', 'wr-flen', 'wr-ratio', 'wr-style', 'wr-dialogue', 'wr-auto', 'wr-go', 'wr-extra'],
};

test('each mode shows its own fields; the count stays within 1 to 12', async () => {
  await withPage(async ({ page }) => {
    await openWriter(page);
    // The state at load: script mode, 5 scenes, 12 film scenes, 9:16, dialogue on.
    assert.equal(await page.getAttribute('#wr-mode button.on', 'data-m'), 'script');
    assert.equal(await page.inputValue('#wr-count'), '5');
    assert.equal(await page.inputValue('#wr-flen'), '12');
    assert.equal(await page.inputValue('#wr-ratio'), '9:16');
    assert.ok(await page.isChecked('#wr-dialogue'));
    for (const mode of ['prompts', 'film', 'script']) {
      await page.click(`#wr-mode button[data-m="${mode}"]`);
      const seen = [];
      for (const f of FIELDS) if (await page.isVisible('#' + f)) seen.push(f);
      assert.deepEqual(seen, SHOWN[mode], mode);
      assert.equal(await page.textContent('#wr-count-l'), mode === 'prompts' ? 'Số prompt' : 'Số cảnh');
      if (mode === 'film') await shot(page, 'writer-film-form');
    }
    for (const [typed, kept] of [['40', '12'], ['0', '1'], ['3.6', '4'], ['', '5']]) {
      await page.fill('#wr-count', typed);
      await page.dispatchEvent('#wr-count', 'change');
      assert.equal(await page.inputValue('#wr-count'), kept, typed);
    }
    // No idea: nothing is sent, the user is told.
    await page.fill('#wr-idea', '   ');
    await page.click('#wr-go');
    await page.waitForSelector('#toast.on.err');
    assert.equal(await page.textContent('#toast'), 'Nhập ý tưởng hoặc sản phẩm trước');
  });
});

test('a script renders as editable scene cards, Muse text stays text, and fills the studio prompts', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  await replies([block({
    title: 'Bánh <b>mochi</b>', hook: 'Bạn đã thử chưa?',
    scenes: [
      { scene: 1, visual: 'Cận cảnh bánh', camera: 'máy đẩy vào', dialogue: 'Ngon quá!', prompt: 'Cận cảnh bánh mochi ' + evil + ' trên đĩa' },
      { scene: 2, visual: 'Cắn bánh', camera: 'cầm tay', dialogue: '', prompt: 'Cô gái cắn bánh, nhân socola chảy ra' },
      { scene: 3, visual: evil, camera: '', dialogue: '', prompt: 'Hộp 6 cái, giá 89k' },
    ],
    caption: 'Mua ngay hôm nay', hashtags: ['#mochi', '#banh'],
  })], 4000);
  await withPage(async ({ page }) => {
    await openWriter(page);
    // The dialog shows at once and fills its account list when the program has answered.
    await page.waitForFunction(() => document.querySelectorAll('#wr-acc option').length > 0);
    assert.equal(await page.locator('#wr-acc option').count(), 2, 'automatic choice and the one account');
    await page.fill('#wr-idea', 'Bánh mochi lava');
    await page.click('#wr-go');
    // The long wait shows a waiting line; closing the dialog does not stop the request.
    await page.waitForSelector('#wr-out .wr-loading');
    assert.ok(await page.isDisabled('#wr-go'));
    await shot(page, 'writer-waiting');
    await page.click('#wr-close');
    await page.waitForSelector('#wrm:not(.on)', { state: 'attached' });
    await page.waitForFunction(() => /Trợ lý đã viết xong/.test(document.getElementById('toast').textContent), null, { timeout: scaled(60000) });
    await openWriter(page);
    await page.waitForSelector('#wr-out .wr-sc');
    assert.equal(await page.locator('#wr-out .wr-sc').count(), 3);
    assert.deepEqual(await page.$$eval('#wr-out .wr-sc .no', (l) => l.map((x) => x.textContent)), ['1', '2', '3']);
    assert.equal(await page.textContent('#wr-out .wr-sum'), 'Bánh <b>mochi</b>');
    // Muse's markup is shown as the characters it is made of, never run.
    assert.equal(await page.locator('#wr-out .wr-sc textarea').first().inputValue(), 'Cận cảnh bánh mochi ' + evil + ' trên đĩa');
    assert.match(await page.locator('#wr-out .wr-sc').nth(2).locator('.meta').textContent(), /<img src=x onerror=/);
    assert.equal(await page.locator('#wr-out img, #wr-out b b').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    for (const id of ['wr-copy', 'wr-tpl', 'wr-use']) assert.ok(await page.isVisible('#' + id), id);
    assert.ok(!(await page.isVisible('#wr-make')));
    await shot(page, 'writer-script');

    // An edited card is what goes into the studio.
    await page.locator('#wr-out .wr-sc textarea').nth(1).fill('Cô gái cắn bánh,\nnhân chảy');
    await page.click('#wr-use');
    await page.waitForSelector('#wrm:not(.on)', { state: 'attached' });
    assert.equal(await page.inputValue('#prompts'),
      ['Cận cảnh bánh mochi ' + evil + ' trên đĩa', 'Cô gái cắn bánh, nhân chảy', 'Hộp 6 cái, giá 89k'].join('\n'));
    assert.equal(await page.textContent('#prompt-n'), '3');
    assert.ok(await page.isVisible('.nav[data-view="video"].on'));
    // A second time the box is not empty: the user chooses to add at the end.
    await openWriter(page);
    await page.click('#wr-use');
    await page.waitForSelector('#dlg.on');
    await page.click('#dlg-alt');
    assert.equal(await page.textContent('#prompt-n'), '6');
  });
});

test('a prompt list: copy, save as a template, and an unreadable answer explained', async () => {
  await replies([
    block({ prompts: [{ title: 'Sáng', prompt: 'Ly cà phê\nbốc khói' }, { title: 'Tối', prompt: 'Quán đèn vàng' }] }),
    'Xin lỗi, tôi không viết được.',
  ], 1500);
  await withPage(async ({ page, context }) => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
    await openWriter(page);
    await page.click('#wr-mode button[data-m="prompts"]');
    await page.selectOption('#wr-kind', 'image');
    await page.selectOption('#wr-acc', aid);
    await page.fill('#wr-idea', 'Quán cà phê sách');
    await page.click('#wr-go');
    await page.waitForSelector('#wr-out .wr-sc', { timeout: scaled(60000) });
    assert.deepEqual(await page.$$eval('#wr-out .wr-sc textarea', (l) => l.map((x) => x.value)), ['Ly cà phê bốc khói', 'Quán đèn vàng']);
    await page.click('#wr-copy');
    await page.waitForFunction(() => /Đã sao chép 2 prompt/.test(document.getElementById('toast').textContent));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Ly cà phê bốc khói\nQuán đèn vàng');
    await page.click('#wr-tpl');
    await page.waitForSelector('#dlg.on');
    await page.fill('#dlg-input', 'Cà phê');
    await page.click('#dlg-ok');
    await page.waitForFunction(() => /Đã lưu mẫu/.test(document.getElementById('toast').textContent));
    // The template is offered by the studio's template menu.
    await page.click('#wr-close');
    await page.click('#tpl-btn');
    await page.locator('#tpl-menu button', { hasText: 'Cà phê' }).click();
    assert.equal(await page.inputValue('#prompts'), 'Ly cà phê bốc khói\nQuán đèn vàng');

    // Prose without JSON: the server's explanation is shown in the dialog, as text.
    await openWriter(page);
    await page.click('#wr-go');
    await page.waitForSelector('#wr-out .wr-err', { timeout: scaled(60000) });
    assert.match(await page.textContent('#wr-out .wr-err'), /^Muse trả lời không đúng định dạng \(không đọc được JSON\)\. Bấm viết lại, hoặc mở hội thoại [0-9a-zA-Z_-]{1,8} trong All Media để xem\.$/);
    assert.ok(!(await page.isVisible('#wr-use')));
    assert.ok(await page.isEnabled('#wr-go'));
  }, { allow: [/status of 400 .*\/api\/writer\/generate$/] });
});

const outline = (n) => ({
  title: 'Con diều đỏ', logline: 'Một cậu bé học cách buông tay.', question: 'Tí có thả được diều?', style: 'Nắng chiều.',
  characters: [{ name: 'Tí', role: 'chính', look: 'cậu bé 9 tuổi, áo sọc xanh' }],
  locations: [{ name: 'Đồi cỏ', look: 'đồi cỏ xanh' }],
  scenes: Array.from({ length: n }, (_, i) => ({ scene: i + 1, act: 1, location: 'Đồi cỏ', characters: ['Tí'], summary: 'Chuyện cảnh ' + (i + 1) })),
});
// The portrait comes back as a picture and every scene as a one-second clip, whatever order the
// program sends them in.
async function filmRules() {
  await muse.control('POST', '/__control/rules', {
    account: 'acc',
    rules: [
      { match: 'Ảnh thiết kế nhân vật', outcome: { delayMs: 1500, files: [{ kind: 'image', width: 96, height: 96 }] } },
      { match: 'Tí trên đồi cỏ, cảnh', outcome: { delayMs: 1500, files: [{ kind: 'video', width: 160, height: 90, seconds: 1 }] } },
    ],
  });
}
const filmEnded = () => waitFor(async () => {
  const { job } = await app.api('GET', '/api/autofilm/current');
  return job && job.status !== 'running' && job;
}, 600000, 'the film job');
const batch = (nums) => ({ scenes: nums.map((n) => ({ scene: n, camera: 'máy lia', dialogue: '', prompt: 'Tí trên đồi cỏ, cảnh ' + n })) });

test('a film script is written by a job whose progress the dialog follows', async () => {
  await replies([block(outline(8)), block(batch([1, 2, 3, 4, 5, 6])), block(batch([7, 8]))], 2500);
  await withPage(async ({ page }) => {
    await openWriter(page);
    await page.click('#wr-mode button[data-m="film"]');
    await page.selectOption('#wr-flen', '8');
    await page.fill('#wr-idea', 'Cậu bé và con diều');
    await page.click('#wr-go');
    await page.waitForSelector('#wr-out .wr-loading');
    // The outline shows while the prompts are still being written.
    await page.waitForSelector('#wr-out .wr-part .wr-sc', { timeout: scaled(60000) });
    assert.match(await page.textContent('#wr-out .wr-wait-t'), /\S/);
    await shot(page, 'writer-film-progress');
    await page.waitForSelector('#wr-out > .wr-sc', { timeout: scaled(90000) });
    assert.equal(await page.locator('#wr-out .wr-sc').count(), 8);
    assert.equal(await page.locator('#wr-out .wr-loading').count(), 0);
    assert.equal(await page.locator('#wr-out .wr-sc textarea').nth(7).inputValue(), 'Tí trên đồi cỏ, cảnh 8');
    assert.match(await page.textContent('#wr-out'), /Nhân vật: Tí — chính — cậu bé 9 tuổi, áo sọc xanh/);
    assert.match(await page.textContent('#wr-out'), /Bối cảnh: Đồi cỏ — đồi cỏ xanh/);
    for (const id of ['wr-make', 'wr-use', 'wr-copy']) assert.ok(await page.isVisible('#' + id), id);
    await shot(page, 'writer-film-script');

    // "Làm phim từ kịch bản này" makes the film from the script as edited on the page.
    await filmRules();
    await page.locator('#wr-out .wr-sc textarea').first().fill('Tí trên đồi cỏ, cảnh 1 — bản sửa tay');
    const sent = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/autofilm');
    await page.click('#wr-make');
    const body = JSON.parse((await sent).postData());
    assert.equal(body.script.title, 'Con diều đỏ');
    assert.equal(body.script.scenes.length, 8);
    assert.equal(body.script.scenes[0].prompt, 'Tí trên đồi cỏ, cảnh 1 — bản sửa tay');
    await page.waitForSelector('#wr-out .af-steps');
    assert.ok(!(await page.isVisible('#wr-make')), 'no second film while one is made');
    const job = await filmEnded();
    assert.equal(job.status, 'ok', job.error);
    await page.waitForSelector('#wr-out video.af-video', { timeout: scaled(30000) });
    const msgs = await muse.control('GET', '/__control/journal?type=message');
    assert.ok(msgs.some((m) => String(m.text).includes('Tí trên đồi cỏ, cảnh 1 — bản sửa tay')), 'the edited prompt reached Muse');
  });
});

// The whole automatic film through the program: Muse's chat writes the outline and the prompts,
// the stand-in answers the portrait with a picture and each scene with a real clip, the program
// joins the clips with ffmpeg, and the dialog shows the film.
test('"Làm phim tự động" runs through the step pills to the player with the joined film', async () => {
  await replies([block(outline(4)), block(batch([1, 2, 3, 4]))], 1500);
  await filmRules();
  await withPage(async ({ page }) => {
    const seen = [];
    await page.exposeFunction('__noteSteps', (s) => seen.push(s));
    await openWriter(page);
    await page.click('#wr-mode button[data-m="film"]');
    await page.selectOption('#wr-flen', '8');
    await page.fill('#wr-idea', 'Cậu bé và con diều');
    await page.evaluate(() => new MutationObserver(() => {
      const pills = [...document.querySelectorAll('#wr-out .af-st')].map((p) => p.className.replace('af-st', '').trim() || '-').join(',');
      if (pills && pills !== window.__lastPills) { window.__lastPills = pills; window.__noteSteps(pills); }
    }).observe(document.getElementById('wr-out'), { subtree: true, childList: true, attributes: true }));
    await page.click('#wr-auto');
    await page.waitForSelector('#wr-out .af-steps');
    assert.equal(await page.locator('#wr-out .af-st').count(), 5);
    assert.ok(await page.isDisabled('#wr-auto'), 'one film at a time');
    await page.waitForSelector('#wr-out .af-cast figcaption', { timeout: scaled(300000) });
    await shot(page, 'film-progress');
    // Closing the dialog leaves the film going; the page tells when it is done.
    await page.click('#wr-close');
    await page.waitForFunction(() => /Phim đã làm xong/.test(document.getElementById('toast').textContent), null, { timeout: scaled(600000) });
    await openWriter(page);
    await page.waitForSelector('#wr-out video.af-video');
    await page.waitForFunction(() => document.querySelector('#wr-out video.af-video').readyState >= 1, null, { timeout: scaled(30000) });
    assert.equal(await page.locator('#wr-out .af-st.done').count(), 5);
    assert.match(await page.getAttribute('#wr-out video.af-video', 'src'), /^\/files\/.+\.mp4$/);
    // Four clips of one second each, joined.
    const secs = await page.$eval('#wr-out video.af-video', (v) => v.duration);
    assert.ok(secs > 3.5 && secs < 5, String(secs));
    assert.match(await page.textContent('#wr-out .af-done'), /^Phim 4 giây · /);
    assert.equal(await page.locator('#wr-out .af-cast figcaption', { hasText: 'Tí' }).count(), 1);
    await page.waitForFunction(() => { const i = document.querySelector('#wr-out .af-cast img'); return i && i.complete && i.naturalWidth > 0; });
    // The pills moved forward one step after another, never back, and every step was seen.
    const cur = seen.map((s) => s.split(',').indexOf('cur')).filter((i) => i >= 0);
    for (let i = 1; i < cur.length; i++) assert.ok(cur[i] >= cur[i - 1], seen.join(' | '));
    assert.ok(cur.includes(0) && cur.includes(3), seen.join(' | '));
    await shot(page, 'film-done');
  });
});
