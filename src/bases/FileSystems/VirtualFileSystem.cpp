/*
 * Presents a list of unrelated paths as one folder by translating names. The constructor filters
 * the paths, gives each a unique top-level name and sorts them into a file map and a folder map.
 * resolve turns a virtual path back into a backing path using those maps, and stat, open and the
 * other queries pass the result to the backing file system. walk goes the other way, moving the
 * backing walks' directory paths below the virtual root. normPath comes first in nearly every path
 * method, so the different spellings of the root agree.
 */
#include "bases/FileSystems/VirtualFileSystem.h"

#include <algorithm>
#include <filesystem>

#include "bases/FileSystems/LocalFileSystem.h"
#include "bases/Kernel/Errors.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// A path made only of slashes comes back empty, so callers can append "/" and a name without
// doubling the slash.
std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

std::vector<std::string> sortedKeys(const VirtualFileSystem::EntryMap& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [name, path] : map)
        keys.push_back(name);
    return keys; // a std::map hands its keys out in order already
}

std::vector<std::string> sortedCopy(const std::vector<std::string>& names) {
    std::vector<std::string> copy = names;
    std::sort(copy.begin(), copy.end());
    return copy;
}

// The virtual root, then each folder's backing walk with its paths moved below the root.
class VirtualWalker : public Walker {
public:
    VirtualWalker(const VirtualFileSystem& fs) : fs_(fs) {
        for (const auto& [name, path] : fs.dirEntries())
            pendingDirs_.emplace_back(name, path);
    }

    WalkEntry* next() override {
        if (!rootDone_) {
            rootDone_ = true;
            current_ = WalkEntry{fs_.rootPath(), sortedKeys(fs_.dirEntries()),
                                 sortedKeys(fs_.fileEntries())};
            return &current_;
        }
        for (;;) {
            if (!backing_) {
                if (nextDir_ >= pendingDirs_.size()) return nullptr;
                const auto& [name, path] = pendingDirs_[nextDir_++];
                entryName_ = name;
                entryPath_ = path;
                backing_ = fs_.backingFS().walk(path);
            }
            WalkEntry* e = backing_->next();
            if (!e) {
                // A finished or empty backing walk only ends its own folder; the loop goes on to
                // the next one, and nullptr is returned once none is left.
                backing_.reset();
                continue;
            }
            current_ = WalkEntry{mapDirPath(e->dirPath), sortedCopy(e->dirNames),
                                 sortedCopy(e->fileNames)};
            return &current_;
        }
    }

private:
    // Replaces the folder's backing path with its virtual one. For "photos" backed by /z/photos, a
    // relative path of "2020/may" gives "/archive/photos/2020/may", and an empty one gives
    // "/archive/photos".
    std::string mapDirPath(const std::string& backingDir) const {
        std::string mapped = fs_.rootPath() + "/" + entryName_;
        std::string rel = fs_.backingFS().relPath(backingDir, entryPath_);
#ifdef _WIN32
        // Only on Windows is the backslash a separator; elsewhere it may be part of a file name
        // and has to stay.
        std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
        if (!rel.empty()) mapped += "/" + rel;
        return mapped;
    }

    const VirtualFileSystem& fs_;
    std::vector<std::pair<std::string, std::string>> pendingDirs_; // in name order
    std::size_t nextDir_ = 0;
    bool rootDone_ = false;
    std::unique_ptr<Walker> backing_;
    std::string entryName_, entryPath_;
    WalkEntry current_;
};

class EmptyWalker : public Walker {
public:
    WalkEntry* next() override { return nullptr; }
};

} // namespace

