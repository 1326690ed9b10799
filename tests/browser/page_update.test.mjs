// The update pill and dialog of the packaged program (built with this build tree's test key)
// against the update server stand-in offering a newer signed version; every non-loopback request
// of the page is blocked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  startApp, launchBrowser, openPage, loadPage, shot, waitFor, ROOT, BUILD, cleanUp, removeFolder, track, trackFolder, scaled,
} from './page_env.mjs';

const VI_ONLY = /[ăâđêôơưĂÂĐÊÔƠƯàảãáạằẳẵắặầẩẫấậèẻẽéẹềểễếệìỉĩíịòỏõóọồổỗốộờởỡớợùủũúụừửữứựỳỷỹýỵ]/i;
const PACKAGED = process.env.ZR_PACKAGED_BIN || join(BUILD, 'tarvo-video-forvex-packaged');
const KEY = process.env.ZR_UPDATE_TEST_KEY || join(BUILD, 'update-test-key.json');
const NOTES = 'Sửa lỗi <b>nhỏ</b>\nThêm nút mới';

let store;
let server;
let app;
let browser;

async function startUpdateServer(folder) {
  const child = track(spawn(process.execPath, [join(ROOT, 'tests', 'standins', 'update', 'server.js'), '--port', '0', '--key', KEY,
    '--store', folder, '--version', '0.3.99', '--notes', NOTES], { stdio: ['ignore', 'pipe', 'inherit'] }));
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error('update stand-in exited with ' + code)));
  });
  const { port } = JSON.parse(line);
  return {
    url: `http://127.0.0.1:${port}/updates/`,
    async requests() { return (await (await fetch(`http://127.0.0.1:${port}/__control/log`)).json()).requests; },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

before(async () => {
  store = trackFolder(mkdtempSync(join(tmpdir(), 'zr-page-update-')));
  // The new version changes one small file beside the program.
  mkdirSync(join(store, 'share'));
  writeFileSync(join(store, 'share', 'whatsnew.txt'), 'bản 0.3.99\n'.repeat(2000));
  server = await startUpdateServer(store);
  app = await startApp({ bin: PACKAGED, env: { TARVO_UPDATE_URL: server.url } });
  browser = await launchBrowser();
});
after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  // Also ends the copy an applied update started, and that copy's browsers.
  ['the program', () => app && app.stop()],
  ['the update stand-in', () => server && server.stop()],
  ['the update store', () => removeFolder(store)],
]));

