// Generated result files of the Muse stand-in: real PNG images and MP4 videos, optionally
// grown to an exact byte count with a container-level padding that leaves them valid.
'use strict';

const zlib = require('zlib');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf, crc = 0) {
  if (typeof zlib.crc32 === 'function') return zlib.crc32(buf, crc) >>> 0;
  let c = (crc ^ 0xffffffff) >>> 0;
  for (let i = 0; i < buf.length; i++) c = CRC_TABLE[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(data, crc32(head.subarray(4))), 0);
  return Buffer.concat([head, data, crc]);
}

// Deterministic filler so that two files of the same size still differ by their seed.
function filler(size, seed) {
  const out = Buffer.alloc(size);
  let x = (seed * 2654435761) >>> 0 || 1;
  const whole = size - (size % 4);
  for (let i = 0; i < whole; i += 4) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out.writeUInt32LE(x, i);
  }
  for (let i = whole; i < size; i++) out[i] = (x >>> ((i - whole) * 8)) & 0xff;
  return out;
}

const PNG_SIG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// An RGB PNG of width x height with a gradient that depends on `seed`. With `bytes` at least
// the natural size plus 12, a private ancillary chunk ("zrPd", ignored by decoders) brings the
// file to exactly `bytes`; smaller values leave the natural size.
function makePng(width, height, seed = 1, bytes = 0) {
  width = Math.max(1, Math.floor(width || 64));
  height = Math.max(1, Math.floor(height || 64));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 2;   // RGB
  const stride = width * 3 + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    raw[y * stride] = 0;
    for (let x = 0; x < width; x++) {
      const o = y * stride + 1 + x * 3;
      raw[o] = (x * 255 / width + seed * 37) & 0xff;
      raw[o + 1] = (y * 255 / height + seed * 11) & 0xff;
      raw[o + 2] = (seed * 97) & 0xff;
    }
  }
  const parts = [PNG_SIG, chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw))];
  const iend = chunk('IEND', Buffer.alloc(0));
  const natural = parts.reduce((n, b) => n + b.length, 0) + iend.length;
  if (bytes && bytes >= natural + 12) parts.push(chunk('zrPd', filler(bytes - natural - 12, seed)));
  parts.push(iend);
  return Buffer.concat(parts);
}

// MP4 clips made once per (size, duration) with ffmpeg, or read from a fixture file.
class VideoMaker {
  constructor(workdir, ffmpeg, fixture) {
    this.workdir = workdir;
    this.ffmpeg = ffmpeg || 'ffmpeg';
    this.fixture = fixture || '';
    this.cache = new Map();
  }

  base(width, height, seconds) {
    if (this.fixture) {
      if (!this.cache.has('fixture')) this.cache.set('fixture', fs.readFileSync(this.fixture));
      return this.cache.get('fixture');
    }
    const w = Math.max(16, Math.floor(width || 64) & ~1);
    const h = Math.max(16, Math.floor(height || 64) & ~1);
    const s = Math.max(0.2, Number(seconds) || 1);
    const key = `${w}x${h}x${s}`;
    if (!this.cache.has(key)) {
      const out = path.join(this.workdir, `clip-${key}.mp4`);
      execFileSync(this.ffmpeg, [
        '-hide_banner', '-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${w}x${h}:rate=10`,
        '-t', String(s), '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-preset', 'ultrafast',
        '-movflags', '+faststart', out,
      ], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 60000 });
      this.cache.set(key, fs.readFileSync(out));
    }
    return this.cache.get(key);
  }

  // A clip grown to exactly `bytes` with a trailing "free" box when `bytes` leaves room for one.
  make(want, seed = 1) {
    const base = this.base(want.width, want.height, want.seconds);
    const bytes = Math.floor(want.bytes || 0);
    if (!bytes || bytes < base.length + 8) return Buffer.from(base);
    const box = Buffer.alloc(bytes - base.length);
    box.writeUInt32BE(box.length, 0);
    box.write('free', 4, 'ascii');
    filler(box.length - 8, seed).copy(box, 8);
    return Buffer.concat([base, box]);
  }
}

module.exports = { makePng, VideoMaker, crc32 };
