// Downloads through the sharing server's own handler in headless Chromium.
//
//   node real_server.mjs SOURCE_FILE PLAIN_URL PICKUP_URL E2EE_URL
//
// Each URL is a share's link ("http://127.0.0.1:P/UID") on its own server: no checks, pickup
// code 024680, and end-to-end encryption. Prints one line per failure and "passed: 0 failures".
import { launchChromium, downloadThroughPage, finish, sha256File } from "./download_page.mjs";

const [sourceFile, plainURL, pickupURL, e2eeURL] = process.argv.slice(2);
const sourceHash = sha256File(sourceFile);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await launchChromium();
const download = (url, what, code, encrypted = false) =>
  downloadThroughPage(browser, url + "?webrtc=0", { sourceHash, what, check, code, encrypted });

try {
  await download(plainURL, "plain share");
  await download(pickupURL, "pickup share", "024680");
  await download(e2eeURL, "E2EE share", null, true);
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
