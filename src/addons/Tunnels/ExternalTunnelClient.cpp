/*
 * Runs a tunnel program as a child process, reads its output until a line matches the URL pattern,
 * then watches the process until it ends or is stopped. connect() starts the child and leaves the
 * search to waitForUrl(); listen() depends on the running flag that a successful connect() sets.
 * stop() only changes flags and wakes the listener, while shutdown() also ends the process group
 * through cleanup(). The mutex covers changes to the process pointer, the URL and both flags, so
 * stop() can come from another thread.
 */
#include "addons/Tunnels/ExternalTunnelClient.h"

// Must stand before the include: pcre2.h uses it to map the generic names to the 8-bit functions,
// which fit UTF-8 in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <signal.h>

#include <thread>

#include "addons/Tunnels/StaticURLTunnelClient.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Process.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

Logger& logger() { return getLogger("addons.Tunnels"); }

using Clock = std::chrono::steady_clock;

// A missing key and a value of another type both give the fallback.
std::string textOf(const Dict& entry, std::string_view key, const std::string& fallback) {
    Value v = entry.get(key);
    return v.isString() ? v.asString() : fallback;
}

std::string join(const std::vector<std::string>& lines, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? sep : "") + lines[i];
    return out;
}

} // namespace

std::optional<std::string> firstMatch(const std::string& pattern, const std::string& text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr),
        pcre2_code_free);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw ValueError("Invalid url_pattern '" + pattern +
                         "': " + reinterpret_cast<const char*>(message));
    }
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         match.get(), nullptr);
    // Negative codes cover both "no match" and matching errors, such as text that is not valid
    // UTF-8; either reads as no match.
    if (rc < 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
    return text.substr(ov[0], ov[1] - ov[0]);
}

ExternalTunnelClient::ExternalTunnelClient(Dict entry, int localPort)
    : entry_(std::move(entry)), localPort_(localPort) {}

// An exception leaving a destructor would end the program, so failures of the shutdown stop here.
ExternalTunnelClient::~ExternalTunnelClient() {
    try {
        shutdown();
    } catch (...) {
    }
}

std::vector<std::string> ExternalTunnelClient::command() const {
    std::string binary = textOf(entry_, "binary", "");
    auto program = findExecutable(binary);
    if (!program) throw RuntimeError("Tunnel program not found: " + binary);
    std::vector<std::string> argv{*program};
    Value args = entry_.get("args");
    if (args.isList()) {
        for (const Value& a : args.asList()) {
            std::string word = a.isString() ? a.asString() : a.toString();
            word = replaceAll(word, "{port}", std::to_string(localPort_));
            argv.push_back(replaceAll(word, "{localhost}", "127.0.0.1"));
        }
    }
    return argv;
}

bool ExternalTunnelClient::connect() {
    try {
        ProcessOptions o;
        o.argv = command();
        o.stdinMode = StdioMode::DEVNULL;
        o.stdoutMode = StdioMode::PIPE;
        // Both streams share one pipe, so a URL is found whichever of them the program prints it
        // to.
        o.stderrMode = StdioMode::STDOUT;
        // A wrapper script's children must go with it, or they keep forwarding the port.
        o.newProcessGroup = true;
        {
            std::lock_guard lock(mutex_);
            process_ = std::make_unique<ChildProcess>(std::move(o));
            // Forgets the URL of an earlier connection, so getTunnelURL() cannot report it for the
            // new process.
            url_.reset();
        }
        if (!waitForUrl()) {
            cleanup();
            return false;
        }
        std::lock_guard lock(mutex_);
        running_ = true;
        return true;
    } catch (const std::exception& e) {
        // Ends a child that was already started before the error goes on to the caller.
        cleanup();
        throw RuntimeError(std::string("Failed to start external tunnel: ") + e.what());
    }
}

