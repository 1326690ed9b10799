// The page helper (src/zrstudio/engine/page_helper.js) driven in headless Chromium against the
// Muse stand-in, one call at a time exactly as the application makes them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { startStandin, launchBrowser, newTab, signedInTab, zr, until, HELPER } from './muse_env.mjs';
import { cleanUp } from './harness.mjs';

let muse;
let browser;

before(async () => {
  muse = await startStandin();
  browser = await launchBrowser();
});

after(() => cleanUp([
  ['the browser', () => browser && browser.close()],
  ['the Muse stand-in', () => muse && muse.stop()],
]));

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');
const b64 = (buf) => Buffer.from(buf).toString('base64');

async function idleThread(page, id) {
  return until(`thread ${id} idle`, async () => {
    const list = await zr(page, 'sessions');
    const st = list.find((t) => t.id === id);
    return st && st.status !== 'running' ? st : null;
  });
}

test('sign-in: an unsigned profile sees the sign-in page; the control visit signs it in', async () => {
  const { context, page } = await newTab(browser);
  try {
    await page.goto(muse.url('/thread/new'));
    assert.deepEqual(
      pick(await zr(page, 'state'), ['connected', 'hasChat', 'loginPage']),
      { connected: false, hasChat: false, loginPage: true });
    assert.equal((await zr(page, 'auth')).http, 401);

    // Signing in happens in the same tab and sends it to a new thread.
    await page.goto(muse.url('/__control/signin?account=signin-a'));
    assert.equal(await zr(page, 'path'), '/thread/new');
    const st = await until('connected', async () => {
      const s = await zr(page, 'state');
      return s.connected ? s : null;
    });
    assert.deepEqual(pick(st, ['connected', 'hasChat', 'loginPage']), { connected: true, hasChat: true, loginPage: false });
    assert.deepEqual(await zr(page, 'auth'), { http: 200, vm: 'running' });
  } finally {
    await context.close();
  }
});

test('auth reports an expired session as 401 and a barred account as 403; neither connects', async () => {
  for (const [flag, status] of [['expired', 401], ['barred', 403]]) {
    const account = `auth-${flag}`;
    const { context, page } = await signedInTab(browser, muse, account);
    try {
      await muse.control('POST', '/__control/account', { account, [flag]: true });
      await page.reload();
      assert.equal((await zr(page, 'auth')).http, status, flag);
      await new Promise((r) => setTimeout(r, 600));   // a few machine polls of the page
      const st = await zr(page, 'state');
      assert.equal(st.connected, false, flag);
      assert.equal(st.loginPage, false, flag);
      assert.equal(st.hasChat, true, flag);
    } finally {
      await context.close();
    }
  }
});

test('a sleeping machine is signed in but not connected until it wakes', async () => {
  const account = 'sleepy';
  const { context, page } = await newTab(browser);
  try {
    // Long enough that the visit and the first calls surely happen while it sleeps, also on a
    // loaded machine.
    await muse.control('POST', '/__control/account', { account, sleep: 10 });
    await page.goto(muse.url(`/__control/signin?account=${account}`));
    const a = await zr(page, 'auth');
    assert.equal(a.http, 200);
    assert.ok(['sleeping', 'waking'].includes(a.vm), a.vm);
    const asleep = await zr(page, 'state');
    assert.deepEqual(pick(asleep, ['connected', 'hasChat', 'loginPage']), { connected: false, hasChat: true, loginPage: false });
    const st = await until('machine awake', async () => {
      const s = await zr(page, 'state');
      return s.connected ? s : null;
    }, 40000);
    assert.equal(st.hasChat, true);
    assert.deepEqual(await zr(page, 'auth'), { http: 200, vm: 'running' });
  } finally {
    await context.close();
  }
});

