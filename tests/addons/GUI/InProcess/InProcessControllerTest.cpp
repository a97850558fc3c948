/*
 * Runs the GUI's command line inside the test process and checks what a run's console shows, which
 * exit code it ends with and what it leaves behind. The fixture installs an entry body that calls
 * the real GUI main with a share driver chosen by the test. Controller starts return a run handle,
 * whose lines are read up to the end marker before its code is taken. The driver executes away
 * from the test thread, so shared state sits behind mutexes and tests wait for a driver to start
 * before stopping it.
 */
#include "addons/GUI/InProcessController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addons/GUI/GUIMain.h"
#include "addons/GUI/P2PUploadController.h"
#include "addons/GUI/RunOutput.h"
#include "bases/CLI/CLIServices.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Version.h"
#include "support/ScopedEnv.h"
#include "support/Files.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;
using namespace std::chrono_literals;

// Text is held back until its line end arrives: "par", "tial\nre" and "st" become "partial\n" and,
// once the output ends, "rest". Flushing releases an unfinished line early, and ending afterwards
// must not add an empty one.
TEST(RunOutput, CompleteLinesKeepTheirLineEndAndTheRestComesAtFlush) {
    struct Case {
        std::string name;
        Words writes;
        bool flushBeforeEnd;
        Words items;
    };
    const std::vector<Case> cases = {
        {"two lines in one write", {"a\nb\n"}, false, {"a\n", "b\n"}},
        {"a line in pieces", {"par", "tial\nre", "st"}, false, {"partial\n", "rest"}},
        {"an empty line", {"\n", "x\n"}, false, {"\n", "x\n"}},
        {"flushed rest, then more", {"one", ""}, true, {"one"}},
        {"nothing at all", {}, false, {}},
    };
    for (const auto& c : cases) {
        RunOutput out;
        for (const auto& w : c.writes)
            out.write(w);
        if (c.flushBeforeEnd) out.flush();
        out.end();
        out.end(); // a second end adds nothing
        // Output is closed by now, so this text must not turn up among the items.
        out.write("after the end\n");
        Words items;
        // The end is reported only after the reader has taken everything before it, so this loop
        // cannot lose trailing items.
        while (!out.ended())
            for (auto& item : out.take(1000ms))
                items.push_back(item);
        EXPECT_EQ(items, c.items) << c.name;
        EXPECT_TRUE(out.take(10ms).empty()) << c.name << ": one end marker only";
    }
}

