#!/usr/bin/env node
// Finds coroutine code written in the forms that g++ 12 compiles wrongly (see the top of
// src/zrstudio/base/async.h): inside the operand of a co_await, a braced temporary or a lambda
// that captures by value, and an aggregate built in place as an argument (`Options()`); a
// coroutine parameter defaulted to a built value (`= {}`, `= {1, 2}`, `= Options{}`,
// `= Options()`), which the caller's co_await then builds as such a temporary; and any defaulted
// parameter of a coroutine lambda. Prints each place; exits 1 when there is one.
//
// Usage: node check_coroutine_forms.mjs DIR...   (C++ sources and headers below each DIR)
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const OPEN = '([{', CLOSE = ')]}';

// True when the ' at i separates digits of a number (10'000, 0xFF'FF), not a character literal
// (u8'a' and L'a' start with a letter).
function digitSeparator(text, i) {
  if (!/[0-9A-Za-z]/.test(text[i + 1] || '')) return false;
  let j = i - 1;
  while (j >= 0 && /[\w'.]/.test(text[j])) j--;
  return /^[0-9]/.test(text.slice(j + 1, i));
}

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
    } else if (c === "'" && digitSeparator(text, i)) {
      out += c; i += 1;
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
  // A type built with empty parentheses as an argument: `f(x, Options())`. Types are named in
  // CamelCase here, functions in snake_case.
  for (const m of blankLambdaBodies(op).matchAll(VALUE_INIT)) found.push('temporary ' + m[2].trim() + '() as an argument');
  return found;
}

const VALUE_INIT = /([(,]\s*)((?:[A-Za-z_]\w*\s*::\s*)*[A-Z]\w*\s*(?:<[^<>();]*>)?)\s*\(\s*\)/g;

// The operand with the bodies of the lambdas in it blanked out (their statements are code that
// runs later, not arguments of the awaited call).
function blankLambdaBodies(op) {
  let out = op;
  LAMBDA.lastIndex = 0;
  let m;
  while ((m = LAMBDA.exec(op))) {
    const brace = m.index + m[0].length - 1;
    const end = matchClose(op, brace);
    out = out.slice(0, brace + 1) + out.slice(brace + 1, end).replace(/[^\n]/g, ' ') + out.slice(end);
    LAMBDA.lastIndex = end;
  }
  return out;
}

// The top-level pieces of a parenthesised list s[open..close], split at commas.
function listItems(s, open, close) {
  const items = [];
  let depth = 0, start = open + 1, angle = 0;
  for (let j = open + 1; j < close; j++) {
    const c = s[j];
    if (OPEN.includes(c)) depth++;
    else if (CLOSE.includes(c)) depth--;
    else if (c === '<' && depth === 0) angle++;
    else if (c === '>' && depth === 0 && angle > 0) angle--;
    else if (c === ',' && depth === 0 && angle === 0) { items.push([start, s.slice(start, j)]); start = j + 1; }
  }
  items.push([start, s.slice(start, close)]);
  return items;
}

// The default of one parameter ("int n = 3" gives "3"), or null. `==` and the like are not one.
function defaultOf(param) {
  let depth = 0;
  for (let j = 0; j < param.length; j++) {
    const c = param[j];
    if (OPEN.includes(c) || c === '<') depth++;
    else if (CLOSE.includes(c) || c === '>') depth--;
    else if (c === '=' && depth <= 0 && param[j + 1] !== '=' && !'=!<>'.includes(param[j - 1])) return [j, param.slice(j + 1).trim()];
  }
  return null;
}

// A default that builds a value in place: `{}`, `{1, 2}`, `Options{}`, `Options{.a = 1}`, `Options()`.
// (A call like `Json::object()` is a function's result, not a type built in place.)
const BUILT = new RegExp('^(?:(?:(?:[A-Za-z_]\\w*\\s*::\\s*)*[A-Za-z_]\\w*\\s*(?:<[^;]*>)?\\s*)?\\{[^]*\\}' +
                         '|(?:[A-Za-z_]\\w*\\s*::\\s*)*[A-Z]\\w*\\s*(?:<[^;]*>)?\\s*\\(\\s*\\))$');

// Closing > of the template argument list opened at s[open] ('<').
function angleClose(s, open) {
  let depth = 0;
  for (let j = open; j < s.length; j++) {
    if (s[j] === '<') depth++;
    else if (s[j] === '>' && --depth === 0) return j;
    else if (s[j] === ';' || s[j] === '{') return -1;
  }
  return -1;
}

// Coroutines declared with an awaitable<...> result: `awaitable<T> name(params)`.
function* coroutineParamLists(s) {
  for (const m of s.matchAll(/\bawaitable\s*</g)) {
    const close = angleClose(s, m.index + m[0].length - 1);
    if (close < 0) continue;
    const head = /^\s*(?:[A-Za-z_]\w*\s*::\s*)*(?:[A-Za-z_]\w*|operator\s*\S+?)\s*\(/.exec(s.slice(close + 1));
    if (!head) continue;
    const open = close + head[0].length;
    yield [open, matchClose(s, open)];
  }
}

// Lambdas whose result is an awaitable: `[...](params) -> awaitable<T> {`.
function* coroutineLambdaParamLists(s) {
  const re = /\[[^\[\]]*\]\s*\(/g;
  let m;
  while ((m = re.exec(s))) {
    const open = m.index + m[0].length - 1;
    const close = matchClose(s, open);
    if (/^\s*(?:mutable\s*)?(?:noexcept\s*)?->\s*(?:[\w:]+\s*::\s*)?awaitable\s*</.test(s.slice(close + 1, close + 200)))
      yield [open, close];
  }
}

export function check(text) {
  const s = strip(text);
  const lineAt = (k) => s.slice(0, k).split('\n').length;
  const out = [];
  for (const m of s.matchAll(/\bco_await\b/g)) {
    const start = m.index + m[0].length;
    for (const what of problemsInOperand(s.slice(start, operandEnd(s, start))))
      out.push([lineAt(m.index), what + ' inside a co_await']);
  }
  for (const [open, close] of coroutineParamLists(s)) {
    for (const [at, param] of listItems(s, open, close)) {
      const d = defaultOf(param);
      if (d && BUILT.test(d[1])) out.push([lineAt(at + d[0]), `coroutine parameter defaulted with = ${d[1].replace(/\s+/g, ' ')}`]);
    }
  }
  for (const [open, close] of coroutineLambdaParamLists(s)) {
    for (const [at, param] of listItems(s, open, close)) {
      const d = defaultOf(param);
      if (d) out.push([lineAt(at + d[0]), 'defaulted parameter of a coroutine lambda']);
    }
  }
  return out.sort((a, b) => a[0] - b[0]);
}

function* files(dir) {
  for (const e of fs.readdirSync(dir, {withFileTypes: true}).sort((a, b) => a.name.localeCompare(b.name))) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) yield* files(p);
    else if (/\.(cpp|h|hpp|cc)$/.test(e.name)) yield p;
  }
}

function main() {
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
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
