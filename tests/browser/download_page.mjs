// Headless Chromium on the download page, shared by the browser scripts: Debian's chromium
// launched without any outside traffic, and one download through the page as a user makes it.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";

export const sha256File = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// Ends a browser script: closes the browser, prints one line per failure and
// "passed: N failures", and exits 1 on any failure.
export async function finish(browser, failures) {
  await browser.close();
  for (const f of failures) console.log("FAIL " + f);
  console.log("passed: " + failures.length + " failures");
  process.exit(failures.length ? 1 : 0);
}

// Opens `url`, enters the pickup `code` when given, clicks the download button and compares the
// saved file with `sourceHash` (and copies it to `saveTo` when given); then the page must end done over HTTP, checksum-verified unless
// `verify` is false, and with the key exchange exactly when the share is `encrypted`. Each
// failed check goes to `check`.
export async function downloadThroughPage(browser, url, { sourceHash, what, check, code = null,
                                                          encrypted = false, verify = true,
                                                          saveTo = null }) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const paths = [];
  page.on("request", (r) => paths.push(new URL(r.url()).pathname));
  try {
    await page.goto(url);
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
    check(sha256File(await saved.path()) === sourceHash, what + ": saved bytes differ from the source");
    if (saveTo) await saved.saveAs(saveTo);
    await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase),
                               null, { timeout: 60000 });
    const state = await page.evaluate(() => window.shareState);
    check(state.phase === "done", what + ": phase " + state.phase + " " + state.error);
    if (verify) check(state.verified === true, what + ": transfer checksum not verified");
    check(state.transport === "http", what + ": transport " + state.transport);
    // Only an encrypted share goes through the key exchange and the tags.
    const keyed = paths.some((p) => p.endsWith("/e2ee/init")) && paths.some((p) => p.endsWith("/e2ee/tags"));
    check(keyed === encrypted, what + ": key exchange " + (keyed ? "used" : "not used"));
  } finally {
    await context.close();
  }
}
