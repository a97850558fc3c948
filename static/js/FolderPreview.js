// The entries of a shared folder in the download page: the listing from /manifest and each
// file's thumbnail from /thumb, both decrypted in the page when the share is end-to-end
// encrypted (each body under its own stream: "manifest", "thumb/" + hash). A share that is not
// a folder answers /manifest with 404 and nothing is shown.
//
//   PWKFolderPreview.show({ base: BASE, headers, encrypted, list: $("folder-entries"),
//                           formatSize, onShown })
(function (root) {
  "use strict";

  const THUMB_WIDTH = 420;
  const THUMB_HEIGHT = 320;
  // Thumbnails fetched at once; the sender makes them one by one anyway.
  const PARALLEL = 4;

  async function fetchBytes(url, headers) {
    const reply = await fetch(url, { headers, credentials: "same-origin", cache: "no-store" });
    if (reply.status !== 200) {
      const error = new Error("HTTP " + reply.status);
      error.status = reply.status;
      throw error;
    }
    return { bytes: new Uint8Array(await reply.arrayBuffer()), type: reply.headers.get("Content-Type") || "" };
  }

  // A small body encrypted as one stream: its AAD name is the stream identifier and its size
  // the body's length.
  async function openStream(context, base, headers, streamId, sealed) {
    const E = root.PWKE2EE;
    const chunks = Math.max(1, Math.ceil(sealed.length / context.chunkSize));
    const tagsURL = base + "/e2ee/tags?streamId=" + encodeURIComponent(streamId) + "&start=0&count=" + chunks;
    const { bytes } = await fetchBytes(tagsURL, headers);
    const tags = new Map();
    for (const t of JSON.parse(new TextDecoder().decode(bytes)).tags || [])
      tags.set(t.chunkIndex, E.fromBase64(t.tag));
    const out = new Uint8Array(sealed.length);
    for (let k = 0; k < chunks; k++) {
      const piece = sealed.subarray(k * context.chunkSize, Math.min(sealed.length, (k + 1) * context.chunkSize));
      const tag = tags.get(k);
      if (!tag) throw new Error("Missing tag for chunk " + k + " of " + streamId);
      const joined = new Uint8Array(piece.length + tag.length);
      joined.set(piece);
      joined.set(tag, piece.length);
      const plain = await crypto.subtle.decrypt(
        { name: "AES-GCM", iv: await E.buildNonce(context.nonceBase, k, streamId),
          additionalData: E.buildAAD(streamId, sealed.length, k, true), tagLength: 128 },
        context.contentKey, joined);
      out.set(new Uint8Array(plain), k * context.chunkSize);
    }
    return out;
  }

  async function body(options, context, path, streamId) {
    const got = await fetchBytes(options.base + path, options.headers);
    if (!context) return got;
    return { bytes: await openStream(context, options.base, options.headers, streamId, got.bytes), type: got.type };
  }

  function entryItem(entry, formatSize) {
    const item = document.createElement("li");
    item.className = "folder-entry";
    item.dataset.hash = entry.hash;
    const img = document.createElement("img");
    img.className = "folder-thumb";
    img.alt = "";
    img.width = THUMB_WIDTH / 2;
    const name = document.createElement("span");
    name.className = "folder-entry-name";
    name.textContent = entry.name;
    const size = document.createElement("span");
    size.className = "folder-entry-size";
    size.textContent = formatSize ? formatSize(entry.size) : String(entry.size);
    item.append(img, name, size);
    return { item, img };
  }

  // Lists the folder's entries into `options.list`; resolves with the number shown (0 for a
  // share that is not a folder). Thumbnails load after the list is shown.
  async function show(options) {
    let context = null;
    if (options.encrypted) {
      if (!root.PWKE2EE) return 0;
      context = await root.PWKE2EE.buildE2EEContext({ baseURL: options.base, headers: options.headers });
      if (!context) return 0;
    }
    let manifest;
    try {
      const got = await body(options, context, "/manifest", "manifest");
      manifest = JSON.parse(new TextDecoder().decode(got.bytes));
    } catch (e) {
      if (e.status === 404) return 0;
      throw e;
    }
    const entries = Array.isArray(manifest.entries) ? manifest.entries : [];
    const slots = entries.map((entry) => {
      const slot = entryItem(entry, options.formatSize);
      options.list.appendChild(slot.item);
      return { entry, img: slot.img };
    });
    if (options.onShown) options.onShown(entries.length);
    let next = 0;
    const worker = async () => {
      while (next < slots.length) {
        const { entry, img } = slots[next++];
        try {
          const got = await body(options, context, "/thumb?hash=" + encodeURIComponent(entry.hash), "thumb/" + entry.hash);
          const loaded = new Promise((resolve) => { img.onload = img.onerror = resolve; });
          img.src = URL.createObjectURL(new Blob([got.bytes], { type: got.type.split(";")[0] || "image/png" }));
          await loaded;
          img.dataset.state = img.naturalWidth > 0 ? "loaded" : "broken";
        } catch (e) {
          img.dataset.state = "failed";
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(PARALLEL, slots.length) }, worker));
    return entries.length;
  }

  root.PWKFolderPreview = { show, THUMB_WIDTH, THUMB_HEIGHT };
})(typeof globalThis !== "undefined" ? globalThis : self);
