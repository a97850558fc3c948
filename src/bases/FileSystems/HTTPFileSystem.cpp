/*
 * Turns the slash paths of the FileSystem interface into the ids a VFS server gives its entries,
 * and asks the server about those ids over HTTP. The constructor parses the address and fetches
 * /meta, which supplies the root id that path lookups start from. A path goes through idForPath to
 * an id, and the id goes on to statById or, for content, to HttpFile. HttpWalker lists by id
 * directly and stores what it finds through remember, so later calls on walked paths need fewer
 * requests. Both caches are guarded by cacheMutex_, which is held for map access only and not
 * while a request runs.
 */
#include "bases/FileSystems/HTTPFileSystem.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>

#include "bases/FileSystems/VfsHttpFile.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.FileSystems.HTTPFileSystem");
    return l;
}

// Deeper than any folder a local disk holds: a listing past it is a server that never ends.
constexpr std::size_t MAX_WALK_DEPTH = 1024;

// A remote name made harmless for a log or console line: C0, DEL and C1 controls as escapes.
std::string printable(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(name[i + 1]) <= 0x9f)
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(name[++i]));
        else if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Outer whitespace and empty pieces are dropped, so "/a//b/" gives a and b, and "/" gives an empty
// list. Pieces such as ".." are kept as plain names.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::string_view rest = trimView(path);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// Joins the first `count` parts, which must not exceed parts.size(). A count of 0 gives "/", so
// the result is always a rooted path.
std::string joinComponents(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += "/" + parts[i];
    return out.empty() ? "/" : out;
}

// The id is whatever text the server chose, so it is encoded: a raw "&" or "#" in it would end the
// parameter early.
std::string queryId(const std::string& route, const std::string& id) {
    return route + "?id=" + percentEncode(id, "", true);
}

// Ids are texts; a server that sends numbers is read the same way.
std::optional<std::string> idText(const Value& v) {
    if (v.isString()) return v.asString();
    if (v.isInt()) return std::to_string(v.asInt());
    return std::nullopt;
}

// No disk holds a file past 2^62 bytes, and the bound leaves the archive room to add several
// of them and its own records without passing a signed 64-bit size.
constexpr std::uint64_t MAX_REMOTE_FILE_SIZE = std::uint64_t{1} << 62;
// How much of an unusable size and of the entry's path the refusal shows.
constexpr std::size_t SIZE_TEXT_SHOWN = 40;
constexpr std::size_t PATH_SHOWN = 200;

// The start of a text for a one-line message, cut outside a UTF-8 sequence.
std::string shownStart(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte to be dropped. While it is a continuation byte the cut lies
    // inside a character, so it moves back to that character's lead byte. With limit 200 and a
    // three-byte character at 199 to 201, the cut ends at 199. The dots come on top of the limit.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut) + "...";
}

// A file's size as the server gives it: a whole number of bytes from 0 to the bound, or none
// (0). Anything else would wrap or be undefined in the archive's arithmetic.
std::optional<std::uint64_t> usableSize(const Value& size) {
    if (size.isNull()) return 0;
    if (size.isInt()) {
        std::int64_t n = size.asInt();
        if (n < 0 || static_cast<std::uint64_t>(n) > MAX_REMOTE_FILE_SIZE) return std::nullopt;
        return static_cast<std::uint64_t>(n);
    }
    // A size such as 1024.0 is accepted as 1024, while 1.5 fails the trunc test. The range test
    // has to come before the cast, because converting a double that does not fit the integer type
    // is undefined.
    if (size.isDouble()) {
        double d = size.asDouble();
        // The comparisons fail for NaN; the bound is a power of two, so exact as a double.
        if (!(d >= 0 && d <= static_cast<double>(MAX_REMOTE_FILE_SIZE)) || std::trunc(d) != d)
            return std::nullopt;
        return static_cast<std::uint64_t>(d);
    }
    return std::nullopt;
}

