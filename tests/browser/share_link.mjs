// Opens a link printed by `pwk share` in headless Chromium and downloads it as a user would.
//
//   node share_link.mjs SOURCE_FILE LINK plain|e2ee SAVED_FILE
//
// The share runs with --max-downloads 1, so the sender stops once the file is sent and the
// page's checksum check after the download finds no server: only the saved bytes are compared.
// Prints one line per failure and "passed: 0 failures"; exit 1 on any failure.
import { launchChromium, downloadThroughPage, finish, sha256File } from "./download_page.mjs";

const [sourceFile, link, mode, savedFile] = process.argv.slice(2);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await launchChromium();
try {
  await downloadThroughPage(browser, link, { sourceHash: sha256File(sourceFile), what: mode + " share",
                                             check, encrypted: mode === "e2ee", verify: false,
                                             saveTo: savedFile });
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