// The program is dropped by position, not by its text, so a later "/abs/pwk" stays as an ordinary
// argument. The worker flag is dropped wherever it stands, and an empty form gives an empty
// result.
TEST(InProcessArguments, TheProgramGoesAndEveryWorkerFlagWithItTheRestKeepsItsOrder) {
    struct Case {
        Words form;
        Words run;
    };
    const std::vector<Case> cases = {
        {{"./pwk", "--ignore-gui", "-t", "3 days", "--", "/abs/pwk"},
         {"-t", "3 days", "--", "/abs/pwk"}},
        {{"/abs/pwk", "a", "/abs/pwk", "--ignore-gui", "b", "--ignore-gui"},
         {"a", "/abs/pwk", "b"}},
        {{"/abs/pwk"}, {}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InProcessController::runArguments(c.form), c.run);
}

// The window's entry body over a share driver the test chooses, as the window sets it up.
struct Body {
    // Guards the two members below, which the test thread sets and a run reads.
    std::mutex mutex;
    ShareDriverFn driver;
    fs::path exe;
};

// Allocated once and never freed, so it stays valid for any thread still running while the process
// exits.
Body& body() {
    static auto* b = new Body();
    return *b;
}

// Reads the count from the Linux proc file system. The label "Threads:" is 8 characters long and
// the number parse skips the blank after it; -1 means the line was not found.
int threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

class InProcessRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        loadKernel();
        guiSeams() = GUISeams{};
        // Kept so that TearDown can undo the change on the next line, which makes Upload the sole
        // addon reported as loaded.
        savedServices_ = cliServices();
        cliServices().isAddonLoaded = [](const std::string& name) { return name == "Upload"; };
        setCompatibilityChecker({});
        InProcessController::install();
        InProcessController::setupInProcessExecution([](const Words& arguments) {
            ShareDriverFn driver;
            fs::path exe;
            {
                // Copies both members and releases the lock before the run begins. Holding it for
                // the whole run would block setDriver until a waiting share had ended.
                std::lock_guard lock(body().mutex);
                driver = body().driver;
                exe = body().exe;
            }
            GUIRunContext context{arguments, exe, false, true};
            GUIForm form;
            form.options.description = "test form";
            return _runGUIMainInternal(context, form, driver, std::nullopt);
        });
        {
            std::lock_guard lock(body().mutex);
            // The program path lies in the temporary directory because an arguments file is looked
            // up beside it; a test writes pwk_arguments.txt there to feed a run extra arguments.
            body().exe = dir_.path() / "pwk";
        }
        file_ = dir_.write("shared file.bin", "data");
        // A console handler, as the program has one, so that log lines reach the run's console.
        console_ = std::make_shared<StreamHandler>(LogStream::STDERR);
        getLogger("addons.GUI").addHandler(console_);
        getLogger("addons.GUI").setLevel(LogLevel::INFO);
    }
    void TearDown() override {
        getLogger("addons.GUI").removeHandler(console_);
        getLogger("addons.GUI").setLevel(std::nullopt);
        // A driver often captures locals of the test that has just finished, so it must not stay
        // reachable.
        setDriver({});
        guiSeams() = GUISeams{};
        cliServices() = savedServices_;
        // Takes away an upload that a failed test may have left scheduled, which the next test's
        // run would otherwise pick up.
        P2PUploadController::consumePendingUpload();
    }

    void setDriver(ShareDriverFn driver) {
        std::lock_guard lock(body().mutex);
        body().driver = std::move(driver);
    }

    // The run's console lines, read as the window reads them, up to the end marker.
    struct Finished {
        Words lines;
        int code = -1;
    };
    // Draining first and asking for the code second is deliberate: once the end marker has been
    // read, poll must already know the code, and wait must return that same code.
    Finished finish(gui::RunHandle& run) {
        Finished f;
        while (!run.outputEnded())
            for (auto& line : run.takeLines(1000ms))
                f.lines.push_back(line);
        EXPECT_TRUE(run.takeLines(10ms).empty()) << "nothing after the end marker";
        auto polled = run.poll();
        EXPECT_TRUE(polled.has_value()) << "the code is known once the output ended";
        f.code = run.wait();
        if (polled) {
            EXPECT_EQ(*polled, f.code);
        }
        return f;
    }
    // The controller stays alive until the run has been read to its end.
    Finished runOnce(const Words& form) {
        InProcessController controller;
        auto run = controller.start(form);
        return finish(*run);
    }

    // Lines taken from a run carry no line end, so one is put back after each.
    static std::string joined(const Words& lines) {
        std::string all;
        for (const auto& l : lines)
            all += l + "\n";
        return all;
    }

    // Builds the command line as the window passes it: program, worker flag, then the given words.
    Words form(const Words& rest) const {
        Words w{"/abs/pwk", WORKER_FLAG};
        w.insert(w.end(), rest.begin(), rest.end());
        return w;
    }

    test::TempDir dir_{"pwk-inprocess"};
    // Both variables are unset for the length of a test, so the environment of whoever runs the
    // tests cannot change a run's course.
    test::ScopedEnv env_{{{"GUI_WORKER", std::nullopt}, {"PWK_P2P_UPLOAD", std::nullopt}}};
    CLIServices savedServices_;
    std::shared_ptr<StreamHandler> console_;
    fs::path file_;
};

