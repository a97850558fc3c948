/*
 * Runs real commands through ChildProcess to check its pipes, exit codes, environment, limits and
 * the ways a child can end. Most cases start a small shell script with its output piped, wait for
 * a line such as "ready" to know it is running, then act on it and check the result of wait. Where
 * a child is detached, the test ends or reaps it by its pid, because the object no longer does.
 */
#include "bases/Utils/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "bases/Kernel/Errors.h"

namespace pwk {
namespace {

using namespace std::chrono_literals;

// The last "sh" becomes $0 of the script.
ProcessOptions sh(const std::string& script) {
    ProcessOptions o;
    o.argv = {"sh", "-c", script, "sh"};
    o.stdoutMode = StdioMode::PIPE;
    return o;
}

TEST(ProcessTest, LinesExitCodesAndEnvironment) {
    auto o = sh("printf 'one\\ntwo\\r\\nlast'; echo err >&2; exit 3");
    o.stderrMode = StdioMode::STDOUT;
    ChildProcess p(std::move(o));
    std::vector<std::string> lines;
    while (auto l = p.readLine(10s))
        lines.push_back(*l);
    EXPECT_TRUE(p.atEnd());
    // "last" has no newline and stderr shares the pipe, so the echo that follows completes the
    // same line. The carriage return of the second line is dropped with its newline.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "lasterr"}));
    EXPECT_EQ(p.wait(10s), 3);

    auto e = sh("echo \"$PWK_PROC_A|${PWK_PROC_B-unset}|$(pwd)\"");
    setenv("PWK_PROC_B", "inherited", 1);
    e.envChanges = {{"PWK_PROC_A", "set"}, {"PWK_PROC_B", std::nullopt}};
    e.workingDir = "/tmp";
    ChildProcess env(std::move(e));
    EXPECT_EQ(env.readLine(10s), "set|unset|/tmp");
    unsetenv("PWK_PROC_B");
}

TEST(ProcessTest, ChildEnvironmentLiesOverOursAndUnderTheOptions) {
    setenv("PWK_PROC_C", "inherited", 1);
    setChildEnvironment("PWK_PROC_C", "child");
    setChildEnvironment("PWK_PROC_D", "child");
    setChildEnvironment("PWK_PROC_E", "child");
    auto o = sh("echo \"$PWK_PROC_C|$PWK_PROC_D|${PWK_PROC_E-unset}\"");
    // Three layers meet: ours, the child environment and the options, with the later one winning.
    // C takes "child" over "inherited", D takes "option", and the nullopt removes E although the
    // child environment sets it.
    o.envChanges = {{"PWK_PROC_D", "option"}, {"PWK_PROC_E", std::nullopt}};
    ChildProcess both(std::move(o));
    EXPECT_EQ(both.readLine(10s), "child|option|unset");
    // Our own environment is left as it was.
    EXPECT_STREQ(getenv("PWK_PROC_C"), "inherited");
    EXPECT_EQ(getenv("PWK_PROC_D"), nullptr);

    unsetChildEnvironment("PWK_PROC_C");
    unsetChildEnvironment("PWK_PROC_D");
    unsetChildEnvironment("PWK_PROC_E");
    ChildProcess after(sh("echo \"$PWK_PROC_C|${PWK_PROC_D-unset}\""));
    EXPECT_EQ(after.readLine(10s), "inherited|unset");
    unsetenv("PWK_PROC_C");
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
    ProcessOptions o;
    // printf repeats its format for each argument, so the bars show where one ends. No shell is
    // involved, so nothing is expanded or split.
    o.argv = {"printf", "%s|", "a b", "$(echo no)", "; rm -rf x", "'\""};
    o.stdoutMode = StdioMode::PIPE;
    ChildProcess p(std::move(o));
    EXPECT_EQ(p.readAll(10s), "a b|$(echo no)|; rm -rf x|'\"|");
}

TEST(ProcessTest, TimeoutsAndEndingTheChild) {
    // exec puts sleep in the shell's place, so the signal sent to the child's pid hits sleep
    // itself and no other process keeps the pipe open.
    ChildProcess p(sh("echo ready; exec sleep 30"));
    EXPECT_EQ(p.readLine(10s), "ready");
    EXPECT_FALSE(p.readLine(50ms).has_value());
    // An empty readLine can mean a timeout or the end of output; atEnd tells them apart.
    EXPECT_FALSE(p.atEnd());
    EXPECT_FALSE(p.wait(50ms).has_value());
    p.terminate();
    // Death by a signal is reported as its negated number, here SIGTERM.
    EXPECT_EQ(p.wait(10s), -15);

    pid_t pid;
    {
        ChildProcess q(sh("exec sleep 30"));
        pid = q.pid();
    }
    // Destroyed while running: ended and reaped, so the pid is gone.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessTest, StdinPipeAndNoInheritedDescriptors) {
    int leaked = ::open("/dev/null", O_RDONLY); // not close-on-exec on purpose
    ASSERT_GE(leaked, 3);
    auto o = sh("cat; ls /proc/self/fd | wc -l");
    o.stdinMode = StdioMode::PIPE;
    ChildProcess p(std::move(o));
    EXPECT_TRUE(p.writeStdin("hello\n"));
    // cat copies until its input ends, so without this close the count of descriptors would never
    // be printed.
    p.closeStdin();
    EXPECT_EQ(p.readLine(10s), "hello");
    // 0, 1, 2 and the descriptor ls opens for /proc/self/fd.
    EXPECT_EQ(p.readLine(10s), "4");
    ::close(leaked);
}

TEST(ProcessTest, MissingProgramThrows) {
    ProcessOptions o;
    o.argv = {"pwk-no-such-program-here"};
    EXPECT_THROW(ChildProcess p(std::move(o)), OSError);
    EXPECT_FALSE(findExecutable("pwk-no-such-program-here"));
    EXPECT_TRUE(findExecutable("sh"));
}

TEST(ProcessTest, DetachedChildKeepsRunning) {
    pid_t pid;
    {
        ChildProcess p(sh("exec sleep 30"));
        pid = p.pid();
        p.detach();
    }
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);
}

TEST(ProcessTest, BoundedChildrenGetTheirLimitsAndEndAtExit) {
    auto o = sh("ulimit -v; ulimit -t; echo ready; exec sleep 30");
    // ulimit -v answers in KiB: 256 << 20 is 268435456 bytes, and divided by 1024 that is 262144.
    o.addressSpaceLimit = 256ull << 20;
    o.cpuSecondsLimit = 7;
    o.dieWithParent = true;
    o.endAtExit = true;
    ChildProcess bounded(std::move(o));
    EXPECT_EQ(bounded.readLine(10s), "262144"); // KiB
    EXPECT_EQ(bounded.readLine(10s), "7");
    EXPECT_EQ(bounded.readLine(10s), "ready");
    ChildProcess plain(sh("echo ready; exec sleep 30"));
    EXPECT_EQ(plain.readLine(10s), "ready");
    // The exit roads that skip unwinding end the registered run only.
    endRunningChildren();
    EXPECT_EQ(bounded.wait(10s), -SIGKILL);
    // The second child never asked for endAtExit, so it has to outlive the call; an empty result
    // means it hasn't ended.
    EXPECT_FALSE(plain.wait(100ms).has_value());
    endRunningChildren(); // nothing registered is left: a reaped pid is never signalled
    EXPECT_TRUE(plain.running());
}

TEST(ProcessTest, AChildThatDiesWithItsParentEndsWithTheStartingThread) {
    pid_t pid = -1;
    // Linux ties the parent-death signal to the thread that started the child, not to the whole
    // process, so ending this thread is enough.
    std::thread starter([&] {
        auto o = sh("echo ready; exec sleep 30");
        o.dieWithParent = true;
        ChildProcess child(std::move(o));
        EXPECT_EQ(child.readLine(10s), "ready");
        pid = child.pid();
        child.detach(); // no signal from the object: only the death signal may end it
    });
    starter.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    // The process is still the parent, and the detached object no longer waits, so the test can
    // collect the status itself.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcessTest, AGivenDescriptorBecomesStdinOnBothStartRoads) {
    // dieWithParent selects the other way of starting a child, and both must treat the descriptor
    // alike.
    for (bool bounded : {false, true}) {
        SCOPED_TRACE(bounded);
        int fd = ::memfd_create("stdin", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Writing leaves the offset at 14, the end of the file; the child shares that offset, so
        // without the rewind below cat would read nothing.
        ASSERT_EQ(::write(fd, "from the file\n", 14), 14);
        ::lseek(fd, 0, SEEK_SET);
        auto o = sh("cat; ls /proc/self/fd | wc -l");
        o.stdinMode = StdioMode::GIVEN;
        o.stdinFd = fd;
        o.dieWithParent = bounded;
        ChildProcess p(std::move(o));
        EXPECT_EQ(p.readLine(10s), "from the file");
        EXPECT_EQ(p.readLine(10s), "4"); // 0-2 and ls's own, nothing else
        EXPECT_EQ(p.wait(10s), 0);
        ::close(fd);
    }
    // An executable file that is no program: the failed exec is reported as with spawn.
    int junk = ::memfd_create("junk", MFD_CLOEXEC);
    ASSERT_EQ(::write(junk, "\x01\x02junk", 6), 6);
    // With the execute permission set, the start fails over the content and not over missing
    // rights.
    ASSERT_EQ(::fchmod(junk, 0700), 0);
    ProcessOptions notProgram;
    // Our own pid is spelled out because /proc/self would mean the child once it resolves the
    // path.
    notProgram.argv = {"/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(junk)};
    notProgram.dieWithParent = true;
    EXPECT_THROW(ChildProcess p(std::move(notProgram)), OSError);
    ::close(junk);
}

} // namespace
} // namespace pwk
