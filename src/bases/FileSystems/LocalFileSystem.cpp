#include "bases/FileSystems/LocalFileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& l = getLogger("bases.FileSystems.LocalFileSystem");
    return l;
}

#ifdef _WIN32
constexpr char SEP = '\\';
#else
constexpr char SEP = '/';
#endif

// The kernel's default read-ahead window.
constexpr off_t READ_AHEAD_BYTES = 128 * 1024;

class LocalFile : public InputStream {
public:
    LocalFile(int fd, std::string path, std::optional<OpenedStatus> status)
        : fd_(fd), path_(std::move(path)), status_(std::move(status)) {}
    ~LocalFile() override { ::close(fd_); }

    std::size_t read(std::uint8_t* buffer, std::size_t n) override {
        std::size_t got = 0;
        // Fill as much as asked: a short read of a regular file only happens at its end.
        while (got < n) {
            ssize_t r = ::read(fd_, buffer + got, n - got);
            if (r < 0) {
                if (errno == EINTR) continue;
                throwOSError(errno, path_);
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        pos_ += got;
        return got;
    }

    void seek(std::uint64_t offset) override {
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throwOSError(errno, path_);
        pos_ = offset;
    }

    std::uint64_t tell() const override { return pos_; }
    std::optional<OpenedStatus> openedStatus() const override { return status_; }

private:
    int fd_;
    std::string path_;
    std::optional<OpenedStatus> status_; // as fstat gave it at open
    std::uint64_t pos_ = 0;
};

std::string joinSep(const std::string& parent, const std::string& name) {
    if (parent.empty()) return name;
    if (parent.back() == SEP || parent.back() == '/') return parent + name;
    return parent + SEP + name;
}

class LocalWalker : public Walker {
public:
    LocalWalker(const LocalFileSystem& fs, std::string top) : fs_(fs) {
        pending_.push_back({std::move(top), true});
    }

    WalkEntry* next() override {
        // Children of the entry handed out last, in the order the consumer left them.
        if (haveCurrent_) {
            haveCurrent_ = false;
            for (auto it = current_.dirNames.rbegin(); it != current_.dirNames.rend(); ++it) {
                std::string child = joinSep(currentAccess_, *it);
                struct ::stat st {};
                if (::lstat(child.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) continue;
                pending_.push_back({child, false});
            }
        }
        while (!pending_.empty()) {
            auto [dir, isTop] = std::move(pending_.back());
            pending_.pop_back();
            if (list(dir, isTop)) return &current_;
        }
        return nullptr;
    }

private:
    bool list(const std::string& dir, bool isTop) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) {
            int code = errno;
            if (isTop) throwOSError(code, fs_.pathAccess().fromAccessPath(dir));
            logger().warning("Cannot read directory {}: {}", fs_.pathAccess().fromAccessPath(dir),
                             std::strerror(code));
            return false;
        }
        current_ = WalkEntry{};
        current_.dirPath = fs_.pathAccess().fromAccessPath(dir);
        currentAccess_ = dir;
        const auto& filter = fs_.excludeFilter();
        bool filtering = filter && !filter->empty();
        int dfd = ::dirfd(d);
        errno = 0;
        while (struct ::dirent* e = ::readdir(d)) {
            const char* name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                errno = 0;
                continue;
            }
            bool isDirectory = false;
            if (e->d_type == DT_DIR) {
                isDirectory = true;
            } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
                // Classify by what the name leads to; a broken link counts as a file.
                struct ::stat st {};
                isDirectory = ::fstatat(dfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            if (filtering && filter->matches(name)) {
                errno = 0;
                continue;
            }
            (isDirectory ? current_.dirNames : current_.fileNames).emplace_back(name);
            errno = 0; // readdir reports its own failures only through errno
        }
        int code = errno;
        ::closedir(d);
        if (code != 0) {
            if (isTop) throwOSError(code, current_.dirPath);
            logger().warning("Cannot read directory {}: {}", current_.dirPath, std::strerror(code));
            return false;
        }
        haveCurrent_ = true;
        return true;
    }

    const LocalFileSystem& fs_;
    std::vector<std::pair<std::string, bool>> pending_;
    WalkEntry current_;
    std::string currentAccess_;
    bool haveCurrent_ = false;
};

} // namespace

void throwOSError(int code, const std::string& path) {
    std::string message =
        "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + path + "'";
    if (code == ENOENT || code == ENOTDIR) throw FileNotFoundError(code, message);
    throw FileSystemError(code, message);
}