test('the check finds a newer version: the pill, the notes, and "Cập nhật ngay" downloads to 100 % and installs', async () => {
  const { page, errors, context } = await openPage(browser, app);
  try {
    await loadPage(page, app);
    assert.ok(!(await page.isVisible('#upd-pill')), 'hidden until a check finds a newer version');
    // The program checks by itself a few seconds after its start; the page shows the pill.
    await page.waitForSelector('#upd-pill:not(.hide)', { timeout: scaled(40000) });
    assert.equal(await page.textContent('#upd-pill-t'), 'Có bản mới');
    await shot(page, 'update-pill');
    await page.click('#upd-pill');
    await page.waitForSelector('#updm.on');
    assert.equal(await page.textContent('#u-notes'), NOTES, 'the notes as text, markup included');
    assert.equal(await page.locator('#u-notes b').count(), 0);
    assert.match(await page.textContent('#u-sub'), /0\.3\.99 — bạn đang dùng 0\.3\.22/);
    assert.ok(!(await page.isVisible('#u-prog')));
    await shot(page, 'update-dialog');

    await page.evaluate(() => {
      window.__pcts = [];
      new MutationObserver(() => {
        const t = document.getElementById('u-pct').textContent;
        if (window.__pcts[window.__pcts.length - 1] !== t) window.__pcts.push(t);
      }).observe(document.getElementById('u-pct'), { childList: true, characterData: true, subtree: true });
    });
    await page.click('#u-go');
    await page.waitForSelector('#u-prog:not(.hide)');
    await page.waitForFunction(() => document.getElementById('u-pct').textContent === '100%', null, { timeout: scaled(60000) });
    assert.equal(await page.getAttribute('#u-bar', 'style'), 'width: 100%;');
    const pcts = await page.evaluate(() => window.__pcts);
    const nums = pcts.map((p) => parseInt(p, 10));
    for (let i = 1; i < nums.length; i++) assert.ok(nums[i] >= nums[i - 1], pcts.join(' '));
    // Downloaded, then installed at once: the new file is in place beside the program.
    await page.waitForFunction(() => /Đã cài bản mới/.test(document.getElementById('u-msg').textContent), null, { timeout: scaled(60000) });
    assert.ok(existsSync(join(app.appDir, 'share', 'whatsnew.txt')));
    assert.equal(readFileSync(join(app.appDir, 'share', 'whatsnew.txt'), 'utf8'), 'bản 0.3.99\n'.repeat(2000));
    assert.ok((await server.requests()).some((r) => /^\/updates\/files\/[0-9a-f]{64}\.gz$/.test(r.url)));
    await shot(page, 'update-installed');
    // A --server run ends once the update is installed and the new copy takes the port: the page
    // reads nothing meanwhile, then reaches the new copy.
    const deadline = Date.now() + scaled(60000);
    for (;;) {
      const served = await fetch(app.base + '/api/status').then((r) => r.ok, () => false);
      if (served && app.exitCode() !== null) break;
      assert.ok(Date.now() < deadline, 'the old copy ended and the new copy serves the port');
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(app.exitCode(), 0, app.output());
    await page.waitForFunction(async () => (await fetch('/api/status')).ok, null, { timeout: scaled(20000) });
    const own = new RegExp('Failed to load resource: net::ERR_CONNECTION_(REFUSED|RESET) @ ' + app.base.replace(/[.]/g, '\\.') + '/api/');
    assert.deepEqual(errors.filter((e) => !own.test(e)), []);
  } finally {
    await context.close();
  }
});

test('in English the writer and update dialogs hold no Vietnamese-only letter', async () => {
  await app.api('POST', '/api/lang', { lang: 'en' });
  const { page, errors, context } = await openPage(browser, app);
  try {
    await loadPage(page, app);
    const staticText = (sel) => page.$eval(sel, (root) => {
      const out = [root.innerText];
      for (const e of root.querySelectorAll('[placeholder], [title], option')) out.push(e.getAttribute('placeholder') || '', e.getAttribute('title') || '', e.tagName === 'OPTION' ? e.textContent : '');
      return out.join('\n');
    });
    // Every mode of the writer, each with its own fields shown.
    await page.click('#wr-open');
    await page.waitForSelector('#wrm.on');
    for (const m of ['script', 'prompts', 'film']) {
      await page.click(`#wr-mode button[data-m="${m}"]`);
      const text = await staticText('#wrm');
      assert.ok(!VI_ONLY.test(text), m + ': ' + (text.match(new RegExp('.{0,30}' + VI_ONLY.source + '.{0,30}', 'i')) || [])[0]);
    }
    await shot(page, 'writer-en');
    await page.click('#wr-close');
    await page.waitForSelector('#upd-pill:not(.hide)', { timeout: scaled(40000) });
    await page.click('#upd-pill');
    await page.waitForSelector('#updm.on');
    // The release notes are the maker's own text; everything else is the page's.
    const text = (await staticText('#updm')).replace(NOTES, '') + (await staticText('#upd-pill'));
    assert.ok(!VI_ONLY.test(text), text);
    await shot(page, 'update-en');
    assert.deepEqual(errors.filter((e) => !/status of 404 .*\/api\/autofilm\/current$/.test(e)), []);
  } finally {
    await context.close();
    await app.api('POST', '/api/lang', { lang: 'vi' });
  }
});

test('the settings view checks on demand and opens the dialog', async () => {
  const { page, errors, context } = await openPage(browser, app);
  try {
    await loadPage(page, app);
    await page.click('.nav[data-view="settings"]');
    await page.click('#upd-check');
    await page.waitForSelector('#updm.on', { timeout: scaled(30000) });
    assert.equal(await page.textContent('#upd-msg'), 'Có bản mới: v0.3.99');
    assert.equal(await page.textContent('#u-notes'), NOTES);
    assert.ok(await page.isVisible('#upd-pill'));
    await page.click('#u-later');
    await page.waitForSelector('#updm:not(.on)', { state: 'attached' });
    assert.deepEqual(errors.filter((e) => !/status of 404 .*\/api\/autofilm\/current$/.test(e)), []);
  } finally {
    await context.close();
  }
});
