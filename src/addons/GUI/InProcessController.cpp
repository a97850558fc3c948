#include "addons/GUI/InProcessController.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "addons/GUI/GUIMain.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/RunOutput.h"
#include "addons/GUI/StreamCapture.h"
#include "bases/CLI/Types.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Server/Server.h"
#include "bases/Utils/Console.h"

namespace pwk {

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.InProcessController");
    return logger;
}

using EntryBody = InProcessController::EntryBody;

struct ControllerState {
    std::atomic<bool> installed{false};
    std::atomic<bool> stopping{false};
    std::once_flag setup;
    EntryBody body;
    std::mutex runMutex; // one run owns the sinks and the interrupt at a time
};

ControllerState& controllerState() {
    static auto* s = new ControllerState();
    return *s;
}

// Every run starts with the sticky stop flags down, or it would end at once.
void clearStopFlags() {
    Interrupt::reset();
    Server::clearInterrupt();
    controllerState().stopping = false;
}

// The run's print and log output goes to its console while it runs, and on to the streams
// the process had before the run, as text written to fds 1 and 2 does.
class SinkGuard {
public:
    SinkGuard(const std::shared_ptr<RunOutput>& output, const StreamCapture& capture) {
        auto tee = [output](int fd) {
            return [output, fd](std::string_view text) {
                output->write(text);
                if (fd >= 0) writeAllToFd(fd, text);
            };
        };
        int out = capture.active() ? capture.savedFd(1) : -1;
        int err = capture.active() ? capture.savedFd(2) : -1;
        setPrintSink(tee(out));
        setLogStreamSink(LogStream::STDOUT, tee(out));
        setLogStreamSink(LogStream::STDERR, tee(err));
    }
    ~SinkGuard() {
        setPrintSink({});
        setLogStreamSink(LogStream::STDOUT, {});
        setLogStreamSink(LogStream::STDERR, {});
    }
    SinkGuard(const SinkGuard&) = delete;
    SinkGuard& operator=(const SinkGuard&) = delete;
};

// One call of the entry body with its code: the body's result, an exit request's own code,
// or 1 after an exception (whose error block the console shows).
int invokeOnce(const std::vector<std::string>& arguments) {
    try {
        return InProcessController::invokeMain(arguments);
    } catch (const ParserExit& e) {
        std::string text = e.text();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) flushPrint(text);
        return e.code();
    } catch (const UserInterrupt&) {
        // Stop reached a wait the share driver does not watch itself: the run just ends.
        return 0;
    } catch (const std::exception& e) {
        try {
            sendException(log(), e);
        } catch (...) {
            // RAISE_EXCEPTION asks for the error again; the run has failed either way.
        }
        log().error("In-process CLI execution failed: {}", e.what());
        return 1;
    } catch (...) {
        log().error("In-process CLI execution failed: unknown error");
        return 1;
    }
}

class InProcessRun : public gui::RunHandle {
public:
    explicit InProcessRun(std::vector<std::string> arguments)
        : output_(std::make_shared<RunOutput>()) {
        thread_ = std::thread([this, arguments = std::move(arguments)] { body(arguments); });
    }

    ~InProcessRun() override {
        stop();
        join();
    }

    std::vector<std::string> takeLines(std::chrono::milliseconds timeout,
                                       std::size_t maxLines) override {
        std::vector<std::string> lines = output_->take(timeout, maxLines);
        for (auto& line : lines)
            if (!line.empty() && line.back() == '\n') line.pop_back();
        return lines;
    }

    bool outputEnded() const override { return output_->ended(); }

    std::optional<int> poll() override {
        if (!done_.load()) return std::nullopt;
        return code_.load();
    }

    int wait() override {
        join();
        return code_.load();
    }

    // The first Stop ends the share (and lets a pending upload follow); a later one, or a
    // close, ends the upload too.
    void stop() override {
        if (done_.load()) return;
        ++stops_;
        controllerState().stopping = true;
        Interrupt::request();
        join();
    }

private:
    void join() {
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

    void body(const std::vector<std::string>& arguments) {
        std::lock_guard<std::mutex> one(controllerState().runMutex);
        int code = 1;
        {
            // Text written to fds 1 and 2 directly reaches the console too.
            StreamCapture capture(output_);
            SinkGuard sinks(output_, capture);
            clearStopFlags();
            code = invokeOnce(arguments);
            log().info("In-process CLI execution completed with return code: {}", code);
            // The upload the user chose on Stop runs now, on the same thread and console.
            if (stops_.load() <= 1 && P2PUploadController::hasPendingUpload()) {
                log().info("P2P\u2192upload: restarting in-process for pending upload");
                clearStopFlags();
                code = invokeOnce(arguments);
            }
        }
        code_ = code;
        done_ = true;
        output_->end();
    }

    std::shared_ptr<RunOutput> output_;
    std::atomic<int> code_{1};
    std::atomic<bool> done_{false};
    std::atomic<int> stops_{0};
    std::mutex joinMutex_;
    std::thread thread_; // last: started once the rest exists
};

} // namespace

void InProcessController::install() { controllerState().installed = true; }

bool InProcessController::installed() { return controllerState().installed.load(); }

void InProcessController::setupInProcessExecution(EntryBody body) {
    ControllerState& s = controllerState();
    std::call_once(s.setup, [&] { s.body = std::move(body); });
}

int InProcessController::invokeMain(const std::vector<std::string>& arguments) {
    ControllerState& s = controllerState();
    if (!s.body) return 1;
    return s.body(arguments);
}

std::vector<std::string> InProcessController::runArguments(const std::vector<std::string>& formArgv) {
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < formArgv.size(); ++i)
        if (formArgv[i] != WORKER_FLAG) arguments.push_back(formArgv[i]);
    return arguments;
}

bool InProcessController::stopInProgress() { return controllerState().stopping.load(); }

std::unique_ptr<gui::RunHandle> InProcessController::start(const std::vector<std::string>& argv) {
    return std::make_unique<InProcessRun>(runArguments(argv));
}

} // namespace pwk
