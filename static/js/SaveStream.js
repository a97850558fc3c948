// Saving of bytes that the download page produces itself (WebRTC reception, end-to-end
// decryption). Through the progress service worker the bytes stream to the browser's download
// and on to disk as they come; without a usable worker (no secure context, or the blob switch)
// they are gathered into a Blob, which holds the whole file in memory.
//
// The page opens the save target (it needs the document: the service worker's frame, or the
// link that saves a Blob) and hands its `target` to the transfer worker, which writes to it:
//
//   const sink = await PWKSaveStream.open({ base, name, size, contentType, blob });  // page
//   const w = PWKSaveStream.writer(sink.target);                                       // worker
//   await w.write(bytes);       // resolves once the service worker is less than a few MiB behind
//   const blob = await w.close();   // or w.abort(reason): the browser's download then fails
//   sink.finish(blob);          // page: saves a Blob, lets the worker's frame go
(function (root) {
  "use strict";

  const WORKER_PATH = "/static/js/ProgressServiceWorker.js";
  // Bytes handed to the service worker that the browser has not taken yet; the writer waits
  // above it.
  const MAX_BYTES_AHEAD = 8 * 1024 * 1024;
  const KEEPALIVE_MS = 10000;
  const START_TIMEOUT_MS = 15000;

  function randomId() {
    const b = new Uint8Array(16);
    root.crypto.getRandomValues(b);
    return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  }

  function workerUsable(blob) {
    return !blob && "serviceWorker" in root.navigator && root.isSecureContext;
  }

  async function workerRegistration(base) {
    const reg = await root.navigator.serviceWorker.register(base + WORKER_PATH, { scope: "/" });
    const worker = reg.installing || reg.waiting || reg.active;
    if (worker && worker.state !== "activated") {
      await new Promise((resolve) => {
        worker.addEventListener("statechange", () => { if (worker.state === "activated") resolve(); });
      });
    }
    return reg;
  }

  // The bytes of a view as a buffer of their own, so that they can be transferred.
  function ownBuffer(bytes) {
    if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return bytes.buffer;
    return bytes.slice().buffer;
  }

  // Writes to the service worker's stream through its MessagePort.
  class PortWriter {
    constructor(port) {
      this.port = port;
      this.ahead = 0;
      this.failure = null;
      this.waiters = [];
      this.closedResolve = null;
      this.bytesWritten = 0;
      port.onmessage = (event) => this.onMessage(event.data || {});
    }

    onMessage(m) {
      if (m.type === "pulled") this.ahead -= m.bytes;
      else if (m.type === "cancelled") this.failure = new Error(m.message || "The download was cancelled");
      else if (m.type === "closed" && this.closedResolve) this.closedResolve();
      this.wakeWriters();
    }

    wakeWriters() {
      const waiting = this.waiters;
      this.waiters = [];
      for (const resolve of waiting) resolve();
    }

    async write(bytes) {
      if (this.failure) throw this.failure;
      if (!bytes.byteLength) return;
      const buffer = ownBuffer(bytes);
      this.ahead += buffer.byteLength;
      this.bytesWritten += buffer.byteLength;
      this.port.postMessage({ type: "chunk", data: buffer }, [buffer]);
      while (this.ahead > MAX_BYTES_AHEAD && !this.failure)
        await new Promise((resolve) => this.waiters.push(resolve));
      if (this.failure) throw this.failure;
    }

    // Resolves once the browser has taken the last byte.
    async close() {
      if (this.failure) throw this.failure;
      let done = false;
      this.closedResolve = () => { done = true; };
      this.port.postMessage({ type: "end" });
      while (!done && !this.failure) await new Promise((resolve) => this.waiters.push(resolve));
      if (this.failure) throw this.failure;
      return null;
    }

    abort(reason) {
      try { this.port.postMessage({ type: "abort", message: String(reason || "aborted") }); } catch (e) { /* gone */ }
    }
  }

  // Gathers the bytes; close() gives the Blob, which the page saves.
  class BlobWriter {
    constructor(contentType) {
      this.contentType = contentType;
      this.parts = [];
      this.bytesWritten = 0;
    }

    async write(bytes) {
      if (!bytes.byteLength) return;
      this.parts.push(bytes);
      this.bytesWritten += bytes.byteLength;
    }

    async close() {
      const blob = new Blob(this.parts, { type: this.contentType || "application/octet-stream" });
      this.parts = [];
      return blob;
    }

    abort() { this.parts = []; }
  }

  // `target` as the page's open() made it: a MessagePort, or {blob: contentType}.
  function writer(target) {
    if (target && typeof target.postMessage === "function") return new PortWriter(target);
    return new BlobWriter(target && target.blob);
  }

  function saveBlob(name, blob) {
    const a = root.document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    root.document.body.appendChild(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 60000);
  }

  // The page's side of a save through the service worker: the frame whose navigation the worker
  // answers, and a message every few seconds, which keeps the (otherwise idle) worker running.
  class WorkerSink {
    constructor(worker, port, frame) {
      this.target = port;
      this.frame = frame;
      this.keepalive = setInterval(() => worker.postMessage({ type: "keepalive" }), KEEPALIVE_MS);
    }

    finish() {
      clearInterval(this.keepalive);
      const frame = this.frame;
      setTimeout(() => frame.remove(), 60000);
    }
  }

  class BlobSink {
    constructor({ name, contentType }) {
      this.name = name;
      this.target = { blob: contentType || "application/octet-stream" };
    }

    finish(blob) {
      if (blob) saveBlob(this.name, blob);
    }
  }

  async function openWorkerSink({ base, name, size, contentType }) {
    const reg = await workerRegistration(base);
    const worker = reg.active;
    if (!worker) throw new Error("The download worker did not start");
    const channel = new MessageChannel();
    const id = randomId();
    const port = channel.port1;
    const next = (type) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("The download worker did not answer")), START_TIMEOUT_MS);
      port.onmessage = (event) => {
        if ((event.data || {}).type === type) { clearTimeout(timer); resolve(); }
      };
    });
    const registered = next("registered");
    worker.postMessage({ type: "pwk-stream-open", id, name, size, contentType }, [channel.port2]);
    await registered;
    const started = next("started");
    const frame = root.document.createElement("iframe");
    frame.hidden = true;
    frame.src = base + "/pwk-save/" + id;
    root.document.body.appendChild(frame);
    await started;
    port.onmessage = null;
    return new WorkerSink(worker, port, frame);
  }

  async function open(options) {
    if (workerUsable(options.blob)) return openWorkerSink(options);
    return new BlobSink(options);
  }

  const api = { open, writer, workerRegistration, saveBlob, MAX_BYTES_AHEAD };
  root.PWKSaveStream = api;
})(typeof globalThis !== "undefined" ? globalThis : self);
