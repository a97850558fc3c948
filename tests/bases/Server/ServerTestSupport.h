/*
 * Gives the server tests a live server inside the test process and the tools to observe it: a log
 * of kernel events, a reader whose size can be set, and functions that take raw HTTP replies
 * apart. RunningServer runs Server::start on a second thread, so a test talks to it over a
 * loopback socket while output lines and events may arrive from other threads. RunningServer and
 * EventLog therefore guard their lists with a mutex and hand out copies. Both register callbacks
 * that capture `this`, so they have to stay where they were built.
 */
#pragma once

// A started sharing server over an in-memory reader, for tests.

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bases/Http/RawClient.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Readers/SourceReader.h"
#include "bases/Server/DownloadHandler.h"
#include "bases/Server/Server.h"

namespace pwk::testing {

// The same bytes for the same seed, so a failing run can be repeated.
inline std::string seededBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

class FixedReader : public SourceReader {
public:
    FixedReader(std::string name, std::optional<std::uint64_t> size, bool ranges = true)
        : SourceReader("/data/" + name) {
        // The name is moved only here because the base initialiser above still reads it.
        contentName_ = std::move(name);
        supportsRange_ = ranges;
        setSize(size);
    }
    std::string directory() const override { return "/data"; }
    bool consumed() const override { return false; }
};

// Records the events of the given keys, in order, with their payloads.
class EventLog {
public:
    explicit EventLog(std::vector<const Event*> events) {
        loadKernel();
        for (const Event* e : events) {
            auto obs = makeObserver([this, e](const Payload& p) {
                std::lock_guard lock(mutex_);
                entries_.emplace_back(e->key(), p);
            });
            e->subscribe(obs);
            // The destructor needs this same observer object to unsubscribe. The events are held
            // by plain pointer, so they must outlive the log.
            observers_.emplace_back(e, obs);
        }
    }
    ~EventLog() {
        for (auto& [e, obs] : observers_)
            e->unsubscribe(obs);
    }
    std::vector<std::string> keys() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [k, p] : entries_)
            out.push_back(k);
        return out;
    }
    std::vector<std::pair<std::string, Payload>> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t count(const std::string& key) const {
        std::size_t n = 0;
        // keys() takes the lock, so this method must not hold mutex_ itself: std::mutex is not
        // recursive.
        for (const auto& k : keys())
            n += k == key;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Payload>> entries_;
    std::vector<std::pair<const Event*, ObserverPtr>> observers_;
};

// Runs Server::start on its own thread and keeps what it threw.
class RunningServer {
public:
    explicit RunningServer(std::unique_ptr<Server> s) : server(std::move(s)) {
        Server::clearInterrupt();
        // Set before the thread exists, so no line printed by start() is missed.
        server->setOutput([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            output_.push_back(line);
        });
        loop_ = std::jthread([this] {
            try {
                server->start();
            } catch (...) {
                // An exception leaving a thread function would end the process. Nothing guards
                // `thrown`, so read it after join().
                thrown = std::current_exception();
            }
        });
    }
    ~RunningServer() {
        if (loop_.joinable()) {
            // A test may have stopped or joined the server already. Errors from shutdown() are
            // dropped here, as an exception leaving a destructor would terminate the process.
            if (!server->stopping()) {
                try {
                    server->shutdown();
                } catch (...) {
                }
            }
            loop_.join();
        }
    }
    // Only waits; something else must have stopped the server, or this blocks.
    void join() { loop_.join(); }
    std::vector<std::string> output() const {
        std::lock_guard lock(mutex_);
        return output_;
    }
    std::uint16_t port() const { return server->port(); }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

private:
    // Declared before the server: its connection threads print until it is gone.
    mutable std::mutex mutex_;
    std::vector<std::string> output_;

public:
    std::unique_ptr<Server> server;
    std::exception_ptr thrown;

private:
    std::jthread loop_;
};

// The header lines of a raw reply, names only, in order.
inline std::vector<std::string> headerNames(const std::string& reply) {
    std::vector<std::string> names;
    // Skips the status line. Without any CR LF, npos + 2 wraps to 1, the loop finds no line end
    // and the result is empty.
    std::size_t pos = reply.find("\r\n") + 2;
    while (pos < reply.size()) {
        std::size_t end = reply.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string line = reply.substr(pos, end - pos);
        names.push_back(line.substr(0, line.find(':')));
        pos = end + 2;
    }
    return names;
}

inline std::string headerValue(const std::string& reply, const std::string& name) {
    // The leading CR LF ties the match to a line start, so "Type" does not match inside
    // "Content-Type".
    std::string key = "\r\n" + name + ": ";
    std::size_t pos = reply.find(key);
    if (pos == std::string::npos) return "<absent>";
    pos += key.size();
    return reply.substr(pos, reply.find("\r\n", pos) - pos);
}

inline std::string bodyOf(const std::string& reply) {
    std::size_t pos = reply.find("\r\n\r\n");
    return pos == std::string::npos ? "" : reply.substr(pos + 4);
}

} // namespace pwk::testing
