// The download page's peer-to-peer reception in headless Chromium, against the stand-in sender
// of tests/fixtures/webrtc (a second page of the same browser) in front of real shares.
//
//   node webrtc_page.mjs SOURCE_FILE PLAIN_LINK E2EE_LINK RELAY_E2EE_LINK whole|broken|sender|window
//
// Each link is a share of SOURCE_FILE ("http://127.0.0.1:P/UID"): plain, --e2ee, and --e2ee
// --force-relay. "whole": a transfer arrives over the data channel alone, and an encrypted
// share without WebRTC over HTTP, each saved through the worker's stream; "broken": a transfer
// whose channel breaks midway goes on over HTTP from the bytes received; "sender": the shares'
// own sender delivers plain and E2EE content over the data channel, checksum-verified; "window":
// the page's reception saves into a sink far slower than the channel, and the share's sender
// keeps within the page's receive window, so the bytes waiting in the page stay bounded. Every
// peer connection, the page's and the stand-in's, must have selected a 127.0.0.1 pair on both
// sides. Prints one line per failure and "passed: 0 failures".
import { statSync } from "node:fs";
import { launchChromium, PWK_SENDER_ADDRESSES, WEBRTC_LOOPBACK_ARGS, checkLoopbackPairs, finish, localAddresses,
         newContext, receiveThroughPage, selectedPairs, sha256File } from "./download_page.mjs";
import { startStandInSender } from "../fixtures/webrtc/standin_sender.mjs";

const [sourceFile, plainLink, e2eeLink, relayLink, group] = process.argv.slice(2);
const size = statSync(sourceFile).size;
const sourceHash = sha256File(sourceFile);
const CHUNK = 262144;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

async function throughStandIn(link, senderOptions) {
  const url = new URL(link);
  const sender = await startStandInSender(browser, { upstream: url.origin, uid: url.pathname.slice(1),
                                                     sourceFile, ...senderOptions });
  try {
    const r = await receiveThroughPage(browser, sender.link, { sourceHash });
    return { ...r, peers: [...sender.peers.values()], senderPairs: await sender.pairs() };
  } finally {
    await sender.close();
  }
}

// The page's reception from the plain share's sender into a save pipe that takes about
// 10 MB/s, counting the bytes that arrived on the channel and were not saved yet.
async function intoSlowSink(link) {
  const context = await newContext(browser);
  const page = await context.newPage();
  try {
    await page.goto(link);
    await page.waitForFunction(() => window.shareState.phase === "ready");
    return await page.evaluate(async ({ fileSize }) => {
      let arrived = 0, saved = 0, mostWaiting = 0;
      // What the connection went through, for a transfer that never began.
      const states = [];
      const Native = window.RTCPeerConnection;
      window.RTCPeerConnection = class extends Native {
        constructor(...args) {
          super(...args);
          const began = performance.now();
          const note = (what) => states.push(Math.round(performance.now() - began) + "ms " + what);
          this.addEventListener("connectionstatechange", () => note("connection " + this.connectionState));
          this.addEventListener("iceconnectionstatechange", () => note("ice " + this.iceConnectionState));
          this.addEventListener("datachannel", (e) => {
            note("channel " + e.channel.readyState);
            e.channel.addEventListener("open", () => note("channel open"));
            e.channel.addEventListener("close", () => note("channel closed"));
            e.channel.addEventListener("message", (m) => {
              if (typeof m.data === "string") return note("text " + m.data.slice(0, 16));
              arrived += m.data.byteLength;
              mostWaiting = Math.max(mostWaiting, arrived - saved);
            });
          });
          window.setTimeout(() => note("sctp " + (this.sctp ? this.sctp.state + ", dtls " +
                                                  this.sctp.transport.state : "none")), 20000);
        }
      };
      // The transfer pipe's interface, saving one message every 25 ms in order.
      let queue = Promise.resolve();
      const pipe = {
        onSaved: () => {},
        onFailure: () => {},
        channelStart: async () => {},
        push(buffer) {
          queue = queue.then(async () => {
            await new Promise((r) => setTimeout(r, 25));
            saved += buffer.byteLength;
            pipe.onSaved(saved);
          });
        },
        channelEnd: async () => { await queue; return { received: saved, rawBytes: saved, checksum: null }; },
        channelStop: async () => { await queue; return { received: saved }; },
      };
      const r = await window.PWKWebRTC.receive({ base: "/" + window.location.pathname.split("/")[1], fileName: "source.bin",
                                                 fileSize, headers: () => ({}), openPipe: async () => pipe });
      return { complete: r.complete, received: r.received, error: r.error, saved, mostWaiting,
               states: r.received > 0 ? [] : states };
    }, { fileSize: size }).then(async (r) => ({ ...r, pairs: await selectedPairs(page) }));
  } finally {
    await context.close();
  }
}

