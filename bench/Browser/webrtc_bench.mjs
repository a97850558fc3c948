// The download page's speed in headless Chromium, over loopback, against what Chromium itself
// manages on the same road, in rounds that alternate the measurements (medians of the rounds):
// - data channel: the page receiving from pwk's sender, against the page receiving from a
//   Chromium sender in a second Chromium launch (the stand-in sender of tests/fixtures/webrtc:
//   262144-byte messages, one in flight, as pwk sends), and against a receiver on pwk's sender
//   that neither hashes nor saves; plain and --e2ee;
// - HTTP (--force-relay shares): the page against Chromium saving the same bytes from a plain
//   "/download" request, with no page script; plain and --e2ee;
// - the CPU time of the renderers' main threads during each page transfer (from /proc);
// - what bounds any page on the HTTP road, whatever its scripts do: a service worker that
//   answers a download with bytes of its own (no network, no hashing), and the page reading
//   "/download" with fetch and dropping the bytes, each against the plain "/download".
// Every saved file is checked against the source, and every peer connection's selected
// candidate pair must be 127.0.0.1 on both sides.
//
//   node webrtc_bench.mjs SOURCE_FILE ROUNDS P2P_LINK P2P_E2EE_LINK RELAY_LINK RELAY_E2EE_LINK
import { createHash } from "node:crypto";
import { createReadStream, readFileSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { launchChromium, PWK_SENDER_ADDRESSES, WEBRTC_LOOPBACK_ARGS, checkLoopbackPairs, localAddresses,
         newContext, selectedPairs } from "../../tests/browser/download_page.mjs";
import { startStandInSender } from "../../tests/fixtures/webrtc/standin_sender.mjs";

const [sourceFile, roundsText, p2pLink, p2pE2eeLink, relayLink, relayE2eeLink] = process.argv.slice(2);
const rounds = Number(roundsText) || 3;
const size = statSync(sourceFile).size;
const sha256 = (path) => new Promise((resolve, reject) => {
  const h = createHash("sha256");
  createReadStream(path).on("data", (d) => h.update(d)).on("end", () => resolve(h.digest("hex"))).on("error", reject);
});
const sourceHash = await sha256(sourceFile);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };
const TICK = 100;   // USER_HZ

// CPU seconds of every thread of the renderer processes that descend from `rootPid`:
// [{pid, tid, name, cpu}]; a renderer's main thread has the process's id.
function rendererThreads(rootPid) {
  const parents = new Map();
  const renderers = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync("/proc/" + entry + "/stat", "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      if (readFileSync("/proc/" + entry + "/cmdline", "utf8").includes("--type=renderer")) renderers.push(Number(entry));
    } catch (e) { /* ended meanwhile */ }
  }
  const under = (pid) => { for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === rootPid) return true; return false; };
  const threads = [];
  for (const pid of renderers.filter(under)) {
    let tids = [];
    try { tids = readdirSync("/proc/" + pid + "/task"); } catch (e) { continue; }
    for (const tid of tids) {
      try {
        const stat = readFileSync("/proc/" + pid + "/task/" + tid + "/stat", "utf8");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        threads.push({ pid, tid: Number(tid), name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")),
                       cpu: (Number(fields[11]) + Number(fields[12])) / TICK });
      } catch (e) { /* ended */ }
    }
  }
  return threads;
}

// What each renderer thread spent between two snapshots, busiest first.
function threadDeltas(before, after) {
  const was = new Map(before.map((t) => [t.pid + "/" + t.tid, t.cpu]));
  return after.map((t) => ({ ...t, cpu: t.cpu - (was.get(t.pid + "/" + t.tid) ?? 0) }))
    .filter((t) => t.cpu > 0).sort((a, b) => b.cpu - a.cpu);
}
const mainThreadsCPU = (deltas) => deltas.filter((t) => t.pid === t.tid).reduce((n, t) => n + t.cpu, 0);
const busiest = (deltas) => deltas.slice(0, 8).map((t) => t.name + (t.pid === t.tid ? " (main)" : "") + " " +
                                                        t.cpu.toFixed(2) + " s").join(", ");

async function withBrowser(fn) {
  const browser = await launchChromium(WEBRTC_LOOPBACK_ARGS);
  try {
    return await fn(browser);
  } finally {
    await browser.close();
  }
}