test('send starts a thread, continues it, and the stand-in receives text and attachments intact', async () => {
  const account = 'sender';
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    const img = Buffer.from('\x89PNG fake reference bytes ✓', 'utf8');
    const text = '[Tạo ảnh · tỷ lệ 9:16 dọc]\nMột con mèo "đội" mũ \\ trên mái nhà';
    const att = { kind: 'image', filename: 'mèo.png', mimeType: 'image/png', dataBase64: b64(img) };
    const r = await zr(page, 'send', text, [att], null);
    assert.equal(r.ok, true);
    assert.match(r.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
    assert.equal(r.reason, undefined);

    const st = await idleThread(page, r.sessionId);
    assert.equal(st.status, 'idle');
    const res = await zr(page, 'result', r.sessionId);
    assert.equal(res.media.length, 1);
    assert.deepEqual(Object.keys(res.media[0]).sort(), ['bytes', 'kind', 'mime', 'path']);
    assert.equal(res.media[0].kind, 'image');
    assert.equal(res.media[0].mime, 'image/png');
    assert.ok(Array.isArray(res.texts));

    const r2 = await zr(page, 'send', 'thêm một ảnh nữa', [], r.sessionId);
    assert.deepEqual(r2, { ok: true, sessionId: r.sessionId });

    const msgs = await muse.control('GET', '/__control/journal?type=message');
    const mine = msgs.filter((m) => m.account === account);
    assert.equal(mine.length, 2);
    assert.equal(mine[0].text, text);
    assert.equal(mine[0].thread, r.sessionId);
    assert.deepEqual(mine[0].attachments, [{
      name: 'mèo.png', type: 'image/png', kind: 'image', size: img.length, sha256: sha256(img),
    }]);
    assert.equal(mine[1].thread, r.sessionId);
    assert.equal(mine[1].text, 'thêm một ảnh nữa');

    const hist = await until('history of two turns', async () => {
      const h = await zr(page, 'history', r.sessionId, 50);
      return h.events.length >= 4 ? h : null;
    });
    assert.deepEqual(hist.events.map((e) => e.type), ['user', 'text', 'user', 'text']);
    assert.equal(hist.events[0].text, text);
    assert.equal(typeof hist.events[1].at, 'number');
    assert.equal(hist.events[1].media.length, 1);
    // The count bounds the reply to the last events.
    assert.deepEqual((await zr(page, 'history', r.sessionId, 1)).events.map((e) => e.type), ['text']);

    await idleThread(page, r.sessionId);
    const after = await zr(page, 'result', r.sessionId);
    assert.equal(after.media.length, 1);
    assert.equal(after.texts.at(-1), 'Muse đã nhận: thêm một ảnh nữa');

    const full = await zr(page, 'sessionsFull');
    const entry = full.find((t) => t.id === r.sessionId);
    // The second message carried no kind line, so Muse answered in words only.
    assert.deepEqual([entry.preview, entry.media], ['Muse đã nhận: thêm một ảnh nữa', { images: 1, videos: 0 }]);
  } finally {
    await context.close();
  }
});

test('attachments beyond 10,485,760 raw bytes are refused as too_large; exactly the budget passes', async () => {
  const account = 'budget';
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    // The Base64 text is built inside the page: a 14 MB expression takes Chromium many seconds
    // to parse, and the helper sees the same arguments either way.
    await page.evaluate(HELPER);
    const send = (text, sizes) => page.evaluate(([text, sizes]) => {
      const zeros = (n) => 'AAAA'.repeat(Math.floor(n / 3)) + ['', 'AA==', 'AAA='][n % 3];
      const atts = sizes.map((n, i) => ({ kind: 'image', filename: `r${i}.jpg`, mimeType: 'image/jpeg', dataBase64: zeros(n) }));
      return window.__zr.send(text, atts, null);
    }, [text, sizes]);
    const over = await send('quá nặng', [6291456, 4194305]);
    assert.equal(over.ok, false);
    assert.equal(over.reason, 'too_large');
    const exact = await send('vừa đủ', [6291456, 4194304]);
    assert.equal(exact.ok, true);
    const msgs = (await muse.control('GET', '/__control/journal?type=message')).filter((m) => m.account === account);
    assert.deepEqual(msgs.map((m) => [m.text, m.ok, m.attachments.map((a) => a.size)]),
      [['quá nặng', false, [6291456, 4194305]], ['vừa đủ', true, [6291456, 4194304]]]);
  } finally {
    await context.close();
  }
});

test('a broken link fails every send of that page load as a transport failure until reload', async () => {
  const account = 'broken';
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    await muse.control('POST', '/__control/account', { account, breakLink: true });
    for (let i = 0; i < 2; i++) {
      const r = await zr(page, 'send', `lần ${i}`, [], null);
      assert.equal(r.ok, false);
      assert.equal(r.reason, 'send_failed');
      assert.equal(r.error.kind, 'transport');
    }
    // The page still looks connected.
    const st = await until('linkOk false', async () => {
      const s = await zr(page, 'state');
      return s.linkOk === false ? s : null;
    });
    assert.equal(st.connected, true);
    await page.reload();
    await until('connected after reload', async () => (await zr(page, 'state')).connected);
    assert.equal((await zr(page, 'send', 'sau khi tải lại', [], null)).ok, true);
  } finally {
    await context.close();
  }
});

