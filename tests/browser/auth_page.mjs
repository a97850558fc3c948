// The download page's recipient checks and HTTP download in headless Chromium.
//
//   node auth_page.mjs BASE_URL SOURCE_FILE RIGHT_KEY.pwkkey OTHER_KEY.pwkkey
//
// The server (started by the calling test) offers four shares: "PickUp01" (pickup code
// 024680, a hostile file name), "KeyShar2" (key proof for RIGHT_KEY, Blob mode), "Locked03"
// (pickup code 135790, for the attempt limit) and "Relay004" (no checks, scripts relayed from a
// remote static server). Prints one line per failure and "passed: 0 failures".
import { launchChromium, finish, sha256File } from "./download_page.mjs";

const [base, sourceFile, rightKey, otherKey] = process.argv.slice(2);
const sourceHash = sha256File(sourceFile);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// Playwright starts Chromium on a fresh temporary profile of its own (it refuses an explicit
// --user-data-dir here), so no state survives between runs.
const browser = await launchChromium();

async function newPage() {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  page.dialogs = 0;
  page.on("dialog", async (d) => { page.dialogs++; await d.dismiss(); });
  return { context, page };
}
const message = (page) => page.textContent("#auth-message");
const phase = (page) => page.evaluate(() => window.shareState.phase);

async function unlockWithCode(page, code) {
  await page.fill("#pickup-code", code);
  await page.click("#unlock");
  await page.waitForFunction(() => !document.getElementById("unlock").disabled);
}

async function downloadAndCompare(page, what) {
  const [download] = await Promise.all([
    page.waitForEvent("download", { timeout: 30000 }),
    page.click("#download"),
  ]);
  const path = await download.path();
  const hash = sha256File(path);
  check(hash === sourceHash, what + ": downloaded bytes differ");
  await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase),
                             null, { timeout: 30000 });
  const state = await page.evaluate(() => window.shareState);
  check(state.phase === "done", what + ": phase " + state.phase + " " + state.error);
  check(state.verified === true, what + ": not verified");
  check(state.transport === "http", what + ": transport " + state.transport);
}

try {
  // Pickup: wrong code refused with the server's text, the right one unlocks the download.
  {
    const { context, page } = await newPage();
    await page.goto(base + "/PickUp01?webrtc=0");
    const rawName = "<img src=x onerror=alert(1)>\"'&.bin";
    check(await page.textContent("#file-name") === rawName, "shown name differs from the raw name");
    check(await page.getAttribute("#app", "data-state") === "auth", "page does not ask for checks");
    check(await page.isVisible("#pickup-code") && !(await page.isVisible("#key-file")),
          "wrong check fields shown");
    await unlockWithCode(page, "111111");
    check(await message(page) === "Invalid pickup code.", "wrong code message: " + await message(page));
    check(await phase(page) === "auth", "wrong code unlocked");
    await unlockWithCode(page, "024680");
    check(await phase(page) === "ready", "right code did not unlock: " + await message(page));
    await downloadAndCompare(page, "worker download");
    check(page.dialogs === 0, "a dialog fired from the file name");
    const flags = await page.evaluate(() => [DISABLE_WEBRTC, SERVER_DEBUG, DEBUG, SHARE_UID]);
    check(flags[0] === true && flags[1] === false && flags[3] === "PickUp01",
          "constants with ?webrtc=0: " + JSON.stringify(flags));
    await page.goto(base + "/PickUp01?debug=server");
    const debugFlags = await page.evaluate(() => [DISABLE_WEBRTC, SERVER_DEBUG]);
    check(debugFlags[0] === false && debugFlags[1] === true,
          "constants with ?debug=server: " + JSON.stringify(debugFlags));
    await context.close();
  }
  // A second browser with the right code: the share's one session is taken.
  {
    const { context, page } = await newPage();
    await page.goto(base + "/PickUp01");
    await unlockWithCode(page, "024680");
    check(await message(page) === "Pickup already claimed.", "second browser: " + await message(page));
    await context.close();
  }
  // Five wrong codes, then the sixth attempt meets the limit even with the right code.
  {
    const { context, page } = await newPage();
    await page.goto(base + "/Locked03");
    for (let i = 0; i < 5; i++) await unlockWithCode(page, "00000" + i);
    await unlockWithCode(page, "135790");
    check(await message(page) === "Too many failed attempts. Try again in 5 minutes.",
          "sixth attempt: " + await message(page));
    await context.close();
  }
  // Key proof by the page's WebCrypto code: another key fails, the right one passes.
  {
    const { context, page } = await newPage();
    await page.goto(base + "/KeyShar2");
    check(await page.isVisible("#key-file") && !(await page.isVisible("#pickup-code")),
          "key share shows the wrong fields");
    await page.setInputFiles("#key-file", otherKey);
    await page.click("#unlock");
    await page.waitForFunction(() => document.getElementById("auth-message").textContent !== "");
    check(await phase(page) === "auth", "another key unlocked the share");
    await page.setInputFiles("#key-file", rightKey);
    await page.click("#unlock");
    await page.waitForFunction(() => !document.getElementById("unlock").disabled);
    check(await phase(page) === "ready", "right key did not unlock: " + await message(page));
    // This share's page runs in Blob mode: the same bytes through a[download].
    check(await page.evaluate(() => STREAMSAVER_BLOB) === 1, "key share is not in Blob mode");
    await downloadAndCompare(page, "key share download");
    await context.close();
  }
  // Scripts relayed from a remote static server: the worker may still take the scope "/".
  {
    const { context, page } = await newPage();
    await page.goto(base + "/Relay004");
    check(await phase(page) === "ready", "share without checks is not ready");
    const scope = await page.evaluate(async () => {
      try {
        const reg = await navigator.serviceWorker.register(
          "/Relay004/static/js/ProgressServiceWorker.js", { scope: "/" });
        return reg.scope;
      } catch (e) { return "error: " + e.message; }
    });
    check(scope === base + "/", "relayed worker registration: " + scope);
    await context.close();
  }
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
