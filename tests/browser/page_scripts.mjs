// Runs the download page's scripts (static/js/E2EE.js, static/js/Checksum.js over the
// hash-wasm build that the build copies into static/js) under Node with globalThis.crypto.subtle,
// as the browser's workers run them.
//
//   node page_scripts.mjs vectors VECTORS.json
//   node page_scripts.mjs checksum SCRATCH_DIR          (compares with b2sum and fixed digests)
//   node page_scripts.mjs share BASE_URL USER:PASSWORD PLAINTEXT_FILE
//
// Prints one line per failure and "passed: 0 failures" at the end; exit 1 on any failure.
import { closeSync, openSync, readFileSync, readSync, writeFileSync, writeSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

if (!globalThis.crypto) globalThis.crypto = (await import("node:crypto")).webcrypto;
const require = createRequire(import.meta.url);
const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const E2EE = require(join(root, "static/js/E2EE.js"));
// The same file the page's workers load with importScripts; it registers itself as `hashwasm`.
globalThis.hashwasm = require(join(root, "static/js/hash-wasm-blake2b.umd.min.js"));
const { createHasher, blake2bHex, verifyWithServer } = require(join(root, "static/js/Checksum.js"));
const subtle = globalThis.crypto.subtle;

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const b64 = (b) => Buffer.from(b).toString("base64");
const cat = (...parts) => new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));
async function rejects(promiseFn, text, what) {
  try { await promiseFn(); failures.push(what + ": accepted"); }
  catch (e) { if (text && !String(e.message).includes(text)) failures.push(what + ": " + e.message); }
}

// Random cuts of a stream, fed in order.
function cuts(data, seed) {
  const parts = [];
  let at = 0, x = seed;
  while (at < data.length) {
    x = (x * 1103515245 + 12345) % 2147483648;
    const n = Math.min(data.length - at, 1 + (x % 70000));
    parts.push(data.subarray(at, at + n));
    at += n;
  }
  return parts;
}
async function run(decryptor, data, seed) {
  const out = [];
  for (const part of cuts(data, seed)) out.push(await decryptor.processChunk(part));
  out.push(await decryptor.flush());
  return cat(...out);
}

// An independent sender: WebCrypto directly, not the page's code.
async function seal(key, iv, plain, aad) {
  const k = await subtle.importKey("raw", key, "AES-GCM", false, ["encrypt"]);
  const s = new Uint8Array(await subtle.encrypt({ name: "AES-GCM", iv, additionalData: aad }, k, plain));
  return { ct: s.slice(0, -16), tag: s.slice(-16) };
}

