// What Chromium's own data channel carries on loopback: two headless Chromium launches, one
// sending BYTES over an RTCDataChannel to the other, signalled through this script (the whole
// description, candidates gathered, 127.0.0.1 ones only). The sender keeps its buffer between a
// low and a high mark with bufferedamountlow, the usual flow control; the receiver only counts.
// Prints "seconds S" (first byte received to last) and "MB/s R"; exits 1 on a short transfer, a
// selected pair off loopback, or a hang. Run it where loopback is the only interface.
//
//   node chromium_pair.mjs BYTES [MESSAGE_BYTES, default 262144] [HIGH LOW, default 8 and 2 MiB]
import { createServer } from "node:http";
import { launchChromium, WEBRTC_LOOPBACK_ARGS, checkLoopbackPairs, localAddresses, newContext,
         selectedPairs } from "../../tests/browser/download_page.mjs";

const total = Number(process.argv[2]);
const messageSize = Number(process.argv[3] || 262144);
if (!(total > 0) || !(messageSize > 0)) {
  console.error("usage: node chromium_pair.mjs BYTES [MESSAGE_BYTES]");
  process.exit(2);
}
// Chromium closes a channel whose buffer passes 16 MiB; these keep it well below.
const HIGH_WATER = Number(process.argv[4] || 8 << 20);
const LOW_WATER = Number(process.argv[5] || 2 << 20);
const HANG_GUARD_MS = 900000;

const PAGE = `<!doctype html><meta charset="utf-8"><script>
"use strict";
// Only host candidates on 127.0.0.1 pass: the selected pair must stay on loopback.
const loopbackOnly = (sdp) => sdp.split("\\r\\n").filter((l) => !l.startsWith("a=candidate:") ||
                                                        l.split(" ")[4] === "127.0.0.1").join("\\r\\n");
const gathered = (pc) => pc.iceGatheringState === "complete" ? Promise.resolve() :
  new Promise((r) => pc.addEventListener("icegatheringstatechange",
                                         () => { if (pc.iceGatheringState === "complete") r(); }));
let pc, channel;
window.offer = async () => {
  pc = new RTCPeerConnection({ iceServers: [] });
  channel = pc.createDataChannel("bench", { ordered: true });
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc);
  return loopbackOnly(pc.localDescription.sdp);
};
window.answer = async (sdp) => {
  pc = new RTCPeerConnection({ iceServers: [] });
  window.received = new Promise((resolve) => {
    pc.ondatachannel = (e) => {
      const c = e.channel;
      c.binaryType = "arraybuffer";
      let got = 0, first = 0;
      c.onmessage = (m) => {
        if (!first) first = performance.now();
        got += m.data.byteLength;
        if (got >= ${total}) resolve({ got, ms: performance.now() - first });
      };
    };
  });
  await pc.setRemoteDescription({ type: "offer", sdp });
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered(pc);
  return loopbackOnly(pc.localDescription.sdp);
};
window.send = async (sdp) => {
  await pc.setRemoteDescription({ type: "answer", sdp });
  if (channel.readyState !== "open") await new Promise((r) => channel.addEventListener("open", r, { once: true }));
  // One message of random bytes sent again and again: the channel's cost, not a file's.
  const message = new Uint8Array(${messageSize});
  for (let at = 0; at < message.length; at += 65536) crypto.getRandomValues(message.subarray(at, at + 65536));
  channel.bufferedAmountLowThreshold = ${LOW_WATER};
  let sent = 0;
  while (sent < ${total}) {
    if (channel.bufferedAmount > ${HIGH_WATER})
      await new Promise((r) => channel.addEventListener("bufferedamountlow", r, { once: true }));
    const n = Math.min(message.length, ${total} - sent);
    channel.send(n === message.length ? message : message.subarray(0, n));
    sent += n;
  }
  return sent;
};
</script>`;

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const server = createServer((req, res) => res.writeHead(200, { "Content-Type": "text/html" }).end(PAGE));
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = "http://127.0.0.1:" + server.address().port + "/";
const guard = setTimeout(() => {
  console.error("chromium_pair: no end after " + HANG_GUARD_MS / 1000 + " s");
  process.exit(1);
}, HANG_GUARD_MS);

const sender = await launchChromium(WEBRTC_LOOPBACK_ARGS);
const receiver = await launchChromium(WEBRTC_LOOPBACK_ARGS);
try {
  const senderPage = await (await newContext(sender)).newPage();
  const receiverPage = await (await newContext(receiver)).newPage();
  await Promise.all([senderPage.goto(origin), receiverPage.goto(origin)]);
  const offer = await senderPage.evaluate(() => window.offer());
  const answer = await receiverPage.evaluate((sdp) => window.answer(sdp), offer);
  const [sent, got] = await Promise.all([senderPage.evaluate((sdp) => window.send(sdp), answer),
                                         receiverPage.evaluate(() => window.received)]);
  check(sent === total && got.got === total, "sent " + sent + ", received " + got.got + " of " + total);
  const senderPairs = await selectedPairs(senderPage);
  const receiverPairs = await selectedPairs(receiverPage);
  checkLoopbackPairs(senderPairs, check, "sender", localAddresses(receiverPairs));
  checkLoopbackPairs(receiverPairs, check, "receiver", localAddresses(senderPairs));
  console.log("seconds " + (got.ms / 1000).toFixed(3));
  console.log("MB/s " + (got.got / 1e6 / (got.ms / 1000)).toFixed(1));
} catch (e) {
  failures.push(String(e.stack || e));
} finally {
  // A busy machine can take long over the close; the launches go with this process anyway.
  await Promise.race([Promise.all([sender.close(), receiver.close()]),
                      new Promise((r) => setTimeout(r, 30000).unref())]);
  server.close();
  clearTimeout(guard);
}
for (const f of failures) console.log("FAIL " + f);
process.exit(failures.length ? 1 : 0);