// The Chromium launch that Playwright started last: the newest child of this process.
function newestChromium() {
  let best = null;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync("/proc/" + entry + "/stat", "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) !== process.pid) continue;
      if (!readFileSync("/proc/" + entry + "/cmdline", "utf8").includes("chromium")) continue;
      const start = Number(fields[19]);
      if (!best || start > best.start) best = { pid: Number(entry), start };
    } catch (e) { /* ended */ }
  }
  return best ? best.pid : null;
}

// One download through the page: MB/s (10^6 bytes; over the data channel from the first byte
// until all was saved, over HTTP from the click until the browser had the file), and the
// renderers' main-thread CPU from the click until the browser had the file (`seconds`).
async function page(link, road, what, peerLocals = PWK_SENDER_ADDRESSES) {
  return withBrowser(async (browser) => {
    const chromium = newestChromium();
    const context = await newContext(browser, { acceptDownloads: true });
    try {
      const p = await context.newPage();
      await p.goto(link);
      await p.waitForFunction(() => window.shareState.phase === "ready");
      // Threads that end during the transfer (the transfer worker's) count with their last look.
      const threads0 = rendererThreads(chromium);
      const last = new Map();
      let sampling = true;
      const sampler = (async () => {
        while (sampling) {
          for (const t of rendererThreads(chromium)) last.set(t.pid + "/" + t.tid, t);
          await new Promise((r) => setTimeout(r, 200));
        }
      })();
      const t0 = Date.now();
      const [saved] = await Promise.all([p.waitForEvent("download", { timeout: 120000 }), p.click("#download")]);
      const path = await saved.path();
      const seconds = (Date.now() - t0) / 1000;
      sampling = false;
      await sampler;
      for (const t of rendererThreads(chromium)) last.set(t.pid + "/" + t.tid, t);
      const deltas = threadDeltas(threads0, [...last.values()]);
      await p.waitForFunction(() => ["done", "error"].includes(window.shareState.phase), null, { timeout: 600000 });
      const cpu = mainThreadsCPU(deltas);
      const s = await p.evaluate(() => window.shareState);
      check(s.phase === "done" && s.verified === true, what + ": " + s.phase + " verified " + s.verified + " " + s.error);
      check(s.transport === road, what + ": transport " + s.transport + " " + (s.webrtcError || ""));
      check(await sha256(path) === sourceHash, what + ": the saved file differs from the source");
      if (road === "webrtc") {
        const pairs = await selectedPairs(p);
        checkLoopbackPairs(pairs, check, what, typeof peerLocals === "function" ? await peerLocals() : peerLocals);
        return { pairs, mbps: s.webrtcBytes / 1e6 / (s.webrtcMs / 1000), cpu, seconds, busiest: busiest(deltas) };
      }
      return { mbps: size / 1e6 / seconds, cpu, seconds, busiest: busiest(deltas) };
    } finally {
      await context.close();
    }
  });
}

// The page's own reception code on pwk's sender, with a pipe that neither hashes nor saves: it
// counts the bytes and acknowledges them at once.
async function nullReceiver(link, what) {
  return withBrowser(async (browser) => {
    const context = await newContext(browser);
    try {
      const p = await context.newPage();
      await p.goto(link);
      await p.waitForFunction(() => window.shareState.phase === "ready");
      const r = await p.evaluate(async (fileSize) => {
        let got = 0;
        const pipe = {
          onSaved: () => {},
          onFailure: () => {},
          channelStart: async () => {},
          push(buffer) { got += buffer.byteLength; pipe.onSaved(got); },
          channelEnd: async () => ({ received: fileSize, rawBytes: got, checksum: null }),
          channelStop: async () => ({ received: got }),
        };
        const result = await window.PWKWebRTC.receive({ base: "/" + location.pathname.split("/")[1], fileName: "x",
                                                        fileSize: -1, headers: () => ({}), openPipe: async () => pipe });
        return { complete: result.complete, rawBytes: result.rawBytes, ms: result.elapsedMs, error: result.error };
      }, size);
      check(r.complete && r.rawBytes >= size, what + ": " + JSON.stringify(r));
      checkLoopbackPairs(await selectedPairs(p), check, what, PWK_SENDER_ADDRESSES);
      return { mbps: r.rawBytes / 1e6 / (r.ms / 1000) };
    } finally {
      await context.close();
    }
  });
}