double mtimeSeconds(const struct ::timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

namespace {

FileIdentity identityOf(const struct ::stat& st, bool viaLink) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino), viaLink};
}

// Opens `path`; with `expected`, a final link is not followed unless the name was one when
// it was listed, and the opened file must be the listed one.
std::unique_ptr<InputStream> openChecked(const std::string& path,
                                         const std::optional<FileIdentity>& expected) {
    // Opening a FIFO would otherwise wait for a writer; reads of anything but a regular file
    // stay non-blocking, so a swapped-in FIFO fails instead of hanging.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (expected && !expected->viaLink) flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) throwOSError(errno, path);
    struct ::stat st {};
    std::optional<OpenedStatus> status;
    if (::fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            throw IsADirectoryError("[Errno 21] Is a directory: '" + path + "'");
        }
        status = OpenedStatus{Stat{static_cast<std::uint64_t>(st.st_size), mtimeSeconds(st.st_mtim),
                                   false, identityOf(st, expected && expected->viaLink)},
                              S_ISREG(st.st_mode)};
    }
    if (expected && (!status || status->stat.identity->device != expected->device ||
                     status->stat.identity->inode != expected->inode)) {
        ::close(fd);
        throw FileReplacedError(path);
    }
    if (S_ISREG(st.st_mode)) {
        // O_NONBLOCK is the only status flag opened with, so clearing all of them is enough.
        ::fcntl(fd, F_SETFL, 0);
        // A file within the kernel's default read-ahead gains nothing from the hint.
        if (st.st_size > READ_AHEAD_BYTES) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return std::make_unique<LocalFile>(fd, path, status);
}

// Deeper than this the count gives up rather than hold the names of every level.
constexpr std::size_t MAX_COUNT_DEPTH = 65536;

// One folder of a count: which folder it is, and the sub-folders still to enter.
struct CountLevel {
    dev_t device;
    ino_t inode;
    std::vector<std::string> dirs;
};

// Counts the entries of the open folder `fd` and notes its sub-folders; false when it cannot
// be read.
bool countLevel(int fd, const ExcludeFilter* filter, std::uint64_t& count, CountLevel& level) {
    struct ::stat st {};
    if (::fstat(fd, &st) != 0) return false;
    level = CountLevel{st.st_dev, st.st_ino, {}};
    int own = ::dup(fd); // closedir takes the descriptor it reads
    if (own < 0) return false;
    DIR* d = ::fdopendir(own);
    if (!d) {
        ::close(own);
        return false;
    }
    while (struct ::dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (filter && filter->matches(name)) continue;
        ++count;
        bool isDirectory = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct ::stat child {};
            isDirectory =
                ::fstatat(fd, name, &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode);
        }
        if (isDirectory) level.dirs.emplace_back(name);
    }
    ::closedir(d);
    return true;
}

int openFolderAt(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The one folder descriptor a count holds, closed however the count ends.
struct HeldFolder {
    int fd = -1;
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() { reset(-1); }
    void reset(int next) {
        if (fd >= 0) ::close(fd);
        fd = next;
    }
};

// Depth first with one folder open at a time: the walk climbs back through "..", checked
// against the folder it left, so no depth of the tree costs more than two descriptors.
std::optional<std::uint64_t> countTree(int parent, const std::string& name,
                                       const ExcludeFilter* filter) {
    HeldFolder at;
    at.reset(openFolderAt(parent, name.c_str()));
    std::uint64_t count = 0;
    std::vector<CountLevel> stack(1);
    // Unreadable: nothing below it would be listed either.
    if (at.fd < 0 || !countLevel(at.fd, filter, count, stack.back())) return 0;
    while (true) {
        Interrupt::throwIfRequested();
        if (!stack.back().dirs.empty()) {
            std::string child = std::move(stack.back().dirs.back());
            stack.back().dirs.pop_back();
            HeldFolder next;
            next.reset(openFolderAt(at.fd, child.c_str()));
            CountLevel level;
            if (next.fd < 0) continue;
            if (stack.size() >= MAX_COUNT_DEPTH) return std::nullopt;
            if (!countLevel(next.fd, filter, count, level)) continue;
            std::swap(at.fd, next.fd);
            stack.push_back(std::move(level));
            continue;
        }
        stack.pop_back();
        if (stack.empty()) return count;
        at.reset(openFolderAt(at.fd, ".."));
        struct ::stat st {};
        if (at.fd < 0 || ::fstat(at.fd, &st) != 0 || st.st_dev != stack.back().device ||
            st.st_ino != stack.back().inode)
            return std::nullopt; // moved while counted
    }
}

} // namespace