test('raw download: a 5 MiB file read in 2 MiB slices with re-injection between calls, or saved whole by the browser, keeps its bytes', async () => {
  const account = 'download';
  const size = 5 * 1024 * 1024 + 123;
  await muse.control('POST', '/__control/outcomes', {
    account, outcomes: [{ delayMs: 50, files: [{ kind: 'image', width: 32, height: 32, bytes: size }] }],
  });
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    const r = await zr(page, 'send', '[Tạo ảnh · tỷ lệ 1:1 vuông]\nlớn', [], null);
    await idleThread(page, r.sessionId);
    const { media } = await zr(page, 'result', r.sessionId);
    assert.equal(media[0].bytes, size);
    const server = await muse.control('GET', `/__control/threads/${r.sessionId}`);

    const h = await zr(page, 'rawOpen', media[0].path);
    assert.deepEqual(Object.keys(h).sort(), ['id', 'size']);
    assert.equal(h.size, size);
    const parts = [];
    for (let off = 0; off < h.size; off += 2097152) {
      await page.evaluate(HELPER);   // another install between slices must not lose the handle
      parts.push(Buffer.from(await zr(page, 'rawSlice', h.id, off, 2097152), 'base64'));
    }
    assert.deepEqual(parts.map((p) => p.length), [2097152, 2097152, size - 4194304]);
    const whole = Buffer.concat(parts);
    assert.equal(sha256(whole), server.media[0].sha256);
    assert.equal(whole.subarray(1, 4).toString('latin1'), 'PNG');
    assert.equal(await zr(page, 'rawSlice', h.id, size, 2097152), '');

    const reads = (await muse.control('GET', '/__control/journal?type=fileRead')).filter((e) => e.account === account);
    assert.deepEqual(reads.map((e) => [e.start, e.end]), [[0, 2097151], [2097152, 4194303], [4194304, size - 1]]);

    // The browser itself saves the whole file under the name given, with the page's sign-in.
    const [saved, answer] = await Promise.all([page.waitForEvent('download'), zr(page, 'rawSave', h.id, 'whole-1.bin')]);
    assert.deepEqual(answer, { size });
    assert.equal(saved.suggestedFilename(), 'whole-1.bin');
    assert.equal(sha256(fs.readFileSync(await saved.path())), server.media[0].sha256);
    await assert.rejects(zr(page, 'rawSave', h.id, '../up.bin'), /name must be/);

    assert.equal(await zr(page, 'rawClose', h.id), null);
    await assert.rejects(zr(page, 'rawSlice', h.id, 0, 2097152), /no open file with handle/);
    // A page load starts with no handles.
    const h2 = await zr(page, 'rawOpen', media[0].path);
    await page.reload();
    await assert.rejects(zr(page, 'rawSlice', h2.id, 0, 16), /no open file with handle/);
    await assert.rejects(zr(page, 'rawOpen', '/outputs/none.png'), /HTTP 404/);
  } finally {
    await context.close();
  }
});

test('a zero-byte file opens with size 0 and a redone file keeps its path with the new size', async () => {
  const account = 'redo';
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    const made = await muse.control('POST', '/__control/threads', {
      account, text: 'x', files: [{ kind: 'image', base64: '' }, { kind: 'image', width: 8, height: 8 }],
    });
    const empty = made.media[0];
    const h = await zr(page, 'rawOpen', empty.path);
    assert.equal(h.size, 0);
    assert.equal(await zr(page, 'rawSlice', h.id, 0, 2097152), '');
    await zr(page, 'rawClose', h.id);

    const old = made.media[1];
    await muse.control('POST', `/__control/threads/${made.id}/outcome`, {
      files: [{ kind: 'image', path: old.path, width: 16, height: 16, bytes: old.bytes + 5000 }],
    });
    const res = await until('redone file', async () => {
      const x = await zr(page, 'result', made.id);
      return x.media.find((m) => m.path === old.path && m.bytes === old.bytes + 5000) ? x : null;
    });
    assert.equal(res.media.filter((m) => m.path === old.path).length, 1);
  } finally {
    await context.close();
  }
});

