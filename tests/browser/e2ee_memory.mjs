// An end-to-end encrypted download in headless Chromium must stream to disk: the saved file
// equals the source while the renderers' resident memory grows by far less than the file.
//
//   node e2ee_memory.mjs SOURCE_FILE LINK http|webrtc MAX_GROWTH_MIB
//
// "http": LINK is a --force-relay share; "webrtc": a share whose sender offers WebRTC. Prints
// the transport, the size, the time and the growth, one line per failure and "passed: 0 failures".
import { createHash } from "node:crypto";
import { createReadStream, statSync } from "node:fs";
import { launchChromium, PWK_SENDER_ADDRESSES, WEBRTC_LOOPBACK_ARGS, checkLoopbackPairs, finish, newContext,
         rendererRSS, selectedPairs } from "./download_page.mjs";

const [sourceFile, link, road, maxGrowthText] = process.argv.slice(2);
const maxGrowth = Number(maxGrowthText) * 1024 * 1024;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const sha256 = (path) => new Promise((resolve, reject) => {
  const h = createHash("sha256");
  createReadStream(path).on("data", (d) => h.update(d)).on("end", () => resolve(h.digest("hex"))).on("error", reject);
});

const browser = await launchChromium(WEBRTC_LOOPBACK_ARGS);
try {
  const context = await newContext(browser, { acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(link);
  await page.waitForFunction(() => window.shareState.phase === "ready");
  const baseline = rendererRSS();
  let peak = baseline, sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, rendererRSS());
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const started = Date.now();
  const [saved] = await Promise.all([page.waitForEvent("download", { timeout: 120000 }), page.click("#download")]);
  const savedPath = await saved.path();
  await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase), null, { timeout: 120000 });
  sampling = false;
  await sampler;
  const state = await page.evaluate(() => window.shareState);
  const size = statSync(sourceFile).size;
  const growth = peak - baseline;
  console.log("road " + road + ", transport " + state.transport + ", size " + size + ", renderer growth " +
              (growth / 1048576).toFixed(1) + " MiB (baseline " + (baseline / 1048576).toFixed(1) + " MiB), " +
              ((Date.now() - started) / 1000).toFixed(1) + " s");
  check(state.phase === "done", "phase " + state.phase + " " + state.error);
  check(state.transport === (road === "http" ? "http" : "webrtc"), "transport " + state.transport + " " + state.webrtcError);
  check(await sha256(savedPath) === await sha256(sourceFile), "saved bytes differ from the source");
  check(growth < maxGrowth, "renderer memory grew by " + growth + " bytes, limit " + maxGrowth);
  if (road === "webrtc") checkLoopbackPairs(await selectedPairs(page), check, "2 GiB over WebRTC", PWK_SENDER_ADDRESSES);
  await context.close();
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