async function vectors(file) {
  const v = JSON.parse(readFileSync(file, "utf8"));
  const inp = v.inputs;
  const c = inp.commitmentConstants;
  check(E2EE.COMMITMENT_SALT === c.salt && E2EE.COMMITMENT_INFO === c.info &&
    E2EE.COMMITMENT_PREFIX === c.prefix && E2EE.STREAM_NONCE_LABEL === c.streamNonceLabel, "constants");
  const key = unhex(inp.key), nb = unhex(inp.nonceBase);
  for (const n of v.nonces)
    check(hex(await E2EE.buildNonce(nb, n.chunkIndex, n.streamId)) === n.nonce, "nonce " + JSON.stringify(n));
  await rejects(() => E2EE.buildNonce(nb, v.refusedChunkIndex), "32-bit", "index 2^32");
  for (const a of v.aad)
    check(hex(E2EE.buildAAD(a.filename, a.filesize, a.chunkIndex, a.packed)) === a.aad, "aad " + JSON.stringify(a));
  for (const m of v.commitments) {
    const got = await E2EE.buildCommitment(key, m.chunkSize, m.filesize, m.filename);
    check(hex(got) === m.commitment, "commitment " + JSON.stringify(m));
    check(await E2EE.verifyCommitment(key, unhex(m.commitment), m.chunkSize, m.filesize, m.filename), "verify");
    check(!(await E2EE.verifyCommitment(key, unhex(m.commitment), m.chunkSize, m.filesize + 1, m.filename)),
      "a changed size must not verify");
  }

  const cs = inp.chunkSize, name = inp.filename, size = inp.filesize;
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i++) data[i] = i % 251;
  check(await blake2bHex(data) === v.blake2b.plaintext, "BLAKE2b of the plaintext");
  const cts = [], frames = [];
  for (let k = 0; k * cs < size; k++) {
    const plain = data.subarray(k * cs, (k + 1) * cs);
    const iv = await E2EE.buildNonce(nb, k);
    cts.push((await seal(key, iv, plain, E2EE.buildAAD(name, size, k, true))).ct);
    const f = await seal(key, iv, plain, E2EE.buildAAD(name, size, k, false));
    const head = new Uint8Array(31);
    head.set([0xa5, 0x50, 1]);
    new DataView(head.buffer).setBigUint64(3, BigInt(k));
    new DataView(head.buffer).setUint32(11, f.ct.length);
    head.set(f.tag, 15);
    frames.push(cat(head, f.ct));
    check(hex(head) === v.frameHeaders[k].header, "frame header " + k);
  }
  const body = cat(...cts);
  check(await blake2bHex(body) === v.blake2b.httpCiphertext, "BLAKE2b of the HTTP ciphertext");
  const allFrames = cat(...frames);
  check(allFrames.length === v.blake2b.framesSize && await blake2bHex(allFrames) === v.blake2b.frames, "BLAKE2b of the frames");

  const context = { contentKey: await E2EE.importContentKey(key), nonceBase: nb, filename: name, filesize: size, chunkSize: cs };
  const tagMap = v.httpChunks.map((ch) => [ch.chunkIndex, unhex(ch.tag)]);
  for (const seed of [1, 2, 3]) {
    const dec = E2EE.createHTTPDecryptor(context, 0, { tagMap });
    check(Buffer.from(await run(dec, body, seed)).equals(Buffer.from(data)), "HTTP decryption, seed " + seed);
    const frameDec = new E2EE.WebRTCStreamDecryptor(context);
    check(Buffer.from(await run(frameDec, allFrames, seed)).equals(Buffer.from(data)), "frame decryption, seed " + seed);
  }
  // Tags fetched in batches from the fetcher, and a resume from chunk 1.
  const asked = [];
  const fetcher = async (start, count) => { asked.push([start, count]);
    return v.httpChunks.filter((ch) => ch.chunkIndex >= start && ch.chunkIndex < start + count)
      .map((ch) => ({ chunkIndex: ch.chunkIndex, tag: b64(unhex(ch.tag)) })); };
  const resumed = new E2EE.HTTPStreamDecryptor(context, { startChunkIndex: 1, tagFetcher: fetcher });
  check(Buffer.from(await run(resumed, body.subarray(cs), 9)).equals(Buffer.from(data.subarray(cs))), "resume");
  check(JSON.stringify(asked) === "[[1,100]]", "tag batch " + JSON.stringify(asked));

  // Everything tampered is refused, and nothing of it is returned.
  const bad = body.slice(); bad[5] ^= 1;
  await rejects(() => run(E2EE.createHTTPDecryptor(context, 0, { tagMap }), bad, 1), "Authentication", "tampered ciphertext");
  const wrongTags = tagMap.map(([k, t]) => [k, t.map((b, i) => (i === 0 ? b ^ 1 : b))]);
  await rejects(() => run(E2EE.createHTTPDecryptor(context, 0, { tagMap: wrongTags }), body, 1), "Authentication", "wrong tag");
  // Chunks in the wrong order: chunk 1's bytes where chunk 0 belongs.
  await rejects(() => run(E2EE.createHTTPDecryptor(context, 0, { tagMap }), cat(body.subarray(cs), body.subarray(0, cs)), 1),
    "Authentication", "reordered chunks");
  await rejects(() => run(E2EE.createHTTPDecryptor(context, 0, { tagMap: [[0, unhex(v.httpChunks[0].tag)]] }), body, 1),
    "Missing tag for final chunk 1", "missing final tag");
  await rejects(() => run(new E2EE.WebRTCStreamDecryptor(context), cat(frames[0], frames[0]), 1), "Unexpected frame index 0, expected 1", "duplicated frame");
  const badMagic = allFrames.slice(); badMagic[0] = 0xa6;
  await rejects(() => new E2EE.WebRTCStreamDecryptor(context).processChunk(badMagic.subarray(0, 31)), "Invalid magic bytes: a650", "magic");
  await rejects(() => run(new E2EE.WebRTCStreamDecryptor(context), allFrames.subarray(0, allFrames.length - 1), 1),
    "Incomplete frame at end-of-stream", "truncated frames");
  const wrongAAD = { ...context, filename: "b.bin" };
  await rejects(() => run(new E2EE.WebRTCStreamDecryptor(wrongAAD), allFrames, 1), "Authentication", "other name");
}

