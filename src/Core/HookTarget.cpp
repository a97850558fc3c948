#include "Core/HookTarget.h"

#include <memory>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookEventSerializer.h"
#include "bases/Hook/HookFileWriter.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/Readers/ZipDirSourceReader.h"

namespace pwk {

namespace {

Value offsetValue(const std::optional<std::uint64_t>& v) {
    return v ? Value(static_cast<std::int64_t>(*v)) : Value(nullptr);
}

// A folder share's link event carries the archive's entries, one record each, in archive order
// (an empty list in deflate mode, where the layout is not known in advance).
std::optional<Value> folderManifest(const SourceReader& reader) {
    const auto* zip = dynamic_cast<const ZipDirSourceReader*>(&reader);
    if (!zip) return std::nullopt;
    List entries;
    for (const auto& e : zip->manifest()) {
        Dict d;
        d.set("path", e->path ? Value(*e->path) : Value(nullptr));
        if (e->fsPath) d.set("fsPath", *e->fsPath);
        d.set("arcname", e->arcname);
        d.set("isDir", e->isDir);
        d.set("size", static_cast<std::int64_t>(e->size));
        d.set("mtime", e->mtime ? Value(*e->mtime) : Value(nullptr));
        d.set("index", static_cast<std::int64_t>(e->index));
        d.set("lfh_offset", static_cast<std::int64_t>(e->lfhOffset));
        d.set("lfh_length", static_cast<std::int64_t>(e->lfhLength));
        d.set("data_offset", offsetValue(e->dataOffset));
        d.set("data_length", static_cast<std::int64_t>(e->dataLength));
        d.set("descriptor_offset", offsetValue(e->descriptorOffset));
        d.set("descriptor_length", static_cast<std::int64_t>(e->descriptorLength));
        d.set("needs_zip64_descriptor", e->needsZip64Descriptor);
        d.set("central_dir_offset", static_cast<std::int64_t>(e->centralDirOffset));
        d.set("central_dir_length", static_cast<std::int64_t>(e->centralDirLength));
        if (auto crc = e->crc()) d.set("crc", static_cast<std::int64_t>(*crc));
        entries.push_back(Value(std::move(d)));
    }
    return Value(std::move(entries));
}

} // namespace

HookSink openHookTarget(const std::string& hook) {
    HookEventSerializer::setManifestSource(folderManifest);
    if (hook.starts_with("http://") || hook.starts_with("https://")) {
        auto client = std::make_shared<HookClient>(hook);
        return HookSink{makeHookForwarder(client), {}};
    }
    auto writer = std::make_shared<HookFileWriter>(hook);
    return HookSink{makeHookForwarder(writer), [writer] { writer->close(); }};
}

} // namespace pwk
