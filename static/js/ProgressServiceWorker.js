// Progress service worker of the download page. The page navigates a hidden frame to
// ".../download?dl=...&pwk_sw=1"; this worker fetches the content itself, hands it to the
// browser as an attachment, and tells the page how many bytes went through. A dropped
// connection is resumed with a Range request from the bytes already received, under the same
// `dl`. The bytes are also hashed here so the page can verify the transfer.
"use strict";

try {
  importScripts("./Checksum.js");
} catch (e) {
  // Without the checksum script the download still works; the page reports it as unverified.
}

const MAX_RESUMES = 5;

self.addEventListener("install", () => self.skipWaiting());
self.addEventListener("activate", (event) => event.waitUntil(self.clients.claim()));

async function tell(message) {
  const all = await self.clients.matchAll({ includeUncontrolled: true, type: "window" });
  for (const client of all) client.postMessage(message);
}

function attachmentName(name) {
  return "attachment; filename*=UTF-8''" + encodeURIComponent(name || "download");
}

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (url.origin !== self.location.origin || !url.pathname.endsWith("/download") ||
      url.searchParams.get("pwk_sw") !== "1") return;
  event.respondWith(relayDownload(url));
});

async function relayDownload(url) {
  url.searchParams.delete("pwk_sw");
  const dl = url.searchParams.get("dl") || "";
  const name = url.searchParams.get("name") || "";
  url.searchParams.delete("name");
  const target = url.toString();
  const first = await fetch(target, { credentials: "same-origin", cache: "no-store" });
  if (!first.ok) {
    const text = await first.text();
    tell({ type: "error", dl, status: first.status, message: text });
    return new Response(text, { status: first.status, headers: { "Content-Type": "text/plain" } });
  }
  const downloadId = first.headers.get("PWK-DownloadId") || "";
  const mode = first.headers.get("PWK-Mode") || "";
  const totalText = first.headers.get("Content-Length");
  const total = totalText === null ? -1 : Number(totalText);
  const hasher = self.PWKChecksum ? new self.PWKChecksum.Blake2b() : null;
  let received = 0;
  let reader = first.body.getReader();
  let resumes = 0;
  let lastTold = 0;

  const stream = new ReadableStream({
    async pull(controller) {
      for (;;) {
        try {
          const { done, value } = await reader.read();
          if (done) {
            const checksum = hasher ? hasher.hexDigest() : null;
            tell({ type: "done", dl, downloadId, received, total, mode, checksum });
            controller.close();
            return;
          }
          received += value.byteLength;
          if (hasher) hasher.update(value);
          controller.enqueue(value);
          const now = Date.now();
          if (now - lastTold > 200) {
            lastTold = now;
            tell({ type: "progress", dl, received, total });
          }
          return;
        } catch (err) {
          if (resumes++ >= MAX_RESUMES) {
            tell({ type: "error", dl, message: String(err) });
            controller.error(err);
            return;
          }
          const again = await fetch(target, {
            credentials: "same-origin",
            cache: "no-store",
            headers: { Range: "bytes=" + received + "-" },
          });
          if (again.status !== 206) {
            const e = new Error("Resume refused: HTTP " + again.status);
            tell({ type: "error", dl, message: e.message });
            controller.error(e);
            return;
          }
          reader = again.body.getReader();
        }
      }
    },
    cancel() {
      reader.cancel();
    },
  });

  const headers = new Headers();
  headers.set("Content-Type", first.headers.get("Content-Type") || "application/octet-stream");
  headers.set("Content-Disposition", first.headers.get("Content-Disposition") || attachmentName(name));
  if (totalText !== null) headers.set("Content-Length", totalText);
  return new Response(stream, { status: 200, headers });
}