test('approvals: listed with id, at, options, rev and label; a stale rev is refused, the current one accepted', async () => {
  const account = 'approver';
  await muse.control('POST', '/__control/outcomes', {
    account,
    outcomes: [{ delayMs: 0, approval: { label: 'Tải tệp lên và tạo liên kết công khai?', options: ['allow', 'deny'] },
      then: { delayMs: 0, files: [{ kind: 'image' }] } }],
  });
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    const t0 = Date.now();
    const r = await zr(page, 'send', '[Tạo ảnh · tỷ lệ 1:1 vuông]\ncần phê duyệt', [], null);
    const [prompt] = await until('approval prompt', async () => {
      const l = await zr(page, 'approvals');
      return l.length ? l : null;
    });
    assert.equal(prompt.label, 'Tải tệp lên và tạo liên kết công khai?');
    assert.deepEqual(prompt.options, ['allow', 'deny']);
    assert.equal(prompt.thread, r.sessionId);
    assert.ok(prompt.at >= t0 - 1000 && prompt.at <= Date.now() + 1000, String(prompt.at));
    assert.equal((await zr(page, 'sessions')).find((t) => t.id === r.sessionId).status, 'running');

    await muse.control('POST', `/__control/approvals/${prompt.id}/bump`);
    await assert.rejects(zr(page, 'decide', prompt.id, 'deny', prompt.rev), /stale_rev/);
    assert.equal(await zr(page, 'decide', prompt.id, 'deny', prompt.rev + 1), null);
    await idleThread(page, r.sessionId);
    assert.deepEqual(await zr(page, 'approvals'), []);
    assert.equal((await zr(page, 'result', r.sessionId)).media.length, 1);

    const decisions = (await muse.control('GET', '/__control/journal?type=decision')).filter((e) => e.account === account);
    assert.deepEqual(decisions.map((d) => [d.decision, d.rev, d.ok]), [['deny', 1, false], ['deny', 2, true]]);
  } finally {
    await context.close();
  }
});

test('cancel stops a thread that would never finish', async () => {
  const account = 'canceller';
  await muse.control('POST', '/__control/outcomes', { account, outcomes: [{ delayMs: 0, hang: true }] });
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    const r = await zr(page, 'send', '[Tạo video · tỷ lệ 16:9 ngang]\nmãi không xong', [], null);
    await until('the thread running', async () => ((await zr(page, 'sessions')).find((t) => t.id === r.sessionId) || {}).status === 'running');
    assert.deepEqual(await zr(page, 'cancel', r.sessionId), { ok: true });
    assert.equal((await zr(page, 'sessions')).find((t) => t.id === r.sessionId).status, 'idle');
    const cancels = (await muse.control('GET', '/__control/journal?type=cancel')).filter((e) => e.account === account);
    assert.deepEqual(cancels.map((c) => [c.thread, c.was]), [[r.sessionId, 'running']]);
  } finally {
    await context.close();
  }
});

test('quota needs the plan page first, then reports the plan; path, goto and resetChat move and clear the tab', async () => {
  const account = 'quota';
  const plan = {
    pct: 64, resetsAt: 1798000000, status: 'active', tier: 'ultra', subtitle: 'Còn 3 ngày',
    label: 'Muse Ultra', topupTotal: 500, topupBalance: 120, topupLabel: 'Tín dụng thêm',
  };
  await muse.control('POST', '/__control/account', { account, plan });
  const { context, page } = await signedInTab(browser, muse, account);
  try {
    assert.deepEqual(await zr(page, 'quota'), { needNav: true });
    assert.equal(await zr(page, 'path'), '/thread/new');
    await page.fill('textarea#composer', 'bản nháp');
    const loadsBefore = (await muse.control('GET', '/__control/journal?type=pageLoad')).length;

    assert.equal(await zr(page, 'goto', '/subscriptions'), true);
    assert.equal(await zr(page, 'path'), '/subscriptions');
    const q = await until('plan read', async () => {
      const x = await zr(page, 'quota');
      return x.needNav ? null : x;
    });
    assert.deepEqual(q, { needNav: false, ...plan });

    assert.equal(await zr(page, 'goto', '/thread/new'), true);
    assert.equal(await zr(page, 'resetChat'), null);
    assert.equal(await page.inputValue('textarea#composer'), '');
    // In-page navigation: no page load, and the plan stays known for this load.
    assert.equal((await muse.control('GET', '/__control/journal?type=pageLoad')).length, loadsBefore);
    assert.equal((await zr(page, 'quota')).needNav, false);

    const reads = (await muse.control('GET', '/__control/journal?type=planRead')).filter((e) => e.account === account);
    assert.equal(reads.length, 1);
    const navs = await until('navigations journaled', async () => {
      const n = (await muse.control('GET', '/__control/journal?type=navigate')).filter((e) => e.account === account);
      return n.length >= 2 ? n : null;
    });
    assert.deepEqual(navs.map((n) => [n.from, n.to]), [['/thread/new', '/subscriptions'], ['/subscriptions', '/thread/new']]);

    // A fresh page load forgets the plan again.
    await page.reload();
    assert.deepEqual(await zr(page, 'quota'), { needNav: true });
  } finally {
    await context.close();
  }
});

