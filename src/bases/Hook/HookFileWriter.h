#pragma once

// The event file: one JSON object per line, appended and flushed as each event fires, so a
// reader following the file sees every event at once. Lines from several threads never
// interleave; after close() further events are dropped.

#include <cstdio>
#include <mutex>
#include <string>

#include "bases/Hook/Types.h"

namespace pwk {

class HookFileWriter : public HookSender {
public:
    // Opens the file for appending; a file that cannot be opened throws OSError.
    explicit HookFileWriter(std::string filePath);
    ~HookFileWriter() override;
    HookFileWriter(const HookFileWriter&) = delete;
    HookFileWriter& operator=(const HookFileWriter&) = delete;

    void sendEvent(const std::string& eventName, const Payload& eventData) override;
    // Closes the file once; later calls do nothing.
    void close();

    const std::string& filePath() const { return filePath_; }

private:
    std::string filePath_;
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

} // namespace pwk
