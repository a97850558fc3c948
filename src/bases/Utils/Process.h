#pragma once

// Child processes without a shell: arguments go to the program as they are, so a link or a
// file name can never become part of a command line.
//
//   ProcessOptions o;
//   o.argv = {"xclip", "-selection", "clipboard"};
//   o.stdinMode = StdioMode::PIPE;
//   ChildProcess tool(std::move(o));
//   tool.writeStdin(text);
//   tool.closeStdin();
//
//   while (auto line = p.readLine(std::chrono::seconds(5))) { ... }
//   auto code = p.wait(std::chrono::seconds(5));
//
// The child gets only descriptors 0-2: every other descriptor of this process is closed in it.
// Destroying a ChildProcess that still runs ends it (SIGTERM, then SIGKILL after a short grace)
// and reaps it, unless detach() handed it over.
//
// A child that parses outside input can be bounded (address space, CPU time), die with this
// process (Linux: SIGKILL when the starting thread ends, so start it from a thread that waits
// for it), and be ended by endRunningChildren() on every exit road:
//
//   o.addressSpaceLimit = 512ull << 20;  o.cpuSecondsLimit = 30;
//   o.dieWithParent = true;  o.endAtExit = true;

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pwk {

enum class StdioMode {
    INHERIT, // the caller's descriptor
    PIPE,    // a pipe to this object
    DEVNULL, // /dev/null
    STDOUT,  // stderr only: the same pipe or file as stdout
    GIVEN,   // stdin only: ProcessOptions::stdinFd
};

struct ProcessOptions {
    // argv[0] is searched in PATH when it holds no "/".
    std::vector<std::string> argv;
    StdioMode stdinMode = StdioMode::DEVNULL;
    StdioMode stdoutMode = StdioMode::INHERIT;
    StdioMode stderrMode = StdioMode::INHERIT;
    // Variables set (value) or removed (nullopt) on top of this process's environment and of
    // setChildEnvironment.
    std::vector<std::pair<std::string, std::optional<std::string>>> envChanges;
    // Empty: the current folder.
    std::string workingDir;
    // Starts the child in a session of its own, so it keeps running when ours ends.
    bool newSession = false;
    // Starts the child as the leader of a new process group, so that signalGroup() reaches
    // whatever it starts in turn.
    bool newProcessGroup = false;
    // stdinMode GIVEN: this descriptor (kept open by the caller) becomes the child's stdin.
    int stdinFd = -1;
    // Resource limits of the child (RLIMIT_AS in bytes, RLIMIT_CPU in seconds).
    std::optional<std::uint64_t> addressSpaceLimit;
    std::optional<std::uint64_t> cpuSecondsLimit;
    // SIGKILL to the child when the thread that started it ends (this process killed included).
    bool dieWithParent = false;
    // Ended (SIGKILL, its group too) by endRunningChildren() while it runs.
    bool endAtExit = false;
};

class ChildProcess {
public:
    // Starts the program; throws OSError when it cannot be started (not found, not
    // executable).
    explicit ChildProcess(ProcessOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    pid_t pid() const { return pid_; }

    // Writes all of `data` to the child's stdin pipe; false when the child closed it.
    bool writeStdin(std::string_view data);
    void closeStdin();

    // The next line of stdout without its line end; nothing at end of output or when
    // `timeout` passes first (atEnd() tells which). A last line without a line end is
    // returned at end of output.
    // A line longer than `maxLength` bytes is returned in pieces of that length.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout,
                                        std::size_t maxLength = std::string::npos);
    // Everything left on stdout until end of output or `timeout`.
    std::string readAll(std::chrono::milliseconds timeout);
    bool atEnd() const { return stdoutEnd_; }

    // The exit status once the child has ended: its exit code, or minus the signal number.
    // Nothing when it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::optional<int> poll();
    bool running() { return !poll().has_value(); }

    void terminate(); // SIGTERM
    void kill();      // SIGKILL
    // Sends `sig` to the child's process group (newProcessGroup only), also after the child
    // itself has ended; false when no member of the group is left.
    bool signalGroup(int sig);

    // Lets the child outlive this object: no signal, no wait; it is reaped in the background
    // when it ends.
    void detach();

private:
    void closeAll() noexcept;
    void finish() noexcept;
    // Waits for stdout until `deadline`: true once more bytes are in `buffer_` or the output
    // ended, false on time-out.
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string buffer_;
    bool stdoutEnd_ = false;
    std::optional<int> status_;
    bool ownGroup_ = false;
    bool registered_ = false;
};

// SIGKILL to every running child started with endAtExit (and to its group); for the exit
// roads that do not unwind (a second Ctrl+C, a fatal error). Any thread; never blocks long.
void endRunningChildren() noexcept;

// A variable every child process gets on top of this process's environment (a ProcessOptions'
// own envChanges still win). The program hands settings to its children this way instead of
// with setenv, which would race with getenv on other threads. Any thread.
void setChildEnvironment(const std::string& name, const std::string& value);
// Children inherit `name` from this process's environment again.
void unsetChildEnvironment(const std::string& name);

// Starts a program detached from this one (own session, stdio on /dev/null) and forgets it.
// Throws OSError when it cannot be started.
void launchDetached(std::vector<std::string> argv);

// The full path of a program found in PATH (or `name` itself when it holds a "/" and is
// executable); nothing when there is none.
std::optional<std::string> findExecutable(const std::string& name);

} // namespace pwk
