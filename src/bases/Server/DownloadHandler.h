#pragma once

// The request handler of the sharing server: one object per connection, on that connection's
// thread. It builds the share's route tables (addons may add routes, never replace one),
// checks Basic credentials and forbidden paths, strips the share identifier, dispatches to the
// route operations, serves the other static files and finishes every reply with the share's
// headers.
//
// Addons subclass it and override the underscore members; route families (the page and its
// scripts, E2EE, status) register themselves in _buildRouteTables(), and the static file server
// answers the other paths below "/static/".

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bases/Http/AuthMixin.h"
#include "bases/Http/HttpServer.h"
#include "bases/Kernel/Value.h"
#include "bases/Server/Server.h"

namespace pwk {

class Server;
class SourceReader;
struct DownloadPageData;

class DownloadHandler : public http::RequestHandler, public AuthMixin {
public:
    using Query = std::map<std::string, std::vector<std::string>>;
    using HeadRoute = std::function<void()>;
    using GetRoute = std::function<void(const Query&)>;
    using PostRoute = std::function<void(const Dict&)>;

    // A byte range; `end` is inclusive and absent for an open range.
    struct Range {
        std::uint64_t start = 0;
        std::optional<std::uint64_t> end;
        bool operator==(const Range&) const = default;
    };

    struct FileInfo {
        std::string path;
        std::string name;
        std::optional<std::uint64_t> size;
        std::string contentType;
        std::shared_ptr<SourceReader> reader;
    };

    enum class LandingRule { DIRECT_DOWNLOAD, IN_APP, PREVIEW_BOTS, BROWSER };
    struct UARule {
        LandingRule rule;
        std::vector<std::vector<std::string>> groups; // any group; every token of a group
        std::string target;
    };
    static const std::vector<UARule>& UA_RULES();
    // The landing target for a User-Agent ("/download" when none or no rule matches).
    static std::string landingTarget(const std::optional<std::string>& userAgent);

    // What an addon adds to the handler of every connection. Each step either answers or hands
    // on to `next`; the newest extension runs first and the handler's own operation (the
    // underscore members below) ends the chain. A class hook appends its extension to the
    // handlers the given factory makes, so subclasses keep every extension added to them.
    class Extension {
    public:
        using Next = std::function<void()>;
        using PageNext = std::function<std::string(std::string)>;
        using CompleteNext = std::function<std::pair<std::string, std::string>()>;

        virtual ~Extension() = default;
        // After the route tables and the endpoint-registration event; add routes with emplace
        // (a built-in route is never replaced).
        virtual void registerEndpoints(DownloadHandler& handler) { (void)handler; }
        virtual std::string transformPage(DownloadHandler& handler, std::string content,
                                          const Query& args, const PageNext& next) {
            (void)handler, (void)args;
            return next(std::move(content));
        }
        // Adjusts what the handler's own page step fills in.
        virtual void fillPageData(DownloadHandler& handler, DownloadPageData& data) {
            (void)handler, (void)data;
        }
        virtual std::pair<std::string, std::string>
        completeResponse(DownloadHandler& handler, const Dict& data, const CompleteNext& next) {
            (void)handler, (void)data;
            return next();
        }
        virtual void startActions(DownloadHandler& handler, std::optional<std::uint64_t> size,
                                  const Next& next) {
            (void)handler, (void)size;
            next();
        }
        virtual void postActions(DownloadHandler& handler, std::optional<std::uint64_t> size,
                                 const Next& next) {
            (void)handler, (void)size;
            next();
        }
        virtual void exceptionActions(DownloadHandler& handler, std::exception_ptr error,
                                      const Next& next) {
            (void)handler, (void)error;
            next();
        }
    };

    explicit DownloadHandler(Server& server);
    ~DownloadHandler() override;

    // Appends an extension; call before attachConnection().
    void addExtension(std::shared_ptr<Extension> extension);
    const std::vector<std::shared_ptr<Extension>>& extensions() const { return extensions_; }

