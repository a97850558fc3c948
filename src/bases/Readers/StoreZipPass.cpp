// A pass over a stored folder archive: every record is generated again from the index, and
// file data is read from the files, so the pass can start at any offset.

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "bases/FileSystems/FileSystem.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/CrcSidecar.h"
#include "bases/Readers/FolderScan.h"
#include "bases/Readers/SegmentIndex.h"
#include "bases/Readers/ZipLayout.h"
#include "bases/Readers/ZipPasses.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& l = getLogger("bases.Readers.ZipDirSourceReader");
    return l;
}

constexpr std::size_t CRC_PIECE = 1048576;

// Going through unsigned char matters: a negative char handed to std::tolower is undefined, and
// messages may hold non-ASCII bytes.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Stored data is not compressed, so the compressed, uncompressed and local sizes are all the
// member's dataLength. The CRC is a parameter because the local header is written with 0, while
// the central header takes the value from crcOf.
zip::MemberRecord storeRecord(const ManifestEntry& e, std::uint32_t crc) {
    zip::MemberRecord m;
    m.name = e.arcnameBytes;
    m.isDir = e.isDir;
    m.method = zip::METHOD_STORE;
    m.dos = zip::dosDateTime(e.isDir ? std::nullopt : e.mtime);
    m.crc = crc;
    m.compressedSize = e.dataLength;
    m.uncompressedSize = e.dataLength;
    m.lfhOffset = e.lfhOffset;
    m.localSize = e.dataLength;
    return m;
}

// A pull-driven state machine. Bytes come from carry_ (a generated record), from file_ (the open
// member) or, when both are used up, from the next segment, which fills one of the two. Only one
// record is held in memory at a time.
class StoreZipPass : public ChunkStream {
public:
    StoreZipPass(std::shared_ptr<ZipReaderState> state, std::size_t chunkSize, std::uint64_t start,
                 std::uint64_t end)
        : state_(std::move(state)), index_(*state_->index), fs_(*state_->fileSystem),
          chunkSize_(chunkSize), pos_(start), end_(end) {
        // An empty range has no position to locate, so nextSegment_ keeps its SIZE_MAX and no
        // segment is ever started. The caller must pass start no greater than end, because
        // nextInto subtracts them as unsigned numbers.
        if (pos_ < end_) {
            SegmentLocation at = index_.locate(static_cast<std::int64_t>(pos_));
            nextSegment_ = at.segmentIndex;
            firstSkip_ = at.offsetInSegment;
        }
    }

    // A consumer may drop the pass before its end; the CRCs learnt until then are still offered to
    // the sidecar.
    ~StoreZipPass() override { flushSidecar(); }

    bool nextInto(Bytes& out) override {
        // The chunk is cut at the end of the range: with chunkSize_ 1000, pos_ 2500 and end_ 2800,
        // want is 300.
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, end_ - pos_));
        out.resize(want);
        std::size_t filled = 0;
        // One chunk can span several segments. A turn either copies bytes or prepares the next
        // source, so the order of the branches keeps the archive order: the current record or
        // member is finished before another segment starts.
        while (filled < want) {
            if (carryPos_ < carry_.size()) {
                std::size_t n = std::min(want - filled, carry_.size() - carryPos_);
                std::memcpy(out.data() + filled, carry_.data() + carryPos_, n);
                carryPos_ += n;
                filled += n;
            } else if (file_) {
                filled += readFile(out.data() + filled, want - filled);
            } else if (nextSegment_ < index_.segments().size()) {
                // This adds no bytes to the chunk itself; the next turn of the loop takes them
                // from carry_ or file_.
                startSegment();
            } else {
                break;
            }
        }
        out.resize(filled);
        pos_ += filled;
        // Reached when the range is used up. The sidecar is flushed here too, so the CRCs need not
        // wait for the stream to be destroyed.
        if (filled == 0) {
            flushSidecar();
            return false;
        }
        return true;
    }

