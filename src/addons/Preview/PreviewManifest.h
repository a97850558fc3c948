#pragma once

// The folder listing that the preview routes and the upload sidecar hand out: one record per
// file of a folder archive, in archive order, each named by the hash of its archive path.
//
//   auto manifest = buildPreviewManifest(reader, uid);   // absent: the source has none
//   std::string json = toJson(*manifest, JSON_SPACED_ASCII);

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Value.h"

namespace pwk {

class SourceReader;
struct ManifestEntry;

// Hex BLAKE2b with a 32-byte digest of the UTF-8 archive path.
std::string entryHash(std::string_view arcname);
// The media type guessed from the archive path, "application/octet-stream" when none.
std::string previewMimeType(std::string_view arcname);

// The reader's member records that are files, in archive order; empty for a source without a
// manifest (or a folder archive in deflate mode).
std::vector<std::shared_ptr<const ManifestEntry>> previewFileEntries(const SourceReader& reader);

// {"uid", "zipName", "zipSize", "count", "entries"}; absent when the source has no manifest.
std::optional<Dict> buildPreviewManifest(const SourceReader& reader, const std::string& uid);

} // namespace pwk
