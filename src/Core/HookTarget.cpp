/*
 * Turns the text of a hook option into a sink for the program's events. A text with an http or
 * https scheme gets a client, one with another scheme is refused, and the rest is taken as a file
 * name. Opening a target also registers the function that turns a zip folder reader into the list
 * of entries sent with the link event.
 */
#include "Core/HookTarget.h"

#include <cctype>
#include <memory>
#include <optional>

#include "bases/Hook/HookClient.h"
#include "bases/Hook/HookEventSerializer.h"
#include "bases/Hook/HookFileWriter.h"
#include "bases/Hook/HookForwarder.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Readers/ZipDirSourceReader.h"

namespace pwk {

namespace {

// An unknown offset becomes null, not 0, because 0 is a real position in the archive.
Value offsetValue(const std::optional<std::uint64_t>& v) {
    return v ? Value(static_cast<std::int64_t>(*v)) : Value(nullptr);
}

// A folder share's link event carries the archive's entries, one record each, in archive order
// (an empty list in deflate mode, where the layout is not known in advance).
std::optional<Value> folderManifest(const SourceReader& reader) {
    // Readers of other kinds give no manifest at all, which differs from the empty list of a zip
    // reader without entries.
    const auto* zip = dynamic_cast<const ZipDirSourceReader*>(&reader);
    if (!zip) return std::nullopt;
    List entries;
    for (const auto& e : zip->manifest()) {
        Dict d;
        d.set("path", e->path ? Value(*e->path) : Value(nullptr));
        // Unlike "path", which is null when unknown, "fsPath" and "crc" are left out of the
        // record, so a consumer must test for the key.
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

// "ftp" for "ftp://host/x": a scheme before "://" names a URL, never a file.
std::optional<std::string> urlScheme(const std::string& text) {
    auto end = text.find("://");
    if (end == std::string::npos || end == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
    for (std::size_t i = 1; i < end; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return text.substr(0, end);
}

} // namespace

HookSink openHookTarget(const std::string& hook) {
    HookEventSerializer::setManifestSource(folderManifest);
    auto scheme = urlScheme(hook);
    if (scheme && *scheme != "http" && *scheme != "https")
        throw PlainError(formatTranslation("Unsupported hook URL scheme: {scheme}",
                                           fmt::arg("scheme", *scheme)));
    if (hook.starts_with("http://") || hook.starts_with("https://")) {
        auto client = std::make_shared<HookClient>(hook);
        return HookSink{makeHookForwarder(client), {}};
    }
    auto writer = std::make_shared<HookFileWriter>(hook);
    // The lambda shares ownership of the writer, so it is still alive when the sink is closed.
    return HookSink{makeHookForwarder(writer), [writer] { writer->close(); }};
}

} // namespace pwk