// Three ways for a run to end: the driver's result becomes the code, a usage error gives 2, and an
// exception gives 1 together with the error block. In each case the closing log line must name the
// same code.
TEST_F(InProcessRunTest, TheCodeIsTheBodysTheExitRequestsOrOneAfterAnErrorBlock) {
    struct Case {
        std::string name;
        std::string argumentsFile; // "" for none
        std::function<int()> driver;
        int code;
        Words shown;          // texts the console must show
        bool errorBlock;      // whether it shows the error block
    };
    const std::vector<Case> cases = {
        {"the driver's result", "",
         [] {
             flushPrint("sharing now");
             return 7;
         },
         7, {"sharing now"}, false},
        {"a usage error in the arguments file", "--bogus\n", [] { return 0; }, 2,
         {"usage: ", "unrecognized arguments: --bogus"}, false},
        {"a driver that throws", "",
         []() -> int { throw RuntimeError("the tunnel went away"); }, 1,
         {"the tunnel went away"}, true},
    };
    for (const auto& c : cases) {
        if (!c.argumentsFile.empty())
            dir_.write("pwk_arguments.txt", c.argumentsFile);
        else
            fs::remove(dir_.path() / "pwk_arguments.txt");
        // Counts driver calls. The run is finished before the count is read below.
        int calls = 0;
        setDriver([&](Arguments&, const std::optional<ProxyConfig>&) {
            ++calls;
            return c.driver();
        });
        Finished f = runOnce(form({file_.string(), "--no-upload"}));
        std::string all = joined(f.lines);
        EXPECT_EQ(f.code, c.code) << c.name;
        for (const auto& text : c.shown)
            EXPECT_NE(all.find(text), std::string::npos) << c.name << ": " << text << " in " << all;
        EXPECT_EQ(all.find(DEFAULT_ERROR_PREFIX) != std::string::npos, c.errorBlock)
            << c.name << all;
        EXPECT_NE(all.find("In-process CLI execution completed with return code: " +
                           std::to_string(c.code)),
                  std::string::npos)
            << c.name;
        // The bad argument is rejected while parsing, so in that case the driver must not have
        // been called at all.
        EXPECT_EQ(calls, c.argumentsFile.empty() ? 1 : 0) << c.name;
        EXPECT_EQ(all.find("In-process CLI execution failed: ") != std::string::npos, c.errorBlock)
            << c.name;
    }
}

TEST_F(InProcessRunTest, PrintedAndLoggedLinesOfAnyThreadReachTheRunsConsole) {
    setDriver([](Arguments&, const std::optional<ProxyConfig>&) {
        getLogger("addons.GUI.test").warning("a log line");
        // A thread the driver creates itself, to show that capture is not tied to the thread the
        // run started on.
        std::thread other([] { flushPrint("from another thread"); });
        other.join();
        flushPrint("a printed line");
        return 0;
    });
    Finished f = runOnce(form({file_.string(), "--no-upload"}));
    EXPECT_EQ(f.code, 0);
    std::string all = joined(f.lines);
    for (const char* text : {"a log line", "from another thread", "a printed line"})
        EXPECT_NE(all.find(text), std::string::npos) << text << " in " << all;
}

// The process's fds 1 and 2 pointed at one file for the length of a scope.
class RedirectedStandardStreams {
public:
    explicit RedirectedStandardStreams(const fs::path& file) {
        // Anything still buffered belongs to the old destination and has to leave before the
        // descriptors change.
        std::fflush(stdout);
        std::fflush(stderr);
        // These duplicates keep the original streams open, so the destructor can put them back.
        saved_[0] = ::dup(1);
        saved_[1] = ::dup(2);
        // Close-on-exec applies to this descriptor alone. The copies made on 1 and 2 do not
        // inherit the flag, so child programs can still write to the file.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~RedirectedStandardStreams() {
        // Pushes buffered text into the file before 1 and 2 point back at the original streams.
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_[0], 1);
        ::dup2(saved_[1], 2);
        ::close(saved_[0]);
        ::close(saved_[1]);
    }

private:
    int saved_[2];
};

