/*
 * Runs an HTTP server on its own thread and answers a small fixed set of VFS routes, bending the
 * answers as the test asks. The constructor starts the loop, and each connection gets a Handler
 * that passes its requests to answer(). There a request is first recorded, then perhaps held, then
 * offered to the overrides and route_, then to the drop flag, and last to the built-in routes,
 * with serveFile() sending the bytes. The test thread steers this through atomics and through
 * state under mutex_, while cond_ wakes answers that wait for release() or the destructor.
 */
#pragma once

// A scripted stand-in for a VFS server on 127.0.0.1, built on the HTTP core, for client tests
// that need answers a real server never gives (ranges ignored, cuts, silence, odd names). It
// records every request with the number of the connection it came on.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bases/Http/HttpServer.h"

namespace pwk::test {

struct SeenRequest {
    int connection = 0;
    std::string target;
    http::Headers headers;

    // A missing header and an empty one both come back as "", so a test cannot tell them apart
    // here; it has to look in headers for that.
    std::string header(const std::string& name) const {
        return http::findHeader(headers, name).value_or("");
    }
};

class StandInServer {
public:
    enum class FileMode { RANGES, IGNORE_RANGE, CUT_MID_BODY, STALL, DROP };

    // `content` is the one file, id "2", listed under the root "1" as `fileName`.
    explicit StandInServer(std::string content, std::string fileName = "data.bin")
        : content_(std::move(content)), fileName_(std::move(fileName)) {
        // Port 0 lets the system pick a free port, which port() and uri() then report. The
        // pre-increment numbers connections from 1.
        core_ = std::make_unique<http::HttpServer>(
            "127.0.0.1", 0,
            [this](const http::ConnectionInfo&) -> std::unique_ptr<http::RequestHandler> {
                return std::make_unique<Handler>(*this, ++connections_);
            },
            options());
        // Started last, in the body, because the loop's handlers use members that are declared
        // after loop_ and must already be initialised.
        loop_ = std::jthread([this] { core_->serve(); });
    }
    ~StandInServer() {
        {
            // Waiting answers are let go first, since a handler still blocked on cond_ could keep
            // the loop from ending. The join must come before the members are destroyed, as
            // handlers use them through a reference.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cond_.notify_all();
        core_->stop();
        loop_.join();
        core_->close();
    }

    std::uint16_t port() const { return core_->port(); }
    std::string uri() const { return "vfs://127.0.0.1:" + std::to_string(port()); }
    void setFileMode(FileMode m) { fileMode_ = m; }
    // Every request's connection is closed without an answer.
    void setDropAll(bool drop) { dropAll_ = drop; }
    // Every answer says keep-alive, and the connection is closed right after it.
    void setCloseAfterAnswer(bool close) { closeAfter_ = close; }
    // Replaces the JSON answer of one route (path and query).
    void setJson(const std::string& target, std::string body) {
        std::lock_guard lock(mutex_);
        overrides_.emplace_back(target, std::move(body));
    }
    // Answers any route it gives a body for (after the fixed overrides).
    using Route = std::function<std::optional<std::string>(const std::string& target)>;
    // The function is called with mutex_ held, so it must not call back into seen(), count(),
    // setJson() or anything else that locks it.
    void setRoute(Route route) {
        std::lock_guard lock(mutex_);
        route_ = std::move(route);
    }
    // Answers to `target` wait until release() (or the server's end).
    void holdAnswers(const std::string& target) {
        std::lock_guard lock(mutex_);
        held_ = target;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // Nothing sets this back to false: after one release(), later held targets and stalls
            // pass straight through.
            released_ = true;
        }
        cond_.notify_all();
    }
    std::vector<SeenRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Counts by prefix over a snapshot: "/file" matches "/file?id=2", and so does the full target.
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& r : seen())
            if (r.target.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    int connections() const { return connections_.load(); }

private:
    static http::ServerOptions options() {
        http::ServerOptions o;
        o.pollInterval = std::chrono::milliseconds(20);
        return o;
    }

    class Handler : public http::RequestHandler {
    public:
        Handler(StandInServer& s, int n) : s_(s), n_(n) {}
        void handle(http::Exchange& ex) override { s_.answer(ex, n_); }

    private:
        StandInServer& s_;
        int n_;
    };

    void json(http::Exchange& ex, int status, const std::string& body) {
        ex.send(http::Response{status,
                               "",
                               {{"Content-Type", "application/json"},
                                {"Content-Length", std::to_string(body.size())},
                                {"Connection", "keep-alive"}},
                               body});
    }

    void answer(http::Exchange& ex, int connection) {
        const auto& req = ex.request();
        // Asked for before anything is sent, so it covers whichever branch below gives the answer,
        // including the early returns.
        if (closeAfter_) ex.closeConnection();
        {
            std::unique_lock lock(mutex_);
            // Recorded before the wait, so a test can see in seen() that a held request has
            // arrived. The wait gives up mutex_, which keeps seen() and release() usable
            // meanwhile.
            seen_.push_back({connection, req.target, req.headers});
            if (held_ && *held_ == req.target) cond_.wait(lock, [this] { return released_; });
            for (const auto& [t, body] : overrides_)
                if (t == req.target) return json(ex, 200, body);
            if (route_)
                if (auto body = route_(req.target)) return json(ex, 200, *body);
        }
        if (dropAll_) return ex.closeConnection();
        const std::string size = std::to_string(content_.size());
        if (req.target == "/meta")
            return json(ex, 200,
                        R"({"ok": true, "folderName": "root", "rootId": "1", "rootIsDir": true})");
        // fileName_ goes into the JSON text as it is, so a name with a quote or backslash must be
        // passed in already escaped.
        if (req.target == "/list?id=1")
            return json(ex, 200,
                        R"({"ok": true, "entries": [{"id": "2", "name": ")" + fileName_ +
                            R"(", "isDir": false, "size": )" + size + R"(, "mtime": 5.5}]})");
        if (req.target == "/stat?id=2")
            return json(ex, 200,
                        R"({"ok": true, "id": "2", "isDir": false, "size": )" + size +
                            R"(, "mtime": 5.5})");
        if (req.target != "/file?id=2") return json(ex, 404, R"({"ok": false, "error": "nope"})");
        serveFile(ex, req.header("Range").value_or(""));
    }

    void serveFile(http::Exchange& ex, const std::string& range) {
        FileMode mode = fileMode_;
        if (mode == FileMode::DROP) return ex.closeConnection();
        // A range without an end, such as "bytes=4-", fills only first and leaves last at the
        // final byte. With no Range header nothing is read and the whole file is sent, still as a
        // 206 unless the mode is IGNORE_RANGE.
        std::uint64_t first = 0, last = content_.size() - 1;
        if (mode != FileMode::IGNORE_RANGE &&
            std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) < 1)
            first = 0;
        // An end past the file is cut back: for 10 bytes, "bytes=8-50" gives last 9, length 2 and
        // "bytes 8-9/10".
        last = std::min<std::uint64_t>(last, content_.size() - 1);
        std::uint64_t length = last - first + 1;
        http::Headers h{{"Content-Length", std::to_string(length)}, {"Connection", "keep-alive"}};
        int status = 200;
        if (mode != FileMode::IGNORE_RANGE) {
            status = 206;
            h.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(content_.size())});
        }
        // The head promises the full length even when the body will be cut, which is how the
        // client can notice that bytes are missing: of 1000 promised bytes, CUT_MID_BODY sends
        // 500.
        ex.sendHead(status, "", h);
        if (mode == FileMode::CUT_MID_BODY || mode == FileMode::STALL) {
            // A stall sends one byte, so that the client sees the answer begin and then nothing.
            ex.write(content_.data() + first,
                     mode == FileMode::STALL ? 1 : static_cast<std::size_t>(length / 2));
            if (mode == FileMode::STALL) {
                std::unique_lock lock(mutex_);
                cond_.wait(lock, [this] { return released_; });
            }
            ex.closeConnection();
            return;
        }
        ex.write(content_.data() + first, static_cast<std::size_t>(length));
    }

    std::string content_;
    std::string fileName_;
    std::unique_ptr<http::HttpServer> core_;
    std::jthread loop_;
    // These are written by the test thread and read while answering, so they are atomic. The
    // members after mutex_ are guarded by it instead, and content_ and fileName_ do not change
    // after construction.
    std::atomic<int> connections_{0};
    std::atomic<FileMode> fileMode_{FileMode::RANGES};
    std::atomic<bool> dropAll_{false};
    std::atomic<bool> closeAfter_{false};
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool released_ = false;
    std::vector<SeenRequest> seen_;
    std::vector<std::pair<std::string, std::string>> overrides_;
    Route route_;
    std::optional<std::string> held_;
};

} // namespace pwk::test
