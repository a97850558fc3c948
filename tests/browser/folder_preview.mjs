// Opens a folder share's link in headless Chromium and checks the page's folder listing: every
// file of the folder is listed, each with a thumbnail the browser could decode once its entry is
// on the screen; the Download button and the file count are on the first screen, however large
// the folder; thumbnails are fetched only for the entries near the screen; names wrap only
// after a path separator.
//
//   node folder_preview.mjs LINK NAMES_JSON SCREENSHOT [VIEWPORT_HEIGHT]
//
// NAMES_JSON is a JSON array of the archive paths the listing must show. SCREENSHOT gets the
// first screen of the page. Prints one line per failure and "passed: 0 failures"; exit 1 on any
// failure.
import { launchChromium, newContext, finish } from "./download_page.mjs";

const [link, namesJson, screenshot, heightArg] = process.argv.slice(2);
const expected = JSON.parse(namesJson);
const viewport = { width: 900, height: Number(heightArg || 1400) };
// Beyond this many entries only the first and the last screen are scrolled to and checked.
const CHECK_EVERY_ENTRY_UP_TO = 60;
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const digits = expected.length.toLocaleString("en-US");
const COUNT_TEXTS = [
  { locale: "en-US", text: digits + (expected.length === 1 ? " file" : " files") },
  { locale: "zh-TW", text: digits + " 個檔案" },
  { locale: "zh-CN", text: digits + " 个文件" },
];

const browser = await launchChromium();

async function openListing(locale) {
  const context = await newContext(browser, { locale, viewport });
  const page = await context.newPage();
  const thumbs = new Set();
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.pathname.endsWith("/thumb")) thumbs.add(url.searchParams.get("hash"));
  });
  await page.goto(link);
  await page.waitForFunction(() => window.shareState &&
    (window.shareState.folderEntries !== undefined || window.shareState.folderError !== undefined),
    null, { timeout: 90000 });
  return { context, page, thumbs };
}

// The entries (by index) that the screen shows now, and the height of one row.
const onScreen = (page) => page.$$eval(".folder-entry", (items) => {
  const shown = [];
  items.forEach((item, k) => {
    const r = item.getBoundingClientRect();
    if (r.bottom > 0 && r.top < innerHeight) shown.push(k);
  });
  const first = items[0] ? items[0].getBoundingClientRect() : { height: 0 };
  return { shown, rowHeight: first.height, near: items.filter((item) => {
    const r = item.getBoundingClientRect();
    return r.bottom > 0 && r.top < innerHeight + first.height;
  }).length };
});

const thumbsSettled = (page, indexes) => page.waitForFunction((ks) => {
  const items = document.querySelectorAll(".folder-entry");
  return ks.every((k) => items[k].querySelector("img").dataset.state !== undefined);
}, indexes, { timeout: 90000 });

const entryState = (page, k) => page.$$eval(".folder-entry", (items, k) => {
  const img = items[k].querySelector("img");
  return { name: items[k].querySelector(".folder-entry-name").textContent,
           state: img.dataset.state, width: img.naturalWidth, height: img.naturalHeight };
}, k);

// For each shown name: the characters after which its text goes on to a new line, and whether
// any character sticks out of the entry's box.
const nameLayout = (page, indexes) => page.$$eval(".folder-entry", (items, ks) => ks.map((k) => {
  const item = items[k];
  const name = item.querySelector(".folder-entry-name");
  const box = item.getBoundingClientRect();
  const chars = [];
  const walker = document.createTreeWalker(name, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const r = range.getBoundingClientRect();
      chars.push({ c: node.data[i], top: r.top, left: r.left, right: r.right });
    }
  }
  const breaksAfter = [];
  let outside = false;
  chars.forEach((ch, i) => {
    if (i > 0 && ch.top > chars[i - 1].top + 2) breaksAfter.push(chars[i - 1].c);
    if (ch.right > box.right + 0.5 || ch.left < box.left - 0.5) outside = true;
  });
  return { name: name.textContent, breaksAfter, outside };
}), indexes);

