// Chromium as it ships, with none of the peer-to-peer flags of the other scripts: its host
// candidates hide behind mDNS "<uuid>.local" names and it leaves out loopback. Run it only inside
// a private network namespace, where its multicast announcements reach nobody.
//
//   node stock_chromium.mjs SOURCE_FILE LINK [--no-pair]
//
// Downloads the share at LINK through the page and checks that the bytes came over the data
// channel, checksum-verified, and equal SOURCE_FILE. With --no-pair (a namespace with only
// loopback, where this browser finds no address of its own) the page must instead say at once
// that it is connecting and go on over HTTP as soon as the peer connection gives up, not at the
// end of its time-out. Prints one line per failure and "passed: N failures".
import { chromium } from "playwright-core";
import { finish, sha256File } from "./download_page.mjs";

const [sourceFile, link, mode] = process.argv.slice(2);
const noPair = mode === "--no-pair";
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// --no-sandbox: the tests run as root, where Chromium's sandbox refuses to start.
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true,
                                        args: ["--headless", "--no-sandbox"] });
try {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(link);
  // What #status says, in order, from the click on.
  await page.evaluate(() => {
    window.statusSeen = [];
    const status = document.getElementById("status");
    new MutationObserver(() => {
      const text = status.textContent;
      if (text && window.statusSeen[window.statusSeen.length - 1] !== text) window.statusSeen.push(text);
    }).observe(status, { childList: true, characterData: true, subtree: true });
  });
  const saving = page.waitForEvent("download", { timeout: 60000 });
  const clicked = Date.now();
  await page.click("#download");
  // Shown before anything else happens; the bound only keeps a broken page from hanging.
  const first = await page.waitForFunction(() => window.statusSeen[0], null, { timeout: 5000 })
    .then((h) => h.jsonValue(), () => "");
  check(first === "Connecting\u2026", "status right after the click: " + JSON.stringify(first));
  const saved = await saving;
  console.log("saving began " + (Date.now() - clicked) + " ms after the click");
  check(sha256File(await saved.path()) === sha256File(sourceFile), "saved bytes differ from the source");
  await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase), null,
                             { timeout: 60000 });
  const state = await page.evaluate(() => window.shareState);
  console.log("page: " + JSON.stringify(state));
  check(state.phase === "done", "phase " + state.phase + " " + state.error);
  check(state.verified === true, "transfer checksum not verified");
  if (!noPair) {
    check(state.transport === "webrtc", "transport " + state.transport + " " + state.webrtcError);
  } else {
    check(state.transport === "http", "transport " + state.transport);
    // The peer connection's own failure ended the attempt, not the time-out.
    check(/No local address|ICE failed|WebRTC connection failed/.test(state.webrtcError || ""),
          "the attempt ended by " + JSON.stringify(state.webrtcError));
    const seen = await page.evaluate(() => window.statusSeen);
    check(seen.includes("No direct connection: downloading over HTTP\u2026"),
          "statuses shown: " + JSON.stringify(seen));
  }
  await context.close();
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
