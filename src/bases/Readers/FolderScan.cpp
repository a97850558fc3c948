#include "bases/Readers/FolderScan.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "bases/FileSystems/FileSystem.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/ZipLayout.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() {
    static Logger& l = getLogger("bases.Readers.ZipDirSourceReader");
    return l;
}

// Reports finish however the scan ends.
struct ScanReport {
    SourceReaderProgressReporter* reporter;
    explicit ScanReport(SourceReaderProgressReporter* r) : reporter(r) {
        if (reporter) reporter->start("scan", std::nullopt, "entries");
    }
    ~ScanReport() {
        if (!reporter) return;
        try {
            reporter->finish();
        } catch (...) {
        }
    }
};

std::string archiveRelative(const std::string& rel) {
    std::string out;
    std::size_t from = 0;
    while (from <= rel.size()) {
        std::size_t cut = rel.find('/', from);
        if (cut == std::string::npos) cut = rel.size();
        if (!out.empty()) out += '/';
        out += archiveComponent(rel.substr(from, cut - from));
        from = cut + 1;
    }
    return out;
}

} // namespace

std::string archiveComponent(const std::string& name) {
    if (name.find('\\') == std::string::npos) return name;
    std::string split;
    bool unsafe = false;
    std::size_t from = 0;
    while (true) {
        std::size_t cut = name.find('\\', from);
        std::string part =
            name.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        if (part.empty() || part == "." || part == "..") unsafe = true;
        split += part;
        if (cut == std::string::npos) break;
        split += '/';
        from = cut + 1;
    }
    if (!unsafe) return split;
    std::string kept = name;
    std::replace(kept.begin(), kept.end(), '\\', '_');
    logger().warning("Name {} would give an unsafe path in the archive; stored as {}", name, kept);
    return kept;
}

void checkEntryName(const std::string& arcname) {
    if (!isValidUtf8(arcname))
        throw ValueError("Cannot encode entry name as UTF-8: " + replaceInvalidUtf8(arcname));
}

namespace {

// How much of an unusable name a warning shows.
constexpr std::size_t NAME_START_SHOWN = 200;

std::string nameStart(const std::string& name) {
    if (name.size() <= NAME_START_SHOWN) return name;
    std::size_t cut = NAME_START_SHOWN;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return name.substr(0, cut) + "...";
}

// A name for a console line: control characters (C0, DEL, C1) as escapes, so a file's name
// cannot drive the terminal.
std::string shownOnConsole(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(name[++i]));
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += name[i];
        }
    }
    return out;
}

// The console tells of paths left out once for the same outcome, though every pass of a
// compressed archive scans again.
std::string& lastToldLeftOut() {
    static std::string told;
    return told;
}
std::mutex& leftOutMutex() {
    static std::mutex m;
    return m;
}

// What the scan leaves out: names the archive cannot hold (each with a warning) and paths too
// long for the file system (one line at the end, naming the first, with the count of every
// entry left out, those below a left-out folder included).
class LeftOut {
public:
    explicit LeftOut(const FileSystem& fs) : fs_(fs), pathLimit_(fs.pathLimit()) {}

    // Whether the member `arcname`, the entry `name` of the listed folder `parent`, can go into
    // the archive.
    bool keep(const std::string& arcname, const std::string& parent, const std::string& name,
              const std::string& fsPath, bool isDir) {
        if (fsPath.size() > pathLimit_) {
            if (tooLong_++ == 0) firstTooLong_ = fsPath;
            if (isDir) {
                if (auto below = fs_.countBelow(parent, name))
                    tooLong_ += *below;
                else
                    ++uncounted_;
            }
            return false;
        }
        if (arcname.size() > zip::NAME_LIMIT) {
            logger().warning("Skipping a name too long for the archive ({} bytes): {}",
                             arcname.size(), nameStart(arcname));
            return false;
        }
        return true;
    }

    void report() const {
        if (tooLong_ == 0) return;
        const char* line = uncounted_ == 0
                               ? N_("Left out {count} path(s) longer than the file system takes "
                                    "({limit} bytes), the first: {path}")
                               : N_("Left out {count} path(s) longer than the file system takes "
                                    "({limit} bytes) and everything below {folders} of them, "
                                    "the first: {path}");
        // The log keeps the English line; the console shows it in the user's language.
        logger().warning("{}", filled(line));
        std::string text = filled(translateText(line));
        std::lock_guard lock(leftOutMutex());
        if (lastToldLeftOut() == text) return;
        lastToldLeftOut() = text;
        flushPrint(text);
    }

private:
    std::string filled(std::string line) const {
        line = replaceAll(std::move(line), "{count}", std::to_string(tooLong_));
        line = replaceAll(std::move(line), "{limit}", std::to_string(pathLimit_));
        line = replaceAll(std::move(line), "{folders}", std::to_string(uncounted_));
        return replaceAll(std::move(line), "{path}", shownOnConsole(nameStart(firstTooLong_)));
    }

    const FileSystem& fs_;
    std::size_t pathLimit_;
    std::uint64_t tooLong_ = 0;
    std::uint64_t uncounted_ = 0; // left-out folders whose contents could not be counted
    std::string firstTooLong_;
};

} // namespace

