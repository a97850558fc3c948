/*
 * Puts an HTTP server core in front of one root path and runs it once. The constructor checks the
 * root, gives it the first id and creates the core, whose callback makes a VfsHandler for a
 * connection; the handler reads the root, credentials and id table back from this object. start()
 * serves on the caller's thread or its own, and stop() ends serving, joins that thread and closes
 * the sockets. The state mutex covers only the two flags and is released before the core serves or
 * stops.
 */
#include "bases/VFS/VFSServer.h"

#include <sys/stat.h>

#include <filesystem>

#include "bases/Http/HttpServer.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/VFS/VfsHandler.h"

namespace pwk {

namespace {

Logger& log() {
    static Logger& l = getLogger("bases.VFS.VFSServer");
    return l;
}

// Normalising keeps a trailing slash, so it is stripped here: "/data/x/../photos/" becomes
// "/data/photos", while "/" alone stays. Child paths are built by adding "/" and a name to this
// text.
std::string absoluteRoot(const std::string& path) {
    std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
    std::string text = p.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Connections wait at most this long for their next request.
constexpr std::chrono::seconds IDLE_TIMEOUT{60};
// GET requests carry no body; anything larger is refused rather than read.
constexpr std::size_t BODY_LIMIT = 64 * 1024;

} // namespace

VFSServer::VFSServer(const std::string& rootPath, const std::string& host, std::uint16_t port,
                     std::optional<std::string> authUser, std::optional<std::string> authPassword)
    : rootPath_(absoluteRoot(rootPath)),
      host_(host), auth_{std::move(authUser), std::move(authPassword)} {
    struct ::stat st {};
    if (::stat(rootPath_.c_str(), &st) != 0) throw ValueError("Path does not exist: " + rootPath_);
    isFile_ = S_ISREG(st.st_mode);
    // The table is still empty, so the root's id is "1".
    rootId_ = ids_.idFor(rootPath_);

    http::ServerOptions options;
    options.statusVersion = "HTTP/1.0";
    options.idleTimeout = IDLE_TIMEOUT;
    options.bodyLimit = BODY_LIMIT;
    options.pollInterval = std::chrono::milliseconds(100);
    core_ = std::make_unique<http::HttpServer>(
        host_, port,
        [this](const http::ConnectionInfo& info) -> std::unique_ptr<http::RequestHandler> {
            return std::make_unique<VfsHandler>(*this, info);
        },
        options,
        [](std::exception_ptr e, const http::ConnectionInfo& info) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                log().error("VFS connection from {} failed: {}", info.clientHost, ex.what());
            } catch (...) {
                log().error("VFS connection from {} failed", info.clientHost);
            }
        });
}

VFSServer::~VFSServer() {
    stop();
    // stop() returns early on a server that was never started, so the core made by the constructor
    // is closed here.
    if (core_) core_->close();
}

std::string VFSServer::rootName() const {
    std::string r = rootPath_;
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    auto cut = r.find_last_of('/');
    std::string name = cut == std::string::npos ? r : r.substr(cut + 1);
    return name.empty() ? "folder" : name;
}

std::uint16_t VFSServer::boundPort() const { return core_->port(); }

std::uint16_t VFSServer::actualPort() const {
    {
        std::lock_guard lock(stateMutex_);
        if (!started_) throw RuntimeError("Server not started");
    }
    return core_->port();
}

std::string VFSServer::clientUri() const {
    std::uint16_t port = actualPort();
    std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "vfs://" + host + ":" + std::to_string(port);
}

bool VFSServer::running() const {
    std::lock_guard lock(stateMutex_);
    return running_;
}

void VFSServer::start(bool blocking) {
    {
        std::lock_guard lock(stateMutex_);
        // started_ stays set after stop(), so a stopped server cannot be started again.
        if (running_ || started_) throw RuntimeError("Server already started");
        running_ = true;
        started_ = true;
    }
    // clientUri() takes stateMutex_ itself through actualPort(), so the block above must have
    // released it.
    log().info("VfsServer listening on {}", clientUri());
    if (blocking) {
        core_->serve();
        return;
    }
    // The socket listens since construction, so clients may connect as soon as this returns.
    servingThread_ = std::jthread([this] { core_->serve(); });
}

void VFSServer::stop() {
    {
        std::lock_guard lock(stateMutex_);
        if (!running_) return;
        // Clearing the flag under the lock lets one caller go on to the join; a second call
        // returns above.
        running_ = false;
    }
    core_->stop();
    if (servingThread_.joinable()) servingThread_.join();
    // Closes the listening socket and cuts the open keep-alive connections, which would
    // otherwise go on serving files after the stop; their threads end as their sockets do.
    core_->close();
}

} // namespace pwk
