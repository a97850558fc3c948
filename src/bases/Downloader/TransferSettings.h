#pragma once

// Settings of the download command's content request, read once when the program starts,
// before ".env" is applied, so ".env" cannot change them.
//
//   loadDownloadTransferSettings();                       // start-up
//   auto timeout = downloadTransferSettings().readTimeout;

#include <chrono>
#include <cstdint>

namespace pwk {

struct DownloadTransferSettings {
    std::chrono::milliseconds connectTimeout{10000}; // HTTP_CONNECT_TIMEOUT, seconds
    std::chrono::milliseconds readTimeout{600000};   // HTTP_READ_TIMEOUT, seconds
    std::int64_t chunkSize = 262144;                 // TRANSFER_CHUNK_SIZE
};

// The settings as last loaded (loaded now when nothing loaded them yet).
DownloadTransferSettings downloadTransferSettings();
// Reads HTTP_CONNECT_TIMEOUT, HTTP_READ_TIMEOUT and TRANSFER_CHUNK_SIZE now; a time-out that is
// not a positive number of seconds logs a warning and keeps its default.
void loadDownloadTransferSettings();

} // namespace pwk
