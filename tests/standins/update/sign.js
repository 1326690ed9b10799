'use strict';
// Test-only signing of update manifests with an Ed25519 key pair made for the test run.
const crypto = require('crypto');
const fs = require('fs');

// The signed form: keys sorted by code point (UTF-8 byte order) at every depth, no blanks,
// raw UTF-8, the short escapes of JSON and \u00xx for the other control characters.
function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8')));
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
  }
  if (typeof v === 'number' && !Number.isInteger(v)) throw new Error('a real number cannot be signed');
  return JSON.stringify(v);
}

function privateKey(seed) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  return crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
}

function loadKey(file) {
  const k = JSON.parse(fs.readFileSync(file, 'utf8'));
  return { seed: Buffer.from(k.seed, 'base64'), pub: k.pub };
}

// The manifest with "sig" (base64 of the signature over the canonical form of the rest).
function sign(manifest, key) {
  const rest = Object.assign({}, manifest);
  delete rest.sig;
  const sig = crypto.sign(null, Buffer.from(canonical(rest), 'utf8'), privateKey(key.seed));
  return Object.assign({}, manifest, { sig: sig.toString('base64') });
}

module.exports = { canonical, sign, loadKey };
