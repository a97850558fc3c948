#pragma once

// The WebRTC signalling routes of a share: GET "/offer", POST "/answer", GET and POST
// "/candidate". Each hands its step to the server's WebRTC manager; the offer and the answer
// wait for its loop (at most 15 s), candidates are handed over without waiting. Only the offer
// applies the recipient checks; a candidate poll needs a peer id that an offer gave out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pwk {

class DownloadHandler;

void addWebRTCRoutes(DownloadHandler& handler);

// The browser family of a User-Agent: "firefox", "chrome", "edge", "safari" or "unknown".
std::string browserHint(const std::optional<std::string>& userAgent);

// The "/offer" query's `offset` as a whole number; 0 when absent or not a number.
std::int64_t offerOffset(const std::map<std::string, std::vector<std::string>>& query);

} // namespace pwk
