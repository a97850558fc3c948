// Downloads through the sharing server's own handler in headless Chromium.
//
//   node real_server.mjs SOURCE_FILE PLAIN_URL PICKUP_URL E2EE_URL
//
// Each URL is a share's link ("http://127.0.0.1:P/UID") on its own server: no checks, pickup
// code 024680, and end-to-end encryption. Prints one line per failure and "passed: 0 failures".
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";

const [sourceFile, plainURL, pickupURL, e2eeURL] = process.argv.slice(2);
const sourceHash = createHash("sha256").update(readFileSync(sourceFile)).digest("hex");
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

async function download(url, what, code, encrypted = false) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const paths = [];
  page.on("request", (r) => paths.push(new URL(r.url()).pathname));
  try {
    await page.goto(url + "?webrtc=0");
    if (code) {
      await page.fill("#pickup-code", code);
      await page.click("#unlock");
      await page.waitForFunction(() => !document.getElementById("unlock").disabled);
    }
    const phase = await page.evaluate(() => window.shareState.phase);
    check(phase === "ready", what + ": page not ready (" + phase + ") " +
          await page.textContent("#auth-message"));
    const [saved] = await Promise.all([
      page.waitForEvent("download", { timeout: 60000 }),
      page.click("#download"),
    ]);
    const hash = createHash("sha256").update(readFileSync(await saved.path())).digest("hex");
    check(hash === sourceHash, what + ": saved bytes differ from the source");
    await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase),
                               null, { timeout: 60000 });
    const state = await page.evaluate(() => window.shareState);
    check(state.phase === "done", what + ": phase " + state.phase + " " + state.error);
    check(state.verified === true, what + ": transfer checksum not verified");
    check(state.transport === "http", what + ": transport " + state.transport);
    // Only the encrypted share goes through the key exchange and the tags.
    const keyed = paths.some((p) => p.endsWith("/e2ee/init")) && paths.some((p) => p.endsWith("/e2ee/tags"));
    check(keyed === encrypted, what + ": key exchange " + (keyed ? "used" : "not used"));
  } finally {
    await context.close();
  }
}

try {
  await download(plainURL, "plain share");
  await download(pickupURL, "pickup share", "024680");
  await download(e2eeURL, "E2EE share", null, true);
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
} finally {
  await browser.close();
}
for (const f of failures) console.log("FAIL " + f);
console.log("passed: " + failures.length + " failures");
process.exit(failures.length ? 1 : 0);
