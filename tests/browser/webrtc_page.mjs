// The download page's peer-to-peer reception in headless Chromium, against the stand-in sender
// of tests/fixtures/webrtc (a second page of the same browser) in front of real shares.
//
//   node webrtc_page.mjs SOURCE_FILE PLAIN_LINK E2EE_LINK RELAY_E2EE_LINK whole|broken|sender
//
// Each link is a share of SOURCE_FILE ("http://127.0.0.1:P/UID"): plain, --e2ee, and --e2ee
// --force-relay. "whole": a transfer arrives over the data channel alone, and an encrypted
// share without WebRTC over HTTP, each saved through the worker's stream; "broken": a transfer
// whose channel breaks midway goes on over HTTP from the bytes received; "sender": the shares'
// own sender delivers plain and E2EE content over the data channel, checksum-verified. Prints
// one line per failure and "passed: 0 failures".
import { statSync } from "node:fs";
import { launchChromium, WEBRTC_LOOPBACK_ARGS, finish, receiveThroughPage, sha256File } from "./download_page.mjs";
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
    return { ...r, peers: [...sender.peers.values()] };
  } finally {
    await sender.close();
  }
}

const browser = await launchChromium(WEBRTC_LOOPBACK_ARGS);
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
    const { state, downloads, peers, same, streamed } = c.direct
      ? { ...await receiveThroughPage(browser, c.link, { sourceHash }), peers: [] }
      : await throughStandIn(c.link, { encrypted: c.encrypted, breakAfter: c.breakAfter ?? null,
                                       breakWith: c.breakWith });
    check(same, c.what + ": saved bytes differ from the source");
    check(state.phase === "done", c.what + ": phase " + state.phase + " " + state.error);
    check(streamed, c.what + ": not saved through the worker's stream");
    if (c.direct) {
      if (c.p2p)
        check(state.transport === "webrtc" && downloads.length === 0 && state.verified === true,
              c.what + ": " + state.transport + " " + state.webrtcError + " verified " + state.verified +
              " " + JSON.stringify(downloads));
      else
        check(state.transport === "http" && downloads.length === 1 && downloads[0] === "",
              c.what + ": " + state.transport + " " + JSON.stringify(downloads));
      console.log(c.what + ": " + state.transport + ", " + (Date.now() - started) + " ms");
      continue;
    }
    check(peers.length === 1 && peers[0].started, c.what + ": the sender was not started (" + peers.length + " peers)");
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
