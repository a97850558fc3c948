/*
 * Remembers the CRCs of archive members by name and mirrors them to one JSON file. load() fills
 * the map from disk, record() adds to it and decides whether a write is due, and the background
 * writerLoop() or a caller's flush() then saves the state through writeLocked(). One mutex guards
 * the map, the prepared text and the counters, while writing_ holds other writers back as the disk
 * work runs unlocked. A failed write leaves the state dirty, so a later request tries again.
 */
#include "bases/Readers/CrcSidecar.h"

#include <blake2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "bases/Kernel/Logging.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "bases/crypto/Digest.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& l = getLogger("bases.Readers.CrcSidecar");
    return l;
}

// Far more than any real sidecar; a bigger file is not ours.
constexpr off_t MAX_SIDECAR_BYTES = 256LL * 1024 * 1024;

// write() may take only part of the data, so the loop goes on from `done`: if 60 of 100 bytes were
// taken, the next call offers the last 40. An interrupted call is simply repeated.
bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// Creates and removes a probe file, refusing to follow or reuse anything planted there.
bool usableDir(const std::string& dir) {
    std::error_code ec;
    // The error code needs no check here, because the open below fails as well when the directory
    // is missing.
    std::filesystem::create_directories(dir, ec);
    std::string probe = dir + "/.crc_test_" + std::to_string(::getpid());
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// Only a regular file of the effective user that nobody else may write is believed.
std::optional<std::string> readTrusted(const std::string& path) {
    struct ::stat st {};
    // lstat() does not follow links, so a symbolic link fails the regular-file test instead of
    // being judged by its target.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        logger().debug("Ignoring CRC sidecar {}: not a private file of this user", path);
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since lstat().
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct ::stat opened {};
    std::string text;
    // Device and inode tie the checks above to the file now open, so a different file swapped in
    // between is dropped. The size is taken from the descriptor too.
    if (::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
        opened.st_size <= MAX_SIDECAR_BYTES) {
        text.resize(static_cast<std::size_t>(opened.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t r = ::read(fd, text.data() + got, text.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        text.resize(got);
    } else {
        ::close(fd);
        return std::nullopt;
    }
    ::close(fd);
    return text;
}

std::string utcNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

} // namespace

std::string systemTempDir() {
    const char* dir = std::getenv("TMPDIR");
    if (dir && *dir) return dir;
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? "/tmp" : p.string();
}

std::string CrcSidecar::fileName(const std::string& folderPath, const std::string& metadataHash) {
    std::string folder = folderPath;
    // "/data/photos//" gives the base name "photos". A lone "/" is kept by the size test, leaves
    // an empty base after the cut and becomes "archive".
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    auto cut = folder.find_last_of('/');
    std::string base = cut == std::string::npos ? folder : folder.substr(cut + 1);
    if (base.empty()) base = "archive";
    std::string absolute = folderPath;
    // A relative path is resolved against the current directory before hashing, so folders of the
    // same name in different places get different sidecars. The 8-byte digest adds 16 hex digits
    // to the name.
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code ec;
        absolute = std::filesystem::absolute(folderPath, ec).string();
    }
    std::uint8_t digest[8];
    ::blake2b(digest, absolute.data(), nullptr, sizeof digest, absolute.size(), 0);
    return "." + base + "." + hexEncode(ByteView(digest, sizeof digest)) + ".zipcrc." +
           metadataHash + ".json";
}

std::string CrcSidecar::chooseDir(const std::optional<std::string>& preferredDir,
                                  const std::optional<std::string>& parentDir) {
    std::vector<std::string> candidates;
    if (preferredDir && !preferredDir->empty()) candidates.push_back(*preferredDir);
    candidates.push_back(systemTempDir());
    if (parentDir && !parentDir->empty()) candidates.push_back(*parentDir);
    for (const auto& dir : candidates)
        if (usableDir(dir)) return dir;
    // With no usable candidate the temporary folder is returned anyway; writes there may then
    // fail, but the CRCs still serve from memory.
    return systemTempDir();
}

CrcSidecar::CrcSidecar(const std::string& folderPath, const std::optional<std::string>& parentDir,
                       std::string metadataHash, Settings settings)
    : folderPath_(folderPath), metadataHash_(std::move(metadataHash)),
      settings_(std::move(settings)) {
    path_ =
        chooseDir(settings_.preferredDir, parentDir) + "/" + fileName(folderPath_, metadataHash_);
    // Started last, because the thread uses path_ and the members initialised before it.
    writer_ = std::jthread([this](std::stop_token stop) { writerLoop(stop); });
}

CrcSidecar::~CrcSidecar() {
    // The stop request also wakes a writer asleep in wake_; the join then waits for its final
    // write.
    writer_.request_stop();
    if (writer_.joinable()) writer_.join();
}

void CrcSidecar::load() {
    // Entries are gathered here first, so one bad value discards the whole file and leaves the
    // CRCs already known untouched.
    std::unordered_map<std::string, std::uint32_t> loaded;
    try {
        auto text = readTrusted(path_);
        if (!text) return;
        auto json = nlohmann::json::parse(*text, nullptr, false);
        if (json.is_discarded() || !json.is_object()) return;
        auto hash = json.find("metadata_hash");
        if (hash == json.end() || !hash->is_string() || hash->get<std::string>() != metadataHash_)
            return;
        auto entries = json.find("entries");
        if (entries == json.end() || !entries->is_object()) return;
        for (auto it = entries->begin(); it != entries->end(); ++it) {
            if (!it.value().is_number_integer()) throw RuntimeError("CRC is not an integer");
            auto v = it.value().get<std::int64_t>();
            // Keeps the low 32 bits, so a CRC stored as -1 loads as 4294967295.
            loaded[it.key()] =
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFu);
        }
    } catch (const std::exception& e) {
        logger().debug("Cannot load CRC sidecar {}: {}", path_, e.what());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // dirty_ stays as it was: what came from the file needs no write back.
    for (const auto& [name, crc] : loaded)
        setLocked(name, crc);
}

void CrcSidecar::setLocked(const std::string& arcname, std::uint32_t crc) {
    crcs_[arcname] = crc;
    std::string line = jsonQuote(arcname, JsonEscape::UTF8) + ": " + std::to_string(crc);
    // lineOf_ maps a name to its index in lines_, and entries are not removed, so an index stays
    // valid. The new index is the size before the push below.
    auto [it, added] = lineOf_.try_emplace(arcname, lines_.size());
    if (added) {
        if (!joinedStale_) {
            joined_ += joined_.empty() ? "\n    " : ",\n    ";
            joined_ += line;
        }
        lines_.push_back(std::move(line));
    } else {
        lines_[it->second] = std::move(line);
        joinedStale_ = true; // a changed value is rare: the text is joined again at the write
    }
}

void CrcSidecar::apply(const std::vector<std::shared_ptr<const ManifestEntry>>& entries) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries) {
        if (e->isDir) {
            e->setCrc(0);
            continue;
        }
        auto it = crcs_.find(e->arcname);
        if (it != crcs_.end()) e->setCrc(it->second);
    }
}

