/*
 * Presents a folder as one zip archive, either stored or deflated. In store mode the constructor
 * scans the folder and takes a matching index from a process-wide cache or builds one, so the size
 * and every offset are known before the first byte is read. Deflate mode has no index, starts only
 * at 0 and can replay a finished pass from a cache file. The iteration methods check their
 * arguments and hand the shared state_ to the pass, so state_ must be filled before any of them is
 * called.
 */
#include "bases/Readers/ZipDirSourceReader.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <typeinfo>

#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Readers/CrcSidecar.h"
#include "bases/Readers/FolderScan.h"
#include "bases/Readers/SegmentIndex.h"
#include "bases/Readers/ZipPasses.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

// Built indexes by source and folder path. The key holds the source's identity as well, since
// every remote source and every list of paths has the same root path.
struct ScanCache {
    // Guards the map only. The indexes are held by shared pointers, so a reader keeps its own
    // after the map has dropped or replaced it.
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const SegmentIndex>> indexes;
};

// Made on first use and shared by all readers of the process; the language makes this first
// construction thread-safe.
ScanCache& scanCache() {
    static ScanCache cache;
    return cache;
}

// All local file systems count as one source, so separate readers of the same folder share an
// index. Another source is told apart by its type and object address, so it shares only with
// readers given the same object.
std::string sourceIdentity(const FileSystem& fs) {
    if (dynamic_cast<const LocalFileSystem*>(&fs)) return "local";
    return fmt::format("{}@{}", typeid(fs).name(), static_cast<const void*>(&fs));
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

// Takes blanks around the number and one sign: " +50 " gives 50, while "", "-" and "5x" fail with
// ValueError. The digits are checked first because strtoll would accept the "5" of "5x".
std::int64_t parseIntSetting(const std::string& raw) {
    std::string t = trim(raw);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = i < t.size();
    for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') ok = false;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would make a good
    // number fail.
    errno = 0;
    long long v = ok ? std::strtoll(t.c_str(), nullptr, 10) : 0;
    if (!ok || errno == ERANGE)
        throw ValueError("invalid literal for int() with base 10: '" + raw + "'");
    return v;
}

double parseFloatSetting(const std::string& raw) {
    std::string t = trim(raw);
    char* endp = nullptr;
    double v = t.empty() ? 0 : std::strtod(t.c_str(), &endp);
    // The whole text must have been used: for "2.0s" strtod stops at the "s", which is an error
    // here.
    if (t.empty() || endp != t.c_str() + t.size())
        throw ValueError("could not convert string to float: '" + raw + "'");
    return v;
}

} // namespace

ZipDirSourceReader::ZipDirSourceReader(
    const std::string& path, const FileNameArg& fileName, const std::string& compression,
    std::optional<bool> strictMode, std::shared_ptr<const FileSystem> fileSystem, bool flatRoot,
    std::shared_ptr<SourceReaderProgressReporter> progressReporter)
    : CachingMixin(true), SourceReader(path),
      fileSystem_(fileSystem ? std::move(fileSystem) : std::make_shared<LocalFileSystem>(path)),
      compression_(compression), flatRoot_(flatRoot), state_(std::make_shared<ZipReaderState>()) {
    // Both checks come before the scan, so a wrong path or compression name fails without any
    // folder walk.
    if (!fileSystem_->isDir(path)) throw ValueError("Not a directory: " + path);
    if (compression_ != "store" && compression_ != "deflate")
        throw ValueError("Invalid compression: " + compression_);
    state_->fileSystem = fileSystem_;
    // An explicit choice wins; otherwise store mode is strict and deflate mode lenient.
    state_->strict = strictMode.value_or(compression_ == "store");
    state_->flatRoot = flatRoot_;
    state_->progressReporter = progressReporter;
    state_->cache = cache_;
    // The normalized path is also half of the index cache's key, so it must be set before
    // constructStore runs.
    path_ = fileSystem_->normPath(path);
    initContentName(fileName);
    // The length test keeps size() - 4 from wrapping on short names. "photos" becomes
    // "photos.zip", and a name already ending in ".zip" stays as it is.
    if (contentName_.size() < 4 || contentName_.compare(contentName_.size() - 4, 4, ".zip") != 0)
        contentName_ += ".zip";
    contentType_ = "application/zip";
    if (compression_ == "store") {
        constructStore(progressReporter);
    } else {
        // A deflated archive has no layout worked out beforehand, so an offset cannot be turned
        // into a place to start from.
        supportsRange_ = false;
        supportsUploadResume_ = false;
    }
}

ZipDirSourceReader::~ZipDirSourceReader() = default;

