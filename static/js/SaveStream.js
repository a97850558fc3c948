// Saving of bytes that the download page produces itself (WebRTC reception, end-to-end
// decryption). Through the progress service worker the bytes stream to the browser's download
// and on to disk as they come; without a usable worker (no secure context, or the blob switch)
// they are gathered into a Blob, which holds the whole file in memory.
//
//   const sink = await PWKSaveStream.open({ base, name, size, contentType, blob });
//   await sink.write(bytes);   // resolves once the worker is less than a few MiB behind
//   await sink.close();        // or sink.abort(reason): the browser's download then fails
(function (root) {
  "use strict";

  const WORKER_PATH = "/static/js/ProgressServiceWorker.js";
  // Bytes handed to the worker that the browser has not taken yet; the page waits above it.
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

  // The bytes of a view as a buffer of their own, so that they can be transferred to the worker.
  function ownBuffer(bytes) {
    if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength) return bytes.buffer;
    return bytes.slice().buffer;
  }

  class WorkerSink {
    constructor(worker, port, frame) {
      this.worker = worker;
      this.port = port;
      this.frame = frame;
      this.ahead = 0;
      this.failure = null;
      this.waiters = [];
      this.closedResolve = null;
      this.bytesWritten = 0;
      port.onmessage = (event) => this.onMessage(event.data || {});
      // The worker may be stopped while idle; a message event every few seconds keeps it up.
      this.keepalive = setInterval(() => this.worker.postMessage({ type: "keepalive" }), KEEPALIVE_MS);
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
      this.release();
      if (this.failure) throw this.failure;
    }

    abort(reason) {
      try { this.port.postMessage({ type: "abort", message: String(reason || "aborted") }); } catch (e) { /* gone */ }
      this.release();
    }

    release() {
      clearInterval(this.keepalive);
      const frame = this.frame;
      setTimeout(() => frame.remove(), 60000);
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
    return new WorkerSink(worker, port, frame);
  }

  class BlobSink {
    constructor({ name, contentType }) {
      this.name = name;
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
      const a = root.document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = this.name;
      root.document.body.appendChild(a);
      a.click();
      setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 60000);
    }

    abort() { this.parts = []; }
  }

  async function open(options) {
    if (workerUsable(options.blob)) return openWorkerSink(options);
    return new BlobSink(options);
  }

  root.PWKSaveStream = { open, workerRegistration, MAX_BYTES_AHEAD };
})(typeof globalThis !== "undefined" ? globalThis : self);
