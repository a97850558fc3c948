// The window's upload runs through the built program, against the service stand-in: "Upload
// Now" after a Stop turns the stopped share's file into an upload run with the retention
// "3 days" (the next worker, or the in-process rerun), and the resume question, answered
// "Resume Upload", makes the run resume the interrupted upload.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addons/API/ServiceStandin.h"
#include "addons/Upload/ResumeTracker.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Port.h"
#include "bases/Utils/Process.h"
#include "support/Children.h"
#include "support/Files.h"
#include "support/LoopbackListener.h"
#include "support/RunCommand.h"
#include "support/WaitFor.h"
#include "support/Xdotool.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path BINARY = fs::path(PWK_BINARY_DIR) / "pwk";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One value of a URL query, decoded ("3+days" and "3%20days" both give "3 days").
std::string queryValue(const std::string& query, const std::string& key) {
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        if (pair.rfind(key + "=", 0) != 0) continue;
        std::string raw = pair.substr(key.size() + 1), out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                out += ' ';
            } else if (raw[i] == '%' && i + 2 < raw.size()) {
                out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += raw[i];
            }
        }
        return out;
    }
    return "<absent>";
}

// The window process with its output read on a thread of its own, so that a full pipe never
// holds it up.
class WindowProcess {
public:
    explicit WindowProcess(ProcessOptions options) : child_(std::move(options)) {
        reader_ = std::thread([this] {
            while (!stop_ && !child_.atEnd()) {
                auto line = child_.readLine(200ms);
                if (!line) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                output_ += *line + "\n";
            }
        });
    }
    ~WindowProcess() {
        child_.terminate();
        child_.wait(20s);
        stop_ = true;
        reader_.join();
    }
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    pid_t pid() const { return child_.pid(); }
    bool running() { return child_.running(); }
    std::string output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

private:
    ChildProcess child_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string output_;
    std::thread reader_;
};

