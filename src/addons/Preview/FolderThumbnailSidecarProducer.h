#pragma once

// The sidecar of an uploaded folder: its preview manifest followed by one thumbnail per file,
// made on a thread of its own while the folder's chunks are uploaded, and an index of byte
// ranges that the commit carries:
//   {"manifest": [0, n], "thumb": {"hash": {h: [start, end]}},
//    "file": {"hash": {h: [dataOffset, dataOffset + dataLength, "file"]}}}
// The stream is kept in a private temporary file ("sidecar_{uid}_folder_{unique}.bin", 0600)
// until the commit; a paused upload keeps it and saves the producer's state with its resume
// file. The sidecar never fails the upload, and never grows past the size announced at tell.
//
//   auto p = std::make_shared<FolderThumbnailSidecarProducer>(uid, folder, "f.zip", size,
//                                                             allFiles, reader);
//   std::string info = p->tell();               // base64 of {"size": estimate}
//   p->upload(chunkSize, sink);                 // after the folder's chunks
//   std::string manifest = p->commit();         // base64 of {"manifest": index}

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "addons/Upload/SidecarProducer.h"
#include "bases/Kernel/Value.h"

namespace pwk {

class SourceReader;

class FolderThumbnailSidecarProducer : public SidecarProducer {
public:
    // A file's path on disk and its media type (absent when none is known).
    using FileItem = std::pair<std::string, std::optional<std::string>>;

    // What the producer makes thumbnails with, and how long upload and commit wait for them.
    struct Options {
        // Raises when thumbnails cannot be made here (no display, no toolkit).
        std::function<void()> obtainGenerator;
        // The thumbnail bytes of one file, or nothing; `stop` is asked for when the upload
        // stops waiting for the thumbnails.
        std::function<std::optional<std::string>(const std::string& path,
                                                 const std::string& arcname,
                                                 const std::string& mimeType, std::stop_token stop)>
            makeThumbnail;
        double generationWait = 300; // seconds
        // The thumbnail generator of the preview addon.
        static Options defaults();
    };

    FolderThumbnailSidecarProducer(std::string uid, std::string folderPath, std::string zipFileName,
                                   std::uint64_t zipFileSize, std::vector<FileItem> allFiles,
                                   std::shared_ptr<SourceReader> reader,
                                   Options options = Options::defaults());
    // Stops the generation (before its next file) and joins it; the temporary file stays only
    // when a resume state names it (getState), else it is deleted.
    ~FolderThumbnailSidecarProducer() override;
    FolderThumbnailSidecarProducer(const FolderThumbnailSidecarProducer&) = delete;
    FolderThumbnailSidecarProducer& operator=(const FolderThumbnailSidecarProducer&) = delete;

    // The estimate announced at tell; 0 before.
    std::uint64_t size() const override;
    std::string tell() override;
    void upload(std::uint64_t chunkSize, const PieceSink& sink) override;
    // Deletes the temporary file.
    std::string commit() override;

    // The nine keys kept in the resume file under "sidecar".
    Dict getState() const;
    // The producer of a resumed upload. It reuses the state's temporary file when generation
    // had completed and the file is still there; otherwise it has no sidecar bytes, and its
    // commit leaves out the "manifest" and "thumb" ranges (they would point into bytes the
    // service never got) unless `sidecarChunksDone` says every sidecar chunk arrived earlier.
    static std::shared_ptr<FolderThumbnailSidecarProducer>
    fromState(const Dict& state, std::shared_ptr<SourceReader> reader, bool sidecarChunksDone = false,
              Options options = Options::defaults());

    const std::string& uid() const { return uid_; }
    std::optional<std::string> tempFilePath() const;

    // Per-file share of the estimate: whole part of ((T + 200) × 1.2), T = 20480 for images,
    // 25600 for videos, 12288 otherwise.
    static std::uint64_t estimateFor(const std::optional<std::string>& mimeType);
    // "sidecar_{uid}_folder_" with the uid cut to [A-Za-z0-9_-].
    static std::string tempFilePrefix(const std::string& uid);

private:
    // What the generation thread shares with the producer, under `mutex`.
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable ended;
        bool running = false;
        bool generated = false;
        Dict index;
    };
    void generate(std::stop_token stop, int fd, std::uint64_t offset, std::uint64_t limit);
    // Waits for the generation at most generationWait; then stops and joins it.
    void finishGeneration();

    std::string uid_;
    std::string folderPath_;
    std::string zipFileName_;
    std::uint64_t zipFileSize_;
    std::vector<FileItem> allFiles_;
    std::shared_ptr<SourceReader> reader_;
    Options options_;
    std::optional<std::string> tempFilePath_;
    std::uint64_t estimatedSize_ = 0;
    bool dropRangesIntoStream_ = false;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::mutex threadMutex_;
    std::jthread thread_;
};

} // namespace pwk
