#pragma once

// Serves one local file or folder over the VFS protocol, so that another run of the program
// can read it through a vfs:// address. Files and directories are named by short numeric ids
// handed out as listings show them; file contents are read with byte ranges.
//
//   VFSServer server("/data/photos", "127.0.0.1", 0, "pwk", "secret");
//   server.start();                       // serves on its own thread
//   std::string uri = server.clientUri(); // "vfs://127.0.0.1:41234"
//   ...
//   server.stop();

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bases/Http/HTTPAuth.h"
#include "bases/VFS/Types.h"

namespace pwk {

namespace http {
class HttpServer;
}

class VFSServer {
public:
    // Fails with ValueError "Path does not exist: {rootPath}"; binding errors (a busy port)
    // surface here as OSError.
    explicit VFSServer(const std::string& rootPath, const std::string& host = DEFAULT_VFS_HOST,
                       std::uint16_t port = DEFAULT_VFS_PORT,
                       std::optional<std::string> authUser = std::nullopt,
                       std::optional<std::string> authPassword = std::nullopt);
    ~VFSServer();
    VFSServer(const VFSServer&) = delete;
    VFSServer& operator=(const VFSServer&) = delete;

    const std::string& rootPath() const { return rootPath_; }
    bool isFile() const { return isFile_; }
    const std::string& host() const { return host_; }
    const HTTPAuth& auth() const { return auth_; }
    const std::string& rootId() const { return rootId_; }
    VfsIdTable& ids() { return ids_; }

    // The base name of the root, "folder" when it has none.
    std::string rootName() const;
    // "vfs://{host}:{port}"; RuntimeError "Server not started" before start().
    std::string clientUri() const;
    std::uint16_t actualPort() const;
    // The bound port, also before start().
    std::uint16_t boundPort() const;

    // Serves on the calling thread when `blocking` (until stop() from another thread), else on
    // a thread of its own. RuntimeError "Server already started" when running.
    void start(bool blocking = false);
    // Stops accepting and cuts the open connections; waits briefly for the serving thread.
    void stop();
    bool running() const;

private:
    std::string rootPath_;
    bool isFile_ = false;
    std::string host_;
    HTTPAuth auth_;
    VfsIdTable ids_;
    std::string rootId_;
    std::unique_ptr<http::HttpServer> core_;
    mutable std::mutex stateMutex_;
    bool running_ = false;
    bool started_ = false;
    std::jthread servingThread_;
};

} // namespace pwk
