// Transfer checksum of the download page: BLAKE2b with a 64-byte digest (the same as b2sum's),
// streamed, from hash-wasm's WebAssembly build (hash-wasm-blake2b.umd.min.js beside this file,
// loaded first), since WebCrypto has no BLAKE2. The hashing runs where the bytes pass: the
// progress service worker and the transfer worker load both scripts with importScripts; the
// page itself only compares the result with the sender's record. Under Node it is a CommonJS
// module that finds hash-wasm on globalThis.
(function (root) {
  "use strict";

  // Resolves to a hasher { update(bytes), hexDigest() }, or null when the WebAssembly build is
  // missing or cannot run here (the download then completes unverified).
  async function createHasher() {
    const wasm = root.hashwasm;
    if (!wasm || typeof wasm.createBLAKE2b !== "function") return null;
    let inner;
    try {
      inner = await wasm.createBLAKE2b(512);
    } catch (e) {
      return null;
    }
    let done = false;
    const hasher = {
      size: 0,
      update(data) {
        if (done) throw new Error("BLAKE2b digest already finished");
        const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
        if (bytes.byteLength) inner.update(bytes);
        hasher.size += bytes.byteLength;
        return hasher;
      },
      hexDigest() {
        if (done) throw new Error("BLAKE2b digest already finished");
        done = true;
        return inner.digest("hex");
      },
    };
    return hasher;
  }

  async function blake2bHex(data) {
    const h = await createHasher();
    if (!h) throw new Error("BLAKE2b is not available");
    return h.update(data).hexDigest();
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

  const api = { createHasher, blake2bHex, verifyWithServer, DEFAULT_CHECKSUM_ALGORITHM: "blake2b" };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  else root.PWKChecksum = api;
})(typeof globalThis !== "undefined" ? globalThis : self);
