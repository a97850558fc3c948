// Progress service worker of the download page. The page navigates a hidden frame to
// ".../download?dl=...&pwk_sw=1"; this worker fetches the content itself, hands it to the
// browser as an attachment, and tells the page how many bytes went through. A dropped
// connection is resumed with a Range request from the bytes already received, under the same
// `dl`. The bytes are also hashed as they pass, so the page can verify the transfer: by the
// page's transfer worker when the page handed over a port to one for this `dl` (this thread
// then only relays), otherwise here.
//
// Bytes that only the page has (a WebRTC reception, end-to-end decrypted content) reach the
// disk the same way: the page hands this worker a MessagePort (whose other end the page's
// transfer worker writes to), navigates a hidden frame to
// ".../pwk-save/<id>", and the worker answers that navigation with a stream fed from the port.
// The worker tells the writer each time the browser took a chunk, so the writer never gets more
// than a few MiB ahead of the disk and the content is never held whole in memory.
"use strict";

// Without the checksum scripts the download still works; the page reports it as unverified.
for (const script of ["./hash-wasm-blake2b.umd.min.js", "./Checksum.js"]) {
  try {
    importScripts(script);
  } catch (e) { /* see above */ }
}

const MAX_RESUMES = 5;
// Bytes a download stream holds before the browser takes them: reading (and hashing) goes on
// while the browser writes the bytes before them to disk.
const READ_AHEAD = 4 * 1024 * 1024;
const readAhead = () => new ByteLengthQueuingStrategy({ highWaterMark: READ_AHEAD });
// Bytes at the hashing worker, on their way back, that a relayed download may have.
const HASH_AHEAD = 4 * 1024 * 1024;

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

async function tell(message) {
  const all = await self.clients.matchAll({ includeUncontrolled: true, type: "window" });
  for (const client of all) client.postMessage(message);
}

function attachmentName(name) {
  return "attachment; filename*=UTF-8''" + encodeURIComponent(name || "download");
}

// id -> {port, name, size, contentType}, from the page's "pwk-stream-open" until the frame's
// navigation picks it up.
const pageStreams = new Map();
const SAVE_PATH = /\/pwk-save\/([0-9a-f]{32})$/;
// dl -> the port of the page's hashing worker, from the page's "pwk-hash-port" until the
// download's request picks it up; the oldest go beyond a few.
const hashPorts = new Map();
const MAX_HASH_PORTS = 8;

self.addEventListener("message", (event) => {
  const m = event.data || {};
  if (m.type === "pwk-hash-port" && typeof m.dl === "string" && event.ports.length === 2) {
    hashPorts.set(m.dl, event.ports[0]);
    for (const [dl, port] of hashPorts) {
      if (hashPorts.size <= MAX_HASH_PORTS) break;
      port.close();
      hashPorts.delete(dl);
    }
    event.ports[1].postMessage({ type: "registered" });
    return;
  }
  // A "keepalive" needs no answer: the message event itself keeps the worker running while the
  // page is still writing.
  if (m.type !== "pwk-stream-open" || !event.ports[0] || typeof m.id !== "string") return;
  pageStreams.set(m.id, { port: event.ports[0], name: m.name, size: m.size, contentType: m.contentType });
  event.ports[0].postMessage({ type: "registered" });
});

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin) return;
  const save = SAVE_PATH.exec(url.pathname);
  if (save) return event.respondWith(pageStreamResponse(save[1]));
  if (!url.pathname.endsWith("/download") || url.searchParams.get("pwk_sw") !== "1") return;
  event.respondWith(relayDownload(url));
});

// The page's hashing worker on the other end of `port`: each buffer goes there and comes back
// hashed, in order, to `output`; at most HASH_AHEAD bytes are away at a time.
class RemoteHasher {
  constructor(port) {
    this.port = port;
    this.output = () => {};
    this.away = 0;
    this.wake = null;
    this.digest = null;
    port.onmessage = (event) => {
      const m = event.data || {};
      if (m.type === "hashed") {
        this.away -= m.length;
        this.output(new Uint8Array(m.buffer, m.offset, m.length));
      } else if (m.type === "digest" && this.digest) {
        this.digest(m.checksum);
      }
      if (this.wake) { this.wake(); this.wake = null; }
    };
  }

  async room(limit = HASH_AHEAD) {
    while (this.away > limit) await new Promise((resolve) => { this.wake = resolve; });
  }

  update(value) {
    // A view of part of a buffer goes as a copy: transferring would take the rest along.
    const bytes = value.byteOffset === 0 && value.byteLength === value.buffer.byteLength ? value : value.slice();
    this.away += bytes.byteLength;
    this.port.postMessage({ type: "chunk", buffer: bytes.buffer, offset: 0, length: bytes.byteLength }, [bytes.buffer]);
  }