// The page in one Chromium launch receiving from the stand-in sender in another.
async function chromiumToChromium(link, encrypted, what) {
  return withBrowser(async (senderBrowser) => {
    const u = new URL(link);
    const sender = await startStandInSender(senderBrowser, { upstream: u.origin, uid: u.pathname.slice(1),
                                                             sourceFile, encrypted });
    try {
      const r = await page(sender.link, "webrtc", what, async () => localAddresses(await sender.pairs()));
      checkLoopbackPairs(await sender.pairs(), check, what + ", sender", localAddresses(r.pairs));
      return r;
    } finally {
      await sender.close();
    }
  });
}

// Chromium saving the `size` bytes of a download that `start` begins on a page that `open` set
// up, timed from the start to the saved file.
async function timedSave(what, open, start) {
  return withBrowser(async (browser) => {
    const context = await newContext(browser, { acceptDownloads: true });
    try {
      const p = await context.newPage();
      await open(p);
      const t0 = Date.now();
      const [saved] = await Promise.all([p.waitForEvent("download", { timeout: 120000 }), start(p)]);
      const path = await saved.path();
      const seconds = (Date.now() - t0) / 1000;
      check(statSync(path).size === size, what + ": saved " + statSync(path).size + " bytes");
      return { mbps: size / 1e6 / seconds, seconds };
    } finally {
      await context.close();
    }
  });
}

// Chromium saving "/download" of the share, no page script.
const plainDownload = (link, what) =>
  timedSave(what, async () => {}, (p) => p.goto(link + "/download").catch(() => {}));

// A page of its own origin whose service worker answers "/save" with `size` bytes that it makes
// itself, 1 MiB at a time, as an attachment: the fastest a service-worker save can go.
const OWN_BYTES_PAGE = `<!doctype html><script>
window.save = async () => {
  await navigator.serviceWorker.register("/sw.js", { scope: "/" });
  await navigator.serviceWorker.ready;
  if (!navigator.serviceWorker.controller)
    await new Promise((r) => navigator.serviceWorker.addEventListener("controllerchange", r, { once: true }));
  const frame = document.createElement("iframe");
  frame.hidden = true;
  frame.src = "/save";
  document.body.appendChild(frame);
};
</script>`;
const OWN_BYTES_WORKER = `self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
self.addEventListener("fetch", (event) => {
  if (new URL(event.request.url).pathname !== "/save") return;
  let left = ${size};
  const body = new ReadableStream({
    pull(controller) {
      if (left <= 0) return controller.close();
      const n = Math.min(1048576, left);
      left -= n;
      controller.enqueue(new Uint8Array(n));
    },
  }, new ByteLengthQueuingStrategy({ highWaterMark: 4194304 }));
  event.respondWith(new Response(body, { headers: { "Content-Type": "application/octet-stream",
    "Content-Length": "${size}", "Content-Disposition": "attachment; filename=own.bin" } }));
});`;
const ownBytesOrigin = await new Promise((resolve) => {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    if (path === "/") res.writeHead(200, { "Content-Type": "text/html" }).end(OWN_BYTES_PAGE);
    else if (path === "/sw.js") res.writeHead(200, { "Content-Type": "application/javascript" }).end(OWN_BYTES_WORKER);
    else res.writeHead(404).end();
  });
  server.unref();
  server.listen(0, "127.0.0.1", () => resolve("http://127.0.0.1:" + server.address().port));
});

const serviceWorkerOwnBytes = (what) =>
  timedSave(what, (p) => p.goto(ownBytesOrigin + "/"), (p) => p.evaluate(() => window.save()));

// The share's page reading "/download" with fetch, the bytes dropped as they come.
async function fetchAndDrop(link, what) {
  return withBrowser(async (browser) => {
    const context = await newContext(browser);
    try {
      const p = await context.newPage();
      await p.goto(link);
      const r = await p.evaluate(async (url) => {
        const t0 = performance.now();
        const reader = (await fetch(url, { cache: "no-store" })).body.getReader();
        let bytes = 0;
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          bytes += value.byteLength;
        }
        return { bytes, ms: performance.now() - t0 };
      }, link + "/download");
      check(r.bytes === size, what + ": read " + r.bytes + " bytes");
      return { mbps: r.bytes / 1e6 / (r.ms / 1000), seconds: r.ms / 1000 };
    } finally {
      await context.close();
    }
  });
}

