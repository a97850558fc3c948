// Chromium as it ships, with none of the peer-to-peer flags of the other scripts: its host
// candidates hide behind mDNS "<uuid>.local" names and it leaves out loopback. Run it only inside
// a private network namespace, where its multicast announcements reach nobody.
//
//   node stock_chromium.mjs SOURCE_FILE LINK
//
// Downloads the share at LINK through the page and checks that the bytes came over the data
// channel, checksum-verified, and equal SOURCE_FILE. Prints one line per failure and
// "passed: N failures".
import { chromium } from "playwright-core";
import { finish, sha256File } from "./download_page.mjs";

const [sourceFile, link] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// --no-sandbox: the tests run as root, where Chromium's sandbox refuses to start.
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
                                        args: ["--headless", "--no-sandbox"] });
try {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(link);
  const [saved] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }),
                                     page.click("#download")]);
  check(sha256File(await saved.path()) === sha256File(sourceFile), "saved bytes differ from the source");
  await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase), null,
                             { timeout: 60000 });
  const state = await page.evaluate(() => window.shareState);
  console.log("page: " + JSON.stringify(state));
  check(state.phase === "done", "phase " + state.phase + " " + state.error);
  check(state.transport === "webrtc", "transport " + state.transport + " " + state.webrtcError);
  check(state.verified === true, "transfer checksum not verified");
  await context.close();
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