std::unique_ptr<InputStream> openLocalFile(const std::string& path) {
    return openChecked(path, std::nullopt);
}

LocalFileSystem::LocalFileSystem(const std::string& root,
                                 std::shared_ptr<const ExcludeFilter> excludeFilter,
                                 std::shared_ptr<const PathAccess> pathAccess)
    : access_(pathAccess ? std::move(pathAccess)
                         : std::shared_ptr<const PathAccess>(createPathAccess())),
      root_(access_->absolutePath(root)), filter_(std::move(excludeFilter)) {}

std::string LocalFileSystem::rootName() const {
    std::string r = root_;
    while (!r.empty() && (r.back() == '/' || r.back() == SEP))
        r.pop_back();
    auto cut = r.find_last_of(SEP == '/' ? "/" : "\\/");
    std::string name = cut == std::string::npos ? r : r.substr(cut + 1);
    return name.empty() ? "folder" : name;
}

bool LocalFileSystem::rootIsDir() const { return isDir(root_); }

std::unique_ptr<Walker> LocalFileSystem::walk(const std::string& top) const {
    return std::make_unique<LocalWalker>(*this, access_->toAccessPath(top));
}

Stat LocalFileSystem::stat(const std::string& path) const {
    std::string p = access_->toAccessPath(path);
    struct ::stat st {};
    // The name itself first, so the identity knows whether it was a link.
    if (::lstat(p.c_str(), &st) != 0) throwOSError(errno, path);
    bool viaLink = S_ISLNK(st.st_mode);
    if (viaLink && ::stat(p.c_str(), &st) != 0) throwOSError(errno, path);
    Stat out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = mtimeSeconds(st.st_mtim);
    out.isDir = S_ISDIR(st.st_mode);
    out.identity = identityOf(st, viaLink);
    return out;
}

std::unique_ptr<InputStream> LocalFileSystem::open(const std::string& path) const {
    return openLocalFile(access_->toAccessPath(path));
}

std::unique_ptr<InputStream>
LocalFileSystem::openListed(const std::string& path,
                            const std::optional<FileIdentity>& identity) const {
    return openChecked(access_->toAccessPath(path), identity);
}

bool LocalFileSystem::exists(const std::string& path) const {
    struct ::stat st {};
    return ::stat(access_->toAccessPath(path).c_str(), &st) == 0;
}

bool LocalFileSystem::isFile(const std::string& path) const {
    struct ::stat st {};
    return ::stat(access_->toAccessPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LocalFileSystem::isDir(const std::string& path) const {
    struct ::stat st {};
    return ::stat(access_->toAccessPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t LocalFileSystem::getSize(const std::string& path) const { return stat(path).size; }

std::string LocalFileSystem::joinPath(const std::string& parent, const std::string& name) const {
    return joinSep(parent, name);
}

std::string LocalFileSystem::relPath(const std::string& path, const std::string& base) const {
    return access_->relativePath(path, base);
}

std::string LocalFileSystem::normPath(const std::string& path) const {
    return access_->normalizePath(path);
}

std::string LocalFileSystem::baseName(const std::string& path) const {
    std::string p = normPath(path);
    auto cut = p.find_last_of(SEP == '/' ? "/" : "\\/");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string LocalFileSystem::dirName(const std::string& path) const {
    std::string p = normPath(path);
    auto cut = p.find_last_of(SEP == '/' ? "/" : "\\/");
    if (cut == std::string::npos) return "";
    std::string head = p.substr(0, cut + 1);
    // Like the platform's dirname: trailing separators go unless the head is all separators.
    auto last = head.find_last_not_of(SEP == '/' ? "/" : "\\/");
    return last == std::string::npos ? head : head.substr(0, last + 1);
}

std::size_t LocalFileSystem::pathLimit() const {
#ifdef _WIN32
    return 32767; // verbatim paths
#else
    return PATH_MAX - 1; // the terminating zero counts in PATH_MAX
#endif
}

std::optional<std::uint64_t> LocalFileSystem::countBelow(const std::string& parent,
                                                         const std::string& name) const {
    HeldFolder folder;
    folder.reset(::open(access_->toAccessPath(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return std::nullopt;
    const ExcludeFilter* filter = filter_ && !filter_->empty() ? filter_.get() : nullptr;
    return countTree(folder.fd, name, filter);
}

std::optional<std::string> LocalFileSystem::realPath(const std::string& path) const {
    return access_->absolutePath(path);
}

} // namespace pwk