std::pair<std::string, std::string> VirtualFileSystem::splitExtension(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {name, ""};
    // Leading dots never start an extension: ".bashrc" and "..x" have none.
    std::size_t firstNonDot = name.find_first_not_of('.');
    // For ".bashrc" the last dot is at 0 and the first other character at 1, so there is no
    // extension. For ".a.b" they are at 2 and 1, which gives ".a" and ".b".
    if (firstNonDot == std::string::npos || dot < firstNonDot) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// For a.txt, a.txt, a_1.txt the results are a.txt, a_1.txt and a_1_1.txt: the third path finds its
// own name taken and starts numbering from its own stem. Remembering the last number per name
// saves trying the lower ones again. The caller must add each result to `taken` before the next
// call, as nothing is inserted here.
std::string VirtualFileSystem::topLevelName(const std::string& name,
                                            std::map<std::string, int>& counts,
                                            const std::set<std::string>& taken) {
    auto [stem, ext] = splitExtension(name);
    auto it = counts.find(name);
    int count = it == counts.end() ? 0 : it->second + 1;
    // A number already used by another path's own name (a.txt, a.txt, a_1.txt) moves on
    // until the name is free, so no given path is ever dropped.
    for (;;) {
        std::string candidate = count == 0 ? name : stem + "_" + std::to_string(count) + ext;
        if (!taken.count(candidate)) {
            counts[name] = count;
            return candidate;
        }
        ++count;
    }
}

VirtualFileSystem::VirtualFileSystem(std::vector<std::string> filePaths, std::string rootName,
                                     std::shared_ptr<const FileSystem> backingFS,
                                     std::shared_ptr<const ExcludeFilter> excludeFilter)
    : rootName_(std::move(rootName)), backingFS_(std::move(backingFS)) {
    if (!backingFS_) {
        auto local = std::make_shared<LocalFileSystem>(std::filesystem::current_path().string(),
                                                       excludeFilter);
        // Made absolute once, so a later change of the working directory does not change what the
        // entries point to.
        for (auto& p : filePaths)
            p = local->pathAccess().absolutePath(p);
        backingFS_ = std::move(local);
    }
    bool filtering = excludeFilter && !excludeFilter->empty();
    auto nameOf = [this](const std::string& p) {
        std::string name = backingFS_->baseName(backingFS_->normPath(p));
        // A given "/" has no name of its own; it would give members beginning with "/".
        return name.empty() ? std::string("folder") : name;
    };
    for (auto& p : filePaths) {
        // Tests only the name of the given path itself. When the caller supplies the backing file
        // system, the filter is not passed on to it, so contents of the folders are not filtered
        // here.
        if (filtering && excludeFilter->matches(backingFS_->baseName(backingFS_->normPath(p))))
            continue;
        filePaths_.push_back(std::move(p));
    }

    std::map<std::string, int> counts;
    std::set<std::string> taken;
    // The given order decides which path keeps the plain name. Files and folders share `taken`, so
    // no name can be in both maps.
    for (const auto& p : filePaths_) {
        std::string name = topLevelName(nameOf(p), counts, taken);
        taken.insert(name);
        (backingFS_->isDir(p) ? dirEntries_ : fileEntries_)[name] = p;
    }
}

// Translates "/archive/photos/2020/p.jpg" by looking up "photos" and joining "2020" and "p.jpg" to
// its backing path. Below a folder nothing is checked for existence, so a result may name a
// missing file.
std::optional<std::string> VirtualFileSystem::resolve(const std::string& path) const {
    std::string norm = normPath(path);
    // The closing slash keeps "/archive2/x" from matching the root "/archive", and leaves the root
    // itself unresolved.
    std::string prefix = rootPath() + "/";
    if (norm.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rest = norm.substr(prefix.size());
    std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        if (auto it = fileEntries_.find(rest); it != fileEntries_.end()) return it->second;
        if (auto it = dirEntries_.find(rest); it != dirEntries_.end()) return it->second;
        return std::nullopt;
    }
    // Anything with a slash after the top-level name must lie in a folder, so "a.txt/" resolves to
    // nothing when a.txt is a file.
    auto it = dirEntries_.find(rest.substr(0, slash));
    if (it == dirEntries_.end()) return std::nullopt;
    std::string backing = it->second;
    std::size_t pos = slash + 1;
    while (pos <= rest.size()) {
        std::size_t end = rest.find('/', pos);
        if (end == std::string::npos) end = rest.size();
        // Empty parts are skipped, so "photos/" and "photos//p.jpg" work. Joining part by part
        // lets the backing file system use its own separator.
        if (end > pos) backing = backingFS_->joinPath(backing, rest.substr(pos, end - pos));
        pos = end + 1;
    }
    return backing;
}

std::unique_ptr<Walker> VirtualFileSystem::walk(const std::string& top) const {
    if (normPath(top) != rootPath()) return std::make_unique<EmptyWalker>();
    return std::make_unique<VirtualWalker>(*this);
}

namespace {

// The root has no backing path, so stat, open, openListed and getSize throw for it, while exists
// and isDir answer for it themselves.
std::string mustResolve(const VirtualFileSystem& fs, const std::string& path) {
    auto backing = fs.resolve(path);
    if (!backing) throw NotFoundError("Virtual path not found: " + path);
    return *backing;
}

} // namespace

Stat VirtualFileSystem::stat(const std::string& path) const {
    return backingFS_->stat(mustResolve(*this, path));
}

std::unique_ptr<InputStream> VirtualFileSystem::open(const std::string& path) const {
    return backingFS_->open(mustResolve(*this, path));
}

std::unique_ptr<InputStream>
VirtualFileSystem::openListed(const std::string& path,
                              const std::optional<FileIdentity>& identity) const {
    // The identity is handed on unchanged; only the path needs translating.
    return backingFS_->openListed(mustResolve(*this, path), identity);
}

std::uint64_t VirtualFileSystem::getSize(const std::string& path) const {
    return backingFS_->getSize(mustResolve(*this, path));
}

bool VirtualFileSystem::exists(const std::string& path) const {
    if (normPath(path) == rootPath()) return true;
    auto backing = resolve(path);
    // Asks the backing file system each time, so a given path deleted since construction is
    // reported missing although the root still lists it.
    return backing && backingFS_->exists(*backing);
}

bool VirtualFileSystem::isFile(const std::string& path) const {
    if (normPath(path) == rootPath()) return false;
    auto backing = resolve(path);
    return backing && backingFS_->isFile(*backing);
}

bool VirtualFileSystem::isDir(const std::string& path) const {
    if (normPath(path) == rootPath()) return true;
    auto backing = resolve(path);
    return backing && backingFS_->isDir(*backing);
}

// An empty parent means the root, so joining "" and "a.txt" gives "/archive/a.txt".
std::string VirtualFileSystem::joinPath(const std::string& parent, const std::string& name) const {
    return withoutTrailingSlashes(normPath(parent)) + "/" + name;
}

std::string VirtualFileSystem::relPath(const std::string& path, const std::string& base) const {
    std::string p = normPath(path);
    std::string b = withoutTrailingSlashes(normPath(base));
    if (p == b) return "";
    // The slash test keeps "/archive/photos2" from counting as below "/archive/photos". A path
    // outside the base is returned whole without its leading slashes: "/archive/a.txt" against
    // "/archive/photos" gives "archive/a.txt".
    if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/')
        return p.substr(b.size() + 1);
    std::size_t first = p.find_first_not_of('/');
    return first == std::string::npos ? "" : p.substr(first);
}

std::string VirtualFileSystem::normPath(const std::string& path) const {
    std::string p(trimView(path));
    std::string root = rootPath();
    // Only these exact spellings mean the root. "photos/p.jpg" becomes "/archive/photos/p.jpg",
    // while an absolute path, even "/archive/" with its trailing slash, is returned as it is.
    if (p.empty() || p == "." || p == "/" || p == rootName_ || p == root) return root;
    if (p.front() != '/') return root + "/" + p;
    return p;
}

std::string VirtualFileSystem::baseName(const std::string& path) const {
    std::string p = withoutTrailingSlashes(normPath(path));
    std::size_t cut = p.rfind('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string VirtualFileSystem::dirName(const std::string& path) const {
    std::string p = normPath(path);
    std::size_t cut = p.rfind('/');
    // The parent of "/archive" is "/", which normPath reads as the root again, so climbing never
    // yields an empty path; a loop that climbs has to stop at the root itself.
    if (cut == std::string::npos || cut == 0) return "/";
    return p.substr(0, cut);
}

std::optional<std::string> VirtualFileSystem::realPath(const std::string& path) const {
    auto backing = resolve(path);
    // Also covers the root, which exists only virtually and so has no real path.
    if (!backing) return std::nullopt;
    return backingFS_->realPath(*backing);
}

} // namespace pwk
