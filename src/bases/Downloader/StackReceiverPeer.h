#pragma once

// The receiver peer over the program's WebRTC stack: its own loop, one peer connection, and
// the data channel the sender opens.

#include <optional>
#include <string>

#include "bases/Downloader/ReceiverPeer.h"

namespace pwk {

// Peers over the stack; absent when the stack cannot run here (`why` then says why).
ReceiverPeerFactory stackReceiverPeerFactory(std::string* why = nullptr);

} // namespace pwk
