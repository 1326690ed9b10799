#!/usr/bin/env node
// Finds coroutine code written in the forms that g++ 12 compiles wrongly (see the top of
// src/zrstudio/base/async.h): inside the operand of a co_await, a braced temporary or a lambda
// that captures by value; and a coroutine parameter whose default is a braced `= {}`, which the
// caller's co_await then builds as such a temporary. Prints each place; exits 1 when there is one.
//
// Usage: node check_coroutine_forms.mjs DIR...   (C++ sources and headers below each DIR)
import fs from 'node:fs';
import path from 'node:path';

const OPEN = '([{', CLOSE = ')]}';

// Comments, string and character literals blanked out, line breaks kept.
export function strip(text) {
  let out = '';
  let i = 0;
  const n = text.length;
  const blank = (s) => s.replace(/[^\n]/g, ' ');
  while (i < n) {
    const c = text[i];
    if (text.startsWith('//', i)) {
      let j = text.indexOf('\n', i);
      if (j < 0) j = n;
      out += blank(text.slice(i, j)); i = j;
    } else if (text.startsWith('/*', i)) {
      let j = text.indexOf('*/', i + 2);
      j = j < 0 ? n : j + 2;
      out += blank(text.slice(i, j)); i = j;
    } else if (c === 'R' && text[i + 1] === '"' && !/\w/.test(text[i - 1] || '')) {
      const m = /^R"([^(\s]*)\(/.exec(text.slice(i));
      if (!m) { out += c; i += 1; continue; }
      const end = text.indexOf(')' + m[1] + '"', i);
      const j = end < 0 ? n : end + m[1].length + 2;
      out += '""' + blank(text.slice(i + 2, j)); i = j;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < n && text[j] !== c && text[j] !== '\n') j += text[j] === '\\' ? 2 : 1;
      out += c + ' '.repeat(Math.max(0, j - i - 1)) + c; i = j + 1;
    } else {
      out += c; i += 1;
    }
  }
  return out;
}

function operandEnd(s, i) {
  let depth = 0;
  for (; i < s.length; i++) {
    const c = s[i];
    if (OPEN.includes(c)) depth++;
    else if (CLOSE.includes(c)) { if (depth === 0) return i; depth--; }
    else if ((c === ';' || c === ',') && depth === 0) return i;
  }
  return i;
}

function matchClose(s, i) {
  let depth = 0;
  for (let j = i; j < s.length; j++) {
    if (OPEN.includes(s[j])) depth++;
    else if (CLOSE.includes(s[j]) && --depth === 0) return j;
  }
  return s.length;
}

const LAMBDA = /\[([^\[\]]*)\]\s*(\([^()]*(\([^()]*\)[^()]*)*\))?\s*(mutable\s*)?(->\s*[\w:<>, ]+?\s*)?\{/g;

function byValue(captures) {
  return captures.split(',').map((c) => c.trim())
    .some((c) => c && !c.startsWith('&') && c !== 'this' && c !== '*this');
}

function problemsInOperand(op) {
  const found = [];
  let i = 0;
  while (i < op.length) {
    const brace = op.indexOf('{', i);
    if (brace < 0) break;
    LAMBDA.lastIndex = i;
    let m, lambda = null;
    while ((m = LAMBDA.exec(op)) && m.index <= brace) {
      if (m.index + m[0].length - 1 === brace) { lambda = m; break; }
    }
    if (lambda) {
      if (byValue(lambda[1])) found.push('lambda capturing by value');
      i = matchClose(op, brace) + 1;  // a lambda body is code, not a temporary
      continue;
    }
    found.push('braced temporary');
    i = brace + 1;
  }
  return found;
}

const DEFAULT = /awaitable<[^;{]*?\([^;{]*?=\s*\{\s*\}/g;

export function check(text) {
  const s = strip(text);
  const lineAt = (k) => s.slice(0, k).split('\n').length;
  const out = [];
  for (const m of s.matchAll(/\bco_await\b/g)) {
    const start = m.index + m[0].length;
    for (const what of problemsInOperand(s.slice(start, operandEnd(s, start))))
      out.push([lineAt(m.index), what + ' inside a co_await']);
  }
  for (const m of s.matchAll(DEFAULT)) out.push([lineAt(m.index + m[0].length), 'coroutine parameter defaulted with = {}']);
  return out;
}

function* files(dir) {
  for (const e of fs.readdirSync(dir, {withFileTypes: true}).sort((a, b) => a.name.localeCompare(b.name))) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* files(p);
    else if (/\.(cpp|h|hpp|cc)$/.test(e.name)) yield p;
  }
}

const dirs = process.argv.slice(2);
let bad = 0;
for (const d of dirs.length ? dirs : ['src']) {
  for (const f of files(d)) {
    for (const [line, what] of check(fs.readFileSync(f, 'utf8'))) {
      console.log(`${f}:${line}: ${what}`);
      bad++;
    }
  }
}
console.log(bad ? `${bad} coroutine form(s) to rewrite` : 'coroutine forms: clean');
process.exit(bad ? 1 : 0);
