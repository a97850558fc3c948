#pragma once

// The page's other static files: a request path below "/static/" served from the installation's
// static folder, as a plain static file server does (a file, a folder's index page or its
// listing), and nothing outside that folder, whatever the path's dots, escapes or links say.
//
//   StaticFileServer files(server.staticRoot());
//   if (!files.serve(handler, handler.path)) handler._handle404("Not Found: " + handler.path);

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bases/Http/Types.h"

namespace pwk {

class DownloadHandler;

class StaticFileServer {
public:
    // An empty root serves nothing: every static path is answered 404.
    explicit StaticFileServer(std::filesystem::path root);

    // Where a request path leads.
    struct Target {
        enum class Kind {
            NOT_STATIC, // not below "/static/" once decoded and normalised: the caller answers
            NOT_FOUND,  // below "/static/", but nothing inside the folder may be served
            FOUND,      // `file` is inside the folder (it may still be missing or a folder)
        };
        Kind kind = Kind::NOT_STATIC;
        std::filesystem::path file;
    };
    // Decodes the path (a "#" fragment dropped), folds "." and "..", and resolves links.
    Target resolve(const std::string& path) const;

    // Answers the current request of `handler` for `path` (the share's identifier already
    // stripped): the file with `extraHeaders`, a folder's index page or listing, a redirect of a
    // folder named without its "/", or 404. False for a path that is not static.
    bool serve(DownloadHandler& handler, const std::string& path,
               const http::Headers& extraHeaders = {}) const;

    // The HTML listing of a folder; `shownPath` is the request path as the client sent it.
    static std::string listingPage(std::string_view shownPath, std::vector<std::string> names);
    // The Content-type of a static file, by its extension.
    static std::string mediaType(const std::filesystem::path& file);

private:
    // A folder: the redirect, its index file (which `file` then names) or its listing. True
    // when the reply went out.
    bool serveFolder(DownloadHandler& handler, std::filesystem::path& file) const;
    void serveFile(DownloadHandler& handler, const std::filesystem::path& file, bool namedAsFolder,
                   const http::Headers& extraHeaders) const;

    std::filesystem::path root_;
};

} // namespace pwk
