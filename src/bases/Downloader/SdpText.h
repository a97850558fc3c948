#pragma once

// Checks and edits of session descriptions as text, for the answering side of a data channel.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pwk {

// Why the offer cannot open a data channel (no "m=application ... UDP/DTLS/SCTP
// webrtc-datachannel" section, or no ice-ufrag, ice-pwd or fingerprint); absent when it can.
std::optional<std::string> offerProblem(std::string_view sdp);

// The first "a=mid:" value, when there is one.
std::optional<std::string> firstMid(std::string_view sdp);

// The SDP with "a=max-message-size:<size>" right after each "a=sctp-port" line, replacing a
// max-message-size line already there. Line ends are kept as found ("\r\n" or "\n").
std::string withMaxMessageSize(std::string_view sdp, std::size_t size);

}  // namespace pwk
