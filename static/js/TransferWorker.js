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
//   {type: "hash-port", port}   hashes for the progress service worker, which relays a plain
//                               download: on the port {type: "chunk", buffer, offset, length}
//                               comes back as {type: "hashed", buffer, offset, length} (the
//                               same buffer, transferred both ways), {type: "digest"} as
//                               {type: "digest", checksum}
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
// Chunks whose decryption may run while the ones before them wait to be written.
const DECRYPTIONS_IN_FLIGHT = 8;

// The plaintexts of decryptions in flight, written in their order: each as soon as it and all
// before it are ready, and the oldest awaited once too many are in flight.
class InOrder {
  constructor() {
    this.queue = [];
  }

  add(promise) {
    const entry = { promise, ready: false };
    promise.then(() => { entry.ready = true; }, () => { entry.ready = true; });
    this.queue.push(entry);
  }

  async writeReady() {
    while (this.queue.length && (this.queue[0].ready || this.queue.length > DECRYPTIONS_IN_FLIGHT))
      await write(await this.queue.shift().promise);
  }

  async drain() {
    while (this.queue.length) await write(await this.queue.shift().promise);
  }
}

const state = {
  writer: null,
  context: null,
  fileSize: -1,
  received: 0,
  told: 0,
  channel: null,   // {hasher, decryptor, plains: InOrder, rawBytes}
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
  if (!c.decryptor) return write(bytes);
  for (const plain of c.decryptor.push(bytes)) c.plains.add(plain);
  await c.plains.writeReady();
}

async function channelEnd() {
  const c = state.channel;
  if (state.failure) throw state.failure;
  await c.plains.drain();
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
  const plains = new InOrder();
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
      // Reading goes on while the chunks before decrypt and are written.
      for (const plain of await decryptor.push(next.value)) plains.add(plain);
      await plains.writeReady();
    }
    // A cut drops the unfinished chunk: the next request starts after the last one written.
    await plains.drain();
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

// The service worker's thread relays the bytes to the browser's download while this one hashes
// them; each buffer comes back once hashed, in order.
async function hashPort(port) {
  const hasher = await newHasher();
  port.onmessage = (event) => {
    const m = event.data || {};
    if (m.type === "chunk") {
      if (hasher) hasher.update(new Uint8Array(m.buffer, m.offset, m.length));
      port.postMessage({ type: "hashed", buffer: m.buffer, offset: m.offset, length: m.length }, [m.buffer]);
    } else if (m.type === "digest") {
      port.postMessage({ type: "digest", checksum: hasher ? hasher.hexDigest() : null });
      port.close();
    }
  };
  port.postMessage({ type: "ready", hashing: Boolean(hasher) });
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
    state.channel = { hasher: await newHasher(), decryptor, plains: new InOrder(), rawBytes: 0 };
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
    // The frames that came whole before the break are saved; the HTTP road goes on after them.
    if (state.channel && !state.failure) await state.channel.plains.drain();
    state.channel = null;
    state.failure = null;
    return { received: state.received };
  },
  http,
  async "hash-port"(m) {
    await hashPort(m.port);
  },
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
