#include "bases/Server/RereadableContent.h"

#include <string>
#include <utility>

#include "bases/E2EE/E2EEManager.h"
#include "bases/FileSystems/FileSystem.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Readers/StdinSourceReader.h"
#include "bases/Readers/WholeChunks.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Server/LocalContentFile.h"

namespace pwk {

namespace {

// Pieces of a hashing pass of its own, one buffer for the whole pass.
constexpr std::size_t HASH_PIECE = 1 << 20;

ContentHashPass::ReadAll plainPass(std::shared_ptr<SourceReader> reader) {
    return [reader = std::move(reader)](const ContentHashPass::Feed& feed, std::stop_token stop) {
        ChunkIterator pass = reader->iterChunks(HASH_PIECE, 0);
        Bytes piece;
        while (!stop.stop_requested() && pass->nextInto(piece))
            feed(piece);
    };
}

// The ciphertext as the send makes it: whole chunks (short pieces joined), encrypted from
// chunk 0 with the share's key. Its tags are the send's to store, not the pass's.
ContentHashPass::ReadAll encryptedPass(std::shared_ptr<SourceReader> reader,
                                       const E2EEManager& e2ee, std::optional<std::int64_t> size) {
    auto encryptor = std::make_shared<StreamEncryptor>(
        e2ee.createEncryptor(reader->contentName(), size, 0, false, GLOBAL_STREAM_ID));
    std::size_t chunkSize = e2ee.chunkSize();
    return [reader = std::move(reader), encryptor, chunkSize](const ContentHashPass::Feed& feed,
                                                              std::stop_token stop) {
        ChunkIterator pass = reader->iterChunks(chunkSize, 0);
        WholeChunks chunks(*pass, chunkSize);
        Bytes chunk;
        while (!stop.stop_requested() && chunks.nextInto(chunk)) {
            encryptor->encryptChunkInto(chunk, chunk.data());
            feed(chunk);
        }
    };
}

// Every member file still has the size and modification time the archive's index took. A
// pass checks each member as it opens it; this also catches one changed while it was read.
bool membersUnchanged(const ZipDirSourceReader& folder) {
    const FileSystem& fs = *folder.fileSystem();
    for (const auto& entry : folder.manifest()) {
        if (entry->isDir || !entry->fsPath) continue;
        try {
            Stat st = fs.stat(*entry->fsPath);
            if (st.size != entry->size || (entry->mtime && st.mtime != entry->mtime)) return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// The file at `path` is still the one `identity` describes.
ContentHashPass::Unchanged stillAt(std::string path, ContentIdentity identity) {
    return [path = std::move(path), identity = std::move(identity)] {
        return identityOfPath(path) == identity;
    };
}

// A stream read once to its end into a cache file of our own (standard input, a deflated
// folder): later passes replay the file, so it is content like any file from then on.
std::optional<RereadableContent> cachedContent(const std::shared_ptr<SourceReader>& reader,
                                               const std::optional<std::string>& cache) {
    std::optional<ContentIdentity> identity;
    if (cache) identity = identityOfPath(*cache);
    if (!identity || identity->size != reader->size().value_or(UINT64_MAX)) return std::nullopt;
    auto unchanged = stillAt(*cache, *identity);
    return RereadableContent{*identity, plainPass(reader), unchanged, unchanged};
}

std::optional<RereadableContent> plainContent(const std::shared_ptr<SourceReader>& reader,
                                              const LocalContentFile* file) {
    if (file)
        return RereadableContent{file->identity, plainPass(reader),
                                 stillAt(file->path, file->identity),
                                 [file] { return file->unchanged(); }};
    if (auto* in = dynamic_cast<const StdinSourceReader*>(reader.get()))
        return cachedContent(reader, in->completeCacheFile());
    if (auto* folder = dynamic_cast<const ZipDirSourceReader*>(reader.get())) {
        // A deflated archive is made once and replayed from its cache.
        if (folder->compression() != "store")
            return cachedContent(reader, folder->completeCacheFile());
        // A stored archive is made again from the folder's index, and a strict pass stops
        // at any file that no longer matches it, so every pass that ends gives the same
        // bytes. A lenient pass fills what it cannot read with zeros: not repeatable.
        auto index = folder->getMetadataHash();
        if (!folder->strictMode() || !index || !reader->size()) return std::nullopt;
        ContentIdentity identity;
        identity.size = *reader->size();
        identity.form = "zip-store\n" + reader->path() + "\n" + *index;
        auto unchanged = [reader, folder] { return membersUnchanged(*folder); };
        return RereadableContent{identity, plainPass(reader), unchanged, unchanged};
    }
    return std::nullopt;
}

} // namespace

std::optional<RereadableContent> rereadableContent(const std::shared_ptr<SourceReader>& reader,
                                                   const LocalContentFile* file,
                                                   const E2EEManager* e2ee,
                                                   std::optional<std::int64_t> size) {
    auto content = plainContent(reader, file);
    if (!content || !e2ee) return content;
    content->key.form += "\ne2ee " + std::to_string(e2ee->chunkSize()) + " " +
                         std::to_string(size.value_or(-1)) + " " + reader->contentName();
    content->readAll = encryptedPass(reader, *e2ee, size);
    return content;
}

} // namespace pwk