// `where` names the entry in the refusal.
Stat statFrom(const Dict& d, const std::string& where) {
    Stat s;
    Value isDir = d.get("isDir");
    // Only a real boolean true makes a folder; anything else is read as a file and must then pass
    // the size check. A folder's size is not looked at, so an odd value there refuses nothing.
    s.isDir = isDir.isBool() && isDir.asBool();
    if (!s.isDir) {
        Value size = d.get("size");
        std::optional<std::uint64_t> bytes = usableSize(size);
        if (!bytes) {
            std::string shown =
                shownStart(printable(toJson(size, JSON_COMPACT_ASCII)), SIZE_TEXT_SHOWN);
            // The fixed sentence is translated first and filled in afterwards, so the lookup text
            // stays the same for every entry.
            throw PlainError(replaceAll(
                replaceAll(translateText("The VFS server gives {name} the size {size}, which is "
                                         "not a whole number of bytes from 0 to 2^62"),
                           "{name}", shownStart(printable(where), PATH_SHOWN)),
                "{size}", shown));
        }
        s.size = *bytes;
    }
    Value mtime = d.get("mtime");
    if (mtime.isInt() || mtime.isDouble()) s.mtime = mtime.asDouble();
    return s;
}

std::string errorText(const Dict& d, const std::string& fallback) {
    Value e = d.get("error");
    if (e.isString() && !e.asString().empty()) return e.asString();
    return fallback;
}

// A server's listing can name a folder it has listed already (its own id, an ancestor's), or
// nest without end: the walk enters each folder id once and stops at a depth bound.
class HttpWalker : public Walker {
public:
    HttpWalker(const HTTPFileSystem& fs, std::string top, std::string topId) : fs_(fs) {
        // The id is copied into seen_ before the next line moves it away, so these two steps
        // cannot be swapped. Recording the top here keeps a listing below from entering it a
        // second time.
        seen_.insert(topId);
        stack_.push_back({std::move(top), std::move(topId), 0});
    }

    // Each call first queues the subfolders of the entry returned last time, then lists folders
    // until one can be read. Queuing late lets the consumer remove or reorder dirNames between
    // calls. The returned pointer refers to current_, which the next call overwrites.
    WalkEntry* next() override {
        if (haveCurrent_) {
            haveCurrent_ = false;
            // The descent follows the names the consumer left, the last one first.
            for (const std::string& name : current_.dirNames) {
                // A name the consumer added itself has no id here and is skipped.
                auto it = childIds_.find(name);
                if (it == childIds_.end()) continue;
                std::string childPath = fs_.joinPath(current_.dirPath, name);
                // Ids are marked when queued rather than when listed, so two siblings with the
                // same id cannot both be waiting on the stack: the first in dirNames is entered,
                // the second only logged.
                if (!seen_.insert(it->second).second) {
                    log().warning("Not entering {}: the server lists a folder there that the "
                                  "walk has entered already",
                                  printable(childPath));
                    continue;
                }
                // The top has depth 0, so a folder at depth 1024 is still entered and one at 1025
                // ends the walk with an exception.
                if (currentDepth_ + 1 > MAX_WALK_DEPTH)
                    throw RuntimeError(fmt::format("Remote folder nested deeper than {} levels: {}",
                                                   MAX_WALK_DEPTH, printable(childPath)));
                stack_.push_back({std::move(childPath), it->second, currentDepth_ + 1});
            }
        }
        // The stack is last in, first out: for dirNames a, b the whole tree below b is walked
        // before a.
        while (!stack_.empty()) {
            Pending top = std::move(stack_.back());
            stack_.pop_back();
            // An unreadable top leaves nothing to walk, so its error goes to the caller. Further
            // down, a status or not-found error costs only that folder, and the loop goes on with
            // the next one waiting. Other exceptions end the walk.
            bool isTop = first_;
            first_ = false;
            std::vector<VfsEntry> entries;
            try {
                entries = fs_.listById(top.id, top.path);
            } catch (const vfs::HttpStatusError& e) {
                if (isTop) throw;
                log().warning("Cannot read directory {}: {}", printable(top.path), e.what());
                continue;
            } catch (const NotFoundError& e) {
                if (isTop) throw;
                log().warning("Cannot read directory {}: {}", printable(top.path), e.what());
                continue;
            }
            current_ = WalkEntry{};
            current_.dirPath = top.path;
            currentDepth_ = top.depth;
            childIds_.clear();
            const auto& filter = fs_.excludeFilter();
            for (const VfsEntry& e : entries) {
                // The filter sees the bare name, not the path. An excluded folder gets into
                // neither dirNames nor childIds_, so nothing below it is ever requested.
                if (filter && !filter->empty() && filter->matches(e.name)) continue;
                std::string childPath = fs_.joinPath(top.path, e.name);
                if (e.stat.isDir) {
                    fs_.remember(childPath, e.id, std::nullopt);
                    current_.dirNames.push_back(e.name);
                    // emplace keeps the first id when a listing repeats a name, which agrees with
                    // remember and with the first match taken in idForPath.
                    childIds_.emplace(e.name, e.id);
                } else {
                    // A file's status is cached along with its id, so a later stat or open of this
                    // path needs no /stat request. Folders are remembered by id alone.
                    fs_.remember(childPath, e.id, e.stat);
                    current_.fileNames.push_back(e.name);
                }
            }
            haveCurrent_ = true;
            return &current_;
        }
        return nullptr;
    }

private:
    struct Pending {
        std::string path;
        std::string id;
        std::size_t depth;
    };