// Tells which file a descriptor refers to, so a test can see whether a redirection was undone.
// Gives 0 when the descriptor cannot be examined.
ino_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The driver writes by every route in turn: raw descriptor, C++ stream, stdio, another thread, a
// child program and the console function. The run must show each text and also pass it on to where
// the standard streams pointed before.
TEST_F(InProcessRunTest, TextWrittenToTheStandardFdsReachesTheConsoleAndTheOldStreams) {
    setDriver([](Arguments&, const std::optional<ProxyConfig>&) {
        const char direct[] = "written to fd 1\n";
        // The size less one leaves out the terminating zero byte.
        EXPECT_EQ(::write(1, direct, sizeof direct - 1), ssize_t(sizeof direct - 1));
        std::cout << "through the C++ stream" << std::endl;
        std::thread other([] { std::fprintf(stderr, "from another thread\n"); });
        other.join();
        // The child inherits descriptor 1, so its text can be caught only if the descriptor itself
        // is redirected, not just the C++ streams.
        EXPECT_EQ(std::system("echo from a child program"), 0);
        flushPrint("a printed line");
        std::fprintf(stderr, "no line end"); // unbuffered: already in the pipe
        std::printf("buffered rest");        // left in the stdio buffer until the run ends
        return 0;
    });
    fs::path copy = dir_.path() / "streams.txt";
    ino_t before1 = inodeOf(1), before2 = inodeOf(2);
    Finished f;
    {
        RedirectedStandardStreams redirected(copy);
        f = runOnce(form({file_.string(), "--no-upload"}));
        // Checked while the outer redirection still holds: the run had put its own targets on 1
        // and 2 and must have given back the file, not the terminal.
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(inodeOf(1), st.st_ino) << "fd 1 is the file again";
        EXPECT_EQ(inodeOf(2), st.st_ino) << "fd 2 is the file again";
    }
    EXPECT_EQ(inodeOf(1), before1);
    EXPECT_EQ(inodeOf(2), before2);
    EXPECT_EQ(f.code, 0);
    // Exactly one match each. Text that took both the print route and the descriptor route would
    // be counted twice.
    for (const char* line : {"written to fd 1", "through the C++ stream", "from another thread",
                             "from a child program", "a printed line", "no line end",
                             "buffered rest"})
        EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), line), 1) << line << " in\n"
                                                                      << joined(f.lines);
    // Read after the scope above has closed, so the final flush is already in the file.
    std::string copied = test::readAll(copy);
    for (const char* text : {"written to fd 1\n", "through the C++ stream\n", "from a child program\n",
                             "a printed line\n", "no line end", "buffered rest"})
        EXPECT_NE(copied.find(text), std::string::npos) << text << " in\n" << copied;
}

TEST_F(InProcessRunTest, FailingRunsKeepTheThreadCountLevelAndTheNextRunShowsInFull) {
    setDriver([](Arguments&, const std::optional<ProxyConfig>&) -> int {
        flushPrint("before the failure");
        throw RuntimeError("broken on purpose");
    });
    // The first run starts the process's helpers (the log and interrupt watchers).
    runOnce(form({file_.string(), "--no-upload"}));
    // Taken after one complete run, so helpers that are started once and kept do not count as
    // growth.
    int before = threadCount();
    // Repeating makes a small loss visible: one thread left behind by each run would raise the
    // final count by 20.
    for (int i = 0; i < 20; ++i) {
        Finished f = runOnce(form({file_.string(), "--no-upload"}));
        EXPECT_EQ(f.code, 1);
        EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "before the failure"), 1) << i;
    }
    EXPECT_EQ(threadCount(), before);

    // After the failures a normal run must still deliver all its lines, with the first and last in
    // place.
    setDriver([](Arguments&, const std::optional<ProxyConfig>&) {
        for (int i = 0; i < 50; ++i)
            flushPrint("line " + std::to_string(i));
        return 0;
    });
    Finished f = runOnce(form({file_.string(), "--no-upload"}));
    EXPECT_EQ(f.code, 0);
    Words shown;
    for (const auto& l : f.lines)
        if (l.starts_with("line ")) shown.push_back(l);
    ASSERT_EQ(shown.size(), 50u);
    EXPECT_EQ(shown.front(), "line 0");
    EXPECT_EQ(shown.back(), "line 49");
}