const measures = [
  ["dc-plain-page", () => page(p2pLink, "webrtc", "data channel, plain, page")],
  ["dc-plain-c2c", () => chromiumToChromium(p2pLink, false, "data channel, plain, Chromium -> Chromium")],
  ["dc-plain-null", () => nullReceiver(p2pLink, "data channel, plain, bare receiver")],
  ["dc-e2ee-page", () => page(p2pE2eeLink, "webrtc", "data channel, E2EE, page")],
  ["dc-e2ee-c2c", () => chromiumToChromium(p2pE2eeLink, true, "data channel, E2EE, Chromium -> Chromium")],
  ["dc-e2ee-null", () => nullReceiver(p2pE2eeLink, "data channel, E2EE, bare receiver")],
  ["http-plain-page", () => page(relayLink, "http", "HTTP, plain, page")],
  ["http-plain-get", () => plainDownload(relayLink, "HTTP, plain, /download")],
  ["http-e2ee-page", () => page(relayE2eeLink, "http", "HTTP, E2EE, page")],
  ["http-e2ee-get", () => plainDownload(relayE2eeLink, "HTTP, E2EE, /download")],
  ["http-sw-own", () => serviceWorkerOwnBytes("HTTP bound, a service worker's own bytes")],
  ["http-fetch-drop", () => fetchAndDrop(relayLink, "HTTP bound, the page's fetch, bytes dropped")],
];
// PWK_BENCH_ONLY=name,name runs only those measurements (for a closer look at one road).
const only = (process.env.PWK_BENCH_ONLY || "").split(",").filter(Boolean);
if (only.length) measures.splice(0, measures.length, ...measures.filter(([name]) => only.includes(name)));
const results = new Map(measures.map(([name]) => [name, []]));
for (let round = 0; round < rounds; round++) {
  for (const [name, run] of measures) {
    try {
      const r = await run();
      results.get(name).push(r);
      console.log("round " + (round + 1) + " " + name + ": " + r.mbps.toFixed(1) + " MB/s" +
                  (r.cpu !== undefined ? ", renderer main threads " + r.cpu.toFixed(2) + " s of " + r.seconds.toFixed(2) +
                                         " s; busiest renderer threads: " + r.busiest : ""));
    } catch (e) {
      failures.push(name + ": " + (e.stack || e));
    }
  }
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.floor(v.length / 2)] : NaN;
};
const mbps = (name) => median(results.get(name).map((r) => r.mbps));
const cpuShare = (name) => median(results.get(name).map((r) => r.cpu / r.seconds));
const ratio = (label, a, b, target) => {
  if (!results.get(a)?.length || !results.get(b)?.length) return;
  const value = mbps(a) / mbps(b);
  console.log(label.padEnd(52) + mbps(a).toFixed(1).padStart(7) + " / " + mbps(b).toFixed(1).padStart(7) +
              " MB/s = " + value.toFixed(2) + " x (target >= " + target + ")");
};
console.log("\ncontent " + (size / 1048576).toFixed(0) + " MiB, medians of " + rounds + " rounds");
ratio("data channel, plain: page / Chromium -> Chromium", "dc-plain-page", "dc-plain-c2c", 1.1);
ratio("data channel, E2EE: page / Chromium -> Chromium", "dc-e2ee-page", "dc-e2ee-c2c", 1.1);
ratio("data channel, plain: page / bare receiver", "dc-plain-page", "dc-plain-null", 0.9);
ratio("data channel, E2EE: page / bare receiver", "dc-e2ee-page", "dc-e2ee-null", 0.9);
ratio("HTTP, plain: page / plain /download", "http-plain-page", "http-plain-get", 0.7);
ratio("HTTP, E2EE: page / plain /download", "http-e2ee-page", "http-e2ee-get", 0.7);
const bound = (label, a, b) => {
  if (!results.get(a)?.length || !results.get(b)?.length) return;
  console.log(label.padEnd(52) + mbps(a).toFixed(1).padStart(7) + " / " + mbps(b).toFixed(1).padStart(7) +
              " MB/s = " + (mbps(a) / mbps(b)).toFixed(2) + " x (what any page can reach)");
};
bound("HTTP bound: service worker's own bytes / /download", "http-sw-own", "http-plain-get");
bound("HTTP bound: page's fetch, dropped / /download", "http-fetch-drop", "http-plain-get");
for (const name of ["dc-plain-page", "dc-e2ee-page", "http-plain-page", "http-e2ee-page"].filter((n) => results.get(n)?.length))
  console.log(("renderer main threads' CPU, " + name).padEnd(52) + (100 * cpuShare(name)).toFixed(1).padStart(7) +
              " % of the transfer time");
for (const f of failures) console.log("FAIL " + f);
process.exit(failures.length ? 1 : 0);
