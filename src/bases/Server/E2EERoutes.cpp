/*
 * Registers three handlers in the path maps of a DownloadHandler. Each looks up the server's
 * E2EEManager, answers 404 without it, and otherwise sends JSON built from the manager, the reader
 * or both. Manifest and init go on only when _requireShareAccess() returns true; when it returns
 * false they add no reply of their own. In tags and init a lost connection is closed, while other
 * exceptions go through answerFailure().
 */
#include "bases/Server/E2EERoutes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "bases/E2EE/E2EEManager.h"
#include "bases/Http/HttpServer.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"
#include "bases/Server/Types.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

using Query = DownloadHandler::Query;

Logger& log() {
    // The logger is looked up once, on the first call, and carries the download handler's name, so
    // messages from these routes appear under it.
    static Logger& l = getLogger("bases.Server.DownloadHandler");
    return l;
}

// The JSON carries sizes as signed 64-bit numbers, so one above INT64_MAX is held at that limit
// instead of turning negative. A reader without a known size gives nullopt, which the manifest
// replaces by UNKNOWN_FILE_SIZE and init hands on to handleInit().
std::optional<std::int64_t> fileSizeOf(const SourceReader& reader) {
    auto size = reader.size();
    if (!size) return std::nullopt;
    return *size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                         : static_cast<std::int64_t>(*size);
}

// A failure after the reply's head went out can only cut the connection.
void answerFailure(DownloadHandler& h, const char* context, const std::exception& e) {
    // While the head is unsent a full error reply is still possible; afterwards its status line
    // would be read as part of the body.
    if (!h.exchange().headSent())
        h.sendInternalError(context, e);
    else
        h.exchange().closeConnection();
}

void manifestRoute(DownloadHandler& h) {
    // It names the content and its size: for a recipient past the identifier and the checks.
    if (!h._requireShareAccess()) return;
    E2EEManager* e2ee = h.server.e2eeManager();
    const auto& reader = h.server.reader();
    if (!e2ee || !reader) {
        h._handle404("E2EE manifest requested on a share without E2EE");
        return;
    }
    Dict manifest{{"e2eeEnabled", true},
                  {"filename", reader->contentName()},
                  {"filesize", fileSizeOf(*reader).value_or(UNKNOWN_FILE_SIZE)},
                  {"chunkSize", static_cast<std::int64_t>(e2ee->chunkSize())}};
    h._sendBytes(toJson(manifest, JSON_SPACED_ASCII), "application/json");
}

// A query number as the tags route reads it: 0 when absent, ValueError when not a number.
std::int64_t tagsNumber(const Query& args, const std::string& key) {
    auto raw = DownloadHandler::queryValue(args, key);
    if (!raw) return 0;
    auto v = parseDecimal(*raw);
    // Text that is no number leaves by exception and so misses the 400 branch of tagsRoute(),
    // which handles absent, zero and negative counts.
    if (!v) throw ValueError("invalid literal for int() with base 10: '" + *raw + "'");
    return *v;
}

void tagsRoute(DownloadHandler& h, const Query& args) {
    E2EEManager* e2ee = h.server.e2eeManager();
    if (!e2ee) {
        h._handle404("E2EE tags requested on a share without E2EE");
        return;
    }
    try {
        std::int64_t count = tagsNumber(args, "count");
        // An absent count reads as 0 and is refused here too, so the cast to unsigned below sees
        // positive values only.
        if (count <= 0) {
            std::string raw = DownloadHandler::queryValue(args, "count").value_or("0");
            log().warning("Invalid count parameter: {}", http::escapeForLog(raw));
            h.sendError(400, "Invalid count parameter: " + raw);
            return;
        }
        // A negative start is raised to 0 before the cast to unsigned, where -1 would become 2^64
        // - 1.
        std::int64_t start = std::max<std::int64_t>(0, tagsNumber(args, "start"));
        std::string streamId =
            DownloadHandler::queryValue(args, "streamId").value_or(GLOBAL_STREAM_ID);
        List tags;
        for (const auto& t : e2ee->getTags(streamId, static_cast<std::uint64_t>(start),
                                           static_cast<std::uint64_t>(count)))
            tags.push_back(Value(
                Dict{{"chunkIndex", static_cast<std::int64_t>(t.chunkIndex)}, {"tag", t.tag}}));
        h._sendBytes(toJson(Dict{{"tags", Value(makeList(std::move(tags)))}}, JSON_SPACED_ASCII),
                     "application/json");
    } catch (const http::ConnectionError& e) {
        // This branch has to stand before the general one to be reached. The peer is gone, so the
        // event is logged at debug level and no error reply is tried.
        log().debug("Client disconnected during /e2ee/tags: {}", e.what());
        h.exchange().closeConnection();
    } catch (const std::exception& e) {
        answerFailure(h, "E2EE tags error", e);
    }
}

void initRoute(DownloadHandler& h, const Dict& body) {
    E2EEManager* e2ee = h.server.e2eeManager();
    const auto& reader = h.server.reader();
    if (!e2ee || !reader) {
        h._handle404("E2EE init requested on a share without E2EE");
        return;
    }
    // The content key goes only to a recipient that passed the share's checks.
    if (!h._requireShareAccess()) return;
    const Value* key = body.find("publicKey");
    // The order matters: a missing key is a null pointer, and asString() is reached only once the
    // value is known to be a string.
    if (!key || !key->isString() || key->asString().empty()) {
        h.sendError(400, "Missing publicKey");
        return;
    }
    try {
        Dict reply = e2ee->handleInit(key->asString(), reader->contentName(), fileSizeOf(*reader));
        h._sendBytes(toJson(reply, JSON_SPACED_ASCII), "application/json");
    } catch (const http::ConnectionError& e) {
        log().debug("Client disconnected during /e2ee/init: {}", e.what());
        h.exchange().closeConnection();
    } catch (const std::exception& e) {
        answerFailure(h, "E2EE init error", e);
    }
}

} // namespace

void addE2EERoutes(DownloadHandler& handler) {
    // The lambdas keep this pointer, not a copy of the handler. They are stored in the handler's
    // own maps, so it must stay at the same address for as long as those entries can be called.
    DownloadHandler* h = &handler;
    handler.getPathMap["/e2ee/manifest"] = [h](const Query&) { manifestRoute(*h); };
    handler.getPathMap["/e2ee/tags"] = [h](const Query& q) { tagsRoute(*h, q); };
    handler.postPathMap["/e2ee/init"] = [h](const Dict& body) { initRoute(*h, body); };
}

} // namespace pwk
