// A pass over a deflated folder archive: the folder is scanned afresh and the whole archive is
// generated in one go, members compressed as raw deflate streams. One pass at a time also
// writes it to the reader's cache.

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "bases/FileSystems/FileSystem.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/CachingMixin.h"
#include "bases/Readers/FolderScan.h"
#include "bases/Readers/ZipLayout.h"
#include "bases/Readers/ZipPasses.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& l = getLogger("bases.Readers.ZipDirSourceReader");
    return l;
}

// One raw deflate stream; deflateEnd runs however the member ends.
class Deflater {
public:
    Deflater() {
        // Window bits of -15 ask zlib for a raw stream without its header and checksum, which is
        // the form a ZIP member holds. Level 9 is the strongest compression.
        if (::deflateInit2(&zs_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw RuntimeError("Cannot start the compressor");
    }
    ~Deflater() { ::deflateEnd(&zs_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `n` bytes (none with Z_FINISH) onto `out`; returns the bytes produced.
    std::uint64_t feed(const std::uint8_t* data, std::size_t n, int flush, Bytes& out) {
        zs_.next_in = const_cast<Bytef*>(data);
        zs_.avail_in = static_cast<uInt>(n);
        std::uint64_t produced = 0;
        do {
            std::size_t at = out.size();
            out.resize(at + OUT_PIECE);
            // Set again in each round, because the resize may have moved the buffer.
            zs_.next_out = out.data() + at;
            zs_.avail_out = static_cast<uInt>(OUT_PIECE);
            int rc = ::deflate(&zs_, flush);
            // Z_BUF_ERROR is not a failure here: when the output ended exactly at a full piece,
            // the extra round finds nothing left to do and reports it.
            if (rc == Z_STREAM_ERROR) throw RuntimeError("Compression failed");
            std::size_t made = OUT_PIECE - zs_.avail_out;
            out.resize(at + made);
            produced += made;
        } while (zs_.avail_out == 0);
        // A completely filled piece means more output may be waiting. For example, 150000 pending
        // bytes take three rounds of 65536, 65536 and 18928; the room left in the last one ends
        // the loop.
        return produced;
    }

private:
    static constexpr std::size_t OUT_PIECE = 65536;
    z_stream zs_{};
};

// Works as a small state machine: step() appends the next part of the archive to buf_, and
// nextInto() cuts chunks from it. offset_ counts archive bytes on its own, because buf_ loses its
// front as chunks are handed out and cannot tell where a member began.
class DeflateZipPass : public ChunkStream {
public:
    DeflateZipPass(std::shared_ptr<ZipReaderState> state, std::size_t chunkSize, bool writesCache)
        : state_(std::move(state)), fs_(*state_->fileSystem), chunkSize_(chunkSize),
          writesCache_(writesCache) {}

    ~DeflateZipPass() override {
        // A writer whose consumer stopped early leaves no half cache behind.
        if (writesCache_ && !finished_) {
            // A destructor must not let an exception out, so a failing cleanup is swallowed and
            // the writer slot is still released.
            try {
                state_->cache->cleanup();
            } catch (...) {
            }
        }
        // Comes after the cleanup, so another pass cannot take the slot while this one is still
        // removing its cache.
        releaseWriter();
    }

    bool nextInto(Bytes& out) override {
        try {
            // One step may add a few bytes or a whole central directory, so it repeats until a
            // full chunk is ready. Only the end of the archive gives a shorter chunk.
            while (buf_.size() - bufPos_ < chunkSize_ && !generated_)
                step();
            std::size_t n = std::min(chunkSize_, buf_.size() - bufPos_);
            out.assign(buf_.begin() + static_cast<std::ptrdiff_t>(bufPos_),
                       buf_.begin() + static_cast<std::ptrdiff_t>(bufPos_ + n));
            bufPos_ += n;
            // Moving the rest forward for every chunk would be costly, so it waits until over 1
            // MiB is used up and that is more than half the buffer. Fewer bytes are then moved
            // than dropped.
            if (bufPos_ > (1u << 20) && bufPos_ * 2 > buf_.size()) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(bufPos_));
                bufPos_ = 0;
            }
            // Nothing left after generation means the end. Further calls come here again and
            // return false, as finish() acts once.
            if (n == 0) {
                finish();
                return false;
            }
            if (writesCache_) {
                // A refused chunk ends only the caching; the consumer still gets the complete
                // archive.
                if (state_->cache->cacheChunk(out.data(), out.size()))
                    cached_ += out.size();
                else
                    stopCaching();
            }
            return true;
        } catch (...) {
            // The cache is told of the error before the writer slot is freed, and the error then
            // goes on to the consumer.
            if (writesCache_ && !finished_) {
                state_->cache->fail(std::current_exception());
                stopCaching();
            }
            throw;
        }
    }

private:
    struct Member {
        zip::MemberRecord record;
    };
    struct Reading {
        std::size_t member; // index into members_
        std::unique_ptr<InputStream> in;
        std::uint64_t remaining;
        std::string path;
        Deflater deflater;
    };

    // The scan waits for the first call, so creating a pass does not touch the folder. An open
    // member is completed before the next entry begins, since members follow one another in the
    // archive.
    void step() {
        if (!scanned_) {
            entries_ = scanFolder(fs_, state_->flatRoot, state_->progressReporter.get());
            scanned_ = true;
        } else if (reading_) {
            readMore();
        } else if (next_ < entries_.size()) {
            beginEntry(entries_[next_++]);
        } else {
            writeCentralDirectory();
            generated_ = true;
        }
    }

    void beginEntry(const RawEntry& e) {
        checkEntryName(e.arcname);
        std::optional<Stat> current;
        // Done before the header is appended, because an entry can no longer be left out once its
        // header is in the buffer.
        checkUnchanged(fs_, e, state_->strict, &current);
        Member m;
        m.record.name = e.arcname;
        m.record.isDir = e.isDir;
        m.record.method = e.isDir ? zip::METHOD_STORE : zip::METHOD_DEFLATE;
        // A directory's own time is not passed on, so a change of it does not alter the archive.
        m.record.dos = zip::dosDateTime(e.isDir ? std::nullopt : e.mtime);
        // Taken before offset_ moves past the header; the central directory later points back to
        // this place.
        m.record.lfhOffset = offset_;
        if (e.isDir) {
            zip::appendLocalHeader(buf_, m.record);
            offset_ += zip::localHeaderLength(e.arcname.size());
            members_.push_back(std::move(m));
            return;
        }
        // No more than the size settled here is read. A file of 4 GiB or more announces 8-byte
        // descriptor sizes in its local header; otherwise the descriptor's form is decided by
        // what the member turns out to be.
        std::uint64_t size = current && !current->isDir ? current->size : e.size;
        auto reading = std::make_unique<Reading>();
        // The index that the push_back below will give this member.
        reading->member = members_.size();
        reading->remaining = size;
        reading->path = messagePath(e);
        m.record.localZip64Extra = zip::atLimit(size);
        zip::appendLocalHeader(buf_, m.record);
        offset_ += zip::localHeaderLength(e.arcname.size(), m.record.localZip64Extra);
        members_.push_back(std::move(m));
        // The header is already in the buffer, so a file that cannot be opened does not stop the
        // archive: with `remaining` at 0 the next step closes it as an empty member.
        try {
            // A FIFO or a device would block or never end; only regular files give bytes.
            if (!fs_.isFile(*e.fsPath)) {
                logger().warning("Not a regular file, sent as an empty member: {}", reading->path);
                reading->remaining = 0;
            } else {
                reading->in = fs_.openListed(*e.fsPath, e.identity);
            }
        } catch (const std::exception& err) {
            logger().error("Error reading file {}: {}", reading->path, err.what());
            reading->remaining = 0;
        }
        reading_ = std::move(reading);
    }

    void readMore() {
        Reading& r = *reading_;
        zip::MemberRecord& rec = members_[r.member].record;
        if (r.remaining > 0 && r.in) {
            std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, r.remaining));
            piece_.resize(n);
            std::size_t got = 0;
            try {
                got = r.in->read(piece_.data(), n);
            } catch (const std::exception& err) {
                // What was read so far stays a sound member: finish it with the true sizes.
                logger().error("Error reading file {}: {}", r.path, err.what());
                r.remaining = 0;
                return;
            }
            if (got == 0) {
                logger().warning("File ended early during transfer: {}", r.path);
                r.remaining = 0;
                return;
            }
            // CRC and sizes grow with the bytes really read, so the descriptor is right even when
            // the file turns out shorter than expected.
            rec.crc = zip::crc32(rec.crc, piece_.data(), got);
            rec.uncompressedSize += got;
            r.remaining -= got;
            rec.compressedSize += r.deflater.feed(piece_.data(), got, Z_NO_FLUSH, buf_);
            return;
        }
        // Reached when `remaining` is 0. Even an empty member needs a finished stream: deflate
        // ends it with 2 bytes, so its compressed size is 2 and its uncompressed size 0.
        rec.compressedSize += r.deflater.feed(nullptr, 0, Z_FINISH, buf_);
        // Once the local header has announced 8-byte sizes the descriptor must use them, even if
        // the file then proved short.
        bool zip64 = rec.localZip64Extra ||
                     zip::descriptorNeedsZip64(rec.compressedSize, rec.uncompressedSize);
        zip::appendDescriptor(buf_, rec.crc, rec.compressedSize, rec.uncompressedSize, zip64);
        // Only now does offset_ take in the compressed data, whose length was unknown until the
        // stream ended.
        offset_ += rec.compressedSize + zip::descriptorLength(zip64);
        // Frees the file and the compressor, and lets step() go on to the next entry.
        reading_.reset();
    }

