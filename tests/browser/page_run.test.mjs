// A studio run end to end, driven only through the page: the real program with its task runner,
// a real account browser (the test "chrome" shim) signed in at the loopback Muse stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startAppWithMuse, signIn as signInAccount, launchBrowser, openPage, loadPage, shot, pngBytes, dropFiles,
  cleanUp,
  scaled,
} from './page_env.mjs';

let env;
let muse;
let app;
let browser;

before(async () => {
  env = await startAppWithMuse();
  ({ muse, app } = env);
  browser = await launchBrowser();
});
after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  ['the program and the Muse stand-in', () => env && env.stop()],
]));

// Signs the account's own browser in at the stand-in while the program waits for the sign-in.
const signIn = (aid) => signInAccount(app, muse.host, aid);

test('three prompts with a reference run to done, watched from the page', async () => {
  const { id: aid } = await app.api('POST', '/api/accounts', {});
  await signIn(aid);
  const outcome = (w, h) => ({ delayMs: 2500, files: [{ kind: 'image', width: w, height: h }] });
  await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [outcome(90, 160), outcome(90, 160), outcome(90, 160)] });

  const { page, errors, context } = await openPage(browser, app);
  try {
    await loadPage(page, app);
    await page.fill('#prompts', 'Một con cáo trong tuyết\nThành phố về đêm\nBiển lúc bình minh');
    await dropFiles(page, '#refs', [{ name: 'ref.png', type: 'image/png', bytes: pngBytes(30, 40) }]);
    await page.waitForSelector('#refs .th');
    // Watch every status the rows and the run state go through, as the page shows them.
    await page.evaluate(() => {
      window.__seen = { dots: {}, live: [] };
      const note = () => {
        for (const r of document.querySelectorAll('#tasks .trow')) {
          const d = r.querySelector('.dot');
          if (!d) continue;
          const s = [...d.classList].find((c) => c.startsWith('s-'));
          const l = (window.__seen.dots[r.dataset.id] ||= []);
          if (l[l.length - 1] !== s) l.push(s);
        }
        const live = document.getElementById('run-state').classList.contains('live');
        const lv = window.__seen.live;
        if (lv[lv.length - 1] !== live) lv.push(live);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      note();
    });
    await page.click('#add-run');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length === 3);
    assert.ok(!(await page.isVisible('#add-menu')), 'the main button does not open the menu');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-running').length >= 1, null, { timeout: scaled(60000) });
    await shot(page, 'run-running');
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow .dot.s-done').length === 3, null, { timeout: scaled(120000) });
    await page.waitForFunction(() => !document.getElementById('run-state').classList.contains('live'), null, { timeout: scaled(30000) });
    const seen = await page.evaluate(() => window.__seen);
    for (const [id, l] of Object.entries(seen.dots)) {
      assert.equal(l[l.length - 1], 's-done', id);
      assert.ok(l.includes('s-running'), `${id} was seen running: ${l}`);
      assert.ok(l.indexOf('s-running') > Math.max(l.indexOf('s-queued'), -1) || !l.includes('s-queued'), `${id}: ${l}`);
    }
    assert.ok(Object.values(seen.dots).some((l) => l[0] === 's-queued'), 'rows start queued');
    assert.deepEqual(seen.live.slice(-2), [true, false], 'run state went live and back');

    // The detail of a finished row shows its picture from the output folder.
    await page.locator('#tasks .trow', { hasText: 'Thành phố về đêm' }).click();
    const img = page.locator('#detail-b .stage.has img');
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^\/files\//);
    await page.waitForFunction(() => { const i = document.querySelector('#detail-b .stage img'); return i && i.complete && i.naturalWidth === 90; });
    assert.equal(await page.locator('#detail-b .badge.s-done').count(), 1);
    const tasks = (await app.api('GET', '/api/tasks?project_id=' + await page.$eval('#project', (s) => s.value))).tasks;
    assert.equal(tasks.length, 3);
    tasks.sort((a, b) => a.seq - b.seq);
    assert.deepEqual(tasks.map((t) => t.status), ['done', 'done', 'done']);
    // One picture per prompt: only the first prompt gets the one reference.
    assert.deepEqual(tasks.map((t) => t.refs.length), [1, 0, 0]);
    assert.equal(tasks[0].outputs.length, 1);
    await shot(page, 'run-done');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a pasted thread link becomes a composer thread that the next prompts continue', async () => {
  const { page, errors, context } = await openPage(browser, app);
  try {
    await loadPage(page, app);
    const pid = await page.$eval('#project', (s) => s.value);
    const done = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.find((t) => t.status === 'done');
    const sid = done.session_id || done.last_session;
    assert.ok(sid, 'the finished task knows its thread');
    await page.click('#link-btn');
    await page.waitForSelector('#contm.on');
    assert.ok(await page.isVisible('#cont-url-row'));
    await page.fill('#cont-url', `https://${muse.host}/thread/${sid}\nnot a link`);
    await page.click('#cont-go');
    await page.waitForFunction(() => document.querySelectorAll('#convs .conv').length === 1);
    assert.ok(await page.isVisible('#convs-box'));
    await page.waitForFunction(() => {
      const t = document.getElementById('toast');
      return t.classList.contains('on') && /1 link bị bỏ qua/.test(t.textContent);
    });
    await page.click('#convs .conv');
    await page.waitForFunction(() => /hội thoại 1/.test(document.getElementById('prompt-lbl').textContent));
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [{ delayMs: 300, files: [{ kind: 'image', width: 50, height: 50 }] }] });
    const before = (await muse.control('GET', '/__control/journal?type=message')).length;
    await page.fill('#prompts', 'Thêm một chiếc mũ đỏ');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('#tasks .trow')].some((r) => r.textContent.includes('mũ đỏ') && r.querySelector('.dot.s-done')), null, { timeout: scaled(90000) });
    const t = (await app.api('GET', '/api/tasks?project_id=' + pid)).tasks.find((x) => x.prompt === 'Thêm một chiếc mũ đỏ');
    assert.equal(t.cont_session, sid);
    const msgs = (await muse.control('GET', '/__control/journal?type=message')).slice(before);
    assert.equal(msgs.length, 1);
    assert.equal(msgs[0].thread, sid, 'the prompt went into the pasted thread');
    assert.equal(await page.locator('#tasks .trow', { hasText: 'mũ đỏ' }).locator('.tag.cont').count(), 1);
    assert.deepEqual(errors, []);
    await page.click('#convs-clear');
    assert.ok(!(await page.isVisible('#convs-box')));
  } finally {
    await context.close();
  }
});