    // Held by reference, so the file system must outlive the walker.
    const HTTPFileSystem& fs_;
    std::vector<Pending> stack_;
    std::set<std::string> seen_; // folder ids entered or about to be
    // Ids of the subfolders in current_ only, by name; cleared whenever a new entry is built.
    std::map<std::string, std::string> childIds_;
    WalkEntry current_;
    std::size_t currentDepth_ = 0;
    bool haveCurrent_ = false;
    bool first_ = true;
};

} // namespace

bool isSafeRemoteName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

vfs::Endpoint HTTPFileSystem::parseUri(const std::string& vfsUri, double timeout) {
    auto invalid = [&] { return ValueError("Invalid vfs URI: " + vfsUri); };
    std::string uri = vfsUri.find("://") == std::string::npos ? "http://" + vfsUri : vfsUri;
    std::string_view rest(uri);
    rest.remove_prefix(rest.find("://") + 3);
    std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));

    vfs::Endpoint ep;
    ep.timeout = timeout;
    std::optional<std::string> user, password;
    // The last "@" ends the credentials and the first colon splits them, so a password may contain
    // both characters: "bob:a:b@host:80" gives the password "a:b".
    if (auto at = netloc.rfind('@'); at != std::string_view::npos) {
        std::string_view info = netloc.substr(0, at);
        netloc.remove_prefix(at + 1);
        auto colon = info.find(':');
        user = std::string(info.substr(0, colon));
        if (colon != std::string_view::npos) password = std::string(info.substr(colon + 1));
    }
    std::string_view portText;
    // An IPv6 host contains colons, so its brackets mark where it ends; they are not kept in
    // ep.host. Only a colon may follow the closing bracket, and a missing port is refused below.
    if (!netloc.empty() && netloc.front() == '[') {
        auto close = netloc.find(']');
        if (close == std::string_view::npos) throw invalid();
        ep.host = std::string(netloc.substr(1, close - 1));
        std::string_view after = netloc.substr(close + 1);
        if (!after.empty() && after.front() != ':') throw invalid();
        if (!after.empty()) portText = after.substr(1);
    } else {
        auto colon = netloc.find(':');
        ep.host = std::string(netloc.substr(0, colon));
        if (colon != std::string_view::npos) portText = netloc.substr(colon + 1);
    }
    ep.host = asciiLower(ep.host);
    // The whole text must be a number: "80x" stops before the x and is refused, 65536 parses but
    // fails the range test, and a longer number that overflows sets ec.
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ep.host.empty() || portText.empty() || ec != std::errc() ||
        p != portText.data() + portText.size() || port == 0 || port > 65535)
        throw invalid();
    ep.port = static_cast<std::uint16_t>(port);

    // Credentials from the environment apply only when the address has no password or an empty
    // one. They replace the user name too: "bob@host:80" with just the password variable set logs
    // in as "user". Without that variable, the user from the address stays.
    if (!password || password->empty()) {
        password = getEnvRaw("PWK_VFS_AUTH_PASSWORD");
        if (password && !password->empty()) {
            auto envUser = getEnvRaw("PWK_VFS_AUTH_USER");
            user = envUser && !envUser->empty() ? *envUser : "user";
        }
    }
    ep.username = user;
    ep.password = password;
    return ep;
}

