// Peer-to-peer speed into headless Chromium's download page, over loopback:
// - pwk -> Chromium: the page opens the share's own link;
// - Chromium -> Chromium, the baseline of the same run: the stand-in sender of
//   tests/fixtures/webrtc (another page of the same browser, 262144-byte chunks, one in flight)
//   in front of the same share.
// The figure is the page's own: content bytes from the first one to "EOF", saved to disk
// through the progress worker and checked against the source.
//
//   node webrtc_bench.mjs SOURCE_FILE LINK
import { createHash } from "node:crypto";
import { createReadStream, statSync } from "node:fs";
import { launchChromium, WEBRTC_LOOPBACK_ARGS } from "../../tests/browser/download_page.mjs";
import { startStandInSender } from "../../tests/fixtures/webrtc/standin_sender.mjs";

const [sourceFile, link] = process.argv.slice(2);
const size = statSync(sourceFile).size;
const sha256 = (path) => new Promise((resolve, reject) => {
  const h = createHash("sha256");
  createReadStream(path).on("data", (d) => h.update(d)).on("end", () => resolve(h.digest("hex"))).on("error", reject);
});
const sourceHash = await sha256(sourceFile);

// MB/s (10^6 bytes) of one download through the page, or the reason there is none.
async function measure(browser, url) {
  const context = await browser.newContext({ acceptDownloads: true });
  try {
    const page = await context.newPage();
    await page.goto(url);
    const [saved] = await Promise.all([page.waitForEvent("download", { timeout: 120000 }), page.click("#download")]);
    const path = await saved.path();
    await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase), null, { timeout: 600000 });
    const s = await page.evaluate(() => window.shareState);
    if (s.phase !== "done") return { error: "the download failed: " + s.error };
    if (s.transport !== "webrtc") return { error: "no peer-to-peer transfer (" + (s.webrtcError || s.transport) + ")" };
    if (await sha256(path) !== sourceHash) return { error: "the saved file differs from the source" };
    return { mbps: s.webrtcBytes / 1e6 / (s.webrtcMs / 1000) };
  } finally {
    await context.close();
  }
}

const browser = await launchChromium(WEBRTC_LOOPBACK_ARGS);
const u = new URL(link);
const sender = await startStandInSender(browser, { upstream: u.origin, uid: u.pathname.slice(1), sourceFile });
const baseline = await measure(browser, sender.link);
await sender.close();
const direct = await measure(browser, link);
await browser.close();

const show = (r) => (r.mbps ? r.mbps.toFixed(1) + " MB/s" : "unavailable: " + r.error);
console.log("content: " + (size / 1048576).toFixed(0) + " MiB");
console.log("pwk -> Chromium:      " + show(direct));
console.log("Chromium -> Chromium: " + show(baseline));
if (direct.mbps && baseline.mbps) console.log("ratio pwk/Chromium:   " + (direct.mbps / baseline.mbps).toFixed(2));
process.exit(direct.mbps && baseline.mbps ? 0 : 1);