// A share that serves until Ctrl+C, as the share driver waits.
struct WaitingShare {
    // Guards the counter, the flag and the recorded arguments, which the run writes and the test
    // waits on.
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    bool interruptedAtStart = false;
    std::vector<Arguments> seen;

    // The driver points back at this object, so the object must outlive the runs that use it.
    ShareDriverFn driver() {
        return [this](Arguments& args, const std::optional<ProxyConfig>&) {
            {
                std::lock_guard lock(mutex);
                ++started;
                // Once true it stays true, so a single check at the end covers all the rounds.
                interruptedAtStart = interruptedAtStart || Interrupt::requested();
                // Recorded as a copy, so the arguments can still be examined after the run that
                // owned them is gone.
                seen.push_back(args.copy());
            }
            cv.notify_all();
            // An upload run ends by itself; a share serves until it is stopped.
            if (args.get("upload").isString()) {
                flushPrint("uploaded");
                return 5;
            }
            // The interrupt callback wakes the wait at once. It notifies without taking the lock,
            // so a wake-up could fall between the check and the wait; the 50ms limit then leads to
            // a fresh check.
            auto wake = Interrupt::onInterrupt([this] { cv.notify_all(); });
            std::unique_lock lock(mutex);
            while (!Interrupt::requested())
                cv.wait_for(lock, 50ms);
            return 0;
        };
    }
    // The count runs over all starts, so the third run is awaited with 3. Gives false if it is not
    // reached within 60 seconds.
    bool waitStarted(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 60s, [&] { return started >= n; });
    }
};

TEST_F(InProcessRunTest, StopEndsTheShareAndTheNextRunIsNotStoppedByTheFirstStop) {
    WaitingShare share;
    setDriver(share.driver());
    InProcessController controller;
    for (int round = 1; round <= 2; ++round) {
        auto run = controller.start(form({file_.string(), "--no-upload"}));
        // Stop is sent only after the driver is running, so the driver's check at its start can
        // only see a flag left over from an earlier round.
        ASSERT_TRUE(share.waitStarted(round));
        EXPECT_FALSE(run->poll().has_value()) << "the share serves until Stop";
        run->stop();
        Finished f = finish(*run);
        EXPECT_EQ(f.code, 0);
    }
    EXPECT_FALSE(share.interruptedAtStart) << "each run starts with the stop flags down";
}

TEST_F(InProcessRunTest, AnUploadChosenOnStopRunsOnTheSameThreadAndConsole) {
    WaitingShare share;
    setDriver(share.driver());
    // The name has a non-ASCII letter, which must come through the restart unchanged.
    fs::path other = dir_.write("caf\u00e9.bin", "other");
    InProcessController controller;
    auto run = controller.start(form({file_.string(), "--no-upload"}));
    ASSERT_TRUE(share.waitStarted(1));
    // "Upload Now" on Stop: the pending upload first, then the stop.
    P2PUploadController::schedulePendingUpload(other.string());
    run->stop();
    Finished f = finish(*run);
    std::string all = joined(f.lines);
    EXPECT_EQ(f.code, 5) << "the code is the upload's" << all;
    // One start led to two driver calls: the share first, then the upload with the other file and
    // a duration of "3 days", which the form never gave.
    ASSERT_EQ(share.seen.size(), 2u);
    EXPECT_EQ(share.seen[1].strings("file"), Words{other.string()});
    EXPECT_EQ(share.seen[1].str("upload"), "3 days");
    EXPECT_NE(all.find("P2P\u2192upload: restarting in-process for pending upload"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("uploaded"), std::string::npos);
    EXPECT_FALSE(P2PUploadController::hasPendingUpload()) << "a pending upload serves one run";

    // The next Start shares the form's file again.
    auto next = controller.start(form({file_.string(), "--no-upload"}));
    ASSERT_TRUE(share.waitStarted(3));
    next->stop();
    EXPECT_EQ(finish(*next).code, 0);
    EXPECT_EQ(share.seen[2].strings("file"), Words{file_.string()});
}

} // namespace
} // namespace pwk
