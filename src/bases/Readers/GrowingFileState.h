#pragma once

// What a cache writer tells the readers that follow its file: how many bytes are on disk,
// whether it has finished, and why it failed. Every field is guarded by `mutex`; every change
// wakes all waiters on `cond`.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

namespace pwk {

class GrowingFileState {
public:
    std::mutex mutex;
    std::condition_variable cond;
    std::uint64_t written = 0;
    bool done = false;
    std::exception_ptr error;
    std::string errorText;
    // A pass is producing the bytes; when it stops early a follower may take over.
    bool writerActive = true;

    void signalProgress(std::uint64_t bytesWritten) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            written += bytesWritten;
        }
        cond.notify_all();
    }

    // Stores `err` when given, then marks the writer finished.
    void signalDone(std::exception_ptr err = nullptr) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (err) {
                error = err;
                errorText = describe(err);
            }
            done = true;
            writerActive = false;
        }
        cond.notify_all();
    }

    static std::string describe(const std::exception_ptr& err) {
        try {
            std::rethrow_exception(err);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown error";
        }
    }
};

} // namespace pwk