// The program in the stand-in's folder, signed in there as a user, with a tunnel
// configuration that serves peer-to-peer shares on this machine, on a port of the arguments
// file.
class UploadRuns : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = service_.dir().path();
        std::ofstream(folder_ / "tunnels.json")
            << R"({"tunnels": {"local": {"name": "Local", "enabled": true, )"
            << R"("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": )"
            << R"("local", "fallback_order": ["default"]}})";
        port_ = getAvailablePort();
        writeArguments("");
        const Value first = parseJson(service_.process().lines().at(0));
        endorsement_ = first.asDict().at("endorsement").asString();
        // The account the upload is made for, signed in as a user does it.
        ProcessOptions o = options({BINARY.string(), "--cli", "login", "--mode", "cli", "--email",
                                    "gui@x.test"});
        o.stdinMode = StdioMode::PIPE;
        ChildProcess login(std::move(o));
        login.writeStdin(first.asDict().at("otp").asString() + "\n");
        login.closeStdin();
        std::string out = login.readAll(240s);
        ASSERT_EQ(login.wait(30s), std::optional<int>(0)) << out;
    }

    void writeArguments(const std::string& more) {
        std::ofstream(folder_ / "pwk_arguments.txt")
            << "--port " << port_ << " --force-relay" << more << "\n";
    }

    ProcessOptions options(std::vector<std::string> argv) const {
        ProcessOptions o;
        o.argv = std::move(argv);
        o.stdoutMode = StdioMode::PIPE;
        o.stderrMode = StdioMode::STDOUT;
        o.workingDir = folder_.string();
        o.envChanges = {{"FILESHARE_TEST", service_.base()},
                        {"ENDORSEMENT_PUBLIC_KEY_B64", endorsement_},
                        {"PWK_LANGUAGE", "en"},
                        {"PWK_LOGGING_LEVEL", "INFO"},
                        {"BROWSER", std::nullopt},
                        {"SENTRY_DSN", std::nullopt},
                        {"UPLOAD_METHOD", std::nullopt},
                        {"GUI_NO_FORK", std::nullopt},
                        {"GUI_FORK", std::nullopt}};
        return o;
    }

    std::unique_ptr<WindowProcess> startWindow(const fs::path& file, bool inProcess) {
        ProcessOptions o = options({BINARY.string(), file.string()});
        o.envChanges.emplace_back("PWK_GUI_TEST_REPORT", report().string());
        if (inProcess) o.envChanges.emplace_back("GUI_NO_FORK", "1");
        return std::make_unique<WindowProcess>(std::move(o));
    }

    fs::path report() const { return folder_ / "report.json"; }

    // The console of the last run that ended, once it holds `text`; "" when none does.
    std::string consoleWith(const std::string& text) {
        std::string console;
        test::waitFor(
            [&] {
                std::error_code ec;
                if (!fs::exists(report(), ec)) return false;
                try {
                    console = parseJson(test::readAll(report())).asDict().at("console").asString();
                } catch (const std::exception&) {
                    return false; // not written yet
                }
                return has(console, text);
            },
            90s, 100ms);
        lastConsole_ = console;
        return has(console, text) ? console : std::string();
    }
    // What a failed wait saw: the last console and the window process's output.
    std::string seen(WindowProcess& window) const {
        return "console: " + lastConsole_ + "\nwindow output: " + window.output();
    }

    // The one visible window of `pid` with this exact title, waiting for it to appear.
    static std::string windowOf(pid_t pid, const std::string& title) {
        return test::waitForWindow(pid, title, 60s);
    }

    // The resume question of the run: from its worker process, or from the window's own.
    static std::string resumeDialogOf(WindowProcess& window) {
        std::string dialog;
        test::waitFor(
            [&] {
                std::vector<pid_t> asking = children(window.pid());
                asking.push_back(window.pid());
                for (pid_t pid : asking) {
                    dialog = test::visibleWindows(pid, "^Resume Upload$");
                    if (!dialog.empty()) return true;
                }
                return false;
            },
            60s, 100ms);
        return dialog;
    }

    static std::vector<pid_t> children(pid_t pid) {
        std::vector<pid_t> found;
        std::istringstream in(test::runShell("pgrep -P " + std::to_string(pid)).out);
        pid_t child = 0;
        while (in >> child)
            found.push_back(child);
        return found;
    }

    // Whether this build's upload driver got as far as the service; without a push transfer
    // it ends before the first request.
    static bool buildPushes(const std::string& console) {
        return !has(console, "upload is not available in this build");
    }

    // The retention of the first tell the stand-in got.
    std::string toldRetention() {
        auto tells = service_.requests("/api/upload", 1);
        if (tells.empty()) return "<no tell>";
        return queryValue(tells.front().asDict().at("query").asString(), "t");
    }

    // A share of `file` started with Alt+S and stopped with Alt+T, the upload offer answered
    // "Upload Now" (the default button, Return).
    void shareThenChooseUpload(WindowProcess& window, const std::string& id) {
        test::pressKeys(id, "alt+s");
        ASSERT_TRUE(test::waitFor([&] { return test::loopbackPortOpen(port_); }, 60s))
            << window.output();
        test::pressKeys(id, "alt+t");
        std::string offer = windowOf(window.pid(), "Upload to Cloud");
        ASSERT_FALSE(offer.empty()) << "no upload offer after Stop: " << window.output();
        test::pressKeys(offer, "Return");
    }

    test::ServiceStandin service_;
    fs::path folder_;
    std::string endorsement_;
    int port_ = 0;
    std::string lastConsole_;
};

TEST_F(UploadRuns, UploadNowRunsTheStoppedSharesFileAsAThreeDayUploadInBothModes) {
    for (bool inProcess : {false, true}) {
        SCOPED_TRACE(inProcess ? "in-process" : "worker process");
        fs::path file = folder_ / (inProcess ? "in process.bin" : "caf\u00e9 worker.bin");
        std::ofstream(file, std::ios::binary) << std::string(5000, inProcess ? 'p' : 'w');
        fs::remove(report());
        auto window = startWindow(file, inProcess);
        std::string id = windowOf(window->pid(), "Parcelwick");
        ASSERT_FALSE(id.empty()) << window->output();
        ASSERT_NO_FATAL_FAILURE(shareThenChooseUpload(*window, id));

        // The upload run: the form's own file, now with the retention the offer gives, through
        // the upload driver and without a peer-to-peer server.
        const std::string applied =
            "P2P\u2192upload: applying pending upload for " + file.string() + " (3 days)";
        std::string console = consoleWith(applied);
        ASSERT_FALSE(console.empty()) << seen(*window);
        const std::string upload = console.substr(console.find(applied));
        EXPECT_TRUE(has(upload, "You can stop the upload at any time and resume it later."))
            << "the upload driver was not reached: " << upload;
        EXPECT_FALSE(has(upload, "http://127.0.0.1:" + std::to_string(port_)))
            << "the upload run served peer to peer: " << upload;
        EXPECT_FALSE(has(upload, "Resuming the interrupted upload")) << upload;
        if (inProcess) {
            EXPECT_TRUE(has(console, "P2P\u2192upload: restarting in-process for pending upload"))
                << console;
            // Only pwk children are workers: copying a link starts the clipboard tool too.
            EXPECT_TRUE(test::childCommandLines(window->pid(), BINARY).empty())
                << "a worker process was started; children: "
                << test::printable(test::childCommandLines(window->pid()));
        }
        if (buildPushes(upload)) {
            EXPECT_EQ(toldRetention(), "3 days") << upload;
        }

        // The next Start shares the form's file again, peer to peer, and uploads nothing.
        fs::remove(report());
        test::pressKeys(id, "alt+s");
        ASSERT_TRUE(test::waitFor([&] { return test::loopbackPortOpen(port_); }, 60s))
            << window->output();
        test::pressKeys(id, "alt+t");
        std::string offer = windowOf(window->pid(), "Upload to Cloud");
        ASSERT_FALSE(offer.empty()) << window->output();
        test::pressKeys(offer, "Escape");
        std::string next = consoleWith("Exiting on user request");
        ASSERT_FALSE(next.empty()) << seen(*window);
        EXPECT_TRUE(has(next, "http://127.0.0.1:" + std::to_string(port_) + "/")) << next;
        EXPECT_FALSE(has(next, "applying pending upload")) << next;
        EXPECT_FALSE(has(next, "You can stop the upload")) << next;
        EXPECT_TRUE(window->running());
    }
}