    // The chained operations the routes run: the extensions, then the handler's own step.
    std::string transformStaticIndexContent(std::string content, const Query& args);
    std::pair<std::string, std::string> buildDownloadCompleteResponse(const Dict& data);
    void handleStartDownloadActions(std::optional<std::uint64_t> size);
    void handlePostDownloadActions(std::optional<std::uint64_t> size);
    void handleDownloadExceptionActions(std::exception_ptr error);

    // Prepares a live connection: route tables, the endpoint-registration event, the download
    // id, then _setupConnection(). A handler that never gets here only carries the server (the
    // adapter for failures reported without a connection).
    void attachConnection(const http::ConnectionInfo& connection);

    void handle(http::Exchange& exchange) override;
    void handleBadRequest(http::Exchange& exchange, int status, std::string_view message) override;
    void connectionClosed() override;

    HTTPAuth auth() const override;

    // "true"/"1"/"on"/"yes" and "false"/"0"/"off"/"no" in any case; empty or absent: false;
    // anything else: absent.
    static std::optional<bool> parseURLBooleanParam(const std::optional<std::string>& value);
    // The first value of a query key, if any.
    static std::optional<std::string> queryValue(const Query& query, const std::string& key);
    // Parses a query string the way browsers' form encoding is read: "&" separates, "+" is a
    // space, bad escapes stay as they are, invalid UTF-8 becomes U+FFFD, blank values dropped.
    static Query parseQuery(std::string_view text);
    // Reads a Range header value; absent when it does not end in "bytes=N-" or "bytes=N-M"
    // with M >= N.
    static std::optional<Range> parseRange(std::string_view value);
    // Percent-encodes UTF-8 text, leaving letters, digits, "_.-~" and "/".
    static std::string quote(std::string_view text);

    Server& server;

    std::map<std::string, HeadRoute> headPathMap;
    std::map<std::string, GetRoute> getPathMap;
    std::map<std::string, PostRoute> postPathMap;

    // The current request, after the identifier was stripped, without its query.
    std::string path;
    Query query;
    std::optional<Range> range;
    bool rangeHeaderPresent = false;
    // Headers added to the next reply, then emptied.
    http::Headers _extraHeaders;

    const std::string& downloadId() const { return _downloadId; }

    // Overridable operations.
    virtual void _registerAdditionalEndpoints(Server& server);
    // The page template filled for one request: the share's name, size, checks and switches.
    virtual std::string _transformStaticIndexContent(std::string content, const Query& args);
    // Runs after the route tables exist; a subclass may add routes here.
    virtual void _setupConnection() {}
    // POST routes whose body that is not JSON is answered 400 (the connection ends, the share
    // goes on); on the other paths such a body ends the connection without a reply.
    virtual bool _answersBadJsonWith400(const std::string& postPath) const {
        (void)postPath;
        return false;
    }

    // The download lifecycle. Start actions run before the first status line of a download
    // and may refuse it by throwing PermissionError (answered 403); post actions run once a
    // download delivered its last byte; exception actions report a failed transfer (also one
    // of WebRTC, through the server).
    virtual void _handleStartDownloadActions(std::optional<std::uint64_t> size);
    virtual void _handlePostDownloadActions(std::optional<std::uint64_t> size);
    virtual void _handleDownloadExceptionActions(std::exception_ptr error);
    // The reply of POST /complete: payload and content type.
    virtual std::pair<std::string, std::string> _buildDownloadCompleteResponse(const Dict& data);
    // The recipient checks of a download request; false when they answered the request
    // themselves (401, 429, 403).
    virtual bool _checkRecipient();
    // The download limit's place for a reply of the content, or absent when the limit is
    // taken (the request has then been answered 410). Requests with the same `key` (one
    // logical download) share a place.
    std::optional<Server::DownloadPlace> _takeDownloadPlace(const std::optional<std::string>& key);
    // The base64 key challenges that /checksum carries for shares with a key proof.
    virtual std::optional<std::vector<std::string>> _encryptedChallenges();
    // For routes that hand out what the checks protect (the content key, the checksum, the
    // status): only under the share identifier (else 403) and after the recipient checks;
    // false when they answered the request themselves.
    bool _requireShareAccess();
    // Whether the request brings anything for the checks to look at (an X-PWK-* credential
    // or the session cookie).
    bool _carriesRecipientCredential() const;
    // Whether the current request's path began with the share identifier.
    bool underIdentifier() const { return underIdentifier_; }

