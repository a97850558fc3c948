/*
 * Checks a download against what the sender says about it. plan decides whether and how the bytes
 * can be checked, ChecksumState hashes them, with hashFilePrefix supplying those already on disk,
 * and verify polls for the sender's record and compares. A mismatch throws, while a record that
 * never comes or is of another transport or algorithm leaves only a line on standard error.
 * Alongside, a polling thread watches the sender's status and leaves the first failure in a
 * StatusWatch shared with the caller.
 */
#include "bases/Downloader/TransferVerification.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "bases/Checksum/Types.h"
#include "bases/Downloader/DownloadDisplay.h"
#include "bases/Downloader/DownloadOutput.h"
#include "bases/Downloader/LinkSupport.h"
#include "bases/Downloader/ReceiveHasher.h"
#include "bases/Downloader/ShortRequests.h"
#include "bases/Downloader/Types.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Net/HttpSession.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Strings.h"

namespace pwk {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

Logger& logger() { return getLogger("bases.Downloader.WebRTCDownloader"); }

constexpr auto VERIFY_TIMEOUT = 10s;
constexpr auto STATUS_TIMEOUT = 5s;

std::string tr(std::string_view text) { return translateText(text); }

// The failure a /status reply reports; absent when it reports none.
std::optional<std::exception_ptr> reportedFailure(const std::string& reply) {
    try {
        json body = json::parse(reply);
        if (!body.is_object() || !body.contains("error") || body["error"].is_null())
            return std::nullopt;
        const json& err = body["error"];
        // An error object carries its own detail and class; otherwise both are read from the body
        // around it. {"error":"gone","detail":"Share ended"} gives "Share ended", {"error":"gone"}
        // gives "gone", and {"error":true} keeps the general text.
        const json& src = err.is_object() ? err : body;
        std::string detail = "Server reported an error";
        if (src.contains("detail") && src["detail"].is_string())
            detail = src["detail"].get<std::string>();
        else if (err.is_string())
            detail = err.get<std::string>();
        // The null default makes an absent class fail the string test, so the lookup after it runs
        // only on a key that exists.
        bool changed = src.value("exceptionClass", json()).is_string() &&
                       src["exceptionClass"] == "FolderChangedException";
        return changed ? std::make_exception_ptr(FolderChangedException(detail))
                       : std::make_exception_ptr(RuntimeError(detail));
    } catch (const json::exception& e) {
        logger().debug("Status reply is not JSON: {}", e.what());
        return std::nullopt;
    }
}

} // namespace

void StatusWatch::report(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (error_) return; // the first error wins
    error_ = std::move(error);
    // Set after the error is stored, so whoever sees failed() return true finds that error in
    // error().
    failed_ = true;
}

std::exception_ptr StatusWatch::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ChecksumState::ChecksumState(std::string algorithm)
    : algorithm(std::move(algorithm)), hasher(std::make_unique<ReceiveHasher>()) {}
// Defined here, where ReceiveHasher is a complete type: the header only declares it, and
// unique_ptr needs the full type to destroy it.
ChecksumState::~ChecksumState() = default;
ChecksumState::ChecksumState(ChecksumState&&) noexcept = default;

void ChecksumState::update(const char* data, std::size_t size) {
    hasher->update(ByteView(reinterpret_cast<const std::uint8_t*>(data), size));
    // Counts a file prefix as well as received bytes, for the size comparison in verify: 1000
    // bytes on disk and 500 received make 1500.
    bytesHashed += size;
}

std::string ChecksumState::finalDigest() {
    // The hash is finished once and kept; bytes added after that no longer change the result.
    if (!digest) digest = hasher->hexDigest();
    return *digest;
}