test('halt, pause and stop change the run state', async () => {
  const { page, errors, context } = await openPage(browser, app);
  try {
    await loadPage(page, app);
    // A prompt that Muse takes long over keeps the runner busy.
    await muse.control('POST', '/__control/outcomes', { account: 'acc', outcomes: [{ delayMs: 600000, files: [{ kind: 'image' }] }] });
    await page.fill('#prompts', 'Chờ rất lâu');
    await page.click('#add-run');
    await page.waitForFunction(() => document.getElementById('run-state').classList.contains('live'), null, { timeout: scaled(30000) });
    assert.ok(!(await page.isDisabled('#halt-btn')));
    await page.waitForFunction(() => document.querySelector('#tasks .trow .dot.s-running'), null, { timeout: scaled(60000) });

    // Halt: nothing more is sent, the running task goes on, so the run stays live.
    await page.click('#halt-btn');
    // The toast of the earlier add may still be showing: wait for the halt's own text.
    await page.waitForFunction(() => {
      const t = document.getElementById('toast');
      return t.classList.contains('on') && /Đã dừng gửi prompt/.test(t.textContent);
    }, null, { timeout: scaled(15000) });
    const st = await app.api('GET', '/api/status');
    assert.equal(st.dispatching, false);
    assert.equal(st.active, 1);

    // Pause from the project menu: dealing stays off.
    await page.click('#p-more');
    await page.click('#p-menu [data-a="pause"]');
    await page.waitForFunction(() => {
      const t = document.getElementById('toast');
      return t.classList.contains('on') && /tạm dừng/i.test(t.textContent);
    });
    assert.equal((await app.api('GET', '/api/status')).dispatching, false);

    // Stop all: the running task stops and the run state returns to idle.
    await page.click('#p-more');
    await page.click('#p-menu [data-a="stop"]');
    await page.click('#dlg-ok');
    await page.waitForFunction(() => !document.getElementById('run-state').classList.contains('live'), null, { timeout: scaled(30000) });
    await page.waitForFunction(() => document.querySelector('#run-state em').textContent === 'Đang nghỉ');
    await page.waitForSelector('#halt-btn:disabled');
    await page.waitForFunction(() => document.querySelector('#tasks .trow .dot.s-stopped'), null, { timeout: scaled(30000) });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
