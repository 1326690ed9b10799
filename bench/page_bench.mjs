// Speed of the web page in headless Chromium, run by hand after a build:
//   npm ci --prefix tests/browser && node bench/page_bench.mjs
// Reports bytes and time until the splash leaves on a first and a second load (and which page
// files the second load fetched again), then, with 5,000 tasks in the project, the time to render
// the queue and the time of one poll in which one task changed.
import { startApp, launchBrowser, openPage, sleep, BLOCK_OUTSIDE_BY_RESOLVER } from '../tests/browser/page_env.mjs';

const N_TASKS = Number(process.env.N_TASKS || 5000);
const ROUNDS = 7;
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const PAGE_FILES = /\/($|\?|style\.css|i18n\.js|app\.js|favicon\.png|icon\.png|logo\.png)/;

async function measuredLoad(page, cdp, url) {
  const seen = new Map();
  const onSent = (e) => seen.set(e.requestId, { url: e.request.url, bytes: 0, cached: false });
  const onCache = (e) => { const r = seen.get(e.requestId); if (r) r.cached = true; };
  const onResp = (e) => { const r = seen.get(e.requestId); if (r && (e.response.fromDiskCache || e.response.fromMemoryCache)) r.cached = true; };
  const onDone = (e) => { const r = seen.get(e.requestId); if (r) r.bytes = e.encodedDataLength; };
  cdp.on('Network.requestWillBeSent', onSent);
  cdp.on('Network.requestServedFromCache', onCache);
  cdp.on('Network.responseReceived', onResp);
  cdp.on('Network.loadingFinished', onDone);
  const t0 = Date.now();
  await page.goto(url, { waitUntil: 'commit' });
  await page.waitForSelector('#splash.out', { state: 'attached', timeout: 60000 });
  const ms = Date.now() - t0;
  await sleep(300);
  cdp.off('Network.requestWillBeSent', onSent);
  cdp.off('Network.requestServedFromCache', onCache);
  cdp.off('Network.responseReceived', onResp);
  cdp.off('Network.loadingFinished', onDone);
  const list = [...seen.values()].filter((r) => r.url.startsWith(url.replace(/\/$/, '')));
  const net = list.filter((r) => !r.cached);
  return {
    ms,
    bytes: net.reduce((s, r) => s + r.bytes, 0),
    pageFilesFetched: net.filter((r) => PAGE_FILES.test(new URL(r.url).pathname + new URL(r.url).search) && !r.url.includes('/api/')).map((r) => new URL(r.url).pathname),
  };
}

const app = await startApp();
const browser = await launchBrowser(BLOCK_OUTSIDE_BY_RESOLVER);
try {
  // ---- first and second load
  const { page, context } = await openPage(browser, app, { route: false });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const first = await measuredLoad(page, cdp, app.base + '/');
  // The second start of the window: a new navigation, not a reload (a reload revalidates).
  await page.goto('about:blank');
  const second = await measuredLoad(page, cdp, app.base + '/');
  console.log(`first load:  ${first.ms} ms to the splash leaving, ${(first.bytes / 1024).toFixed(1)} KiB over the wire; files: ${first.pageFilesFetched.join(' ')}`);
  console.log(`second load: ${second.ms} ms, ${(second.bytes / 1024).toFixed(1)} KiB; page files fetched again: ${second.pageFilesFetched.join(' ') || '(none)'}`);

  // ---- 5,000 tasks
  const pid = await page.$eval('#project', (s) => s.value);
  const prompts = Array.from({ length: N_TASKS }, (_, i) => `Bench prompt number ${i + 1}: a fox in the snow, cinematic light`);
  await app.api('POST', '/api/tasks', { project_id: pid, kind: 'image', prompts, run: false });
  const tf = Date.now();
  const tasksJson = await (await fetch(`${app.base}/api/tasks?project_id=${pid}`)).text();
  console.log(`${N_TASKS} tasks: the task list reply is ${(tasksJson.length / 1024).toFixed(0)} KiB, answered in ${Date.now() - tf} ms`);

  const renders = [];
  const firsts = [];
  for (let i = 0; i < 3; i++) {
    const t0 = Date.now();
    await page.reload({ waitUntil: 'commit' });
    await page.waitForFunction(() => document.querySelectorAll('#tasks .trow').length > 0, null, { timeout: 120000, polling: 20 });
    firsts.push(Date.now() - t0);
    await page.waitForFunction((n) => document.querySelectorAll('#tasks .trow').length === n, N_TASKS, { timeout: 120000, polling: 50 });
    renders.push(Date.now() - t0);
  }
  console.log(`queue of ${N_TASKS}: reload to the first rows ${median(firsts)} ms`);
  const inPage = await page.evaluate(() => {
    const t0 = performance.now();
    window.__zrPage.renderQueue(true);
    return performance.now() - t0;
  });
  console.log(`queue of ${N_TASKS}: reload to all rows shown ${median(renders)} ms (median of 3); a full re-render in the page ${inPage.toFixed(1)} ms`);

  // One poll in which one task changed: fetch, compare, rewrite that one row.
  const tasks = JSON.parse(tasksJson).tasks;
  const polls = [];
  const quiet = [];
  let rewritten = 0;
  for (let i = 0; i < ROUNDS; i++) {
    const t = tasks[(i * 977) % tasks.length];
    await page.evaluate(() => window.__zrPage.refreshTasks());
    await app.api('PATCH', `/api/tasks/${t.id}`, { prompt: `changed ${i} ${t.prompt}` });
    const r = await page.evaluate(async () => {
      let changed = 0;
      const mo = new MutationObserver((l) => { const rows = new Set(); for (const m of l) { const r = (m.target.nodeType === 1 ? m.target : m.target.parentElement).closest('.trow'); if (r) rows.add(r); } changed += rows.size; });
      mo.observe(document.getElementById('tasks'), { subtree: true, childList: true, characterData: true, attributes: true });
      const t0 = performance.now();
      await window.__zrPage.refreshTasks();
      const ms = performance.now() - t0;
      await new Promise((res) => setTimeout(res, 0));
      mo.disconnect();
      const t1 = performance.now();
      await window.__zrPage.refreshTasks();
      return { ms, changed, quiet: performance.now() - t1 };
    });
    polls.push(r.ms);
    quiet.push(r.quiet);
    rewritten = Math.max(rewritten, r.changed);
  }
  console.log(`one poll with one changed task: ${median(polls).toFixed(1)} ms (median of ${ROUNDS}; fetch of the list included), rows rewritten at most ${rewritten}`);
  console.log(`one poll with nothing changed: ${median(quiet).toFixed(1)} ms`);
  await context.close();
} finally {
  await browser.close();
  await app.stop();
}
