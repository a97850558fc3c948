#pragma once

// The sharing server's request handler during a pull upload. The service's fetch of
// "/download" is the upload: when it starts the handler prints "Uploading to server"; once the
// whole content went out it ends the upload, waits for the service's validation, fills the
// pull's result and stops the server. A failed fetch also stops it. The fetch is no ordinary
// download: it fires no download events and does not count toward the download limit.
//
//   DownloadHandlerFactory handler = DownloadByUploadHandler::classFor(context);
//   handler = features->getDownloadHandlerClass(handler);   // extensions still apply
//
// Only the service's own requests, which bring the token its tell reply named in the header
// X-Upload-Pull-Token, get the content (GET and HEAD /download, /offer) or may post
// /shutdown; anyone else gets 403 with an empty body, and the upload waits on.
//
// Routes, under the share's identifier only:
//   HEAD /shutdown  403 with an empty body (the bare path is forbidden outright);
//   POST /shutdown  200 {"success": true}; a "message" is the service's error report: the
//                   error block, "Server error reported: {message}" and the share marked
//                   failed, once per run. The server goes on. A body that is not JSON: 400.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"

namespace pwk {

class PullUploadContext;

class DownloadByUploadHandler : public DownloadHandler {
public:
    DownloadByUploadHandler(Server& server, std::shared_ptr<PullUploadContext> context);

    // The handler class bound to `context`.
    static DownloadHandlerFactory classFor(std::shared_ptr<PullUploadContext> context);

    // POST /shutdown with its decoded body.
    void _handleShutdown(const Dict& data);
    // Sets the server's stop flag and shuts it down (from a connection thread).
    void _forceShutdown();

    void _handleStartDownloadActions(std::optional<std::uint64_t> size) override;
    void _handlePostDownloadActions(std::optional<std::uint64_t> size) override;
    void _handleDownloadExceptionActions(std::exception_ptr error) override;

    // Whether the current request brings the pull's token.
    bool _isServiceRequest() const;

    // Set by a shutdown request on this connection; nothing else reads it.
    bool shutdownPending() const { return shutdownPending_.load(); }
    const std::shared_ptr<PullUploadContext>& context() const { return context_; }

protected:
    void _buildRouteTables() override;
    bool _answersBadJsonWith400(const std::string& postPath) const override;

private:
    std::shared_ptr<PullUploadContext> context_;
    std::atomic<bool> shutdownPending_{false};
};

} // namespace pwk