const b2sum = (file) => execFileSync("b2sum", [file]).toString().split(" ")[0];

// Streams `file` through the page's hasher in pieces of `piece` bytes.
async function hashFile(file, piece) {
  const h = await createHasher();
  const fd = openSync(file, "r");
  const buffer = new Uint8Array(piece);
  try {
    for (;;) {
      const n = readSync(fd, buffer, 0, piece, null);
      if (n === 0) break;
      h.update(buffer.subarray(0, n));
    }
  } finally {
    closeSync(fd);
  }
  return h.hexDigest();
}

async function checksum(dir) {
  // Fixed digests (BLAKE2b-512) and the pattern the sender's tests use, each also against b2sum.
  const pattern = new Uint8Array(1 << 20);
  for (let i = 0; i < pattern.length; i++) pattern[i] = (i * 131 + (i >> 12) * 7) & 255;
  const fixed = [
    { what: "empty input", data: new Uint8Array(0),
      digest: "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419" +
              "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce" },
    { what: "abc", data: new TextEncoder().encode("abc"),
      digest: "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1" +
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923" },
    { what: "1 MiB of a pattern", data: pattern, digest: null },
  ];
  for (const f of fixed) {
    const file = join(dir, "fixed-" + f.data.length);
    writeFileSync(file, f.data);
    const want = b2sum(file);
    if (f.digest) check(want === f.digest, f.what + ": b2sum gives " + want);
    check(await blake2bHex(f.data) === want, f.what + ": one update");
    const h = await createHasher();
    for (const part of cuts(f.data, 17)) h.update(part);
    check(h.hexDigest() === want, f.what + ": cut into pieces");
  }
  // Sizes around the 128-byte block and hash-wasm's 16 KiB input buffer, in random cuts.
  const sizes = [1, 111, 127, 128, 129, 255, 256, 257, 1000, 16383, 16384, 16385, (1 << 20) + 3];
  for (const size of sizes) {
    const data = new Uint8Array(size);
    globalThis.crypto.getRandomValues(data.subarray(0, Math.min(size, 65536)));
    for (let i = 65536; i < size; i++) data[i] = (i * 7) & 255;
    const file = join(dir, "data-" + size);
    writeFileSync(file, data);
    const h = await createHasher();
    for (const part of cuts(data, size)) h.update(part);
    check(h.hexDigest() === b2sum(file), "BLAKE2b of " + size + " bytes");
  }
  // A large file, streamed in the pieces a download delivers.
  const big = join(dir, "big.bin");
  const fd = openSync(big, "w");
  try {
    for (let mib = 0; mib < 300; mib++) {
      pattern[mib % pattern.length] ^= 0x5a;   // no two MiB alike
      writeSync(fd, pattern);
    }
  } finally {
    closeSync(fd);
  }
  check(await hashFile(big, 262144 + 31) === b2sum(big), "BLAKE2b of a 300 MiB file");
  // Two hashers at once keep apart (each has its own WebAssembly instance).
  const [a, b] = [await createHasher(), await createHasher()];
  a.update(pattern.subarray(0, 1000));
  b.update(new TextEncoder().encode("abc"));
  a.update(pattern.subarray(1000));
  check(b.hexDigest() === fixed[1].digest, "a second hasher mixed into the first");
  check(a.hexDigest() === await blake2bHex(pattern), "the first hasher after the second");
  const done = await createHasher();
  done.hexDigest();
  try { done.update(new Uint8Array(1)); failures.push("update after digest"); } catch (e) { /* expected */ }
}

async function share(baseURL, userPass, plainFile) {
  const plain = new Uint8Array(readFileSync(plainFile));
  const headers = { Authorization: "Basic " + Buffer.from(userPass).toString("base64") };
  const manifest = await E2EE.checkManifest({ baseURL, headers });
  check(manifest && manifest.e2eeEnabled === true, "manifest");
  // Without the password the share answers 401, which is never "not encrypted".
  await rejects(() => E2EE.checkManifest({ baseURL }), "HTTP 401", "manifest without password");
  const context = await E2EE.performKeyExchange(manifest, { baseURL, headers });
  // The second with a key pair made before the exchange, as the page makes it while it waits
  // for the click.
  const second = await E2EE.performKeyExchange(manifest, { baseURL, headers, keyPair: E2EE.newExchangeKeyPair() });
  check(second.nonceBase.length === 12 && hex(second.nonceBase) === hex(context.nonceBase), "one nonce base");
  // A manifest that names another size than the commitment covers refuses the key.
  await rejects(() => E2EE.performKeyExchange({ ...manifest, filesize: manifest.filesize + 1 }, { baseURL, headers }),
    "E2EE commitment verification failed - possible MITM attack", "changed manifest size");

  const reply = await fetch(baseURL + "/download", { headers });
  check(reply.status === 200, "download status " + reply.status);
  const body = new Uint8Array(await reply.arrayBuffer());
  check(body.length === plain.length, "ciphertext has the plaintext's length");
  const got = await run(E2EE.createHTTPDecryptor(context, 0, { headers }), body, 5);
  check(Buffer.from(got).equals(Buffer.from(plain)), "decrypted share equals the source");

  // Resume from chunk 2 with a byte range.
  const from = 2 * context.chunkSize;
  if (plain.length > from) {
    const part = await fetch(baseURL + "/download", { headers: { ...headers, Range: "bytes=" + from + "-" } });
    const tail = new Uint8Array(await part.arrayBuffer());
    const dec = E2EE.createHTTPDecryptor(context, from, { headers });
    check(Buffer.from(await run(dec, tail, 6)).equals(Buffer.from(plain.subarray(from))), "resumed decryption");
  }
  const verdict = await verifyWithServer(await blake2bHex(body), body.length, { baseURL, headers, delayMs: 50 });
  check(verdict.status === "match" && verdict.record.e2ee === true, "checksum " + JSON.stringify(verdict));
  const wrong = await verifyWithServer(await blake2bHex(plain), plain.length, { baseURL, headers, delayMs: 50 });
  check(plain.length === 0 || wrong.status === "mismatch", "plaintext checksum must not match the record");
}

const [mode, ...args] = process.argv.slice(2);
try {
  if (mode === "vectors") await vectors(...args);
  else if (mode === "checksum") await checksum(...args);
  else if (mode === "share") await share(...args);
  else failures.push("unknown mode " + mode);
} catch (e) {
  failures.push("error: " + (e.stack || e));
}
for (const f of failures) console.log(f);
console.log((failures.length ? "failed" : "passed") + ": " + failures.length + " failures");
process.exit(failures.length ? 1 : 0);
