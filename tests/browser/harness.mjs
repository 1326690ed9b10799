// What every browser test file shares so that nothing it starts outlives it and nothing holds the
// run: the processes it starts are tracked and ended however the file ends (a failed hook, a
// stuck test, an interrupt); the processes working in one of its folders (the program, a copy the
// program started after an update, the browsers of either) are found through /proc and ended
// before that folder is removed; and each test, and the file as a whole, has a time limit of its
// own, well under ctest's, that ends the file with a message naming what was stuck.
//
// Limits are scaled by ZR_TEST_TIME_FACTOR (scripts/test.sh sets it for the sanitizer build).
import { readdirSync, readFileSync, readlinkSync, rmSync, existsSync } from 'node:fs';
import { beforeEach, afterEach } from 'node:test';

// How much slower than an optimised build on an idle machine this run may be.
export const TIME_FACTOR = (() => {
  const v = Number(process.env.ZR_TEST_TIME_FACTOR);
  if (Number.isFinite(v) && v >= 1) return v;
  return process.env.ASAN_OPTIONS ? 5 : 1;
})();
export const scaled = (ms) => Math.round(ms * TIME_FACTOR);

const children = new Set();
const folders = new Set();

// Tracks a started child process until it exits: ended by SIGKILL if the file ends first.
export function track(child) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  return child;
}

// Registers a folder of the file: whatever still works in it is ended when the file ends.
export function trackFolder(dir) {
  folders.add(dir);
  return dir;
}

function ancestors() {
  const out = new Set([process.pid]);
  let pid = process.pid;
  for (let i = 0; i < 64 && pid > 1; i++) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      pid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      out.add(pid);
    } catch (e) { break; }
  }
  return out;
}

// Processes (pids) working in `dir`: its path in their command line or environment (a HOME or
// profile inside it, inherited by everything they start), or their working folder or program
// inside it.
export function processesIn(dir) {
  if (!dir || dir === '/') return [];
  const skip = ancestors();
  const inside = (p) => p === dir || p.startsWith(dir + '/');
  const names = (text) => text.includes(dir + '/') || text.includes(dir + '\0') || text.endsWith(dir);
  const out = [];
  let entries = [];
  try { entries = readdirSync('/proc'); } catch (e) { return out; }
  for (const e of entries) {
    if (!/^\d+$/.test(e)) continue;
    const pid = Number(e);
    if (skip.has(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z') continue;
      let hit = false;
      try { hit = inside(readlinkSync(`/proc/${e}/cwd`)) || inside(readlinkSync(`/proc/${e}/exe`)); } catch (x) { /* gone or not ours */ }
      if (!hit) hit = names(readFileSync(`/proc/${e}/cmdline`, 'latin1'));
      if (!hit) { try { hit = names(readFileSync(`/proc/${e}/environ`, 'latin1')); } catch (x) { /* not readable */ } }
      if (hit) out.push(pid);
    } catch (x) { /* ended meanwhile */ }
  }
  return out;
}

const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

// Ends (SIGKILL) every process working in `dir`, a few rounds while new ones still appear (a
// process being ended may just have started another). Synchronous, so that it also runs while
// the process exits. Returns the pids it ended.
export function endProcessesIn(dir, ms = 5000) {
  const ended = new Set();
  const until = Date.now() + ms;
  for (;;) {
    const pids = processesIn(dir);
    if (!pids.length || Date.now() > until) return [...ended];
    for (const p of pids) { try { process.kill(p, 'SIGKILL'); ended.add(p); } catch (e) { /* gone */ } }
    pause(50);
  }
}

// Removes a folder of the test: first ends what still works in it, then removes it, trying again
// for a few seconds (a process that was ending may still have been writing into it).
export function removeFolder(dir, ms = 10000) {
  if (!dir) return;
  const until = Date.now() + ms;
  for (;;) {
    endProcessesIn(dir);
    try {
      rmSync(dir, { recursive: true, force: true, maxRetries: 3, retryDelay: 50 });
      folders.delete(dir);
      return;
    } catch (e) {
      if (Date.now() > until) throw new Error(`could not remove ${dir}: ${e.message}`);
      pause(200);
    }
  }
}

// Ends everything this file still has running: its tracked children, and whatever works in its
// folders. Synchronous; safe to call more than once.
export function endAll() {
  for (const c of children) { try { c.kill('SIGKILL'); } catch (e) { /* gone */ } }
  children.clear();
  for (const d of folders) {
    endProcessesIn(d, 3000);
    if (existsSync(d)) { try { rmSync(d, { recursive: true, force: true }); } catch (e) { /* left for the guard */ } }
  }
  folders.clear();
}

// Runs each clean-up step whatever the others do, each within its own time limit; then throws
// one error naming every step that failed.
export async function cleanUp(steps, ms = scaled(30000)) {
  const failed = [];
  for (const [name, step] of steps) {
    let timer;
    try {
      await Promise.race([
        Promise.resolve().then(step),
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`did not end within ${ms / 1000} s`)), ms); }),
      ]);
    } catch (e) {
      failed.push(`${name}: ${e && e.message ? e.message : e}`);
    } finally {
      clearTimeout(timer);
    }
  }
  if (failed.length) throw new Error('clean-up failed:\n  ' + failed.join('\n  '));
}

// Ends the file now, with a message on standard error, after ending everything it started.
function giveUp(message) {
  process.stderr.write(`\n${message}; ending what the file started\n`);
  endAll();
  process.exit(1);
}

// The limits: one per test (ZR_BROWSER_TEST_LIMIT_S, 7 minutes by default), one for the whole file
// with its hooks (ZR_BROWSER_FILE_LIMIT_S, set below ctest's by the build; 20 minutes by default).
// Neither is scaled: they are there to end what is stuck, far above what a working test needs.
export const TEST_LIMIT_MS = 1000 * (Number(process.env.ZR_BROWSER_TEST_LIMIT_S) || 420);
export const FILE_LIMIT_MS = 1000 * (Number(process.env.ZR_BROWSER_FILE_LIMIT_S) || 1200);

let testTimer;
beforeEach((t) => {
  clearTimeout(testTimer);
  testTimer = setTimeout(() => giveUp(`browser test "${t.name}" did not finish within ${TEST_LIMIT_MS / 1000} s`), TEST_LIMIT_MS);
  testTimer.unref();
});
afterEach(() => clearTimeout(testTimer));
setTimeout(() => giveUp(`browser test file did not finish within ${FILE_LIMIT_MS / 1000} s`), FILE_LIMIT_MS).unref();

process.on('exit', endAll);
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => giveUp(`browser test file ended by ${sig}`));
