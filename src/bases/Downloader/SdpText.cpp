/*
 * Reads and rewrites session descriptions line by line, without a full SDP parser. The three
 * public functions share lines(), whose results are views into the caller's text with the line
 * ends removed, so they must not outlive it.
 */
#include "bases/Downloader/SdpText.h"

#include <vector>

namespace pwk {

namespace {

std::vector<std::string_view> lines(std::string_view sdp) {
    std::vector<std::string_view> out;
    while (!sdp.empty()) {
        // Without a final newline the rest of the text is the last line; with one, no empty line
        // is added after it.
        std::size_t end = sdp.find('\n');
        std::string_view line = sdp.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        sdp.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace

// The flags are gathered over the whole description, so credentials or a fingerprint count at
// session level as well as inside a media section. The first missing item decides the message.
std::optional<std::string> offerProblem(std::string_view sdp) {
    bool channel = false, ufrag = false, pwd = false, fingerprint = false;
    for (std::string_view line : lines(sdp)) {
        if (line.starts_with("m=application ") &&
            line.find(" UDP/DTLS/SCTP webrtc-datachannel") != std::string_view::npos)
            channel = true;
        ufrag = ufrag || line.starts_with("a=ice-ufrag:");
        pwd = pwd || line.starts_with("a=ice-pwd:");
        fingerprint = fingerprint || line.starts_with("a=fingerprint:");
    }
    if (!channel) return "the offer has no data channel section";
    if (!ufrag || !pwd) return "the offer has no ICE credentials";
    if (!fingerprint) return "the offer has no DTLS fingerprint";
    return std::nullopt;
}

std::optional<std::string> firstMid(std::string_view sdp) {
    for (std::string_view line : lines(sdp))
        if (line.starts_with("a=mid:")) return std::string(line.substr(6));
    return std::nullopt;
}

std::string withMaxMessageSize(std::string_view sdp, std::size_t size) {
    // One "\r\n" anywhere selects that ending for every line written.
    std::string eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    out.reserve(sdp.size() + 40);
    for (std::string_view line : lines(sdp)) {
        // An old size line is dropped wherever it stands, so it cannot contradict the new one
        // written after the port line.
        if (line.starts_with("a=max-message-size:")) continue;
        out.append(line).append(eol);
        if (line.starts_with("a=sctp-port"))
            out.append("a=max-message-size:" + std::to_string(size)).append(eol);
    }
    return out;
}

}  // namespace pwk