    void writeCentralDirectory() {
        std::uint64_t start = offset_;
        for (const auto& m : members_) {
            zip::appendCentralHeader(buf_, m.record);
            offset_ += zip::centralHeaderLength(m.record.name.size(), m.record.uncompressedSize,
                                                m.record.compressedSize, m.record.lfhOffset);
        }
        // Length of the central headers alone, since offset_ started this loop at `start`.
        std::uint64_t size = offset_ - start;
        if (zip::needsZip64End(members_.size(), size, start, offset_, false)) {
            zip::appendZip64EndRecord(buf_, members_.size(), start, size);
            // The ZIP64 end record directly follows the central directory, so its offset is start
            // + size.
            zip::appendZip64Locator(buf_, start + size);
        }
        zip::appendEndRecord(buf_, members_.size(), start, size);
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        // The size is published only when the cache was completed, and before the slot is
        // released.
        if (writesCache_ && state_->cache->finalize())
            state_->deflateSize.store(static_cast<std::int64_t>(cached_));
        releaseWriter();
    }

    void stopCaching() {
        writesCache_ = false;
        releaseWriter();
    }

    // May be called several times: holdsWriter_ makes sure a pass gives back only the slot it
    // holds, and not one taken since by another pass.
    void releaseWriter() {
        if (!holdsWriter_) return;
        holdsWriter_ = false;
        std::lock_guard<std::mutex> lock(state_->cacheMutex);
        state_->cacheWriterActive = false;
    }

    std::shared_ptr<ZipReaderState> state_;
    const FileSystem& fs_;
    std::size_t chunkSize_;
    bool writesCache_;
    // Initialised from writesCache_, so it must stay declared after it. It is kept apart because
    // caching can stop before the slot is returned.
    bool holdsWriter_ = writesCache_;
    bool scanned_ = false;
    bool generated_ = false;
    bool finished_ = false;
    std::vector<RawEntry> entries_;
    std::size_t next_ = 0;
    std::vector<Member> members_;
    std::unique_ptr<Reading> reading_;
    std::uint64_t offset_ = 0;
    std::uint64_t cached_ = 0;
    Bytes buf_;
    std::size_t bufPos_ = 0;
    Bytes piece_;
};

} // namespace

ChunkIterator makeDeflatePass(std::shared_ptr<ZipReaderState> state, std::size_t chunkSize,
                              bool writesCache) {
    return std::make_unique<DeflateZipPass>(std::move(state), chunkSize, writesCache);
}

} // namespace pwk
