#pragma once

// The recipient's side of the sender's signalling routes ("/offer", "/answer", "/candidate",
// "/complete") under a link's base. One client per thread: each holds its own connection.
//
//   SignallingClient client(base, headers, [&] { return !stop.stop_requested(); });
//   auto reply = client.get("/candidate", {{"peer", peerId}}, 10s);
//   if (reply.status == 204) ...

#include <chrono>
#include <functional>
#include <string>

#include "bases/Downloader/LinkSupport.h"
#include "bases/Net/HttpSession.h"

namespace pwk {

class SignallingClient {
public:
    struct Reply {
        long status = 0;
        std::string body;
        HttpHeaders headers;
    };

    // `keepGoing` is asked at least once a second while a request runs; false aborts it.
    SignallingClient(std::string baseURL, HttpHeaders headers,
                     std::function<bool()> keepGoing = {});

    // Any status comes back; no reply at all (refused, timed out, aborted) throws
    // HTTPRequestError.
    Reply get(const std::string& path, const URLParameters& parameters,
              std::chrono::milliseconds timeout);
    Reply postJSON(const std::string& path, const std::string& body,
                   std::chrono::milliseconds timeout);
    std::string url(const std::string& path, const URLParameters& parameters = {}) const;

private:
    Reply perform(HttpRequest& request);

    std::string baseURL_;
    HttpHeaders headers_;
    std::function<bool()> keepGoing_;
    HttpSession session_;
};

} // namespace pwk