void ZipDirSourceReader::constructStore(
    const std::shared_ptr<SourceReaderProgressReporter>& progressReporter) {
    // The settings are read as text at every construction.
    std::string useSidecar = getEnvRaw("READER_STORE_CRC_MANIFEST").value_or("1");
    // The numbers are parsed even when the sidecar is switched off, so a malformed one fails the
    // construction either way, and before the folder is scanned.
    CrcSidecar::Settings settings;
    settings.flushEvery =
        parseIntSetting(getEnvRaw("READER_CRC_MANIFEST_FLUSH_EVERY").value_or("50"));
    settings.flushInterval =
        parseFloatSetting(getEnvRaw("READER_CRC_MANIFEST_FLUSH_INTERVAL").value_or("2.0"));
    settings.preferredDir = getEnvRaw("READER_CRC_MANIFEST_DIR");

    std::vector<RawEntry> raw = scanFolder(*fileSystem_, flatRoot_, progressReporter.get());
    for (const auto& e : raw)
        checkEntryName(e.arcname);
    // The folder is scanned for every reader, cached index or not; this hash of the fresh scan
    // decides whether the cached index still fits.
    std::string hash = SegmentIndex::computeMetadataHash(raw);
    std::shared_ptr<const SegmentIndex> index;
    {
        auto& cache = scanCache();
        auto key = std::make_pair(sourceIdentity(*fileSystem_), path_);
        // Held while the index is built, so two readers made at once for the same folder end up
        // with one index. The cost is that other folders wait as well.
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.indexes.find(key);
        if (it != cache.indexes.end() && it->second->metadataHash() == hash) {
            index = it->second; // with the CRCs earlier passes learnt
        } else {
            // Also reached when the folder has changed: the new index replaces the old one under
            // the same key, and the CRCs held by the old entries are left behind.
            index = SegmentIndex::buildStore(raw);
            cache.indexes[key] = index;
        }
    }
    state_->index = index;
    setSize(index->totalSize());
    supportsRange_ = true;
    supportsUploadResume_ = true;

    // Exactly these three spellings switch the sidecar off; "no" or "FALSE" leave it on.
    if (useSidecar == "0" || useSidecar == "false" || useSidecar == "False") return;
    std::optional<std::string> parent;
    // The parent folder is passed on only when the file system can give a real path.
    if (fileSystem_->realPath(path_)) parent = fileSystem_->dirName(path_);
    state_->sidecar = std::make_shared<CrcSidecar>(path_, parent, hash, settings);
    // Loading must come before applying. The entries belong to the index, so what is applied to
    // them also reaches other readers sharing it.
    state_->sidecar->load();
    state_->sidecar->apply(index->entries());
}

bool ZipDirSourceReader::strictMode() const { return state_->strict; }

std::optional<std::string> ZipDirSourceReader::sidecarPath() const {
    if (!state_->sidecar) return std::nullopt;
    return state_->sidecar->path();
}

// In store mode the size is fixed at construction. In deflate mode a negative deflateSize stands
// for "not known yet" and gives an absent size.
std::optional<std::uint64_t> ZipDirSourceReader::size() const {
    if (compression_ == "store") return SourceReader::size();
    std::int64_t s = state_->deflateSize.load();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
}

std::string ZipDirSourceReader::_getDefaultFileName() const {
    std::string name = fileSystem_->rootName();
    // These root names make no usable file name, so the archive is then called "archive.zip".
    if (name.empty() || name == "." || name == "..") name = "archive";
    return name + ".zip";
}

std::string ZipDirSourceReader::file() const { return fileSystem_->baseName(path_); }

std::string ZipDirSourceReader::directory() const {
    std::string parent = fileSystem_->dirName(path_);
    // An empty parent is returned as it is and not turned into an absolute path.
    if (parent.empty()) return "";
    std::error_code ec;
    auto absolute = std::filesystem::absolute(parent, ec);
    return ec ? parent : absolute.string();
}

const std::vector<std::shared_ptr<const ManifestEntry>>& ZipDirSourceReader::manifest() const {
    // A reference is returned, so deflate mode needs a member that lives on, not a temporary empty
    // list.
    return state_->index ? state_->index->entries() : noEntries_;
}

std::shared_ptr<const ManifestEntry>
ZipDirSourceReader::getManifestEntry(const std::string& arcname) const {
    if (!state_->index) throw NotFoundError("No index available (deflate mode)");
    return state_->index->getEntry(arcname);
}

ChunkIterator ZipDirSourceReader::iterFileChunks(const std::string& arcname, std::size_t chunkSize,
                                                 std::int64_t start,
                                                 std::optional<std::int64_t> end) {
    auto entry = getManifestEntry(arcname);
    if (chunkSize == 0) throw ValueError("chunk size must be positive");
    // Directories count as empty, so for them, as for an empty file, even start 0 is refused
    // below.
    auto fileSize = static_cast<std::int64_t>(entry->isDir ? 0 : entry->size);
    if (start < 0) throw ValueError("Negative offset not supported");
    if (start >= fileSize)
        throw ValueError(fmt::format("Start offset {} beyond file size {}", start, fileSize));
    // `end` is inclusive and cut to the last byte. For a file of 100 bytes, start 10 and end 19
    // give last 19 and a pass of 10 bytes; end 500 gives last 99.
    std::int64_t last = end ? std::min(*end, fileSize - 1) : fileSize - 1;
    if (last < start)
        throw ValueError(fmt::format("End offset {} before start offset {}", last, start));
    // Turns offsets within the file into offsets within the archive; the added 1 makes the
    // inclusive end exclusive, as storePass wants it.
    std::uint64_t dataOffset = entry->dataOffset.value_or(0);
    return storePass(chunkSize, dataOffset + static_cast<std::uint64_t>(start),
                     dataOffset + static_cast<std::uint64_t>(last) + 1);
}

