#pragma once

// A stand-in sender for measuring the download command's receiving side alone: a manager
// behind the sharing server's own signalling routes that offers one data channel and, after
// START, keeps the channel's send buffer filled (up to `inFlight` bytes) instead of waiting for
// each chunk to leave. It records the "webrtc" checksum like the real sender, so the download
// verifies as it would against a share. Plain content only; no resume.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "bases/Server/Types.h"

namespace pwkbench {

pwk::WebRTCManagerFactory fastSenderFactory(std::filesystem::path file,
                                            std::uint64_t inFlight = 8u << 20);

} // namespace pwkbench