    // {userAgent, domain} of the current request, "Unknown" where a header is absent.
    Dict clientInfo() const;
    void setDownloadStartTime(double wallClockSeconds) { _downloadStartTime = wallClockSeconds; }
    std::optional<double> downloadStartTime() const { return _downloadStartTime; }

    // Reply helpers, for the route operations.
    // Status line, Date, the given headers, then the share's finishing headers; `authChallenge`
    // leaves out the content name and size.
    void sendReply(int status, std::string_view reason, const http::Headers& headers,
                   std::string_view body, bool authChallenge = false);
    // The same head for a reply whose body the caller writes through exchange().
    void sendReplyHead(int status, std::string_view reason, const http::Headers& headers);
    // An HTML error page with "Connection: close", as for failures outside the routes. The
    // status line carries the code's standard phrase; `message` goes to the sender's error
    // log and into the page.
    void sendError(int status, std::string_view message = {});
    // A 500 for a failure whose text stays on the sender's side (it may name local paths):
    // logged with `context`, the reply says only "Internal Server Error".
    void sendInternalError(std::string_view context, const std::exception& failure);
    void _sendBytes(std::string_view payload,
                    std::string_view contentType = "text/plain; charset=utf-8",
                    const http::Headers& extraHeaders = {});
    void _handle404(const std::optional<std::string>& message = std::nullopt);
    // The 403 with an empty body of the forbidden paths and HEAD routes; it names nothing of
    // the content.
    void forbidden();
    FileInfo _getFileInfo(bool quoteName = true) const;

    http::Exchange& exchange();
    bool hasExchange() const { return exchange_ != nullptr; }
    std::optional<std::string> requestHeader(std::string_view name) const;
    const http::ConnectionInfo* connectionInfo() const { return connection_.get(); }
    // Runs `step` with `exchange` as the current one: a step of a reply whose body the server's
    // send loop wrote after handle() returned.
    void onExchange(http::Exchange& exchange, const std::function<void()>& step);

protected:
    // The built-in routes of the share; route families of later features add theirs here.
    virtual void _buildRouteTables();

    std::optional<std::string> _requestHeader(std::string_view name) const override;
    std::optional<std::string> _clientHost() const override;
    void _sendAuthReply(int status, const http::Headers& headers, std::string_view body) override;

    std::string _downloadId;
    std::optional<double> _downloadStartTime;
    // Set when the current request continues a download already under way (another range of
    // the same recipient), whose start the console has shown.
    bool _joinsRunningDownload = false;

private:
    http::Headers finishingHeaders(bool authChallenge);
    void dispatch();
    void doGet();
    // Route operations of the download, completion and checksum routes.
    void downloadRoute(const Query& query);
    void downloadHeadRoute();
    void completeRoute(const Dict& body);
    void checksumRoute();
    void doHead();
    void doPost();
    void landing(bool head);
    // The recipient-check routes.
    void authRoute(const Dict& body);
    void emailRequestRoute(const Dict& body);
    // Serves a path below "/static/" from the static folder, with `extraHeaders` on a file's
    // reply; false when none applies.
    bool serveStatic(const http::Headers& extraHeaders = {});
    void logErrorReply(int status, std::string_view message) const;

    // Runs `step` on each extension, newest first, and `own` last.
    template <class R, class Step, class Own> R runChain(const Step& step, const Own& own);

    std::vector<std::shared_ptr<Extension>> extensions_;
    std::unique_ptr<http::ConnectionInfo> connection_;
    http::Exchange* exchange_ = nullptr;
    bool underIdentifier_ = false;
    // Whether the current reply may name the content and its size: only under the identifier
    // and, on a share with recipient checks, once they passed for this request.
    bool contentShown_ = false;
};

} // namespace pwk
