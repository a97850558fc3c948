// Opens a folder share's link in headless Chromium and checks the page's folder listing: every
// file of the folder is listed, each with a thumbnail the browser could decode.
//
//   node folder_preview.mjs LINK NAMES_JSON SCREENSHOT
//
// NAMES_JSON is a JSON array of the archive paths the listing must show. Prints one line per
// failure and "passed: 0 failures"; exit 1 on any failure.
import { launchChromium, newContext, finish } from "./download_page.mjs";

const [link, namesJson, screenshot] = process.argv.slice(2);
const expected = JSON.parse(namesJson);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await launchChromium();
try {
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.setViewportSize({ width: 900, height: 1400 });
  await page.goto(link);
  await page.waitForFunction(() => window.shareState &&
    (window.shareState.folderEntries !== undefined || window.shareState.folderError !== undefined),
    null, { timeout: 90000 });
  const state = await page.evaluate(() => window.shareState);
  check(state.folderError === undefined, "listing failed: " + state.folderError);
  const shown = await page.$$eval(".folder-entry", (items) => items.map((item) => {
    const img = item.querySelector("img");
    return { name: item.querySelector(".folder-entry-name").textContent,
             state: img.dataset.state, width: img.naturalWidth, height: img.naturalHeight };
  }));
  check(JSON.stringify(shown.map((s) => s.name)) === JSON.stringify(expected),
        "listed " + JSON.stringify(shown.map((s) => s.name)));
  for (const s of shown)
    check(s.state === "loaded" && s.width > 0 && s.width <= 420 && s.height <= 320,
          "thumbnail of " + s.name + ": " + JSON.stringify(s));
  check(await page.isVisible("#folder-entries"), "the listing is hidden");
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log("shown: " + JSON.stringify(shown));
  await context.close();
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
