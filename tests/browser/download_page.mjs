// Headless Chromium on the download page, shared by the browser scripts: Debian's chromium
// launched without any outside traffic, and one download through the page as a user makes it.
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { chromium } from "playwright-core";

export const sha256File = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");

export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           // Its own look-ups of its vendor's hosts would ask the name server: every name
           // fails at once here, and the pages use loopback addresses only.
           "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
           ...extraArgs],
  });
}

// Peer to peer between processes of this machine: host candidates on loopback, not hidden
// behind mDNS names that nothing here resolves. Chromium gathers on every interface, loopback
// among them, only for a page that may use the microphone and the camera (see newContext); the
// fake devices keep it from opening real ones.
export const WEBRTC_LOOPBACK_ARGS = ["--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     "--use-fake-ui-for-media-stream",
                                     "--use-fake-device-for-media-stream"];

// Records, in every page of the context, the candidate pair that each peer connection selected,
// looked up through getStats while the connection is up: window.__pwkPairs holds
// {local, remote, remoteType} addresses, one entry per selected pair, each with the addresses of
// its latest look. A peer-reflexive remote candidate (learnt from a check that came before its
// signalling) shows no address.
const RECORD_PAIRS = `(() => {
  const Native = window.RTCPeerConnection;
  if (!Native) return;
  const seen = window.__pwkPairs = [];
  const byPair = new Map();
  async function look(pc) {
    const stats = await pc.getStats();
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    stats.forEach((s) => {
      if (s.type !== "transport" || !s.selectedCandidatePairId) return;
      const pair = byId.get(s.selectedCandidatePairId);
      const local = pair && byId.get(pair.localCandidateId);
      const remote = pair && byId.get(pair.remoteCandidateId);
      let entry = byPair.get(pc.__pwkId + "/" + s.selectedCandidatePairId);
      if (!entry) {
        entry = {};
        byPair.set(pc.__pwkId + "/" + s.selectedCandidatePairId, entry);
        seen.push(entry);
      }
      entry.local = local ? local.address || local.ip || "" : null;
      entry.remote = remote ? remote.address || remote.ip || "" : null;
      entry.remoteType = remote ? remote.candidateType : null;
    });
  }
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.__pwkId = Math.random();
      const timer = setInterval(() => {
        if (this.connectionState === "connected") look(this).catch(() => {});
        if (this.connectionState === "closed") clearInterval(timer);
      }, 250);
      this.addEventListener("connectionstatechange", () => {
        if (this.connectionState === "connected") look(this).catch(() => {});
      });
    }
  };
})();`;

// A browser context whose pages may use the microphone and the camera, which makes Chromium
// gather its 127.0.0.1 host candidate, and which records each selected candidate pair.
export async function newContext(browser, options = {}) {
  const context = await browser.newContext({ ...options, permissions: ["microphone", "camera"] });
  await context.addInitScript(RECORD_PAIRS);
  return context;
}

// The selected candidate pairs that `page` recorded.
export const selectedPairs = (page) => page.evaluate(() => window.__pwkPairs || []);

// Fails unless peer-to-peer traffic took place and every selected pair was 127.0.0.1 on both
// sides. A peer-reflexive remote shows no address: it counts as 127.0.0.1 only when every address
// that the other side could send from (`peerLocals`: the local addresses of its selected pairs,
// or of its configuration) is 127.0.0.1.
export function checkLoopbackPairs(pairs, check, what, peerLocals = []) {
  check(pairs.length > 0, what + ": no selected candidate pair");
  const peerOnLoopback = peerLocals.length > 0 && peerLocals.every((a) => a === "127.0.0.1");
  for (const p of pairs) {
    const remote = p.remote === "" && p.remoteType === "prflx" && peerOnLoopback ? "127.0.0.1" : p.remote;
    check(p.local === "127.0.0.1" && remote === "127.0.0.1",
          what + ": selected pair " + p.local + " <-> " + (p.remote || p.remoteType) + " is not loopback");
  }
}

// The address pwk's sender sends from in the tests and the benchmark (WEBRTC_LOCAL_ADDRESS).
export const PWK_SENDER_ADDRESSES = ["127.0.0.1"];
// The local addresses of the selected pairs of a page's connections.
export const localAddresses = (pairs) => pairs.map((p) => p.local);

// The resident memory of the renderer processes (pages and workers) of the browsers that this
// script launched, in bytes.
export function rendererRSS() {
  const root = process.pid;
  const parents = new Map();
  const renderers = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync("/proc/" + entry + "/stat", "utf8");
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
      if (readFileSync("/proc/" + entry + "/cmdline", "utf8").includes("--type=renderer"))
        renderers.push(Number(entry));
    } catch (e) { /* the process ended meanwhile */ }
  }
  const ours = (pid) => { for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === root) return true; return false; };
  let total = 0;
  for (const pid of renderers.filter(ours)) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync("/proc/" + pid + "/status", "utf8"));
      if (m) total += Number(m[1]) * 1024;
    } catch (e) { /* ended */ }
  }
  return total;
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
  const context = await newContext(browser, { acceptDownloads: true });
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

// Opens `url` (a share link, or a stand-in sender's), clicks the download button and waits for
// the page to end. Returns the page's final state, the Range header of every HTTP download
// request the page made ("" for none), whether the saved file equals `sourceHash`, whether
// the page saved it through the worker's stream (".../pwk-save/..."), and the candidate pairs its
// peer connections selected.
export async function receiveThroughPage(browser, url, { sourceHash, timeout = 60000 }) {
  const context = await newContext(browser, { acceptDownloads: true });
  const page = await context.newPage();
  const downloads = [];
  let streamed = false;
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (path.endsWith("/download")) downloads.push(r.headers()["range"] || "");
    if (path.includes("/pwk-save/")) streamed = true;
  });
  try {
    await page.goto(url);
    const [saved] = await Promise.all([page.waitForEvent("download", { timeout }), page.click("#download")]);
    const same = sha256File(await saved.path()) === sourceHash;
    await page.waitForFunction(() => ["done", "error"].includes(window.shareState.phase), null, { timeout });
    return { state: await page.evaluate(() => window.shareState), downloads, same, streamed,
             pairs: await selectedPairs(page) };
  } finally {
    await context.close();
  }
}
