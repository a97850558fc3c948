// The page's side of the transfer worker (TransferWorker.js): one worker per download, which
// hashes, decrypts and saves while the page's main thread only hands it the data channel's
// messages (transferred, not copied) and waits for its results.
//
//   PWKTransfer.prepare(base);                     // optional: starts the next pipe's worker now
//   const pipe = await PWKTransfer.open({ base, sink, context, fileSize, onSaved });
//   pipe.channelStart(); pipe.push(arrayBuffer)...; await pipe.channelEnd();   // data channel
//   await pipe.channelStop();                      // the channel broke: { received }
//   await pipe.http({ base, start, headers });     // over HTTP from byte `start`
//   await pipe.close();                            // the file is saved
(function (root) {
  "use strict";

  const WORKER_PATH = "/static/js/TransferWorker.js";

  class TransferPipe {
    constructor(worker, sink, onSaved) {
      this.worker = worker;
      this.sink = sink;
      this.onSaved = onSaved || (() => {});
      this.onFailure = () => {};
      this.received = 0;
      this.failure = null;
      this.nextId = 0;
      this.pending = new Map();
      worker.onmessage = (event) => this.message(event.data || {});
      worker.onerror = (event) => {
        event.preventDefault();
        this.failAll(new Error("The transfer worker failed: " + (event.message || "unknown error")));
      };
    }

    message(m) {
      if (m.type === "saved") {
        this.received = m.received;
        this.onSaved(m.received);
      } else if (m.type === "failed") {
        this.onFailure(new Error(m.error));
      } else if (m.type === "reply") {
        const waiting = this.pending.get(m.id);
        if (!waiting) return;
        this.pending.delete(m.id);
        if (m.error !== undefined) waiting.reject(new Error(m.error));
        else waiting.resolve(m.result);
      }
    }

    failAll(error) {
      this.failure = error;
      for (const waiting of this.pending.values()) waiting.reject(error);
      this.pending.clear();
      this.onFailure(error);
    }

    call(type, fields = {}, transfer = []) {
      if (this.failure) return Promise.reject(this.failure);
      const id = this.nextId++;
      return new Promise((resolve, reject) => {
        this.pending.set(id, { resolve, reject });
        this.worker.postMessage(Object.assign({ type, id }, fields), transfer);
      });
    }

    channelStart() { return this.call("channel-start"); }

    // One data-channel message; the buffer moves to the worker.
    push(buffer) { this.worker.postMessage({ type: "data", data: buffer }, [buffer]); }

    channelEnd() { return this.call("channel-end"); }

    channelStop() { return this.call("channel-stop"); }

    http(options) { return this.call("http", options); }

    async close() {
      const { blob } = await this.call("close");
      this.worker.terminate();
      this.sink.finish(blob);
    }

    abort(reason) {
      try { this.worker.postMessage({ type: "abort", reason: String(reason || "aborted") }); } catch (e) { /* gone */ }
      // The abort reaches the save target before the worker goes.
      setTimeout(() => this.worker.terminate(), 1000);
      this.sink.finish(null);
    }
  }

  // A worker started before it is needed (it loads and compiles its scripts meanwhile), taken
  // by the next open().
  let prepared = null;
  function prepare(base) {
    if (!prepared) prepared = new Worker(base + WORKER_PATH);
  }

  // A MessagePort on which a transfer worker hashes what the progress service worker relays
  // (see TransferWorker.js), and the worker, to be terminated once the digest came back.
  function hashPort(base) {
    const worker = prepared || new Worker(base + WORKER_PATH);
    prepared = null;
    const channel = new MessageChannel();
    worker.postMessage({ type: "hash-port", port: channel.port1 }, [channel.port1]);
    return { port: channel.port2, worker };
  }

  // `sink` is what PWKSaveStream.open gave; `context` the E2EE context, or null.
  async function open({ base, sink, context, fileSize, onSaved }) {
    const worker = prepared || new Worker(base + WORKER_PATH);
    prepared = null;
    const pipe = new TransferPipe(worker, sink, onSaved);
    const target = sink.target;
    const transfer = target && typeof target.postMessage === "function" ? [target] : [];
    await pipe.call("init", { target, context, fileSize }, transfer);
    return pipe;
  }

  root.PWKTransfer = { open, prepare, hashPort };
})(typeof globalThis !== "undefined" ? globalThis : self);