TEST_F(UploadRuns, TheResumeAnswerDecidesWhetherTheUploadRunResumes) {
    // An upload of 10 chunks stopped after 3, recorded by the upload itself with "6 hours".
    fs::path file = folder_ / "interrupted.bin";
    auto record = [&] {
        ResumeTracker::CreateArgs a;
        a.uid = "resumed-uid";
        a.retentionPeriod = "6 hours";
        a.filePath = file.string();
        a.fileSize = 10 * 1024;
        a.chunkSize = 1024;
        a.totalChunks = 10;
        a.commitEndpoint = service_.base() + "/upload/commit";
        for (int i = 1; i <= 10; ++i)
            a.uploadEndpoints.push_back(service_.base() + "/upload");
        a.fileName = "interrupted.bin";
        ResumeTracker tracker = ResumeTracker::create(a, folder_ / "resume");
        for (int i = 1; i <= 3; ++i)
            tracker.markDone(i, Value(Dict{{"checksum", "c" + std::to_string(i)}}));
        tracker.save();
    };
    struct Case {
        const char* what;
        const char* answer; // the key pressed in the resume dialog; none: no dialog
        bool inProcess;
        const char* retention;
        bool fileChanged; // written again since the upload began
        bool resumes;
    };
    const Case cases[] = {
        {"Resume Upload, the default", "Return", false, "6 hours", false, true},
        {"the dialog closed", "Escape", false, "6 hours", false, false},
        {"asked from an in-process run", "Return", true, "6 hours", false, true},
        {"another retention", nullptr, false, "3 days", false, false},
        {"a changed file", nullptr, false, "6 hours", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::binary) << std::string(10 * 1024, 'r');
        record();
        if (c.fileChanged) std::ofstream(file, std::ios::binary | std::ios::app) << "more";
        writeArguments(std::string(" --upload \"") + c.retention + "\"");
        fs::remove(report());
        auto window = startWindow(file, c.inProcess);
        std::string id = windowOf(window->pid(), "Parcelwick");
        ASSERT_FALSE(id.empty()) << window->output();
        test::pressKeys(id, "alt+s");
        if (c.answer) {
            std::string dialog = resumeDialogOf(*window);
            if (dialog.empty()) consoleWith("You can stop the upload at any time");
            ASSERT_FALSE(dialog.empty()) << "no resume question: " << seen(*window);
            test::pressKeys(dialog, c.answer);
        }
        // Without an answer expected, a question would hold the run, and its console with it.

        std::string console = consoleWith("You can stop the upload at any time");
        ASSERT_FALSE(console.empty()) << seen(*window);
        const std::string resuming =
            "Resuming the interrupted upload of " + file.string() + " (" + c.retention + ")";
        EXPECT_EQ(has(console, resuming), c.resumes) << console;
        if (buildPushes(console)) {
            // A resumed upload goes on with the recorded one; a fresh one asks the service anew.
            EXPECT_EQ(has(console, "Resuming upload: 3/10 chunks already completed"), c.resumes)
                << console;
            if (!c.resumes) {
                EXPECT_EQ(toldRetention(), c.retention) << console;
            }
        }
        EXPECT_TRUE(window->running());
    }
}

} // namespace
} // namespace pwk
