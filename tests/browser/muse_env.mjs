// Shared set-up for browser tests against the Muse stand-in: starts tests/standins/muse/server.js,
// launches Debian's Chromium through playwright-core, and calls the page helper the way the
// application does (the whole script evaluated first, then one "window.__zr.fn(args)" expression).
import { spawn } from 'node:child_process';
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import https from 'node:https';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { track, trackFolder, removeFolder, cleanUp, scaled } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = join(here, '..', '..');
export const HELPER = readFileSync(join(ROOT, 'src', 'zrstudio', 'engine', 'page_helper.js'), 'utf8');

export async function startStandin(extraArgs = []) {
  const workdir = trackFolder(mkdtempSync(join(tmpdir(), 'muse-browser-')));
  const child = track(spawn(process.execPath, [join(ROOT, 'tests', 'standins', 'muse', 'server.js'),
    '--workdir', workdir, '--poll-ms', '200', '--default-delay-ms', '100', ...extraArgs],
  { stdio: ['ignore', 'pipe', 'inherit'] }));
  const stop = () => cleanUp([
    ['the Muse stand-in', async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), scaled(5000));
      await ended;
      clearTimeout(t);
    }],
    ['its folder', () => removeFolder(workdir)],
  ]);
  let line;
  try {
    line = await new Promise((resolve, reject) => {
      const rl = createInterface({ input: child.stdout });
      rl.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`stand-in exited with ${code}`)));
      setTimeout(() => reject(new Error('the Muse stand-in did not report its port')), scaled(20000)).unref();
    });
  } catch (e) {
    await stop().catch(() => {});
    throw e;
  }
  const { port, ca } = JSON.parse(line);
  const host = `muse.localhost:${port}`;
  return {
    port,
    host,
    ca,  // the test CA's certificate file, for browsers that must trust the stand-in

    url: (p = '/') => `https://${host}${p}`,
    control: (method, path, body) => control(port, method, path, body),
    stop,
  };
}

function control(port, method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = https.request({
      host: '127.0.0.1', port, method, path, rejectUnauthorized: false,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {},
    }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        if (res.statusCode >= 300) reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`));
        else resolve(text ? JSON.parse(text) : null);
      });
    });
    req.on('error', reject);
    req.end(data || undefined);
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update'],
  });
}

// A fresh browser profile (its own cookies) with one tab.
export async function newTab(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  return { context, page };
}

// One page-helper call as the application makes it.
export async function zr(page, fn, ...args) {
  await page.evaluate(HELPER);
  return page.evaluate(`window.__zr.${fn}(${args.map((a) => JSON.stringify(a)).join(', ')})`);
}

// Polls `fn` until it gives a true value; the limit is for an idle machine, scaled for slow
// builds and busy machines.
export async function until(what, fn, timeoutMs = 20000, stepMs = 100) {
  const end = Date.now() + scaled(timeoutMs);
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// Signs a fresh profile in as `account` through the stand-in's control visit in its own tab.
export async function signedInTab(browser, muse, account) {
  const tab = await newTab(browser);
  await tab.page.goto(muse.url(`/__control/signin?account=${encodeURIComponent(account)}`));
  await until('connected page', async () => (await zr(tab.page, 'state')).connected);
  return tab;
}
