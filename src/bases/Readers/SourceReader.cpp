/*
 * Picks the concrete reader for a path and supplies the behaviour that readers inherit when they
 * override nothing. build() sorts its argument into standard input, a list of paths, a VFS address
 * or a local path. Everything but standard input is wrapped in a file system object first, and
 * whether that object's root is a directory decides between a ZIP stream and a plain file reader.
 * Operations without a sensible default throw NotImplementedError carrying className(), so the
 * error names the concrete reader.
 */
#include "bases/Readers/SourceReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "bases/FileSystems/HTTPFileSystem.h"
#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/FileSystems/VirtualFileSystem.h"
#include "bases/Readers/FileSourceReader.h"
#include "bases/Readers/StdinSourceReader.h"
#include "bases/Readers/ZipDirSourceReader.h"
#include "bases/Utils/Env.h"

namespace pwk {

std::size_t ChunkStream::readInto(std::span<std::uint8_t> room) {
    // The chunk is produced in copied_ first, so its size can be checked before room is touched.
    // room must take the whole chunk: an oversized one throws instead of being split over two
    // calls.
    if (!nextInto(copied_)) return 0;
    if (copied_.size() > room.size()) throw ValueError("Chunk larger than the room given for it");
    std::copy(copied_.begin(), copied_.end(), room.begin());
    return copied_.size();
}

namespace {

// A folder, a list or a VFS root travels as a ZIP archive built while it streams; the
// compression word is taken as typed, at every call.
std::shared_ptr<SourceReader> buildOverFileSystem(std::shared_ptr<const FileSystem> fileSystem,
                                                  const SourceReader::BuildOptions& options,
                                                  bool flatRoot) {
    if (fileSystem->rootIsDir()) {
        // An explicit option wins over the environment variable, and "store" applies when neither
        // is present.
        std::string compression = options.compression
                                      ? *options.compression
                                      : getEnvRaw("READER_FOLDER_COMPRESSION").value_or("store");
        return std::make_shared<ZipDirSourceReader>(fileSystem->rootPath(), options.fileName,
                                                    compression, std::nullopt, fileSystem, flatRoot,
                                                    options.progressReporter);
    }
    return std::make_shared<FileSourceReader>(fileSystem->rootPath(), options.fileName, fileSystem);
}

} // namespace

std::optional<std::uint64_t> SourceReader::size() const {
    // Loaded once, so the sign test and the conversion see the same value even if setSize() runs
    // in between. A negative value marks an undetermined size.
    std::int64_t s = size_.load();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
}

std::string SourceReader::_getDefaultFileName() const {
    throw NotImplementedError(className() + "._getDefaultFileName is not implemented");
}

std::string SourceReader::directory() const {
    throw NotImplementedError(className() + ".directory is not implemented");
}

bool SourceReader::consumed() const {
    throw NotImplementedError(className() + ".consumed is not implemented");
}

ChunkIterator SourceReader::iterChunks(std::size_t, std::int64_t) {
    throw NotImplementedError(className() + ".iterChunks is not implemented");
}

ChunkIterator SourceReader::iterRange(std::size_t chunkSize, std::int64_t start,
                                      std::optional<std::int64_t>) {
    return iterChunks(chunkSize, start);
}

// The offset is not compared with size(), which may still be unknown. An offset past the end is
// therefore left to the pass itself.
bool SourceReader::canResumeFrom(std::int64_t start) const { return supportsRange_ && start >= 0; }

bool SourceReader::validateIntegrity(std::uint64_t, std::optional<double>,
                                     const std::optional<std::string>&, bool) const {
    throw NotImplementedError(className() + ".validateIntegrity is not implemented");
}

std::optional<std::string> SourceReader::getMetadataHash() const {
    throw NotImplementedError(className() + ".getMetadataHash is not implemented");
}

std::shared_ptr<const ManifestEntry> SourceReader::getManifestEntry(const std::string&) const {
    throw NotImplementedError(className() + " does not support file access");
}

ChunkIterator SourceReader::iterFileChunks(const std::string&, std::size_t, std::int64_t,
                                           std::optional<std::int64_t>) {
    throw NotImplementedError(className() + " does not support file access");
}

void SourceReader::initContentName(const FileNameArg& fileName) {
    // A given string is used as it is, even when empty. An empty std::function is skipped, because
    // calling it would throw, and the default name is used instead. That last branch needs a
    // subclass override, since the base version throws.
    if (const auto* text = std::get_if<std::string>(&fileName)) {
        contentName_ = *text;
    } else if (const auto* fn = std::get_if<std::function<std::string()>>(&fileName); fn && *fn) {
        contentName_ = (*fn)();
    } else {
        contentName_ = _getDefaultFileName();
    }
}

std::string formatSeconds(double seconds) {
    // Whole values below 1e16 are forced to one decimal, so 300 gives "300.0", while 0.25 takes
    // the general format below. Infinity and NaN take the general format too.
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e16)
        return fmt::format("{:.1f}", seconds);
    return fmt::format("{}", seconds);
}

std::shared_ptr<SourceReader> SourceReader::build(const BuildPath& path, BuildOptions options) {
    // Just the plain string "-" selects standard input; inside a list it is passed on as an
    // ordinary path. The compression, filter and progress options play no part here.
    if (const auto* text = std::get_if<std::string>(&path); text && *text == "-")
        return std::make_shared<StdinSourceReader>("-", options.fileName, options.stdinCache);

    if (const auto* list = std::get_if<std::vector<std::string>>(&path)) {
        if (list->empty()) throw ValueError("Path list is empty");
        // Several paths travel as one flat-root archive named "archive.zip".
        return buildOverFileSystem(
            std::make_shared<VirtualFileSystem>(*list, "archive", nullptr, options.excludeFilter),
            options, true);
    }

    // The list alternative has returned above, so the variant holds a string here.
    const std::string& text = std::get<std::string>(path);
    // A VFS address is connected here, so its failures surface from build().
    if (text.rfind("vfs://", 0) == 0)
        return buildOverFileSystem(
            std::make_shared<HTTPFileSystem>(text, 30.0, options.excludeFilter), options, false);
    return buildOverFileSystem(std::make_shared<LocalFileSystem>(text, options.excludeFilter),
                               options, false);
}

} // namespace pwk
