#include "addons/GUI/Model/WorkerProcessController.h"

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "addons/GUI/Model/WorkerLines.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Process.h"

extern char** environ;

namespace pwk::gui {

namespace {

using Clock = std::chrono::steady_clock;

class WorkerRun : public RunHandle {
public:
    explicit WorkerRun(ProcessOptions options) : child_(std::move(options)) {}

    ~WorkerRun() override { stop(); }

    std::vector<std::string> takeLines(std::chrono::milliseconds timeout,
                                       std::size_t maxLines) override {
        std::vector<std::string> lines;
        // Only this thread reads; the pieces of an over-long line come as lines of their own.
        auto wait = timeout;
        while (lines.size() < maxLines) {
            auto line = child_.readLine(wait, WORKER_LINE_LIMIT);
            if (!line) break;
            lines.push_back(decodeWorkerLine(*line));
            wait = std::chrono::milliseconds(0);
        }
        ended_ = child_.atEnd();
        return lines;
    }

    bool outputEnded() const override { return ended_; }

    std::optional<int> poll() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return child_.poll();
    }

    int wait() override {
        while (true) {
            if (auto status = poll()) return *status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void stop() override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopped_) return;
        stopped_ = true;
        // A group that is already gone is never signalled: its id may be reused.
        if (child_.poll() && !child_.signalGroup(0)) return;
        child_.signalGroup(SIGINT);
        auto deadline = Clock::now() + STOP_GRACE;
        // The group lives on in whatever the worker started, so wait for all of it.
        while (Clock::now() < deadline) {
            bool leaderDone = child_.poll().has_value();
            if (leaderDone && !child_.signalGroup(0)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        child_.signalGroup(SIGKILL);
        child_.wait(std::chrono::seconds(5));
        // SIGKILL cannot be refused; the last members vanish as soon as their parent reaps.
        auto reapDeadline = Clock::now() + std::chrono::seconds(5);
        while (child_.signalGroup(0) && Clock::now() < reapDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

private:
    ChildProcess child_;
    std::mutex mutex_; // poll, wait and stop; readLine touches only the output side
    bool stopped_ = false;
    std::atomic<bool> ended_{false};
};

} // namespace

bool isWindowChannelVariable(const std::string& name) {
    return name == "GUI_WORKER" || name == "PWK_HOOK_URL" || name == "PWK_P2P_UPLOAD" ||
           name.starts_with("PWK_GUI_");
}

EnvChanges workerEnvironment(const std::vector<std::string>& inheritedNames,
                             const std::optional<std::string>& hookURL) {
    EnvChanges changes;
    for (const auto& name : inheritedNames) {
        if (isWindowChannelVariable(name)) changes.emplace_back(name, std::nullopt);
    }
    changes.emplace_back("GUI_WORKER", "1");
    if (hookURL) changes.emplace_back("PWK_HOOK_URL", *hookURL);
    return changes;
}

std::vector<std::string> environmentNames() {
    std::vector<std::string> names;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
}

EnvChanges collapseChanges(const EnvChanges& changes) {
    std::map<std::string, std::size_t> at;
    EnvChanges out;
    for (const auto& [name, value] : changes) {
        auto [it, fresh] = at.emplace(name, out.size());
        if (fresh)
            out.emplace_back(name, value);
        else
            out[it->second].second = value;
    }
    return out;
}

namespace {

// Whether `pid` has ended: no such process, or one that is dead and only waits to be reaped.
[[maybe_unused]] bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    char state = text[close + 2];
    return state == 'Z' || state == 'X';
}

} // namespace

void endWithWindow() {
#ifdef __linux__
    auto text = getEnvRaw(WINDOW_PID_ENV);
    if (!text || !getEnvRaw("GUI_WORKER")) return;
    pid_t window = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), window);
    if (error != std::errc() || end != text->data() + text->size() || window <= 1) return;
    // The window starts its workers from its main thread, whose end is the process's end.
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    // A window that went before the line above has left us to another parent: no signal
    // will come, so take the road now. (A parent other than a live window is a wrapper
    // between us, whose end now signals us instead.)
    if (::getppid() != window && processGone(window)) ::kill(::getpid(), SIGINT);
#endif
}

WorkerProcessController::WorkerProcessController(std::optional<std::string> hookURL,
                                                 EnvChanges extraChanges)
    : changes_(workerEnvironment(environmentNames(), hookURL)) {
    changes_.emplace_back(WINDOW_PID_ENV, std::to_string(::getpid()));
    changes_.insert(changes_.end(), extraChanges.begin(), extraChanges.end());
}

std::unique_ptr<RunHandle> WorkerProcessController::start(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.argv = argv;
    options.stdinMode = StdioMode::DEVNULL;
    options.stdoutMode = StdioMode::PIPE;
    options.stderrMode = StdioMode::STDOUT;
    options.envChanges = changes_;
    for (const auto& changes : perRun_) {
        EnvChanges more = changes();
        options.envChanges.insert(options.envChanges.end(), more.begin(), more.end());
    }
    options.envChanges = collapseChanges(options.envChanges);
    options.newProcessGroup = true;
    return std::make_unique<WorkerRun>(std::move(options));
}

} // namespace pwk::gui
