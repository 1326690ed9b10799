// The browser tests' harness (harness.mjs): a test file whose hook fails or hangs, or whose test
// never ends, still ends within seconds with its own message, and leaves neither the processes it
// started (tracked ones, and those working in its folder in a session of their own) nor the
// folder behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { removeFolder, processesIn, trackFolder } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch (e) { return false; }
}

// Runs the fixture file the way ctest runs a browser test; its output, status and time taken.
async function runFixture(mode, env = {}) {
  const scratch = mkdtempSync(join(tmpdir(), 'zr-harness-test-'));
  const report = join(scratch, 'report.json');
  const started = Date.now();
  const full = { ...process.env, ZR_FIXTURE_MODE: mode, ZR_FIXTURE_REPORT: report, ZR_TEST_TIME_FACTOR: '1', ...env };
  delete full.NODE_TEST_CONTEXT;  // a node:test run of its own, not a part of this one
  const child = spawn(process.execPath, ['--test', '--test-force-exit', join(here, 'fixtures', 'hook_fixture.mjs')], {
    env: full,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const killer = setTimeout(() => child.kill('SIGKILL'), 60000);
  const code = await new Promise((r) => child.once('close', (c) => r(c)));
  clearTimeout(killer);
  const seconds = (Date.now() - started) / 1000;
  const { folder, pids } = JSON.parse(readFileSync(report, 'utf8'));
  rmSync(scratch, { recursive: true, force: true });
  return { code, out, seconds, folder, pids };
}

const cases = [
  ['failing-hook', {}, /the hook failed before stopping anything/],
  ['failing-step', {}, /clean-up failed:\n.*a step that fails: ENOTEMPTY on purpose\n.*a step that never ends: did not end within 1 s/],
  ['stuck-test', { ZR_BROWSER_TEST_LIMIT_S: '2' }, /browser test "a test that never ends" did not finish within 2 s; ending what the file started/],
  ['stuck-hook', { ZR_BROWSER_FILE_LIMIT_S: '4' }, /browser test file did not finish within 4 s; ending what the file started/],
];

for (const [mode, env, message] of cases) {
  test(`a file with a ${mode} ends quickly with its message and leaves nothing running`, async () => {
    const r = await runFixture(mode, env);
    assert.notEqual(r.code, 0, r.out);
    assert.match(r.out, message);
    assert.ok(r.seconds < 30, `took ${r.seconds} s:\n${r.out}`);
    for (const pid of r.pids) assert.ok(!alive(pid), `process ${pid} still runs`);
    assert.ok(!existsSync(r.folder), `${r.folder} is still there`);
  });
}

test('a folder still being written to is removed after what works in it is ended', () => {
  const dir = trackFolder(mkdtempSync(join(tmpdir(), 'zr-harness-rm-')));
  mkdirSync(join(dir, 'profile'));
  writeFileSync(join(dir, 'profile', 'x'), 'x');
  const writer = spawn('sh', ['-c', 'i=0; while :; do i=$((i+1)); mkdir -p profile/$i && echo x > profile/$i/f; done'],
    { cwd: join(dir, 'profile'), detached: true, stdio: 'ignore' });
  writer.unref();
  // One more, found by its command line only.
  const named = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)', join(dir, 'data', 'appwindow')],
    { detached: true, stdio: 'ignore' });
  named.unref();
  // (Each is found once it runs its program; the writer's own short-lived children may be too.)
  const found = () => { const p = processesIn(dir); return p.includes(writer.pid) && p.includes(named.pid); };
  const until = Date.now() + 10000;
  while (!found() && Date.now() < until) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
  assert.ok(found(), `${writer.pid} and ${named.pid} among ${processesIn(dir)}`);
  removeFolder(dir);
  assert.ok(!existsSync(dir));
  assert.ok(!alive(writer.pid) && !alive(named.pid));
});