try {
  const { context, page, thumbs } = await openListing("en-US");
  const state = await page.evaluate(() => window.shareState);
  check(state.folderError === undefined, "listing failed: " + state.folderError);
  const names = await page.$$eval(".folder-entry-name", (items) => items.map((i) => i.textContent));
  check(JSON.stringify(names) === JSON.stringify(expected),
        "listed " + names.length + " entries: " + JSON.stringify(names.slice(0, 8)));
  check(await page.isVisible("#folder-entries"), "the listing is hidden");

  // The first screen, before any scrolling.
  const firstScreen = await page.evaluate(() => {
    const inView = (id) => {
      const element = document.getElementById(id);
      const r = element ? element.getBoundingClientRect() : { height: 0 };
      return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
    };
    const count = document.getElementById("folder-count");
    return { scrollY, download: inView("download"), count: inView("folder-count"),
             countText: count ? count.textContent : null };
  });
  check(firstScreen.scrollY === 0, "the page opened scrolled: " + firstScreen.scrollY);
  check(firstScreen.download, "the Download button is not on the first screen");
  check(firstScreen.count, "the file count is not on the first screen");
  check(firstScreen.countText === COUNT_TEXTS[0].text,
        "count " + JSON.stringify(firstScreen.countText) + ", not " + COUNT_TEXTS[0].text);

  const top = await onScreen(page);
  check(top.shown.length > 0, "no entry on the first screen");
  await thumbsSettled(page, top.shown);
  // Every entry of the screen asked for its thumbnail, and nothing much further down did.
  check(thumbs.size >= top.shown.length && thumbs.size <= top.near,
        thumbs.size + " thumbnails fetched before scrolling for " + top.shown.length +
        " entries on the screen (" + top.near + " with the next row)");
  await page.screenshot({ path: screenshot });

  const layouts = await nameLayout(page, top.shown);
  for (const l of layouts) {
    check(l.breaksAfter.every((c) => c === "/"), "name " + l.name + " breaks after " +
          JSON.stringify(l.breaksAfter));
    check(!l.outside, "name " + l.name + " sticks out of its entry");
  }
  const wrapping = expected.some((n) => n.length > 40);
  check(!wrapping || layouts.some((l) => l.breaksAfter.length > 0),
        "no long name on the first screen wraps: the check above saw nothing");

  let visit = expected.map((_, k) => k);
  if (expected.length > CHECK_EVERY_ENTRY_UP_TO) {
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    const bottom = await onScreen(page);
    visit = top.shown.concat(bottom.shown.filter((k) => !top.shown.includes(k)));
    check(bottom.shown.includes(expected.length - 1), "the last entry is not on the last screen");
  }
  for (const k of visit) {
    await page.$$eval(".folder-entry",
                      (items, k) => items[k].scrollIntoView({ block: "nearest" }), k);
    await thumbsSettled(page, [k]);
    const s = await entryState(page, k);
    check(s.state === "loaded" && s.width > 0 && s.width <= 420 && s.height <= 320,
          "thumbnail of " + s.name + ": " + JSON.stringify(s));
  }
  // Jumping over the middle of a large folder fetches nothing for what was jumped over.
  if (expected.length > CHECK_EVERY_ENTRY_UP_TO)
    check(thumbs.size < expected.length / 2,
          thumbs.size + " thumbnails fetched after a jump to the end");
  console.log("entries " + names.length + ", on the first screen " + top.shown.length +
              ", thumbnails fetched " + thumbs.size);
  await context.close();

  for (const { locale, text } of COUNT_TEXTS.slice(1)) {
    const other = await openListing(locale);
    const shown = await other.page.evaluate(() => {
      const count = document.getElementById("folder-count");
      return count ? count.textContent : null;
    });
    check(shown === text, locale + ": count " + JSON.stringify(shown) + ", not " + text);
    await other.context.close();
  }
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