void CrcSidecar::record(const std::string& arcname, std::uint32_t crc) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = crcs_.find(arcname);
    // A CRC already known changes nothing, so repeated passes over the same files cause no writes.
    if (it != crcs_.end() && it->second == crc) return;
    setLocked(arcname, crc);
    dirty_ = true;
    ++updates_;
    ++version_;
    requestIfDueLocked();
}

bool CrcSidecar::dirty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dirty_;
}

void CrcSidecar::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return !writing_; });
    if (dirty_) writeLocked(lock);
}

// `updates_` counts the CRCs learnt since the snapshot of the last write was taken, so those a
// running write already covers never make another write due.
void CrcSidecar::requestIfDueLocked() {
    if (!dirty_) return;
    // With the defaults, 49 new CRCs half a second after a write are not due, but the 50th is.
    // Before the first successful write anything new is due. The interval is tested only when
    // record() brings a change; no timer wakes the writer.
    bool due =
        updates_ >= settings_.flushEvery || !lastWrite_ ||
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *lastWrite_).count() >=
            settings_.flushInterval;
    if (!due) return;
    requested_ = true;
    wake_.notify_one();
}

void CrcSidecar::writerLoop(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, stop, [&] { return requested_; });
        // A request pending at the stop is not lost, since the code after the loop writes whatever
        // is dirty.
        if (stop.stop_requested()) break;
        requested_ = false;
        // Requests that came while a write ran are covered by the next one.
        if (!writing_ && dirty_) writeLocked(lock);
    }
    idle_.wait(lock, [&] { return !writing_; });
    if (dirty_) writeLocked(lock);
}

// Called with the lock held and no write running; the file is written outside the lock.
void CrcSidecar::writeLocked(std::unique_lock<std::mutex>& lock) {
    // Set before the lock is released, so flush() and the writer thread wait on idle_ instead of
    // starting a second write.
    writing_ = true;
    if (joinedStale_) {
        joined_.clear();
        for (const auto& line : lines_) {
            joined_ += joined_.empty() ? "\n    " : ",\n    ";
            joined_ += line;
        }
        joinedStale_ = false;
    }
    std::string entriesJson = joined_; // one copy under the lock; the rest happens outside it
    std::uint64_t version = version_;
    std::int64_t covered = updates_;
    updates_ = 0;
    lock.unlock();
    bool ok = writeSnapshot(entriesJson);
    lock.lock();
    writing_ = false;
    if (ok) {
        lastWrite_ = std::chrono::steady_clock::now();
        // If version_ was 7 at the snapshot and two CRCs arrived during the write, it is now 9, so
        // the state stays dirty with updates_ at 2.
        dirty_ = version_ != version;
    } else {
        // After a failure the snapshot's CRCs count as unsaved again, together with those learnt
        // meanwhile.
        updates_ += covered;
    }
    idle_.notify_all();
}

// Runs without the mutex, so it may touch only its argument and members fixed at construction.
bool CrcSidecar::writeSnapshot(const std::string& entriesJson) {
    std::string head =
        "{\n  \"version\": 1,\n  \"metadata_hash\": " + jsonQuote(metadataHash_, JsonEscape::UTF8) +
        ",\n  \"folder\": " + jsonQuote(folderPath_, JsonEscape::UTF8) +
        ",\n  \"updated_at\": " + jsonQuote(utcNow(), JsonEscape::UTF8) + ",\n  \"entries\": {";
    std::string tail = entriesJson.empty() ? "}\n}\n" : "\n  }\n}\n";

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    // The temporary file lies beside the target, so the rename stays on one file system and swaps
    // the file atomically: a reader sees the old text or the new, not a part.
    std::string tmp = path_ + ".tmp." + std::to_string(::getpid()) + "." +
                      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                      "." + hexEncode(randomBytes(16));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger().debug("Cannot write CRC sidecar {}: {}", tmp, std::strerror(errno));
        return false;
    }
    bool ok = writeAll(fd, head) && writeAll(fd, entriesJson) && writeAll(fd, tail);
    // close() stands first so that it runs even after a failed write; its own failure also counts,
    // as it can report a late write error.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path_.c_str()) == 0) return true;
    logger().debug("Cannot write CRC sidecar {}: {}", path_, std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
}

} // namespace pwk