bool ExternalTunnelClient::waitForUrl() {
    Value t = entry_.get("timeout");
    double seconds = t.isInt()      ? static_cast<double>(t.asInt())
                     : t.isDouble() ? t.asDouble()
                                    : DEFAULT_TUNNEL_TIMEOUT_SECONDS;
    const std::string pattern = textOf(entry_, "url_pattern", DEFAULT_URL_PATTERN);
    // Fractions of a second count: 2.5 gives 2500 ms. With zero or less the loop never runs and
    // the result is a timeout.
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::string> seen;
    ChildProcess& child = *process_; // only this thread replaces it while connecting
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) return false;
        }
        // Tested before each read, so a program already gone is a failure even if unread output
        // holds a URL.
        if (auto code = child.poll())
            throw RuntimeError("Tunnel process exited with code: " + std::to_string(*code));
        // Short slices, so an exit is noticed even while a grandchild holds the pipe open.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<std::string> line;
        try {
            line = child.readLine(std::min(left, std::chrono::milliseconds(250)), MAX_LINE_LENGTH);
        } catch (const std::exception& e) {
            logger().error("Error reading tunnel output: {}", e.what());
            return false;
        }
        if (!line) {
            // After the end of output a read has nothing to wait for, so the pause keeps this loop
            // from spinning until poll() sees the exit or time runs out.
            if (child.atEnd()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // firstMatch() compiles in UTF mode, where one invalid byte would make the whole line
        // count as no match.
        std::string text(trimView(replaceInvalidUtf8(*line)));
        if (text.empty()) continue;
        seen.push_back(text);
        if (auto url = firstMatch(pattern, text)) {
            if (!url->empty() && url->back() == '/') url->pop_back();
            std::lock_guard lock(mutex_);
            url_ = *url;
            return true;
        }
    }
    logger().error("Timeout waiting for tunnel URL. Output: {}", join(seen, "\n"));
    return false;
}

std::optional<std::string> ExternalTunnelClient::getTunnelURL() const {
    std::lock_guard lock(mutex_);
    return url_;
}

// The child leads its own group, so its process id is also the group's id.
std::optional<int> ExternalTunnelClient::processGroup() const {
    std::lock_guard lock(mutex_);
    if (!process_) return std::nullopt;
    return static_cast<int>(process_->pid());
}

// Returns at once without a successful connect(). The wait releases the mutex, which lets stop()
// in and wakes on its signal; an exit of the program raises no signal and is seen by the poll
// within about a second.
void ExternalTunnelClient::listen() {
    std::unique_lock lock(mutex_);
    while (running_) {
        if (!process_) return;
        if (auto code = process_->poll()) {
            running_ = false;
            throw RuntimeError("Tunnel process exited with code: " + std::to_string(*code));
        }
        cv_.wait_for(lock, std::chrono::seconds(1));
    }
}

// Leaves the process running; only cleanup() ends it. Nothing resets stopRequested_, so a client
// once stopped does not connect again.
void ExternalTunnelClient::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        stopRequested_ = true;
    }
    cv_.notify_all();
}

void ExternalTunnelClient::shutdown() {
    stop();
    cleanup();
}

// Safe to repeat: the pointer is moved out under the lock, so one caller gets the child and later
// ones return early. The slow part then runs without the mutex. If every wait uses its full limit,
// it takes about 5 + 5 + 2 + 5 = 17 seconds.
void ExternalTunnelClient::cleanup() {
    std::unique_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        child = std::move(process_);
    }
    if (!child) return;
    try {
        // The whole group: the program and whatever it started.
        child->signalGroup(SIGTERM);
        auto deadline = Clock::now() + TERMINATE_GRACE;
        while (Clock::now() < deadline) {
            child->poll(); // reaps the leader, so that an empty group shows as gone
            // Signal 0 delivers nothing and only tests whether the group still has members.
            if (!child->signalGroup(0)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The loop ends either with the group gone or with the grace used up; this second test
        // tells which.
        if (child->signalGroup(0)) {
            logger().warning("Tunnel program did not end within {}s; killing it",
                             TERMINATE_GRACE.count());
            child->signalGroup(SIGKILL);
            child->wait(std::chrono::seconds(5));
            // Orphaned members are reaped by init; wait briefly so the port is free on return.
            auto killDeadline = Clock::now() + std::chrono::seconds(2);
            while (child->signalGroup(0) && Clock::now() < killDeadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        child->wait(std::chrono::seconds(5));
    } catch (const std::exception& e) {
        logger().error("Error stopping tunnel program: {}", e.what());
    }
}

} // namespace pwk
