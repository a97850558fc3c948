#pragma once

// The CRC-32s a stored folder archive has learnt, kept in a JSON file outside the folder so a
// later run can resume inside the archive's tail without reading every file again. The file's
// name holds the folder snapshot hash, so a changed folder gets a new sidecar. A sidecar that
// another local user could have written is never trusted.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bases/Readers/Types.h"

namespace pwk {

class CrcSidecar {
public:
    struct Settings {
        std::int64_t flushEvery = 50;
        double flushInterval = 2.0;
        std::optional<std::string> preferredDir; // READER_CRC_MANIFEST_DIR
    };

    // `folderPath` is the reader's path; `parentDir` the folder's local parent, when it has one.
    CrcSidecar(const std::string& folderPath, const std::optional<std::string>& parentDir,
               std::string metadataHash, Settings settings);
    // Writes what is still unsaved.
    ~CrcSidecar();
    CrcSidecar(const CrcSidecar&) = delete;
    CrcSidecar& operator=(const CrcSidecar&) = delete;

    const std::string& path() const { return path_; }

    // Reads the sidecar when it exists, is trusted and belongs to this snapshot.
    void load();
    // Gives directories CRC 0 and every known file its CRC.
    void apply(const std::vector<std::shared_ptr<const ManifestEntry>>& entries) const;
    // Notes a learnt CRC and writes the sidecar when due.
    void record(const std::string& arcname, std::uint32_t crc);
    // Writes now, on this thread, when anything is unsaved.
    void flush();
    bool dirty() const;

    // The file name: ".{folder}.{path hash}.zipcrc.{metadata hash}.json".
    static std::string fileName(const std::string& folderPath, const std::string& metadataHash);
    // The folder the sidecar goes to: the preferred folder, the temporary folder, the parent.
    static std::string chooseDir(const std::optional<std::string>& preferredDir,
                                 const std::optional<std::string>& parentDir);

private:
    void requestIfDueLocked();
    void writeLocked(std::unique_lock<std::mutex>& lock);
    void writerLoop(std::stop_token stop);
    bool writeSnapshot(const std::string& entriesJson);
    void setLocked(const std::string& arcname, std::uint32_t crc);

    std::string folderPath_;
    std::string metadataHash_;
    Settings settings_;
    std::string path_;

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::uint32_t> crcs_;
    // Each entry's JSON member, kept ready in the order learnt, so a write only joins them.
    std::vector<std::string> lines_;
    std::unordered_map<std::string, std::size_t> lineOf_;
    // The members joined as the file holds them, grown as CRCs are learnt.
    std::string joined_;
    bool joinedStale_ = false;
    bool dirty_ = false;
    std::int64_t updates_ = 0;
    std::uint64_t version_ = 0; // bumped by every change, so a write knows what it saved
    std::optional<std::chrono::steady_clock::time_point> lastWrite_;
    bool writing_ = false;
    bool requested_ = false;
    std::condition_variable idle_;
    std::condition_variable_any wake_;
    // Due writes run here, so a pass never waits for the disk; declared last so it stops first.
    std::jthread writer_;
};

// The system's temporary folder.
std::string systemTempDir();

} // namespace pwk
