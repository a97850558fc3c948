// The download page's transfer worker: everything the page does to the bytes of a download
// happens here, off the page's main thread. It hashes them as they travel (BLAKE2b, for the
// sender's checksum record), decrypts them under end-to-end encryption (WebCrypto) and writes
// the result to the save target that the page opened (the progress service worker's stream, or
// a Blob). The page only routes: data-channel messages come in as transferred buffers, HTTP
// downloads the worker fetches itself.
//
// Page -> worker (each with an `id` is answered {type: "reply", id, result | error}):
//   {type: "init", target, context, fileSize}
//   {type: "channel-start"}                          a data-channel reception begins at byte 0
//   {type: "data", data: ArrayBuffer}                one message of the channel, in order
//   {type: "channel-end", id}      -> {received, rawBytes, checksum}   after "EOF"
//   {type: "channel-stop", id}     -> {received}      the channel broke: what was saved
//   {type: "http", id, base, start, headers}   -> {received, downloadId, mode, checksum}
//   {type: "close", id}            -> {blob}          the save target is complete
//   {type: "abort", reason}
// Worker -> page: {type: "saved", received} every 256 KiB saved; {type: "failed", error}.
"use strict";

for (const script of ["./hash-wasm-blake2b.umd.min.js", "./Checksum.js", "./E2EE.js", "./SaveStream.js"]) {
  try {
    importScripts(script);
  } catch (e) {
    // Without the checksum scripts the download completes unverified; the others are required
    // and fail the first command that needs them.
  }
}

const MAX_HTTP_RESUMES = 5;
// The page hears of the bytes saved every so often (it acknowledges them to the sender and shows
// the progress), not of every write.
const TELL_EVERY = 256 * 1024;
// Ciphertext gathered before it goes to the decryptor, which decrypts the whole chunks of each
// piece at once.
const DECRYPT_BATCH = 2 * 1024 * 1024;

const state = {
  writer: null,
  context: null,
  fileSize: -1,
  received: 0,
  told: 0,
  channel: null,   // {hasher, decryptor, rawBytes}
  failure: null,
};

function fail(error) {
  if (!state.failure) {
    state.failure = error instanceof Error ? error : new Error(String(error));
    self.postMessage({ type: "failed", error: state.failure.message });
  }
  throw state.failure;
}

async function newHasher() {
  return self.PWKChecksum ? self.PWKChecksum.createHasher() : null;
}

async function write(plain) {
  const n = plain.byteLength;   // the writer may take the buffer over
  if (!n) return;
  const size = state.fileSize;
  if (size >= 0 && state.received + n > size)
    throw new Error("The sender sent more than the file's " + size + " bytes");
  await state.writer.write(plain);
  state.received += n;
  if (state.received - state.told >= TELL_EVERY) {
    state.told = state.received;
    self.postMessage({ type: "saved", received: state.received });
  }
}

function checkComplete() {
  const size = state.fileSize;
  if (size >= 0 && state.received !== size)
    throw new Error("The transfer ended at " + state.received + " of " + size + " bytes");
}

async function channelData(buffer) {
  const c = state.channel;
  if (!c || state.failure) return;
  const bytes = new Uint8Array(buffer);
  c.rawBytes += bytes.byteLength;
  if (c.hasher) c.hasher.update(bytes);
  await write(c.decryptor ? await c.decryptor.processChunk(bytes) : bytes);
}

async function channelEnd() {
  const c = state.channel;
  if (state.failure) throw state.failure;
  if (c.decryptor) await write(await c.decryptor.flush());
  checkComplete();
  state.channel = null;
  return { received: state.received, rawBytes: c.rawBytes, checksum: c.hasher ? c.hasher.hexDigest() : null };
}

