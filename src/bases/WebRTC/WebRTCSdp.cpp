/*
 * Edits and checks session descriptions as plain text, line by line, and keeps no state between
 * calls. Descriptions are split into lines without their endings and joined again with CRLF, so
 * input with bare line feeds comes out with CRLF. candidateName tells a host name from an IP
 * address in a candidate, and withoutNamedCandidates relies on it to choose the lines to drop.
 */
#include <arpa/inet.h>

#include <sstream>
#include <vector>

#include "bases/WebRTC/WebRTCStack.h"

namespace pwk::sdp {

namespace {

// A final line break adds no empty line: "a\r\nb\r\n" gives "a" and "b", and so does the same text
// without the last break. Blank lines in between are kept.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// With position 0, rfind can match only at the very start, so the rest of the line is not
// searched.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

} // namespace

// Makes each application section state a message size of at least the given one. With a size of
// 262144, a stated 65536 is replaced, a stated 1073741824 stays, and a section that states none
// gets a new line.
std::string withMaxMessageSize(const std::string& text, std::uint64_t size) {
    auto lines = splitLines(text);
    std::vector<std::string> out;
    const std::string wanted = "a=max-message-size:" + std::to_string(size);
    bool inApplication = false;
    bool seenSize = false;
    std::size_t sctpPortAt = std::string::npos;
    // A section's end shows only when the next one starts or the text is over, so this runs at
    // both points. The new line goes right after a=sctp-port, or at the section's end if there is
    // no such line: with the port line at index 7 it lands at index 8.
    auto closeSection = [&] {
        if (inApplication && !seenSize) {
            auto at = sctpPortAt == std::string::npos
                          ? out.end()
                          : out.begin() + static_cast<long>(sctpPortAt) + 1;
            out.insert(at, wanted);
        }
    };
    for (auto& line : lines) {
        if (startsWith(line, "m=")) {
            // This has to come before the flags are reset and before the new m= line is stored,
            // while out still ends with the previous section.
            closeSection();
            inApplication = startsWith(line, "m=application");
            seenSize = false;
            sctpPortAt = std::string::npos;
        } else if (inApplication && startsWith(line, "a=sctp-port")) {
            // The line is stored further down, so the present size of out is the index it will
            // get.
            sctpPortAt = out.size();
        } else if (inApplication && startsWith(line, "a=max-message-size:")) {
            seenSize = true;
            std::uint64_t have = 0;
            try {
                // 19 is the length of "a=max-message-size:". A number that cannot be read or does
                // not fit counts as 0 and is therefore replaced.
                have = std::stoull(line.substr(19));
            } catch (const std::exception&) {
                have = 0;
            }
            if (have < size) line = wanted;
        }
        out.push_back(line);
    }
    closeSection();
    return joinLines(out);
}

// Returns the first problem found, or nullopt for a usable description. A wrong media section is
// reported at once, ahead of missing attributes. Those are looked for in the whole text, so they
// may stand at session level or in the section.
std::optional<std::string> dataChannelProblem(const std::string& text) {
    auto lines = splitLines(text);
    if (lines.empty() || !startsWith(lines.front(), "v=")) return "not a session description";
    int applications = 0;
    bool ufrag = false, pwd = false, fingerprint = false;
    for (const auto& line : lines) {
        if (startsWith(line, "m=application")) {
            if (line.find("UDP/DTLS/SCTP") == std::string::npos ||
                line.find("webrtc-datachannel") == std::string::npos)
                return "media section is not a UDP/DTLS/SCTP webrtc-datachannel";
            ++applications;
        } else if (startsWith(line, "m=")) {
            return "unexpected media section: " + line;
        }
        ufrag = ufrag || startsWith(line, "a=ice-ufrag:");
        pwd = pwd || startsWith(line, "a=ice-pwd:");
        fingerprint = fingerprint || startsWith(line, "a=fingerprint:");
    }
    if (applications != 1) return "expected one data-channel media section";
    if (!ufrag) return "missing a=ice-ufrag";
    if (!pwd) return "missing a=ice-pwd";
    if (!fingerprint) return "missing a=fingerprint";
    return std::nullopt;
}

// Takes the line with or without "a=". "candidate:1 1 UDP 2122260223 host.local 54321 typ host"
// gives "host.local"; a literal IPv4 or IPv6 address in that place gives nullopt, as does a line
// with fewer than five fields.
std::optional<std::string> candidateName(const std::string& candidate) {
    std::string line = startsWith(candidate, "a=") ? candidate.substr(2) : candidate;
    if (!startsWith(line, "candidate:")) return std::nullopt;
    std::istringstream fields(line);
    std::string field;
    // foundation, component, transport, priority, then the connection address
    for (int i = 0; i < 5; ++i)
        if (!(fields >> field)) return std::nullopt;
    // Large enough for either address family; only the success of the parse matters, and the
    // parsed bytes are not used.
    in6_addr address{};
    if (inet_pton(AF_INET, field.c_str(), &address) == 1 ||
        inet_pton(AF_INET6, field.c_str(), &address) == 1)
        return std::nullopt;
    return field;
}

std::string withoutNamedCandidates(const std::string& text, std::vector<std::string>* dropped) {
    auto lines = splitLines(text);
    std::vector<std::string> out;
    for (auto& line : lines) {
        if (startsWith(line, "a=candidate:")) {
            // A candidate line too short to have an address yields no name and is kept. The names
            // of dropped lines are added to the caller's list, if one was given, in the order they
            // appear.
            if (auto name = candidateName(line)) {
                if (dropped) dropped->push_back(*name);
                continue;
            }
        }
        out.push_back(std::move(line));
    }
    return joinLines(out);
}

// Returns what follows "a=mid:" in the first such line, whichever section it belongs to, or "" if
// there is none.
std::string firstMid(const std::string& text) {
    for (const auto& line : splitLines(text))
        if (startsWith(line, "a=mid:")) return line.substr(6);
    return "";
}

} // namespace pwk::sdp