namespace {

// The walk itself, its progress shown until it ends.
std::vector<RawEntry> walkFolder(const FileSystem& fileSystem, bool flatRoot,
                                 SourceReaderProgressReporter* progressReporter, LeftOut& leftOut) {
    ScanReport report(progressReporter);
    std::vector<RawEntry> entries;
    const std::string root = fileSystem.rootPath();
    const std::string rootName = archiveComponent(fileSystem.rootName());
    std::int64_t processedBytes = 0;
    auto walker = fileSystem.walk(root);
    while (WalkEntry* dir = walker->next()) {
        Interrupt::throwIfRequested();
        std::sort(dir->dirNames.begin(), dir->dirNames.end());
        std::sort(dir->fileNames.begin(), dir->fileNames.end());
        std::string rel = fileSystem.relPath(dir->dirPath, root);
        std::string prefix = flatRoot ? "" : rootName + "/";
        if (!rel.empty()) prefix += archiveRelative(rel) + "/";
        std::size_t before = entries.size();
        // A folder left out is not entered either.
        std::vector<std::string> entered;
        for (const auto& name : dir->dirNames) {
            RawEntry e;
            e.path = fileSystem.joinPath(dir->dirPath, name);
            e.arcname = prefix + archiveComponent(name) + "/";
            e.isDir = true;
            if (!leftOut.keep(e.arcname, dir->dirPath, name, *e.path, true)) continue;
            entered.push_back(name);
            entries.push_back(std::move(e));
        }
        dir->dirNames = std::move(entered);
        for (const auto& name : dir->fileNames) {
            Interrupt::throwIfRequested();
            RawEntry e;
            e.fsPath = fileSystem.joinPath(dir->dirPath, name);
            e.arcname = prefix + archiveComponent(name);
            if (!leftOut.keep(e.arcname, dir->dirPath, name, *e.fsPath, false)) continue;
            e.path = fileSystem.realPath(*e.fsPath);
            try {
                Stat st = fileSystem.stat(*e.fsPath);
                e.size = st.size;
                e.mtime = st.mtime;
                e.identity = st.identity;
            } catch (const OSError& err) {
                logger().warning("Cannot access file {}: {}", *e.fsPath, err.what());
            } catch (const NotFoundError& err) {
                logger().warning("Cannot access file {}: {}", *e.fsPath, err.what());
            }
            // Only a figure for the progress line: it stops at the top rather than wrap (the
            // archive's own sums refuse what passes it).
            if (__builtin_add_overflow(processedBytes, static_cast<std::int64_t>(e.size),
                                       &processedBytes))
                processedBytes = std::numeric_limits<std::int64_t>::max();
            entries.push_back(std::move(e));
        }
        if (progressReporter && entries.size() > before)
            progressReporter->advance(static_cast<std::int64_t>(entries.size() - before),
                                      processedBytes);
    }
    return entries;
}

} // namespace

std::vector<RawEntry> scanFolder(const FileSystem& fileSystem, bool flatRoot,
                                 SourceReaderProgressReporter* progressReporter) {
    LeftOut leftOut(fileSystem);
    std::vector<RawEntry> entries = walkFolder(fileSystem, flatRoot, progressReporter, leftOut);
    // After the progress line has gone, so the two do not share a line of the console.
    leftOut.report();
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RawEntry& a, const RawEntry& b) { return a.arcname < b.arcname; });
    return entries;
}

std::string messagePath(const RawEntry& entry) {
    if (entry.path) return *entry.path;
    return entry.fsPath.value_or(entry.arcname);
}

std::optional<std::string> changeAgainst(const RawEntry& entry, const Stat& st) {
    if (entry.isDir || !entry.fsPath) return std::nullopt;
    if (st.size != entry.size)
        return "File size changed during transfer: " + messagePath(entry) + " (expected " +
               std::to_string(entry.size) + ", got " + std::to_string(st.size) + ")";
    if (entry.mtime && st.mtime != entry.mtime)
        return "File modified during transfer: " + messagePath(entry) + " (mtime changed)";
    return std::nullopt;
}

std::optional<std::string> changeOf(const FileSystem& fileSystem, const RawEntry& entry,
                                    std::optional<Stat>* current) {
    if (entry.isDir || !entry.fsPath) return std::nullopt;
    try {
        Stat st = fileSystem.stat(*entry.fsPath);
        if (current) *current = st;
        return changeAgainst(entry, st);
    } catch (const NotFoundError&) {
        return "File disappeared during transfer: " + messagePath(entry);
    } catch (const OSError& e) {
        return "Cannot access file during transfer: " + messagePath(entry) + ": " + e.what();
    }
}

void reportChange(const RawEntry& entry, const std::optional<std::string>& change, bool strict) {
    if (!change) return;
    if (strict) {
        logger().error(*change);
        throw FolderChangedException(*change, messagePath(entry));
    }
    logger().warning(*change);
}

void checkUnchanged(const FileSystem& fileSystem, const RawEntry& entry, bool strict,
                    std::optional<Stat>* current) {
    reportChange(entry, changeOf(fileSystem, entry, current), strict);
}

} // namespace pwk