// Continues a download over HTTP from byte `start`: the bytes as they come, or under E2EE the
// ciphertext decrypted chunk by chunk (every tag checked). A dropped connection resumes with a
// Range request, at the last whole chunk under E2EE. The sender records only a whole transfer
// from the first byte, so a resume drops the hash.
async function http({ base, start, headers }) {
  const E2EE = self.PWKE2EE;
  const context = state.context;
  if (context && !E2EE) throw new Error("End-to-end decryption is not available");
  const dl = randomId();
  let hasher = start === 0 ? await newHasher() : null;
  let downloadId = "", mode = "", resumes = 0, decryptor = null;
  let batch = [], batchBytes = 0;
  const decryptBatch = async () => {
    const parts = batch;
    batch = [];
    batchBytes = 0;
    if (!parts.length) return;
    const joined = new Uint8Array(parts.reduce((n, p) => n + p.byteLength, 0));
    let at = 0;
    for (const part of parts) { joined.set(part, at); at += part.byteLength; }
    await write(await decryptor.processChunk(joined));
  };
  state.received = start;
  state.told = start;
  for (;;) {
    const h = Object.assign({}, headers);
    if (state.received > 0) h.Range = "bytes=" + state.received + "-";
    if (context) decryptor = E2EE.createHTTPDecryptor(context, state.received, { headers });
    let reply;
    try {
      reply = await fetch(base + "/download?dl=" + dl, { credentials: "same-origin", cache: "no-store", headers: h });
    } catch (e) {
      if (resumes++ < MAX_HTTP_RESUMES) { hasher = null; continue; }
      throw e;
    }
    if (!reply.ok) throw new Error((await reply.text()) || ("HTTP " + reply.status));
    if (state.received > 0 && reply.status !== 206) throw new Error("The server could not resume the download.");
    downloadId = reply.headers.get("PWK-DownloadId") || downloadId;
    mode = reply.headers.get("PWK-Mode") || mode;
    const reader = reply.body.getReader();
    let cut = false;
    for (;;) {
      let next;
      try {
        next = await reader.read();
      } catch (e) {
        if (resumes++ >= MAX_HTTP_RESUMES) throw e;
        cut = true;
        break;
      }
      if (next.done) break;
      if (hasher) hasher.update(next.value);
      if (!decryptor) {
        await write(next.value);
        continue;
      }
      // Several chunks at a time, whose decryptions run side by side.
      batch.push(next.value);
      batchBytes += next.value.byteLength;
      if (batchBytes >= DECRYPT_BATCH) await decryptBatch();
    }
    if (decryptor) await decryptBatch();
    if (!cut) break;
    hasher = null;
  }
  if (decryptor) await write(await decryptor.flush());
  if (state.fileSize >= 0 && state.received !== state.fileSize)
    throw new Error("The download ended early: " + state.received + " of " + state.fileSize + " bytes.");
  return { received: state.received, downloadId, mode, checksum: hasher ? hasher.hexDigest() : null };
}

function randomId() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

const handlers = {
  async init(m) {
    if (!self.PWKSaveStream) throw new Error("The save script did not load");
    state.writer = self.PWKSaveStream.writer(m.target);
    state.context = m.context || null;
    state.fileSize = Number.isInteger(m.fileSize) ? m.fileSize : -1;
  },
  async "channel-start"() {
    if (state.context && !self.PWKE2EE) throw new Error("End-to-end decryption is not available");
    state.received = 0;
    state.told = 0;
    state.failure = null;
    // A data-channel transfer always starts at the first byte: frames must run 0, 1, 2...
    let decryptor = null;
    if (state.context) {
      decryptor = new self.PWKE2EE.WebRTCStreamDecryptor(state.context);
      decryptor.nextIndex = 0;
    }
    state.channel = { hasher: await newHasher(), decryptor, rawBytes: 0 };
  },
  async data(m) {
    try {
      await channelData(m.data);
    } catch (e) {
      fail(e);
    }
  },
  "channel-end": channelEnd,
  async "channel-stop"() {
    state.channel = null;
    state.failure = null;
    return { received: state.received };
  },
  http,
  async close() {
    return { blob: await state.writer.close() };
  },
  async abort(m) {
    if (state.writer) state.writer.abort(m.reason);
  },
};

// One command after the other, in the order they came.
let work = Promise.resolve();
self.onmessage = (event) => {
  const m = event.data || {};
  const handler = handlers[m.type];
  if (!handler) return;
  work = work.then(async () => {
    try {
      const result = await handler(m);
      if (m.id !== undefined) self.postMessage({ type: "reply", id: m.id, result });
    } catch (e) {
      if (m.id !== undefined) self.postMessage({ type: "reply", id: m.id, error: e.message || String(e) });
    }
  });
};
