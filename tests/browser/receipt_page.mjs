// The download page's receipt confirmation, on a link printed by `pwk share`.
//
//   node receipt_page.mjs LINK MESSAGE_FILE REPLY     the share asks for a receipt: the page
//                                                     holds the message, shows it unchanged in
//                                                     the dialog after the download, and sends
//                                                     REPLY
//   node receipt_page.mjs LINK - -                    the share asks for none: the page holds
//                                                     null and /complete answers "OK"
//
// Prints one line per failure and "passed: 0 failures"; exit 1 on any failure.
import { readFileSync } from "node:fs";
import { launchChromium, newContext, finish } from "./download_page.mjs";

const [link, messageFile, reply] = process.argv.slice(2);
const expected = messageFile === "-" ? null : readFileSync(messageFile, "utf8");
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

const browser = await launchChromium();
try {
  const context = await newContext(browser, { acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(link);
  const held = await page.evaluate(() => RECEIPT_CONFIRM_MESSAGE);
  check(held === expected, "page holds " + JSON.stringify(held) + ", not " + JSON.stringify(expected));
  const completed = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith("/complete"),
                                         { timeout: 60000 });
  const [saved] = await Promise.all([page.waitForEvent("download", { timeout: 60000 }),
                                     page.click("#download")]);
  await saved.path();
  const answer = await (await completed).text();
  if (expected === null) {
    check(answer === "OK", "/complete answered " + answer);
    await page.waitForTimeout(300);
    check(!(await page.evaluate(() => document.getElementById("receipt-dialog").open)),
          "a dialog without a request");
  } else {
    check(JSON.parse(answer).confirmRequired === true, "/complete answered " + answer);
    await page.waitForSelector("#receipt-dialog[open]", { timeout: 30000 });
    const shown = await page.textContent("#receipt-message");
    check(shown === expected, "dialog shows " + JSON.stringify(shown));
    await page.fill("#receipt-reply", reply);
    const sent = page.waitForResponse((r) => new URL(r.url()).pathname.endsWith("/receipt/confirm"),
                                      { timeout: 30000 });
    await page.click("#receipt-send");
    const confirmed = await sent;
    check(confirmed.status() === 200 && (await confirmed.text()) === "OK",
          "/receipt/confirm answered " + confirmed.status());
  }
  await context.close();
} catch (e) {
  failures.push("unexpected: " + (e.stack || e));
}
await finish(browser, failures);