ChunkIterator ZipDirSourceReader::iterChunks(std::size_t chunkSize, std::int64_t start) {
    if (chunkSize == 0) throw ValueError("chunk size must be positive");
    if (compression_ == "deflate" && start > 0)
        throw RuntimeError("Range/offset resume only supported for store mode");
    // Must come before the cast below, which would turn -1 into a huge offset. A start past the
    // archive's end is no error: makeStorePass gives an empty pass.
    if (start < 0) throw RuntimeError("Negative offset not supported");
    if (compression_ == "deflate") return deflatePass(chunkSize);
    return storePass(chunkSize, static_cast<std::uint64_t>(start), std::nullopt);
}

ChunkIterator ZipDirSourceReader::iterRange(std::size_t chunkSize, std::int64_t start,
                                            std::optional<std::int64_t> end) {
    // In deflate mode iterChunks refuses any start above 0.
    if (!end || compression_ == "deflate") return iterChunks(chunkSize, start);
    if (chunkSize == 0) throw ValueError("chunk size must be positive");
    if (start < 0) throw RuntimeError("Negative offset not supported");
    if (*end < start)
        throw ValueError(fmt::format("End offset {} before start offset {}", *end, start));
    // The inclusive end becomes exclusive: 0 to 99 is passed on as 0 and 100. An end past the
    // archive is cut in makeStorePass.
    return storePass(chunkSize, static_cast<std::uint64_t>(start),
                     static_cast<std::uint64_t>(*end) + 1);
}

ChunkIterator ZipDirSourceReader::storePass(std::size_t chunkSize, std::uint64_t start,
                                            std::optional<std::uint64_t> endExclusive) {
    return makeStorePass(state_, chunkSize, start, endExclusive);
}

ChunkIterator ZipDirSourceReader::deflatePass(std::size_t chunkSize) {
    // A finished cache is replayed without compressing again.
    if (cache_->hasCache()) return cache_->readFromCache(chunkSize, 0);
    bool writes = false;
    {
        // Testing and setting cacheWriterActive under one lock lets a single pass become the
        // writer. If startCaching returns false, the flag stays clear and this pass streams
        // without a cache, leaving a later one free to try.
        std::lock_guard<std::mutex> lock(state_->cacheMutex);
        // While another pass fills the cache this one streams on its own, uncached.
        if (!state_->cacheWriterActive && cache_->startCaching("zip_deflate_", ".zip")) {
            state_->cacheWriterActive = true;
            writes = true;
        }
    }
    return makeDeflatePass(state_, chunkSize, writes);
}

std::optional<std::string> ZipDirSourceReader::getMetadataHash() const {
    if (!state_->index) return std::nullopt;
    return state_->index->metadataHash();
}

// Only the metadata hash is compared; the size and time arguments are ignored. With no index or no
// stored hash there is nothing to compare, and the answer is true.
bool ZipDirSourceReader::validateIntegrity(std::uint64_t, std::optional<double>,
                                           const std::optional<std::string>& storedHash,
                                           bool raiseOnError) const {
    if (!state_->index || !storedHash || storedHash->empty()) return true;
    if (*storedHash == state_->index->metadataHash()) return true;
    if (raiseOnError)
        throw FolderChangedException("Folder contents have changed (files added/removed/modified)",
                                     path_);
    return false;
}

void ZipDirSourceReader::clearCache(const std::optional<std::string>& path) {
    auto& cache = scanCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!path) {
        cache.indexes.clear();
        return;
    }
    // Normalizing can leave a slash at the end, as in "/data/photos/", so it is removed to match
    // the key; the length test keeps the root "/" whole.
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(*path, ec).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    // Both the absolute form and the text as given are matched, since a source's root path need
    // not be absolute. The source part of the key is not looked at, so entries of every source
    // with this path go.
    std::erase_if(cache.indexes, [&](const auto& item) {
        return item.first.second == absolute || item.first.second == *path;
    });
}

// The result is a copy made under the lock. A path can appear more than once, when several sources
// have the same root path.
ZipDirSourceReader::CacheStats ZipDirSourceReader::getCacheStats() {
    auto& cache = scanCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    CacheStats stats;
    stats.size = cache.indexes.size();
    for (const auto& item : cache.indexes)
        stats.paths.push_back(item.first.second);
    return stats;
}

} // namespace pwk
