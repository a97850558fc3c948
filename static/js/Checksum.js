// Transfer checksum of the download page: BLAKE2b (64-byte digest by default, the same as
// b2sum's), streamed, since WebCrypto has no BLAKE2. Loaded by the page and by the progress
// service worker (importScripts); under Node it is a CommonJS module.
(function (root) {
  "use strict";

  const IV = new Uint32Array([
    0xf3bcc908, 0x6a09e667, 0x84caa73b, 0xbb67ae85, 0xfe94f82b, 0x3c6ef372, 0x5f1d36f1, 0xa54ff53a,
    0xade682d1, 0x510e527f, 0x2b3e6c1f, 0x9b05688c, 0xfb41bd6b, 0x1f83d9ab, 0x137e2179, 0x5be0cd19,
  ]);
  const SIGMA = [
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
    [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
    [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4],
    [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
    [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13],
    [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
    [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11],
    [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
    [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5],
    [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0],
  ];
  // Word offsets (into the 32-bit halves) of the message words per round; rounds 10 and 11
  // repeat rounds 0 and 1.
  const SIGMA2 = [];
  for (let r = 0; r < 12; r++) SIGMA2.push(SIGMA[r % 10].map((i) => i * 2));

  const v = new Uint32Array(32);
  const m = new Uint32Array(32);

  // 64-bit words are pairs (low, high) of 32-bit halves at 2i, 2i+1. The mixing works on
  // local unsigned halves: V8 keeps them unboxed, several times faster than array updates.
  function G(a, b, c, d, x, y) {
    let al = v[a], ah = v[a + 1], bl = v[b], bh = v[b + 1];
    let cl = v[c], ch = v[c + 1], dl = v[d], dh = v[d + 1];
    let lo, tl, th;
    // a = a + b + m[x]
    lo = (al + bl) >>> 0; ah = (ah + bh + (lo < al ? 1 : 0)) >>> 0; al = lo;
    lo = (al + m[x]) >>> 0; ah = (ah + m[x + 1] + (lo < al ? 1 : 0)) >>> 0; al = lo;
    // d = (d ^ a) >>> 32
    tl = (dl ^ al) >>> 0; th = (dh ^ ah) >>> 0; dl = th; dh = tl;
    // c = c + d
    lo = (cl + dl) >>> 0; ch = (ch + dh + (lo < cl ? 1 : 0)) >>> 0; cl = lo;
    // b = (b ^ c) >>> 24
    tl = bl ^ cl; th = bh ^ ch;
    bl = ((tl >>> 24) | (th << 8)) >>> 0; bh = ((th >>> 24) | (tl << 8)) >>> 0;
    // a = a + b + m[y]
    lo = (al + bl) >>> 0; ah = (ah + bh + (lo < al ? 1 : 0)) >>> 0; al = lo;
    lo = (al + m[y]) >>> 0; ah = (ah + m[y + 1] + (lo < al ? 1 : 0)) >>> 0; al = lo;
    // d = (d ^ a) >>> 16
    tl = dl ^ al; th = dh ^ ah;
    dl = ((tl >>> 16) | (th << 16)) >>> 0; dh = ((th >>> 16) | (tl << 16)) >>> 0;
    // c = c + d
    lo = (cl + dl) >>> 0; ch = (ch + dh + (lo < cl ? 1 : 0)) >>> 0; cl = lo;
    // b = (b ^ c) >>> 63, that is a left rotation by one
    tl = bl ^ cl; th = bh ^ ch;
    bl = ((th >>> 31) | (tl << 1)) >>> 0; bh = ((tl >>> 31) | (th << 1)) >>> 0;
    v[a] = al; v[a + 1] = ah; v[b] = bl; v[b + 1] = bh;
    v[c] = cl; v[c + 1] = ch; v[d] = dl; v[d + 1] = dh;
  }

  function compress(h, block, offset, counter, last) {
    for (let i = 0; i < 16; i++) { v[i] = h[i]; v[i + 16] = IV[i]; }
    // The byte counter is below 2^53 here; its high 64 bits stay zero.
    v[24] ^= counter % 0x100000000;
    v[25] ^= Math.floor(counter / 0x100000000);
    if (last) { v[28] = ~v[28]; v[29] = ~v[29]; }
    for (let i = 0; i < 32; i++) {
      const p = offset + i * 4;
      m[i] = block[p] | (block[p + 1] << 8) | (block[p + 2] << 16) | (block[p + 3] << 24);
    }
    for (let r = 0; r < 12; r++) {
      const s = SIGMA2[r];
      G(0, 8, 16, 24, s[0], s[1]);
      G(2, 10, 18, 26, s[2], s[3]);
      G(4, 12, 20, 28, s[4], s[5]);
      G(6, 14, 22, 30, s[6], s[7]);
      G(0, 10, 20, 30, s[8], s[9]);
      G(2, 12, 22, 24, s[10], s[11]);
      G(4, 14, 16, 26, s[12], s[13]);
      G(6, 8, 18, 28, s[14], s[15]);
    }
    for (let i = 0; i < 16; i++) h[i] ^= v[i] ^ v[i + 16];
  }

  class Blake2b {
    constructor(digestSize = 64) {
      if (!Number.isInteger(digestSize) || digestSize < 1 || digestSize > 64)
        throw new RangeError("BLAKE2b digest size must be 1 to 64 bytes");
      this.digestSize = digestSize;
      this.h = new Uint32Array(IV);
      this.h[0] ^= 0x01010000 ^ digestSize;
      this.buffer = new Uint8Array(128);
      this.buffered = 0;
      this.counter = 0;
      this.size = 0;
      this.done = false;
    }

    update(data) {
      if (this.done) throw new Error("BLAKE2b digest already finished");
      if (!(data instanceof Uint8Array)) data = new Uint8Array(data);
      this.size += data.length;
      let at = 0;
      // The last block is compressed only in digest(), flagged as the last.
      while (at < data.length) {
        if (this.buffered === 128) {
          this.counter += 128;
          compress(this.h, this.buffer, 0, this.counter, false);
          this.buffered = 0;
        }
        if (this.buffered === 0 && data.length - at > 128) {
          // Whole blocks straight from the input, keeping the last one back.
          while (data.length - at > 128) {
            this.counter += 128;
            compress(this.h, data, at, this.counter, false);
            at += 128;
          }
          continue;
        }
        const take = Math.min(128 - this.buffered, data.length - at);
        this.buffer.set(data.subarray(at, at + take), this.buffered);
        this.buffered += take;
        at += take;
      }
      return this;
    }

    digest() {
      if (this.done) throw new Error("BLAKE2b digest already finished");
      this.done = true;
      this.counter += this.buffered;
      this.buffer.fill(0, this.buffered);
      compress(this.h, this.buffer, 0, this.counter, true);
      const out = new Uint8Array(this.digestSize);
      for (let i = 0; i < this.digestSize; i++) out[i] = this.h[i >> 2] >>> (8 * (i & 3));
      return out;
    }

    hexDigest() {
      return Array.from(this.digest(), (b) => b.toString(16).padStart(2, "0")).join("");
    }
  }

  function blake2bHex(data, digestSize = 64) {
    return new Blake2b(digestSize).update(data).hexDigest();
  }

  // Compares what was received with the sender's record (GET /checksum). Returns
  // {status: "match" | "mismatch" | "unavailable", ...}; "unavailable" when the record is not
  // ready after the polls or names another algorithm.
  async function verifyWithServer(localHex, localSize, options = {}) {
    const fetchFn = options.fetch || root.fetch.bind(root);
    const url = (options.baseURL || "") + "/checksum";
    const attempts = options.attempts || 10;
    const delayMs = options.delayMs ?? 1000;
    for (let i = 0; i < attempts; i++) {
      const reply = await fetchFn(url, { headers: options.headers || {}, cache: "no-store" });
      if (!reply.ok) throw new Error("Checksum request failed: HTTP " + reply.status);
      const record = await reply.json();
      if (record.ready) {
        if ((record.algorithm || "blake2b") !== "blake2b")
          return { status: "unavailable", reason: "algorithm " + record.algorithm, record };
        const same = record.checksum === localHex && Number(record.size) === localSize;
        return { status: same ? "match" : "mismatch", record };
      }
      if (i + 1 < attempts) await new Promise((r) => setTimeout(r, delayMs));
    }
    return { status: "unavailable", reason: "not ready" };
  }

  const api = { Blake2b, blake2bHex, verifyWithServer, DEFAULT_CHECKSUM_ALGORITHM: "blake2b" };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.PWKChecksum = api;
})(typeof globalThis !== "undefined" ? globalThis : self);
