#pragma once

// One peer of the sender's manager, as its two source files share it; never included elsewhere.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bases/WebRTC/WebRTCManager.h"

namespace pwk {

struct WebRTCManager::Peer {
    std::string id;
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> channel;
    std::optional<std::uint64_t> fileSize;
    std::int64_t offset = 0;
    std::chrono::steady_clock::time_point offeredAt = std::chrono::steady_clock::now();
    // A transfer was announced and has not been announced complete: a peer removed in this
    // state announces the failure, so that observers counting transfers see it end.
    std::atomic<bool> transferOpen{false};

    // Under the manager's mutex.
    std::optional<ClientInfo> clientInfo;
    std::deque<Dict> candidates;
    std::optional<std::int64_t> receivedBytes;
    std::jthread task;

    // Under the peer's own mutex: what the loop tells the send thread.
    std::mutex mutex;
    std::condition_variable_any cv;
    bool open = false;
    bool started = false;
    bool endedBeforeOpen = false;
    bool completed = false;
    std::chrono::steady_clock::time_point lastMessage = std::chrono::steady_clock::now();
    // A recipient that cannot hold the channel back (the download page) says how many bytes it
    // takes ahead of what it has saved ("WINDOW:<n>") and then what it has saved ("ACK:<n>");
    // the send then keeps within that window.
    std::optional<std::uint64_t> receiveWindow;
    std::uint64_t acknowledged = 0;
};

} // namespace pwk