HTTPFileSystem::HTTPFileSystem(const std::string& vfsUri, double timeout,
                               std::shared_ptr<const ExcludeFilter> excludeFilter)
    : pool_(std::make_shared<vfs::HttpSessionPool>(parseUri(vfsUri, timeout))),
      filter_(std::move(excludeFilter)) {
    Value meta = pool_->lease()->getJson("/meta");
    if (!meta.isDict()) throw RuntimeError("meta request failed");
    const Dict& d = meta.asDict();
    if (!d.get("ok").truthy()) throw RuntimeError(errorText(d, "meta request failed"));
    Value name = d.get("folderName");
    rootName_ = name.isString() ? name.asString() : "";
    // The name becomes the archive's root folder: a server's name must not climb out of it.
    if (!isSafeRemoteName(rootName_)) {
        if (!rootName_.empty())
            log().warning("Ignoring unusable root name from server: {}", printable(rootName_));
        rootName_ = "folder";
    }
    // Path lookups start from this id, so construction fails without it. A number is accepted, 0
    // included, as the text "0".
    auto rootId = idText(d.get("rootId"));
    if (!rootId || rootId->empty()) throw RuntimeError("Server did not provide rootId");
    rootId_ = *rootId;
    Value isDir = d.get("rootIsDir");
    // A root without a boolean flag counts as a folder, unlike a listed entry, which counts as a
    // file.
    rootIsDir_ = isDir.isBool() ? isDir.asBool() : true;
    // Seeds the cache so that looking up "/" needs no request.
    pathToId_["/"] = rootId_;
}

std::vector<VfsEntry> HTTPFileSystem::listById(const std::string& id,
                                               const std::string& dirPath) const {
    Value answer = pool_->lease()->getJson(queryId("/list", id));
    if (!answer.isDict()) throw RuntimeError("list failed");
    const Dict& d = answer.asDict();
    if (!d.get("ok").truthy()) throw RuntimeError(errorText(d, "list failed"));
    std::vector<VfsEntry> out;
    Value entries = d.get("entries");
    // An answer without a list of entries reads as an empty folder. Below, an entry lacking an id
    // or a text name is skipped without a log line, but an unusable size throws and so gives up
    // the whole listing.
    if (!entries.isList()) return out;
    for (const Value& v : entries.asList()) {
        if (!v.isDict()) continue;
        const Dict& e = v.asDict();
        auto entryId = idText(e.get("id"));
        Value name = e.get("name");
        if (!entryId || !name.isString()) continue;
        if (!isSafeRemoteName(name.asString())) {
            log().warning("Skipping unusable name from server: {}", printable(name.asString()));
            continue;
        }
        out.push_back({*entryId, name.asString(), statFrom(e, joinPath(dirPath, name.asString()))});
    }
    return out;
}

void HTTPFileSystem::remember(const std::string& path, const std::string& id,
                              const std::optional<Stat>& stat) const {
    std::lock_guard lock(cacheMutex_);
    // emplace never overwrites, so the first id stored for a path and the first status stored for
    // an id stay for the object's lifetime. Statuses are keyed by id, so paths that share an id
    // share one status.
    pathToId_.emplace(path, id);
    if (stat) statCache_.emplace(id, *stat);
}

std::string HTTPFileSystem::idForPath(const std::string& path) const {
    std::string norm = normPath(path);
    {
        std::lock_guard lock(cacheMutex_);
        if (auto it = pathToId_.find(norm); it != pathToId_.end()) return it->second;
    }
    std::vector<std::string> parts = components(norm);
    std::string id = rootId_;
    // Resolves one component per round, going to the server only for prefixes not cached yet. For
    // "/a/b/c" with "/a" known, it lists a to find b and then b to find c. The exclude filter
    // plays no part here, so an excluded name still resolves.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string prefix = joinComponents(parts, i + 1);
        {
            std::lock_guard lock(cacheMutex_);
            if (auto it = pathToId_.find(prefix); it != pathToId_.end()) {
                id = it->second;
                continue;
            }
        }
        std::vector<VfsEntry> entries;
        try {
            // At this point id belongs to the folder holding parts[i], and the first i parts are
            // that folder's path.
            entries = listById(id, joinComponents(parts, i));
        } catch (const vfs::HttpStatusError& e) {
            // A component below a file, or a directory deleted since: the path is not there.
            if (e.status() == 400 || e.status() == 404) throw FileNotFoundError(ENOENT, norm);
            throw;
        }
        std::optional<std::string> found;
        for (const VfsEntry& e : entries)
            if (e.name == parts[i]) {
                found = e.id;
                break;
            }
        if (!found) throw FileNotFoundError(ENOENT, norm);
        id = *found;
        remember(prefix, id, std::nullopt);
    }
    return id;
}