void hashFilePrefix(ChecksumState& state, const std::string& path, std::int64_t length) {
    if (length <= 0) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw OSError("Cannot read " + path + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    std::int64_t left = length;
    while (left > 0) {
        // Each read is capped by what is left, so bytes past length stay out of the hash: for 2.5
        // MiB the last half is asked for as 0.5 MiB.
        ssize_t n = ::read(fd, buffer.data(),
                           static_cast<std::size_t>(std::min<std::int64_t>(
                               left, static_cast<std::int64_t>(buffer.size()))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw OSError("Cannot read " + path + ": " +
                          (n < 0 ? std::strerror(errno) : "shorter than expected"));
        }
        state.update(buffer.data(), static_cast<std::size_t>(n));
        left -= n;
    }
    ::close(fd);
}

std::jthread startStatusPolling(const std::string& baseURL, const HttpHeaders& headers,
                                std::shared_ptr<StatusWatch> watch,
                                std::chrono::milliseconds interval, std::function<void()> onError) {
    std::string url = buildDownloadURL(baseURL, "/status");
    // The lambda copies its inputs, so the caller's references may go after the call. Destroying
    // the handle requests a stop and joins, so onError must not destroy it from this thread.
    return std::jthread(
        [url, headers, watch, interval, onError = std::move(onError)](std::stop_token stop) {
            ::pthread_setname_np(::pthread_self(), "StatusPolling");
            HttpSession session;
            session.setUserAgent(ShortRequests::USER_AGENT);
            std::mutex m;
            std::condition_variable_any cv;
            while (!stop.stop_requested()) {
                HttpRequest req;
                req.url = url;
                req.headers = headers;
                req.timeout = STATUS_TIMEOUT;
                req.maxBodySize = ShortRequests::MAX_REPLY_SIZE;
                // Lets a stop cut short a running request, so the join need not wait for the
                // time-out.
                req.onProgress = [&stop] { return !stop.stop_requested(); };
                HttpResult r = session.perform(req);
                if (r && r.response.status == 200) {
                    if (auto failure = reportedFailure(r.response.body)) {
                        // Stored before onError runs, so the callback can already read it from the
                        // watch. An exception leaving this thread would end the program, hence the
                        // catch around the call.
                        watch->report(*failure);
                        if (onError) {
                            try {
                                onError();
                            } catch (const std::exception& e) {
                                logger().debug("Status error callback failed: {}", e.what());
                            }
                        }
                        return;
                    }
                }
                std::unique_lock lock(m);
                // A stop wakes this wait at once, and the constant false predicate keeps spurious
                // wake-ups from shortening it. The interval counts from the end of a request, not
                // from its start.
                cv.wait_for(lock, stop, interval, [] { return false; });
            }
        });
}

void TransferVerifier::notVerified(const std::string& why) const {
    // The fallback plans its verification again: one line per reason and download.
    if (!saidUnverified_.insert(why).second) return;
    writeAllToFd(2,
                 printableText(fillText(tr("Download not verified: {reason}"), {{"reason", why}})) +
                     "\n");
}

Verification TransferVerifier::plan(const std::string& path, std::int64_t position, bool encrypted,
                                    const std::string& algorithm) const {
    if (algorithm != DEFAULT_CHECKSUM_ALGORITHM) {
        notVerified(fillText(tr("the sender's checksum algorithm {algorithm} is not supported"),
                             {{"algorithm", algorithm}}));
        return Verification::None;
    }
    // From position 0 the whole content passes through the hash, so neither encryption nor an
    // output that cannot be read back matters.
    if (position == 0) return Verification::FromStart;
    // A resumed transfer is checked over the whole content, the bytes already on disk first.
    if (encrypted) {
        notVerified(tr("the sender's checksum covers the encrypted bytes, and this resumed "
                       "download received only part of them"));
        return Verification::None;
    }
    if (path == "-" || isSpecialFile(path)) {
        notVerified(tr("the bytes written before the resume cannot be read back"));
        return Verification::None;
    }
    return Verification::WholeFile;
}

void TransferVerifier::verify(const std::string& baseURL, const HttpHeaders& headers,
                              ChecksumState& state, const std::string& expectedTransport) const {
    std::string local = state.finalDigest();
    std::string url = buildDownloadURL(baseURL, "/checksum");
    std::optional<json> record;
    const auto pendingUntil = std::chrono::steady_clock::now() + CHECKSUM_PENDING_LIMIT;
    // Without pending replies this makes at most 10 requests with 9 pauses of 200 ms between them;
    // a failed request uses up a try as well.
    for (int i = 0; i < CHECKSUM_READY_POLL_RETRIES; ++i) {
        try {
            ShortRequests::Reply r =
                requests_.send(url, "GET", std::nullopt, headers, VERIFY_TIMEOUT);
            if (r.status == 200) {
                // The flags below are compared as json values, so one of another type counts as
                // false instead of throwing. Stepping i back cancels the loop's increment: at i =
                // 9 a pending reply makes it 8, the pause still runs, and the next try is 9 again,
                // until the 180 seconds are over.
                json j = json::parse(r.body);
                // The sender is still hashing the whole content (a resumed download's record
                // comes from such a pass): that wait does not use up the retries.
                if (j.is_object() && j.value("pending", json(false)) == json(true) &&
                    std::chrono::steady_clock::now() < pendingUntil)
                    --i;
                if (j.is_object() && j.value("ready", json(false)) == json(true)) {
                    // The sender may store this transfer's record a moment after its last
                    // byte: an earlier transfer's, of another road, is looked at again.
                    bool ours = !j.contains("transport") || !j["transport"].is_string() ||
                                j["transport"].get<std::string>() == expectedTransport;
                    // A record of another transport is kept while polling goes on, so that the
                    // reason given afterwards can name it. ours is worked out first because the
                    // move takes the contents of j.
                    record = std::move(j);
                    if (ours) break;
                }
            }
        } catch (const UserInterrupt&) {
            // Rethrown so that the handler below does not count an interrupt as a failed poll.
            throw;
        } catch (const std::exception& e) {
            logger().debug("Checksum poll failed: {}", e.what());
        }
        if (i + 1 < CHECKSUM_READY_POLL_RETRIES) Interrupt::sleepFor(CHECKSUM_READY_POLL_INTERVAL);
    }
    if (!record) {
        logger().debug("Checksum not ready on the server; verification skipped");
        notVerified(tr("the sender's checksum did not become ready"));
        return;
    }
    // A record that names no transport is accepted as this transfer's, and one without an
    // algorithm likewise goes on to the comparison.
    if (record->contains("transport") && (*record)["transport"].is_string() &&
        (*record)["transport"].get<std::string>() != expectedTransport) {
        std::string transport = (*record)["transport"].get<std::string>();
        logger().debug("Last whole transfer went over {}; verification skipped", transport);
        notVerified(fillText(tr("the sender's checksum is of a transfer over {transport}, this "
                                "one went over {expected}"),
                             {{"transport", transport}, {"expected", expectedTransport}}));
        return;
    }
    if (record->contains("algorithm") && (*record)["algorithm"].is_string() &&
        (*record)["algorithm"].get<std::string>() != state.algorithm) {
        notVerified(fillText(tr("the sender's checksum algorithm {algorithm} is not supported"),
                             {{"algorithm", (*record)["algorithm"].get<std::string>()}}));
        return;
    }
    // A missing checksum, or one that is not text, stays empty and throws below: a ready record
    // without one is a failure, not an unverified download.
    std::string remote;
    if (record->contains("checksum") && (*record)["checksum"].is_string())
        remote = (*record)["checksum"].get<std::string>();
    remote = asciiLower(remote);
    if (remote.empty())
        throw RuntimeError("Checksum verification failed: remote checksum is empty");
    if (remote != local)
        throw RuntimeError("Checksum verification failed: local=" + local + ", remote=" + remote);
    // The size is optional and a negative one is ignored; the sign test comes before the cast,
    // which would turn -1 into a huge number.
    if (record->contains("size") && (*record)["size"].is_number_integer()) {
        auto remoteSize = (*record)["size"].get<std::int64_t>();
        if (remoteSize >= 0 && static_cast<std::uint64_t>(remoteSize) != state.bytesHashed)
            throw RuntimeError(
                "Checksum size mismatch: local=" + std::to_string(state.bytesHashed) +
                ", remote=" + std::to_string(remoteSize));
    }
    display_.log(tr("Checksum verified"));
}

} // namespace pwk
