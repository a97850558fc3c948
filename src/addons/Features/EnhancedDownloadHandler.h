#pragma once

// The feature addon's extension of the sharing server's handler: the download page's receipt
// confirmation and the matching reply of POST /complete.

#include <string>
#include <utility>

#include "bases/Server/DownloadHandler.h"

namespace pwk {

class FeatureManager;

class EnhancedDownloadHandler : public DownloadHandler::Extension {
public:
    explicit EnhancedDownloadHandler(FeatureManager& manager) : manager_(manager) {}

    // The page gets the share's confirm message (or null).
    void fillPageData(DownloadHandler& handler, DownloadPageData& data) override;
    // With a confirm message: {"confirmRequired": true, "message": ...} as JSON; else the base.
    std::pair<std::string, std::string> completeResponse(DownloadHandler& handler,
                                                         const Dict& data,
                                                         const CompleteNext& next) override;

private:
    FeatureManager& manager_;
};

} // namespace pwk