private:
    // The member being read: where it stands and how its CRC comes out.
    struct OpenFile {
        const ManifestEntry* entry;
        std::unique_ptr<InputStream> in;
        std::uint64_t position; // within the member
        bool hashing;           // the pass began at the member's first byte
        std::uint32_t crc = 0;
        bool zeroFilled = false; // bytes were made up after an error
    };

    void startSegment() {
        const Segment& seg = index_.segments()[nextSegment_++];
        // Only the first segment of a pass can start in its middle. The skip is taken once and
        // cleared, so each later segment begins at its first byte.
        std::uint64_t skip = firstSkip_;
        firstSkip_ = 0;
        // Null for the three end records, whose cases below do not touch it.
        const ManifestEntry* e = seg.entryIndex ? index_.entries()[*seg.entryIndex].get() : nullptr;
        carry_.clear();
        carryPos_ = 0;
        switch (seg.type) {
        case SegmentType::LFH:
            // The CRC field stays 0, so the header comes out the same whether or not the CRC is
            // known, and no file has to be read for it.
            zip::appendLocalHeader(carry_, storeRecord(*e, 0));
            break;
        case SegmentType::FILE_DATA:
            openFile(*e, skip);
            // The skip goes to the file's seek here, so it must not be applied to carry_ as for
            // the generated records.
            return;
        case SegmentType::DESCRIPTOR:
            // If this pass read the member from its first byte, finishFile has already left the
            // CRC for crcOf. A pass that started later may have to read the whole file here to get
            // it.
            zip::appendDescriptor(carry_, crcOf(*e), e->dataLength, e->dataLength,
                                  e->needsZip64Descriptor);
            break;
        case SegmentType::CENTRAL_DIR:
            zip::appendCentralHeader(carry_, storeRecord(*e, e->isDir ? 0 : crcOf(*e)));
            break;
        case SegmentType::ZIP64_EOCD:
            zip::appendZip64EndRecord(carry_, index_.entries().size(), index_.centralDirStart(),
                                      index_.centralDirSize());
            break;
        case SegmentType::ZIP64_LOCATOR:
            // The ZIP64 end record stands right after the central directory, so a directory at
            // 1000 that is 200 bytes long puts it at 1200.
            zip::appendZip64Locator(carry_, index_.centralDirStart() + index_.centralDirSize());
            break;
        case SegmentType::EOCD:
            zip::appendEndRecord(carry_, index_.entries().size(), index_.centralDirStart(),
                                 index_.centralDirSize());
            break;
        }
        // The record is generated whole and its front passed over: with a skip of 10, the first
        // byte delivered is carry_[10].
        carryPos_ = static_cast<std::size_t>(skip);
    }

    // The change check runs on the opened file's own status where the stream has it, so a
    // member costs one look-up of its path; otherwise (or when it cannot be opened) the path is
    // looked up as the check says. A file that fails to open gets its change message first.
    void openFile(const ManifestEntry& e, std::uint64_t skip) {
        std::unique_ptr<InputStream> in;
        std::exception_ptr openError;
        try {
            in = fs_.openListed(*e.fsPath, e.identity);
        } catch (const std::exception&) {
            // The error is kept, not handled at once, so that the change check below can speak
            // first.
            openError = std::current_exception();
        }
        std::optional<OpenedStatus> status = in ? in->openedStatus() : std::nullopt;
        if (status)
            reportChange(e, changeAgainst(e, status->stat), state_->strict);
        else
            checkUnchanged(fs_, e, state_->strict);
        // A CRC needs every byte from the first, so a pass that enters the member at an offset
        // does not hash it.
        file_ = OpenFile{&e, nullptr, skip, skip == 0};
        try {
            // Rethrown inside this try so that a failed open, a non-regular file and a failed seek
            // all end in the same handler.
            if (openError) std::rethrow_exception(openError);
            // Anything but a regular file could block or never end; the layout wants bytes.
            bool regular = status ? status->regular : fs_.isFile(*e.fsPath);
            if (!regular) throw OSError("Not a regular file: " + *e.fsPath);
            file_->in = std::move(in);
            if (skip > 0) file_->in->seek(skip);
        } catch (const std::exception& err) {
            // In strict mode this throws, so the two lines after it run in lenient mode only and
            // turn the rest of the member into zeros.
            readFailed("File read", *e.fsPath, err);
            file_->zeroFilled = true;
            file_->in.reset();
        }
    }

    // Strict mode stops the pass (the cause nested); lenient mode logs and goes on.
    void readFailed(const std::string& operation, const std::string& path,
                    const std::exception& err) {
        // throw_with_nested picks up the exception being handled, so this method must be called
        // from inside a catch block.
        if (state_->strict)
            std::throw_with_nested(FolderChangedException(
                operation + " failed in strict mode (permissions/I/O error): " + path));
        logger().error("Error during {} for {}: {}", lower(operation), path, err.what());
    }

    // The layout holds the member's recorded size, so a member that ends early is an error in
    // strict mode and is filled with zeros in lenient mode.
    void shortMember(const ManifestEntry& e, std::uint64_t got) {
        // `got` counts from the member's start, not from where the pass entered: a member of 1000
        // bytes entered at 400 that yields 100 more is reported as 500.
        std::string message = "File size changed during transfer: " + messagePath(e) +
                              " (expected " + std::to_string(e.dataLength) + ", got " +
                              std::to_string(got) + ")";
        if (state_->strict) {
            logger().error(message);
            throw FolderChangedException(message, messagePath(e));
        }
        logger().warning(message);
    }

    // Returns at least one byte while the member has some left, so nextInto's loop moves on. The
    // read is capped at the recorded length: a file recorded with 1000 bytes that has grown to
    // 1200 still delivers 1000.
    std::size_t readFile(std::uint8_t* dst, std::size_t room) {
        OpenFile& f = *file_;
        const ManifestEntry& e = *f.entry;
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, e.dataLength - f.position));
        std::size_t got = 0;
        if (!f.zeroFilled) {
            try {
                got = f.in->read(dst, n);
            } catch (const std::exception& err) {
                readFailed("File read", *e.fsPath, err);
                f.zeroFilled = true;
                f.in.reset();
            }
            // A read that gives nothing before the recorded length means the file ended early.
            // After a failed read the flag is already set, so the same member is not reported a
            // second time.
            if (got == 0 && !f.zeroFilled) {
                shortMember(e, f.position);
                f.zeroFilled = true;
                f.in.reset();
            }
        }
        // The flag stays set for later calls, so zeros run up to the recorded length: 600 real
        // bytes of 1000 are followed by 400 zeros, and the offsets of all later segments still
        // hold.
        if (f.zeroFilled) {
            std::memset(dst, 0, n);
            got = n;
        }
        // Zeros are hashed as well, so the descriptor matches the bytes this pass delivered.
        if (f.hashing) f.crc = zip::crc32(f.crc, dst, got);
        f.position += got;
        // finishFile destroys the object `f` refers to, so `f` must not be used after this line.
        if (f.position == e.dataLength) finishFile();
        return got;
    }

    // A member that was not hashed leaves no CRC here; crcOf finds or computes it when the
    // descriptor is made.
    void finishFile() {
        OpenFile& f = *file_;
        if (f.hashing) {
            // A CRC over made-up bytes describes this pass only; it must not reach later ones.
            if (f.zeroFilled)
                passCrcs_[f.entry->index] = f.crc;
            else
                storeCrc(*f.entry, f.crc);
        }
        file_.reset();
    }

    // The entry belongs to the shared index, so other passes over it see the CRC at once; the
    // sidecar records it by archive name.
    void storeCrc(const ManifestEntry& e, std::uint32_t crc) {
        e.setCrc(crc);
        if (state_->sidecar) state_->sidecar->record(e.arcname, crc);
    }

    // The order of the look-ups matters. A CRC of this pass comes first, since it covers zeros
    // this pass delivered and may differ from the shared one. Reading the file is the last resort,
    // and an empty file needs none because the CRC-32 of no bytes is 0.
    std::uint32_t crcOf(const ManifestEntry& e) {
        if (auto it = passCrcs_.find(e.index); it != passCrcs_.end()) return it->second;
        if (e.isDir) return 0;
        if (auto known = e.crc()) return *known;
        if (e.dataLength == 0) {
            storeCrc(e, 0);
            return 0;
        }
        return computeCrc(e);
    }

    // Reads the whole member apart from the stream, up to CRC_PIECE bytes at a time. A complete
    // read is shared through storeCrc; a failed or short one in lenient mode goes to passCrcs_
    // only.
    std::uint32_t computeCrc(const ManifestEntry& e) {
        Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(CRC_PIECE, e.dataLength)));
        std::uint32_t crc = 0;
        std::uint64_t done = 0;
        bool madeUp = false;
        try {
            auto in = fs_.openListed(*e.fsPath, e.identity);
            auto status = in->openedStatus();
            if (!(status ? status->regular : fs_.isFile(*e.fsPath)))
                throw OSError("Not a regular file: " + *e.fsPath);
            while (done < e.dataLength) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece.size(), e.dataLength - done));
                std::size_t got = in->read(piece.data(), n);
                if (got == 0) {
                    shortMember(e, done);
                    madeUp = true;
                    break;
                }
                crc = zip::crc32(crc, piece.data(), got);
                done += got;
            }
        } catch (const FolderChangedException&) {
            // shortMember throws this in strict mode; without this handler the next one would wrap
            // it again as a failed CRC computation.
            throw;
        } catch (const std::exception& err) {
            readFailed("CRC computation", *e.fsPath, err);
            // Remembered so that the descriptor and the central header of this pass carry the same
            // value and the file is not tried twice.
            passCrcs_[e.index] = 0;
            return 0;
        }
        if (madeUp) {
            // Continues the CRC over the missing tail as readFile would fill it: 600 bytes found
            // of 1000 are followed by 400 zeros.
            std::fill(piece.begin(), piece.end(), 0);
            while (done < e.dataLength) {
                std::size_t n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece.size(), e.dataLength - done));
                crc = zip::crc32(crc, piece.data(), n);
                done += n;
            }
            passCrcs_[e.index] = crc;
            return crc;
        }
        storeCrc(e, crc);
        return crc;
    }

    // Called from the destructor, so nothing may escape; a sidecar that cannot be written does not
    // fail the pass.
    void flushSidecar() noexcept {
        if (!state_->sidecar) return;
        try {
            state_->sidecar->flush();
        } catch (...) {
        }
    }

    // Declared before the two references below, which are bound through it and point to objects it
    // keeps alive.
    std::shared_ptr<ZipReaderState> state_;
    const SegmentIndex& index_;
    const FileSystem& fs_;
    std::size_t chunkSize_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::size_t nextSegment_ = SIZE_MAX;
    std::uint64_t firstSkip_ = 0;
    Bytes carry_;
    std::size_t carryPos_ = 0;
    std::optional<OpenFile> file_;
    // By entry index: CRCs that hold for this pass alone, because bytes were made up or the file
    // could not be read.
    std::unordered_map<std::size_t, std::uint32_t> passCrcs_;
};

} // namespace

ChunkIterator makeStorePass(std::shared_ptr<ZipReaderState> state, std::size_t chunkSize,
                            std::uint64_t start, std::optional<std::uint64_t> endExclusive) {
    // Both bounds are brought into the archive: with a total of 5000, a start of 6000 gives an
    // empty pass at 5000, not an error.
    std::uint64_t total = state->index->totalSize();
    std::uint64_t end = std::min(endExclusive.value_or(total), total);
    if (start > end) start = end;
    return std::make_unique<StoreZipPass>(std::move(state), chunkSize, start, end);
}

} // namespace pwk