// Only successful answers are cached, so an id that failed is asked about again on the next call.
Stat HTTPFileSystem::statById(const std::string& id, const std::string& path) const {
    {
        std::lock_guard lock(cacheMutex_);
        if (auto it = statCache_.find(id); it != statCache_.end()) return it->second;
    }
    std::string route = queryId("/stat", id);
    Value answer;
    try {
        answer = pool_->lease()->getJson(route);
    } catch (const vfs::HttpStatusError& e) {
        // The server's answer for a path deleted since its id was handed out.
        if (e.status() == 404) throw FileNotFoundError(ENOENT, e.what());
        throw;
    }
    if (!answer.isDict()) throw FileNotFoundError(ENOENT, "stat failed");
    const Dict& d = answer.asDict();
    if (!d.get("ok").truthy()) throw FileNotFoundError(ENOENT, errorText(d, "stat failed"));
    Stat s = statFrom(d, path.empty() ? "id " + id : path);
    // The lock is taken again because the request ran without it. If another thread stored a
    // status meanwhile, that one stays cached and this call still returns its own.
    std::lock_guard lock(cacheMutex_);
    statCache_.emplace(id, s);
    return s;
}

std::unique_ptr<Walker> HTTPFileSystem::walk(const std::string& top) const {
    std::string norm = normPath(top);
    // The id is looked up here, so a missing top throws from walk and not from the first next.
    return std::make_unique<HttpWalker>(*this, norm, idForPath(norm));
}

Stat HTTPFileSystem::stat(const std::string& path) const {
    return statById(idForPath(path), messagePath(path));
}

std::unique_ptr<InputStream> HTTPFileSystem::open(const std::string& path) const {
    std::string id = idForPath(path);
    Stat s = statById(id, messagePath(path));
    if (s.isDir) throw IsADirectoryError("[Errno 21] Is a directory: '" + path + "'");
    // The size comes from the status, which may be cached from an earlier walk. The lease moves
    // into the file, which keeps its connection for as long as it holds it.
    return std::make_unique<vfs::HttpFile>(pool_->lease(), id, s.size);
}

// Only NotFoundError means absent. Other exceptions reach the caller instead of passing for a
// missing path; isFile and isDir follow the same rule.
bool HTTPFileSystem::exists(const std::string& path) const {
    try {
        stat(path);
        return true;
    } catch (const NotFoundError&) {
        return false;
    }
}

bool HTTPFileSystem::isFile(const std::string& path) const {
    try {
        return !stat(path).isDir;
    } catch (const NotFoundError&) {
        return false;
    }
}

bool HTTPFileSystem::isDir(const std::string& path) const {
    try {
        return stat(path).isDir;
    } catch (const NotFoundError&) {
        return false;
    }
}

std::string HTTPFileSystem::messagePath(const std::string& path) const {
    std::string norm = normPath(path);
    // A bare "/" would tell the reader of a message little, so the root goes by its name.
    return norm == "/" ? rootName_ : norm;
}

std::uint64_t HTTPFileSystem::getSize(const std::string& path) const { return stat(path).size; }

// Produces the form used as cache key: "photos//a.jpg/" becomes "/photos/a.jpg". A lone "." means
// the root; dots anywhere else are left as they are.
std::string HTTPFileSystem::normPath(const std::string& path) const {
    if (trimView(path) == ".") return "/";
    std::vector<std::string> parts = components(path);
    return joinComponents(parts, parts.size());
}

std::string HTTPFileSystem::joinPath(const std::string& parent, const std::string& name) const {
    std::string p = normPath(parent);
    return p == "/" ? "/" + name : p + "/" + name;
}

std::string HTTPFileSystem::relPath(const std::string& path, const std::string& base) const {
    std::string p = normPath(path), b = normPath(base);
    if (p == b) return "";
    if (b == "/") return p.substr(1);
    // The slash belongs to the comparison, so "/ab" does not count as lying below "/a". "/a/b"
    // against "/a" gives "b"; a path outside the base comes back whole, less its leading slash.
    if (p.compare(0, b.size() + 1, b + "/") == 0) return p.substr(b.size() + 1);
    return p.substr(1);
}

std::string HTTPFileSystem::baseName(const std::string& path) const {
    std::vector<std::string> parts = components(path);
    return parts.empty() ? "" : parts.back();
}

std::string HTTPFileSystem::dirName(const std::string& path) const {
    std::vector<std::string> parts = components(path);
    // The root is its own parent, so both "/" and "/a" give "/".
    if (parts.size() <= 1) return "/";
    return joinComponents(parts, parts.size() - 1);
}

std::optional<std::string> HTTPFileSystem::realPath(const std::string& path) const {
    log().debug("[HTTPFileSystem] realPath not supported for remote filesystem: {}", path);
    return std::nullopt;
}

} // namespace pwk
