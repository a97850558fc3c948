// Peer-to-peer reception of the download page: the sender's offer, our answer, candidates both
// ways over the sharing server's routes, then the content on the sender's "filetransfer" data
// channel. The caller continues over HTTP from `received` when the attempt did not finish.
// The channel's messages go as they come to the transfer pipe (PWKTransfer), whose worker
// hashes, decrypts and saves them; the page's thread only routes them.
//
//   const r = await PWKWebRTC.receive({ base, fileName, fileSize, headers, openPipe,
//                                       onProgress, log });
//   r = { complete, received, rawBytes, elapsedMs, checksum, peerId, sinkOpened, error }
(function (root) {
  "use strict";

  const CONNECT_TIMEOUT_MS = 30000;
  const CANDIDATE_IDLE_MS = 200;
  const CANDIDATE_RETRY_MS = [200, 400, 800, 1600, 2000];
  const PING_INTERVAL_MS = 10000;
  // Once all of the sender's candidates are in, how long this side may take to find an address
  // of its own; without one no pair can ever form (a browser that sees only loopback, which it
  // leaves out, keeps "gathering" and never says so).
  const NO_PAIR_GRACE_MS = 3000;
  // A page cannot hold the channel back, so it tells the sender how far it may run ahead of what
  // has been saved, and acknowledges what it saves every so often.
  const RECEIVE_WINDOW = 16 * 1024 * 1024;
  const ACK_EVERY = 1024 * 1024;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function browserFamily(userAgent) {
    const ua = (userAgent || "").toLowerCase();
    if (ua.includes("firefox")) return "firefox";
    if (ua.includes("edg/")) return "edge";
    if (ua.includes("chrome")) return "chrome";
    if (ua.includes("safari")) return "safari";
    return "unknown";
  }

  function available() {
    return typeof root.RTCPeerConnection === "function";
  }

  async function postJSON(url, headers, body) {
    return fetch(url, {
      method: "POST",
      credentials: "same-origin",
      headers: Object.assign({ "Content-Type": "application/json" }, headers),
      body: JSON.stringify(body),
    });
  }

  // One attempt. Never throws: every failure ends it with `error` set and what was written kept.
  async function receive(options) {
    const o = Object.assign({ onProgress: () => {}, log: () => {} }, options);
    const result = { complete: false, received: 0, rawBytes: 0, checksum: null, peerId: null,
                     sinkOpened: false, error: null };
    if (!available()) { result.error = "This browser has no WebRTC"; return result; }
    const session = new Session(o, result);
    try {
      await session.run();
    } catch (e) {
      result.error = e.message || String(e);
    } finally {
      await session.close();
    }
    return result;
  }

  class Session {
    constructor(o, result) {
      this.o = o;
      this.result = result;
      this.pc = null;
      this.channel = null;
      this.pipe = null;
      this.work = Promise.resolve();   // text messages are handled one after another, in order
      this.answered = false;
      this.localCandidates = [];
      this.gathered = 0;               // local candidates found
      this.stopped = false;
      this.pingTimer = null;
      this.acknowledged = 0;
      this.settle = null;
      this.done = new Promise((resolve, reject) => { this.settle = { resolve, reject }; });
      this.done.catch(() => {});
    }

    fail(error) {
      this.stopped = true;
      this.settle.reject(error instanceof Error ? error : new Error(String(error)));
    }

    async run() {
      const o = this.o;
      const reply = await fetch(o.base + "/offer", { credentials: "same-origin", cache: "no-store", headers: o.headers() });
      if (!reply.ok) throw new Error("Offer refused: HTTP " + reply.status + " " + (await reply.text()));
      const offer = await reply.json();
      if (!offer || typeof offer.sdp !== "string" || typeof offer.peerId !== "string")
        throw new Error("The offer is not a session description");
      this.result.peerId = offer.peerId;

      const pc = new RTCPeerConnection({ iceServers: [] });
      this.pc = pc;
      pc.onicecandidate = (event) => this.localCandidate(event.candidate);
      pc.onconnectionstatechange = () => {
        if (["failed", "closed", "disconnected"].includes(pc.connectionState))
          this.fail(new Error("WebRTC connection " + pc.connectionState + " before download completed"));
      };
      // A connection that cannot form says so early (here, or as a gathering that found no local
      // address): the page then goes on over HTTP at once rather than at the end of the time-out.
      pc.oniceconnectionstatechange = () => {
        if (["failed", "closed"].includes(pc.iceConnectionState))
          this.fail(new Error("ICE " + pc.iceConnectionState + ": no direct connection to the sender"));
      };

      pc.ondatachannel = (event) => this.attach(event.channel);

      await pc.setRemoteDescription({ type: offer.type || "offer", sdp: offer.sdp });
      await pc.setLocalDescription(await pc.createAnswer());
      const answer = await postJSON(o.base + "/answer", o.headers(), {
        peerId: offer.peerId,
        type: "answer",
        sdp: pc.localDescription.sdp,
        clientInfo: {
          browser: browserFamily(navigator.userAgent),
          domain: location.hostname,
          protocol: location.protocol.replace(/:$/, ""),
          userAgent: navigator.userAgent,
          isLocalConnection: false,
          detectedIp: null,
        },
      });
      const answerText = answer.ok ? await answer.text() : "";
      if (answerText !== "OK") throw new Error("Answer refused: HTTP " + answer.status + " " + answerText);
      // The sender drops candidates that come before the answer: those gathered so far go now.
      this.answered = true;
      for (const c of this.localCandidates.splice(0)) this.postCandidate(c);
      this.pollCandidates();

      // Until the sender's first message; a transfer that has begun may take as long as it needs.
      const timer = setTimeout(() => {
        if (!this.heard) this.fail(new Error("No data from the sender within " + CONNECT_TIMEOUT_MS / 1000 + " s"));
      }, CONNECT_TIMEOUT_MS);
      try {
        await this.done;
      } finally {
        clearTimeout(timer);
      }
    }

    localCandidate(candidate) {
      const body = candidate
        ? { peerId: this.result.peerId, candidate: candidate.candidate, sdpMid: candidate.sdpMid,
            sdpMLineIndex: candidate.sdpMLineIndex }
        : { peerId: this.result.peerId, candidate: "end-of-candidates", sdpMid: null, sdpMLineIndex: null };
      if (candidate && !candidate.candidate) return;
      if (candidate) this.gathered += 1;
      else if (this.gathered === 0) return this.fail(new Error("No local address for a direct connection to the sender"));
      if (this.answered) this.postCandidate(body);
      else this.localCandidates.push(body);
    }

    postCandidate(body) {
      postJSON(this.o.base + "/candidate", this.o.headers(), body)
        .catch((e) => this.o.log("candidate post failed", e));
    }

    // The sender's candidates, in the order it gathered them, as the server queued them.
    async pollCandidates() {
      let failures = 0;
      while (!this.stopped) {
        let reply;
        try {
          reply = await fetch(this.o.base + "/candidate?peer=" + encodeURIComponent(this.result.peerId),
                              { credentials: "same-origin", cache: "no-store", headers: this.o.headers() });
        } catch (e) {
          if (failures >= CANDIDATE_RETRY_MS.length - 1) return this.o.log("candidate polling gave up", e);
          await sleep(CANDIDATE_RETRY_MS[failures++]);
          continue;
        }
        failures = 0;
        if (reply.status === 204) { await sleep(CANDIDATE_IDLE_MS); continue; }
        if (reply.status !== 200) return;   // 404: the peer is gone or was never known
        const c = await reply.json();
        if (!c || c.candidate === "end-of-candidates") {
          // Told that no more will come, the browser can find that no pair works and say so.
          try { await this.pc.addIceCandidate(); } catch (e) { this.o.log("end of candidates refused", e); }
          setTimeout(() => {
            if (!this.stopped && this.gathered === 0 && this.pc && this.pc.iceConnectionState === "new")
              this.fail(new Error("No local address for a direct connection to the sender"));
          }, NO_PAIR_GRACE_MS);
          return;
        }
        try {
          await this.pc.addIceCandidate(c);
        } catch (e) {
          this.o.log("candidate refused", c, e);
        }
      }
    }

    attach(channel) {
      this.channel = channel;
      channel.binaryType = "arraybuffer";
      channel.onmessage = (event) => {
        const data = event.data;
        if (data !== "PONG") this.heard = true;
        if (this.stopped) return;
        if (typeof data !== "string") return this.bytes(data);
        this.work = this.work.then(() => this.text(data)).catch((e) => this.fail(e));
      };
      channel.onclose = () => this.fail(new Error("The data channel closed before the end of the file"));
      if (channel.readyState === "open") this.opened();
      else channel.onopen = () => this.opened();
    }

    async opened() {
      const channel = this.channel;
      // Keeps the sender from giving up on us while the save target is being prepared.
      const ping = () => { if (channel.readyState === "open") channel.send("PING"); };
      ping();
      this.pingTimer = setInterval(ping, PING_INTERVAL_MS);
      try {
        const pipe = await this.o.openPipe();
        this.result.sinkOpened = true;
        pipe.onSaved = (received) => this.saved(received);
        pipe.onFailure = (e) => this.fail(e);
        await pipe.channelStart();
        this.pipe = pipe;
      } catch (e) {
        return this.fail(e);
      } finally {
        clearInterval(this.pingTimer);
        this.pingTimer = null;
      }
      if (!this.stopped && channel.readyState === "open") {
        channel.send("WINDOW:" + RECEIVE_WINDOW);
        channel.send("START");
      }
    }

    bytes(buffer) {
      if (!this.pipe) return this.fail(new Error("Data arrived before the transfer was started"));
      if (this.firstByteAt === undefined) this.firstByteAt = performance.now();
      this.result.rawBytes += buffer.byteLength;
      this.pipe.push(buffer);
    }

    // The pipe saved everything up to `received` plaintext bytes.
    saved(received) {
      this.result.received = received;
      this.o.onProgress(received, this.o.fileSize);
      if (received - this.acknowledged >= ACK_EVERY) this.acknowledge();
    }

    acknowledge() {
      const channel = this.channel;
      if (!channel || channel.readyState !== "open") return;
      this.acknowledged = this.result.received;
      channel.send("ACK:" + this.acknowledged);
    }

    async text(message) {
      if (message === "EOF") {
        const end = await this.pipe.channelEnd();
        this.result.received = end.received;
        this.result.complete = true;
        // From the first byte until everything after "EOF" was saved, for the page's speed figure.
        this.result.elapsedMs = this.firstByteAt === undefined ? 0 : performance.now() - this.firstByteAt;
        this.result.checksum = end.checksum;
        this.stopped = true;
        this.settle.resolve();
      } else if (message === "ERROR") {
        throw new Error("Server reported error during transfer");
      } else if (message.startsWith("ERROR:")) {
        throw new Error("Server error: " + message.slice(message.indexOf(":") + 1));
      }
      // "PONG" and anything else: only a sign of life.
    }

    async close() {
      this.stopped = true;
      if (this.pingTimer) clearInterval(this.pingTimer);
      // Whatever was handed over before the failure is on its way to the save target; wait for
      // it, so that `received` is what the HTTP road continues from.
      await this.work.catch(() => {});
      if (this.pipe && !this.result.complete) {
        try {
          this.result.received = (await this.pipe.channelStop()).received;
        } catch (e) { /* the pipe failed: the caller aborts it */ }
      }
      if (this.channel) {
        this.channel.onclose = null;
        this.channel.onmessage = null;
        try { this.channel.close(); } catch (e) { /* already closed */ }
      }
      if (this.pc) {
        this.pc.onconnectionstatechange = null;
        try { this.pc.close(); } catch (e) { /* already closed */ }
      }
      this.result.pipe = this.pipe;
    }
  }

  root.PWKWebRTC = { receive, available, browserFamily };
})(typeof globalThis !== "undefined" ? globalThis : self);
