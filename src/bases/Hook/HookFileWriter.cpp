/*
 * Appends each event to a file as one line of JSON, built by HookEventSerializer before the lock
 * is taken. The mutex covers the write and the close, so a file is not closed in the middle of a
 * line.
 */
#include "bases/Hook/HookFileWriter.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "bases/Hook/HookEventSerializer.h"

namespace pwk {

HookFileWriter::HookFileWriter(std::string filePath) : filePath_(std::move(filePath)) {
    file_ = std::fopen(filePath_.c_str(), "ab");
    if (!file_)
        throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" +
                      filePath_ + "'");
}

HookFileWriter::~HookFileWriter() { close(); }

void HookFileWriter::sendEvent(const std::string& eventName, const Payload& eventData) {
    // Serialised outside the lock: a slow payload must not hold up other threads' lines.
    std::string line =
        HookEventSerializer::toJson(Value(HookEventSerializer::serialize(eventName, eventData)));
    // Joined to the text before the write, so both go out in one fwrite. Line breaks inside values
    // are escaped, which keeps a record on one line.
    line += '\n';
    std::lock_guard<std::mutex> guard(mutex_);
    if (!file_) return;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
        throw OSError("Could not write hook event to '" + filePath_ + "': " + std::strerror(errno));
}

void HookFileWriter::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!file_) return;
    std::fclose(file_);
    file_ = nullptr;
}

} // namespace pwk
