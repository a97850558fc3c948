/*
 * Describes the files of a shared folder as a dictionary for the preview. buildPreviewManifest
 * takes the reader's file entries from previewFileEntries, which drops directories, and adds to
 * each a hash and a media type derived from its archive name. Both steps give way quietly when the
 * reader has no manifest to offer.
 */
#include "addons/Preview/PreviewManifest.h"

#include <span>

#include "bases/Checksum/Blake2.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Stub/MimeTypes.h"

namespace pwk {

namespace {
Logger& log() { return getLogger("addons.Preview"); }
} // namespace

// Hashes the name and not the content: editing a file keeps its hash, renaming or moving it in the
// archive changes it.
std::string entryHash(std::string_view arcname) {
    return blake2bHex(
        ByteView(reinterpret_cast<const std::uint8_t*>(arcname.data()), arcname.size()), 32);
}

std::string previewMimeType(std::string_view arcname) {
    return MimeTypes::instance().guess(arcname);
}

std::vector<std::shared_ptr<const ManifestEntry>> previewFileEntries(const SourceReader& reader) {
    std::vector<std::shared_ptr<const ManifestEntry>> files;
    if (!reader.supportManifest()) return files;
    // A reader that supports manifests but is not a zipped folder also yields an empty list.
    const auto* folder = dynamic_cast<const ZipDirSourceReader*>(&reader);
    if (!folder) return files;
    for (const auto& entry : folder->manifest())
        if (entry && !entry->isDir) files.push_back(entry);
    return files;
}

std::optional<Dict> buildPreviewManifest(const SourceReader& reader, const std::string& uid) {
    // No result means the reader has no manifest at all; a folder without files still gets one,
    // with count 0.
    if (!reader.supportManifest()) return std::nullopt;
    auto files = previewFileEntries(reader);
    if (files.empty()) {
        const auto* folder = dynamic_cast<const ZipDirSourceReader*>(&reader);
        // A folder holding only directories has a manifest, so it does not warn.
        if (!folder || folder->manifest().empty())
            log().warning("[ZIP Manifest] The source's manifest is empty");
    }
    List entries;
    std::int64_t index = 0;
    for (const auto& e : files) {
        Dict item;
        // Numbers the listed files from 0 without gaps, while segmentIndex carries the entry's own
        // index.
        item.set("index", index++);
        item.set("segmentIndex", static_cast<std::int64_t>(e->index));
        item.set("name", e->arcname);
        item.set("hash", entryHash(e->arcname));
        item.set("size", static_cast<std::int64_t>(e->size));
        // An unknown time is written as 0, as is an unknown data offset below, so the keys are
        // present in every entry.
        item.set("mtime", e->mtime ? Value(*e->mtime) : Value(0));
        item.set("mime", previewMimeType(e->arcname));
        item.set("dataOffset",
                 e->dataOffset ? Value(static_cast<std::int64_t>(*e->dataOffset)) : Value(0));
        entries.push_back(Value(std::move(item)));
    }
    Dict manifest;
    manifest.set("uid", uid);
    manifest.set("zipName", reader.contentName());
    auto size = reader.size();
    manifest.set("zipSize", size ? static_cast<std::int64_t>(*size) : std::int64_t{0});
    // Taken before the next line moves the list away.
    manifest.set("count", static_cast<std::int64_t>(entries.size()));
    manifest.set("entries", Value(std::move(entries)));
    return manifest;
}

} // namespace pwk