test('thread operations: rename, pin, mark seen, delete a turn, delete the thread; shared threads list for both', async () => {
  const account = 'organiser';
  const { context, page } = await signedInTab(browser, muse, account);
  const other = await signedInTab(browser, muse, 'organiser-2');
  try {
    const made = await muse.control('POST', '/__control/threads', {
      account, text: 'đầu tiên', reply: 'trả lời', files: [{ kind: 'image' }],
    });
    const id = made.id;
    const title = 'Tên "mới" \\ có dấu';
    assert.equal(await zr(page, 'renameSession', id, title), null);
    assert.equal(await zr(page, 'pinSession', id, true), null);
    assert.equal(await zr(page, 'markSeen', id), null);
    let entry = (await zr(page, 'sessionsFull')).find((t) => t.id === id);
    assert.deepEqual([entry.title, entry.pinned, entry.seen], [title, true, true]);
    await zr(page, 'pinSession', id, false);
    assert.equal((await zr(page, 'sessionsFull')).find((t) => t.id === id).pinned, false);

    await muse.control('POST', `/__control/threads/${id}/share`, { account: 'organiser-2' });
    assert.ok((await zr(other.page, 'sessions')).some((t) => t.id === id));

    const hist = await zr(page, 'history', id, 20);
    const [user, reply] = hist.events;
    const del = await zr(page, 'deleteTurn', reply.id);
    assert.deepEqual(del, { ok: true, deleted: [user.id, reply.id] });
    assert.deepEqual((await zr(page, 'history', id, 20)).events, []);
    assert.deepEqual((await zr(page, 'result', id)).media, []);
    assert.deepEqual(await zr(page, 'deleteTurn', reply.id), { ok: false, deleted: [] });

    assert.equal(await zr(page, 'deleteSession', id), null);
    assert.ok(!(await zr(page, 'sessions')).some((t) => t.id === id));
    await assert.rejects(zr(page, 'result', id), /HTTP 404/);
    const ops = (await muse.control('GET', '/__control/journal?type=threadOp')).filter((e) => e.thread === id);
    assert.deepEqual(ops.map((o) => o.op), ['rename', 'pin', 'seen', 'pin', 'delete']);
    assert.equal(ops[0].title, title);
  } finally {
    await context.close();
    await other.context.close();
  }
});

test('arguments that break the contract are refused before anything reaches Muse', async () => {
  const { context, page } = await signedInTab(browser, muse, 'checker');
  try {
    const before = (await muse.control('GET', '/__control/journal')).length;
    const cases = [
      ['send', [1, [], null], /text must be a text/],
      ['send', ['x', {}, null], /attachments must be a list/],
      ['send', ['x', [{ kind: 'image' }], null], /needs the text filename/],
      ['send', ['x', [], ''], /thread id must be a non-empty text/],
      ['result', ['..'], /thread id/],
      ['history', ['abc', 'many'], /count must be an integer/],
      ['pinSession', ['abc', 'yes'], /pinned must be true or false/],
      ['renameSession', ['abc', 5], /title must be a text/],
      ['rawSlice', ['1', 0, 10], /handle must be an integer/],
      ['rawSlice', [987654, 0, 10], /no open file with handle/],
      ['rawSave', ['1', 'a.bin'], /handle must be an integer/],
      ['rawSave', [987654, 'a.bin'], /no open file with handle/],
      ['goto', ['https://elsewhere.example/'], /path on this site/],
      ['goto', ['//elsewhere.example/x'], /path on this site/],
      ['decide', ['p1', '', 1], /decision must be a text/],
    ];
    for (const [fn, args, re] of cases) {
      await assert.rejects(zr(page, fn, ...args), re, `${fn}(${JSON.stringify(args)})`);
    }
    assert.equal((await muse.control('GET', '/__control/journal')).length, before);
    assert.equal(await zr(page, 'path'), '/thread/new');
  } finally {
    await context.close();
  }
});

test('installing the helper again keeps the same object; a page without Muse reports not ready', async () => {
  const { context, page } = await newTab(browser);
  try {
    await page.goto('about:blank');
    await page.evaluate(HELPER);
    await page.evaluate('window.__zrMark = window.__zr');
    await page.evaluate(HELPER);
    assert.equal(await page.evaluate('window.__zrMark === window.__zr'), true);
    assert.deepEqual(
      pick(await page.evaluate('window.__zr.state()'), ['connected', 'hasChat', 'loginPage']),
      { connected: false, hasChat: false, loginPage: false });
    assert.deepEqual(await page.evaluate('window.__zr.quota()'), { needNav: true });
  } finally {
    await context.close();
  }
});

function pick(o, keys) {
  return Object.fromEntries(keys.map((k) => [k, o[k]]));
}