const browser = await launchChromium(WEBRTC_LOOPBACK_ARGS);
if (group === "window") {
  try {
    const r = await intoSlowSink(plainLink);
    console.log("slow sink: " + JSON.stringify(r));
    check(r.complete && r.received === size && r.saved === size,
          "slow sink: " + r.received + " of " + size + " received, " + r.saved + " saved, " + r.error);
    // The page's window of 16 MiB, its acknowledgements every MiB, and the chunk being saved.
    check(r.mostWaiting <= 17 * 1048576 + CHUNK, "slow sink: " + r.mostWaiting + " bytes waited in the page");
    checkLoopbackPairs(r.pairs, check, "slow sink", PWK_SENDER_ADDRESSES);
  } catch (e) {
    failures.push("unexpected: " + (e.stack || e));
  }
  await finish(browser, failures);
}
const cases = {
  whole: [
    { what: "plain", link: plainLink, encrypted: false },
    { what: "E2EE", link: e2eeLink, encrypted: true },
    { what: "E2EE, forced relay", link: relayLink, encrypted: true, direct: true },
  ],
  broken: [
    { what: "plain, channel closed midway", link: plainLink, encrypted: false, breakAfter: 5 * CHUNK,
      breakWith: "close" },
    { what: "E2EE, ERROR midway", link: e2eeLink, encrypted: true, breakAfter: 7 * CHUNK, breakWith: "error" },
  ],
  // The share's own sender, no stand-in.
  sender: [
    { what: "plain from pwk", link: plainLink, encrypted: false, direct: true, p2p: true },
    { what: "E2EE from pwk", link: e2eeLink, encrypted: true, direct: true, p2p: true },
  ],
}[group] || [];
check(cases.length > 0, "unknown case group " + group);
try {
  for (const c of cases) {
    const started = Date.now();
    const { state, downloads, peers, same, streamed, pairs, senderPairs } = c.direct
      ? { ...await receiveThroughPage(browser, c.link, { sourceHash }), peers: [], senderPairs: [] }
      : await throughStandIn(c.link, { encrypted: c.encrypted, breakAfter: c.breakAfter ?? null,
                                       breakWith: c.breakWith });
    check(same, c.what + ": saved bytes differ from the source");
    check(state.phase === "done", c.what + ": phase " + state.phase + " " + state.error);
    check(streamed, c.what + ": not saved through the worker's stream");
    if (c.direct) {
      if (c.p2p) {
        check(state.transport === "webrtc" && downloads.length === 0 && state.verified === true,
              c.what + ": " + state.transport + " " + state.webrtcError + " verified " + state.verified +
              " " + JSON.stringify(downloads));
        checkLoopbackPairs(pairs, check, c.what, PWK_SENDER_ADDRESSES);
      } else
        check(state.transport === "http" && downloads.length === 1 && downloads[0] === "",
              c.what + ": " + state.transport + " " + JSON.stringify(downloads));
      console.log(c.what + ": " + state.transport + ", " + (Date.now() - started) + " ms");
      continue;
    }
    check(peers.length === 1 && peers[0].started, c.what + ": the sender was not started (" + peers.length + " peers)");
    checkLoopbackPairs(pairs, check, c.what + ", page", localAddresses(senderPairs));
    checkLoopbackPairs(senderPairs, check, c.what + ", stand-in sender", localAddresses(pairs));
    const peer = peers[0] || {};
    if (c.breakAfter === undefined) {
      check(state.transport === "webrtc", c.what + ": transport " + state.transport + " " + state.webrtcError);
      check(downloads.length === 0, c.what + ": HTTP downloads " + JSON.stringify(downloads));
      check(peer.completeBody?.receivedBytes === size, c.what + ": /complete " + JSON.stringify(peer.completeBody));
    } else {
      check(state.transport === "http", c.what + ": transport " + state.transport);
      // Everything the sender sent before the break was saved, and HTTP went on from there.
      check(state.webrtcBytes === c.breakAfter && peer.bytesSent === c.breakAfter,
            c.what + ": received over WebRTC " + state.webrtcBytes + " of " + peer.bytesSent + " sent");
      check(state.webrtcError !== undefined, c.what + ": no reason for the fallback");
      check(downloads.length === 1 && downloads[0] === "bytes=" + state.webrtcBytes + "-",
            c.what + ": HTTP requests " + JSON.stringify(downloads));
      check(peer.completeBody === null, c.what + ": a broken transfer was confirmed to the sender");
    }
    console.log(c.what + ": " + state.transport + ", " + (Date.now() - started) + " ms");
  }
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
