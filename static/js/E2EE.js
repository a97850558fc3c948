// End-to-end decryption in the download page (WebCrypto): the manifest, the key exchange with
// a fresh RSA-OAEP key, the key commitment check, HTTP-mode tags and chunk decryption, and
// WebRTC frames. The byte formats are the sender's: keep both sides identical.
// Under Node it is a CommonJS module (the tests run it there with globalThis.crypto.subtle).
(function (root) {
  "use strict";

  // WebCrypto exists only in secure contexts (HTTPS or localhost).
  function S() {
    const subtle = root.crypto && root.crypto.subtle;
    if (!subtle) throw new Error("End-to-end decryption needs WebCrypto, which this page cannot use (HTTPS is required)");
    return subtle;
  }
  const enc = new TextEncoder();

  const KEY_SIZE = 32;
  const NONCE_BASE_SIZE = 12;
  const TAG_SIZE = 16;
  const FRAME_HEADER_SIZE = 31;
  const FRAME_VERSION = 1;
  const MAX_CHUNK_INDEX = 0xffffffff;
  const TAG_BATCH_SIZE = 100;
  const DEFAULT_CHUNK_SIZE = 262144;
  const GLOBAL_STREAM_ID = "global";
  const COMMITMENT_SALT = "e2ee-commit";
  const COMMITMENT_INFO = "key-commitment-v1";
  const COMMITMENT_PREFIX = "AES-256-GCM-KC-v1";
  const STREAM_NONCE_LABEL = "pwk-stream-nonce-v1|";

  function concat(...parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  }
  function be32(v) {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, v);
    return b;
  }
  function be64(v) {
    const b = new Uint8Array(8);
    new DataView(b.buffer).setBigUint64(0, BigInt.asUintN(64, BigInt(v)));
    return b;
  }
  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function constantTimeEqual(a, b) {
    if (a.length !== b.length) return false;
    let diff = 0;
    for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
    return diff === 0;
  }
  function checkChunkIndex(index) {
    if (!Number.isInteger(index) || index < 0 || index > MAX_CHUNK_INDEX)
      throw new RangeError("Chunk index " + index + " exceeds the 32-bit nonce counter");
  }
  // Absent sizes are -1, as on the sender's side.
  function normalizeFileSize(size) {
    return size === undefined || size === null ? -1 : Math.trunc(Number(size));
  }

  async function hmacSha256(key, message) {
    const k = await S().importKey("raw", key, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    return new Uint8Array(await S().sign("HMAC", k, message));
  }

  // Bytes 0-7 of the nonce base for the content; every other stream has its own prefix.
  const contentNoncePrefix = (nonceBase) => nonceBase.slice(0, 8);
  async function streamNoncePrefix(nonceBase, streamId = GLOBAL_STREAM_ID) {
    if (streamId === GLOBAL_STREAM_ID) return contentNoncePrefix(nonceBase);
    const mac = await hmacSha256(nonceBase, enc.encode(STREAM_NONCE_LABEL + streamId));
    return mac.slice(0, 8);
  }

  function nonceFromPrefix(prefix, chunkIndex) {
    checkChunkIndex(chunkIndex);
    return concat(prefix, be32(chunkIndex));
  }

  async function buildNonce(nonceBase, chunkIndex, streamId = GLOBAL_STREAM_ID) {
    checkChunkIndex(chunkIndex);
    return nonceFromPrefix(await streamNoncePrefix(nonceBase, streamId), chunkIndex);
  }

  // Packed: name, size (int64 BE), index (uint32 BE). Text: "name|size|index" (frames).
  function buildAAD(filename, filesize, chunkIndex, useStructFormat) {
    checkChunkIndex(chunkIndex);
    if (useStructFormat) return concat(enc.encode(filename), be64(filesize), be32(chunkIndex));
    return enc.encode(filename + "|" + filesize + "|" + chunkIndex);
  }

  async function buildCommitment(contentKey, chunkSize, filesize, filename) {
    const ikm = await S().importKey("raw", contentKey, "HKDF", false, ["deriveBits"]);
    const commitKey = new Uint8Array(await S().deriveBits(
      { name: "HKDF", hash: "SHA-256", salt: enc.encode(COMMITMENT_SALT), info: enc.encode(COMMITMENT_INFO) },
      ikm, 256));
    const message = concat(enc.encode(COMMITMENT_PREFIX), be64(chunkSize), be64(filesize), enc.encode(filename));
    const mac = await hmacSha256(commitKey, message);
    commitKey.fill(0);
    return mac;
  }

  async function verifyCommitment(contentKey, commitment, chunkSize, filesize, filename) {
    return constantTimeEqual(await buildCommitment(contentKey, chunkSize, filesize, filename), commitment);
  }

  function importContentKey(raw) {
    return S().importKey("raw", raw, "AES-GCM", false, ["decrypt"]);
  }

  // `sealed` is the ciphertext followed by its tag. Fails with the same text for a wrong tag,
  // key, nonce or associated data.
  async function openSealed(aesKey, iv, additionalData, sealed) {
    try {
      return new Uint8Array(await S().decrypt({ name: "AES-GCM", iv, additionalData, tagLength: 128 }, aesKey, sealed));
    } catch (e) {
      throw new Error("Authentication tag verification failed");
    }
  }

  // Both decryptors hand out the promises of their plaintexts, in order; the caller awaits them.
  function started(promise) {
    promise.catch(() => {});   // awaited by the caller, after the ones before it
    return promise;
  }

  // Buffers of a whole chunk and its tag, used again once their decryption has ended: a long
  // transfer gathers into the same few buffers instead of a new one for every chunk.
  class SealedBuffers {
    constructor(chunkSize) {
      this.size = chunkSize + TAG_SIZE;
      this.free = [];
    }

    take(size) {
      return size === this.size && this.free.length ? this.free.pop() : new Uint8Array(size);
    }

    // `buffer` is free again once `decryption`, which reads it, has settled.
    giveBack(buffer, decryption) {
      if (buffer.length !== this.size) return;
      const back = () => { this.free.push(buffer); };
      decryption.then(back, back);
    }
  }

  function requestOptions(options) {
    return {
      fetch: options.fetch || root.fetch.bind(root),
      baseURL: (options.baseURL || "").replace(/\/+$/, ""),
      headers: options.headers || {},
    };
  }

  // null only when the share says it is not encrypted (404, or no e2eeEnabled); any other
  // answer throws, so ciphertext is never saved as the file.
  async function checkManifest(options = {}) {
    const o = requestOptions(options);
    let reply;
    try {
      reply = await o.fetch(o.baseURL + "/e2ee/manifest", { headers: o.headers, cache: "no-store" });
    } catch (e) {
      throw new Error("E2EE manifest request failed: " + e.message);
    }
    if (reply.status === 404) return null;
    if (reply.status !== 200) throw new Error("E2EE manifest request failed: HTTP " + reply.status);
    let manifest;
    try { manifest = await reply.json(); } catch (e) { manifest = null; }
    if (!manifest || typeof manifest !== "object")
      throw new Error("E2EE manifest request failed: the reply is not a JSON object");
    return manifest.e2eeEnabled === true ? manifest : null;
  }

  function toPEM(spki) {
    const b64 = toBase64(new Uint8Array(spki));
    const lines = b64.match(/.{1,64}/g) || [];
    return "-----BEGIN PUBLIC KEY-----\n" + lines.join("\n") + "\n-----END PUBLIC KEY-----\n";
  }

  // The recipient's key pair of one key exchange. Making it takes a while, so the page makes it
  // before the download starts and hands it to the exchange (`options.keyPair`, a promise).
  function newExchangeKeyPair() {
    return S().generateKey(
      { name: "RSA-OAEP", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-256" },
      false, ["encrypt", "decrypt"]);
  }

  // The recipient's key pair lives only for this exchange; the commitment is checked against
  // the manifest, not the init reply.
  async function performKeyExchange(manifest, options = {}) {
    const o = requestOptions(options);
    const pair = options.keyPair ? await options.keyPair.catch(() => newExchangeKeyPair()) : await newExchangeKeyPair();
    const publicKey = toPEM(await S().exportKey("spki", pair.publicKey));
    const reply = await o.fetch(o.baseURL + "/e2ee/init", {
      method: "POST",
      headers: Object.assign({}, o.headers, { "Content-Type": "application/json" }),
      body: JSON.stringify({ publicKey }),
    });
    if (reply.status !== 200) throw new Error("E2EE key exchange failed: HTTP " + reply.status);
    const init = await reply.json();
    if (!init || !init.wrappedContentKey || !init.nonceBase || !init.commitment)
      throw new Error("E2EE init response missing required fields");
    const unwrap = async (b64) =>
      new Uint8Array(await S().decrypt({ name: "RSA-OAEP" }, pair.privateKey, fromBase64(b64)));
    const rawKey = await unwrap(init.wrappedContentKey);
    const nonceBase = await unwrap(init.nonceBase);
    if (rawKey.length !== KEY_SIZE || nonceBase.length !== NONCE_BASE_SIZE)
      throw new Error("E2EE key exchange failed: unexpected key or nonce base length");
    const filename = String(manifest.filename ?? "");
    const filesize = normalizeFileSize(manifest.filesize);
    const chunkSize = Number(manifest.chunkSize ?? DEFAULT_CHUNK_SIZE);
    const ok = await verifyCommitment(rawKey, fromBase64(init.commitment), chunkSize, filesize, filename);
    const contentKey = ok ? await importContentKey(rawKey) : null;
    rawKey.fill(0);
    if (!ok) throw new Error("E2EE commitment verification failed - possible MITM attack");
    return { contentKey, nonceBase, filename, filesize, chunkSize, baseURL: o.baseURL };
  }

  async function buildE2EEContext(options = {}) {
    const manifest = await checkManifest(options);
    return manifest ? performKeyExchange(manifest, options) : null;
  }

  async function fetchTags(startChunk, count, options = {}) {
    const o = requestOptions(options);
    const url = o.baseURL + "/e2ee/tags?start=" + startChunk + "&count=" + count;
    const reply = await o.fetch(url, { headers: o.headers, cache: "no-store" });
    if (reply.status !== 200) throw new Error("Failed to fetch E2EE tags: HTTP " + reply.status);
    const body = await reply.json();
    return (body && body.tags) || [];
  }

  // HTTP mode: ciphertext of the plaintext's length in any cut; whole chunks are decrypted
  // with tags looked up by index (fetched 100 at a time). Each chunk's bytes are gathered once,
  // into the buffer that also takes its tag, and decrypted from there. Await each call before
  // the next.
  class HTTPStreamDecryptor {
    constructor(context, options = {}) {
      this.context = context;
      this.chunkSize = context.chunkSize;
      this.chunkIndex = options.startChunkIndex || 0;
      this.tagFetcher = options.tagFetcher || null;
      this.tagMap = new Map(options.tagMap || []);
      this.sealed = null;   // the chunk being gathered, with room for its tag
      this.buffers = new SealedBuffers(this.chunkSize);
      this.pendingSize = 0;
      this.prefix = contentNoncePrefix(context.nonceBase);
    }

    async tagOf(index, final) {
      if (!this.tagMap.has(index) && this.tagFetcher) {
        for (const entry of await this.tagFetcher(index, TAG_BATCH_SIZE)) {
          const tag = fromBase64(entry.tag);
          if (tag.length !== TAG_SIZE) throw new Error("Invalid tag for chunk " + entry.chunkIndex);
          this.tagMap.set(entry.chunkIndex, tag);
        }
      }
      const tag = this.tagMap.get(index);
      if (!tag)
        throw new Error((final ? "Missing tag for final chunk " : "Missing tag for chunk ") + index);
      this.tagMap.delete(index);
      return tag;
    }

    // Starts the decryption of the gathered chunk (its tag fetched first when missing) and moves
    // on to the index after it; {plain} holds the promise of its plaintext.
    async startGathered(final) {
      const index = this.chunkIndex;
      const length = this.pendingSize;
      const sealed = this.sealed;
      const tag = await this.tagOf(index, final);
      this.sealed = null;
      this.pendingSize = 0;
      this.chunkIndex += 1;
      sealed.set(tag, length);
      const c = this.context;
      const plain = started(openSealed(c.contentKey, nonceFromPrefix(this.prefix, index),
        buildAAD(c.filename, c.filesize, index, true), sealed.subarray(0, length + TAG_SIZE)));
      this.buffers.giveBack(sealed, plain);
      return { plain };
    }

    // The promises of the plaintexts of the whole chunks that the bytes complete, decrypting
    // side by side; the bytes of an unfinished chunk wait for the next call.
    async push(data) {
      const plains = [];
      for (let at = 0; at < data.length;) {
        if (!this.sealed) this.sealed = this.buffers.take(this.chunkSize + TAG_SIZE);
        const n = Math.min(this.chunkSize - this.pendingSize, data.length - at);
        this.sealed.set(data.subarray(at, at + n), this.pendingSize);
        this.pendingSize += n;
        at += n;
        if (this.pendingSize === this.chunkSize) plains.push((await this.startGathered(false)).plain);
      }
      return plains;
    }

    async processChunk(data) {
      return concat(...await Promise.all(await this.push(data)));
    }

    // The bytes left are the last, shorter chunk.
    async flush() {
      if (this.pendingSize === 0) return new Uint8Array(0);
      return (await this.startGathered(true)).plain;
    }
  }

  function createHTTPDecryptor(context, resumePosition = 0, options = {}) {
    if (resumePosition % context.chunkSize !== 0)
      throw new RangeError("Resume position " + resumePosition + " is not a multiple of the E2EE chunk size");
    const request = Object.assign({}, options, { baseURL: options.baseURL ?? context.baseURL });
    return new HTTPStreamDecryptor(context, {
      startChunkIndex: resumePosition / context.chunkSize,
      tagMap: options.tagMap,
      tagFetcher: options.tagMap ? null : (start, count) => fetchTags(start, count, request),
    });
  }

  // WebRTC mode: frames (magic A5 50, version 1, index u64, length u32, tag, ciphertext) in
  // any cut. The header is checked as soon as it is there, a length above the chunk size is
  // refused, and after the first frame each index must follow the previous one. A frame's
  // ciphertext is gathered once, into the buffer that also takes its tag.
  class WebRTCStreamDecryptor {
    constructor(context) {
      this.context = context;
      this.chunkSize = context.chunkSize;
      this.header = new Uint8Array(FRAME_HEADER_SIZE);
      this.headerSize = 0;
      this.frame = null;   // {index, length, sealed, filled} once its header is in
      this.buffers = new SealedBuffers(this.chunkSize);
      this.nextIndex = null;
      this.prefix = contentNoncePrefix(context.nonceBase);
    }

    checkHeader(view) {
      if (view[0] !== 0xa5 || view[1] !== 0x50)
        throw new Error("Invalid magic bytes: " + view[0].toString(16).padStart(2, "0") + view[1].toString(16).padStart(2, "0"));
      if (view[2] !== FRAME_VERSION) throw new Error("Invalid version: " + view[2]);
      const dv = new DataView(view.buffer, view.byteOffset, FRAME_HEADER_SIZE);
      const index = Number(dv.getBigUint64(3));
      const length = dv.getUint32(11);
      if (length > this.chunkSize)
        throw new Error("Frame length " + length + " exceeds the chunk size " + this.chunkSize);
      if (this.nextIndex !== null && index !== this.nextIndex)
        throw new Error("Unexpected frame index " + index + ", expected " + this.nextIndex);
      return { index, length };
    }

    // The promises of the plaintexts of the frames that the bytes complete, decrypting side by
    // side; throws at once on a wrong header.
    push(data) {
      const plains = [];
      for (let at = 0; ;) {
        if (!this.frame) {
          if (at >= data.length) break;
          const n = Math.min(FRAME_HEADER_SIZE - this.headerSize, data.length - at);
          this.header.set(data.subarray(at, at + n), this.headerSize);
          this.headerSize += n;
          at += n;
          if (this.headerSize < FRAME_HEADER_SIZE) break;
          const { index, length } = this.checkHeader(this.header);
          const sealed = this.buffers.take(length + TAG_SIZE);
          sealed.set(this.header.subarray(15, 31), length);
          this.frame = { index, length, sealed, filled: 0 };
        }
        const f = this.frame;
        const n = Math.min(f.length - f.filled, data.length - at);
        f.sealed.set(data.subarray(at, at + n), f.filled);
        f.filled += n;
        at += n;
        if (f.filled < f.length) break;
        const c = this.context;
        const plain = started(openSealed(c.contentKey, nonceFromPrefix(this.prefix, f.index),
          buildAAD(c.filename, c.filesize, f.index, false), f.sealed));
        this.buffers.giveBack(f.sealed, plain);
        plains.push(plain);
        this.nextIndex = f.index + 1;
        this.frame = null;
        this.headerSize = 0;
      }
      return plains;
    }

    async processChunk(data) {
      return concat(...await Promise.all(this.push(data)));
    }

    async flush() {
      const f = this.frame;
      const left = f ? FRAME_HEADER_SIZE + f.filled : this.headerSize;
      if (left === 0) return new Uint8Array(0);
      if (!f)
        throw new Error("Incomplete frame at end-of-stream: " + left + " bytes left, a header needs " +
          FRAME_HEADER_SIZE + ". Data may be truncated or corrupted.");
      throw new Error("Incomplete frame at end-of-stream: " + left + " bytes left, the frame needs " +
        (FRAME_HEADER_SIZE + f.length) + ". Data may be truncated or corrupted.");
    }
  }

  const api = {
    TAG_SIZE, FRAME_HEADER_SIZE, MAX_CHUNK_INDEX, TAG_BATCH_SIZE, DEFAULT_CHUNK_SIZE, GLOBAL_STREAM_ID,
    COMMITMENT_SALT, COMMITMENT_INFO, COMMITMENT_PREFIX, STREAM_NONCE_LABEL,
    toBase64, fromBase64, normalizeFileSize,
    streamNoncePrefix, buildNonce, buildAAD, buildCommitment, verifyCommitment, importContentKey,
    checkManifest, newExchangeKeyPair, performKeyExchange, buildE2EEContext, fetchTags,
    HTTPStreamDecryptor, createHTTPDecryptor, WebRTCStreamDecryptor,
  };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.PWKE2EE = api;
})(typeof globalThis !== "undefined" ? globalThis : self);