  // Once every buffer came back.
  async hexDigest() {
    await this.room(0);
    const checksum = new Promise((resolve) => { this.digest = resolve; });
    this.port.postMessage({ type: "digest" });
    return checksum;
  }

  close() {
    this.port.close();
  }
}

function pageStreamResponse(id) {
  const entry = pageStreams.get(id);
  if (!entry) return new Response("Unknown stream", { status: 404, headers: { "Content-Type": "text/plain" } });
  pageStreams.delete(id);
  const port = entry.port;
  const queue = [];
  let ended = false, failure = null, wake = null;
  port.onmessage = (event) => {
    const m = event.data || {};
    if (m.type === "chunk") queue.push(new Uint8Array(m.data));
    else if (m.type === "end") ended = true;
    else if (m.type === "abort") failure = new Error(m.message || "The download was aborted");
    if (wake) { wake(); wake = null; }
  };
  const stream = new ReadableStream({
    async pull(controller) {
      while (!queue.length && !ended && !failure) await new Promise((resolve) => { wake = resolve; });
      // An aborted download must fail in the browser, never be kept as a shorter file.
      if (failure) { controller.error(failure); port.close(); return; }
      if (queue.length) {
        const chunk = queue.shift();
        controller.enqueue(chunk);
        port.postMessage({ type: "pulled", bytes: chunk.byteLength });
        return;
      }
      controller.close();
      port.postMessage({ type: "closed" });
      port.close();
    },
    cancel(reason) {
      port.postMessage({ type: "cancelled", message: String(reason || "The download was cancelled") });
      port.close();
    },
  }, readAhead());
  const headers = new Headers();
  headers.set("Content-Type", entry.contentType || "application/octet-stream");
  headers.set("Content-Disposition", attachmentName(entry.name));
  if (Number.isInteger(entry.size) && entry.size >= 0) headers.set("Content-Length", String(entry.size));
  port.postMessage({ type: "started" });
  return new Response(stream, { status: 200, headers });
}

async function relayDownload(url) {
  url.searchParams.delete("pwk_sw");
  const dl = url.searchParams.get("dl") || "";
  const name = url.searchParams.get("name") || "";
  url.searchParams.delete("name");
  const target = url.toString();
  const first = await fetch(target, { credentials: "same-origin", cache: "no-store" });
  if (!first.ok) {
    const text = await first.text();
    tell({ type: "error", dl, status: first.status, message: text });
    return new Response(text, { status: first.status, headers: { "Content-Type": "text/plain" } });
  }
  const downloadId = first.headers.get("PWK-DownloadId") || "";
  const mode = first.headers.get("PWK-Mode") || "";
  const totalText = first.headers.get("Content-Length");
  const total = totalText === null ? -1 : Number(totalText);
  const remote = hashPorts.get(dl) ? new RemoteHasher(hashPorts.get(dl)) : null;
  hashPorts.delete(dl);
  const hasher = remote || (self.PWKChecksum ? await self.PWKChecksum.createHasher() : null);
  let received = 0;
  let reader = first.body.getReader();
  let resumes = 0;
  let lastTold = 0;

  const stream = new ReadableStream({
    start(controller) {
      if (remote) remote.output = (bytes) => controller.enqueue(bytes);
    },
    async pull(controller) {
      for (;;) {
        try {
          if (remote) await remote.room();
          const { done, value } = await reader.read();
          if (done) {
            const checksum = hasher ? await hasher.hexDigest() : null;
            tell({ type: "done", dl, downloadId, received, total, mode, checksum });
            controller.close();
            return;
          }
          received += value.byteLength;
          if (remote) remote.update(value);
          else {
            if (hasher) hasher.update(value);
            controller.enqueue(value);
          }
          const now = Date.now();
          if (now - lastTold > 200) {
            lastTold = now;
            tell({ type: "progress", dl, received, total });
          }
          return;
        } catch (err) {
          if (resumes++ >= MAX_RESUMES) {
            tell({ type: "error", dl, message: String(err) });
            controller.error(err);
            return;
          }
          const again = await fetch(target, {
            credentials: "same-origin",
            cache: "no-store",
            headers: { Range: "bytes=" + received + "-" },
          });
          if (again.status !== 206) {
            const e = new Error("Resume refused: HTTP " + again.status);
            tell({ type: "error", dl, message: e.message });
            controller.error(e);
            return;
          }
          reader = again.body.getReader();
        }
      }
    },
    cancel() {
      reader.cancel();
      if (remote) remote.close();
    },
  }, readAhead());

  const headers = new Headers();
  headers.set("Content-Type", first.headers.get("Content-Type") || "application/octet-stream");
  headers.set("Content-Disposition", first.headers.get("Content-Disposition") || attachmentName(name));
  if (totalText !== null) headers.set("Content-Length", totalText);
  return new Response(stream, { status: 200, headers });
}
