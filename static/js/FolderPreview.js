// The entries of a shared folder in the download page: the listing from /manifest and each
// file's thumbnail from /thumb, both decrypted in the page when the share is end-to-end
// encrypted (each body under its own stream: "manifest", "thumb/" + hash). A share that is not
// a folder answers /manifest with 404 and nothing is shown.
//
//   PWKFolderPreview.show({ base: BASE, headers, encrypted, list: $("folder-entries"),
//                           count: $("folder-count"), formatSize, onShown })
//
// A folder may hold thousands of files: a thumbnail is fetched only once its entry comes near
// the screen, and the entry count is shown above the list.
(function (root) {
  "use strict";

  const THUMB_WIDTH = 420;
  const THUMB_HEIGHT = 320;
  // Thumbnails fetched at once; the sender makes them one by one anyway.
  const PARALLEL = 4;
  // How far below the screen a thumbnail starts loading: less than a row of entries.
  const LOOKAHEAD = "0px 0px 100px 0px";

  // The page's texts in the recipient's language: Traditional Chinese for Taiwan, Hong Kong and
  // Macau, Simplified for the other Chinese forms, English otherwise.
  const TEXTS = {
    en: { files: (n) => n + (n === "1" ? " file" : " files") },
    "zh-Hant": { files: (n) => n + " 個檔案" },
    "zh-Hans": { files: (n) => n + " 个文件" },
  };
  function pageLanguage(languages) {
    for (const tag of languages || []) {
      const t = String(tag).toLowerCase();
      if (!t.startsWith("zh")) { if (/^en\b/.test(t)) return "en"; continue; }
      return /^zh-(hant|tw|hk|mo)\b/.test(t) ? "zh-Hant" : "zh-Hans";
    }
    return "en";
  }
  function filesText(n, languages) {
    const language = pageLanguage(languages);
    let digits = String(n);
    try { digits = new Intl.NumberFormat(language).format(n); } catch (e) { /* plain digits */ }
    return TEXTS[language].files(digits);
  }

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
    name.title = entry.name;
    // A long path wraps after its separators, not inside a folder's or file's name.
    const parts = String(entry.name).split(/(?<=\/)/);
    parts.forEach((part, k) => {
      name.append(part);
      if (k < parts.length - 1) name.append(document.createElement("wbr"));
    });
    const size = document.createElement("span");
    size.className = "folder-entry-size";
    size.textContent = formatSize ? formatSize(entry.size) : String(entry.size);
    item.append(img, name, size);
    return { item, img };
  }

  // Lists the folder's entries into `options.list` and their count into `options.count`;
  // resolves with the number shown (0 for a share that is not a folder) once the list is shown.
  // Thumbnails load while their entries are near the screen.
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
    const slots = new Map();
    const fragment = document.createDocumentFragment();
    for (const entry of entries) {
      const slot = entryItem(entry, options.formatSize);
      fragment.appendChild(slot.item);
      slots.set(slot.item, { entry, img: slot.img });
    }
    options.list.appendChild(fragment);
    if (options.count) {
      options.count.textContent = filesText(entries.length, root.navigator && navigator.languages);
      options.count.hidden = entries.length === 0;
    }
    if (options.onShown) options.onShown(entries.length);

    // Entries near the screen wait here in the order they came into view; one that leaves the
    // screen before its turn is dropped and waits for its next time.
    const waiting = new Set();
    let running = 0;
    const load = async ({ entry, img }) => {
      try {
        const got = await body(options, context, "/thumb?hash=" + encodeURIComponent(entry.hash), "thumb/" + entry.hash);
        const loaded = new Promise((resolve) => { img.onload = img.onerror = resolve; });
        img.src = URL.createObjectURL(new Blob([got.bytes], { type: got.type.split(";")[0] || "image/png" }));
        await loaded;
        img.dataset.state = img.naturalWidth > 0 ? "loaded" : "broken";
      } catch (e) {
        img.dataset.state = "failed";
      }
    };
    const pump = () => {
      while (running < PARALLEL && waiting.size > 0) {
        const item = waiting.values().next().value;
        waiting.delete(item);
        if (observer) observer.unobserve(item);
        running++;
        load(slots.get(item)).finally(() => { running--; pump(); });
      }
    };
    const observer = typeof root.IntersectionObserver === "function"
      ? new root.IntersectionObserver((changes) => {
        for (const change of changes) {
          if (change.isIntersecting) waiting.add(change.target);
          else waiting.delete(change.target);
        }
        pump();
      }, { rootMargin: LOOKAHEAD })
      : null;
    for (const item of slots.keys()) {
      if (observer) observer.observe(item);
      else waiting.add(item);
    }
    pump();
    return entries.length;
  }

  root.PWKFolderPreview = { show, filesText, THUMB_WIDTH, THUMB_HEIGHT };
})(typeof globalThis !== "undefined" ? globalThis : self);
