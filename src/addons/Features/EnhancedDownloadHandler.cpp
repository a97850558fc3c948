/*
 * Both hooks read the receipt message from the manager at each call: the page receives it, and the
 * completion reply asks for confirmation while one is set, calling next only when there is none.
 */
#include "addons/Features/EnhancedDownloadHandler.h"

#include "addons/Features/FeatureManager.h"
#include "bases/Server/DownloadPage.h"
#include "bases/Utils/Json.h"

namespace pwk {

void EnhancedDownloadHandler::fillPageData(DownloadHandler&, DownloadPageData& data) {
    data.receiptConfirmMessage = manager_.shareValues().receiptConfirmMessage;
}

std::pair<std::string, std::string>
EnhancedDownloadHandler::completeResponse(DownloadHandler&, const Dict&, const CompleteNext& next) {
    auto message = manager_.shareValues().receiptConfirmMessage;
    if (!message) return next();
    return {toJson(Dict{{"confirmRequired", true}, {"message", *message}}, JSON_SPACED_ASCII),
            "application/json; charset=utf-8"};
}

} // namespace pwk
