/*
 * Starts child programs, exchanges text with them through pipes, and ends and reaps them. The
 * constructor resolves the program and merges the environment, then uses posix_spawn, or fork with
 * a prepared plan when limits or a death signal are asked for. Output passes through buffer_,
 * which readMore fills and readLine and readAll drain. poll records the exit status, and wait,
 * terminate and kill go through it. Process-wide tables, each under its own mutex, hold the
 * detached pids, the children to end at exit and the environment overrides.
 */
#include "bases/Utils/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "bases/Kernel/Errors.h"

extern char** environ;

namespace pwk {

namespace {

using Clock = std::chrono::steady_clock;

// Detached children that have not been reaped yet; reaped whenever another child starts.
std::mutex& detachedMutex() {
    // Allocated once and not freed, so the mutex stays usable while static objects are being
    // destroyed at exit. The other process-wide tables here do the same.
    static auto* m = new std::mutex();
    return *m;
}
std::vector<pid_t>& detachedPids() {
    static auto* v = new std::vector<pid_t>();
    return *v;
}

// Asks about each pid without blocking. ECHILD means the child can no longer be waited for, so its
// entry goes too; a child that still runs stays listed until the next call.
void reapDetached() {
    std::lock_guard<std::mutex> guard(detachedMutex());
    auto& pids = detachedPids();
    for (auto it = pids.begin(); it != pids.end();) {
        int st = 0;
        pid_t r = waitpid(*it, &st, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD))
            it = pids.erase(it);
        else
            ++it;
    }
}

// Children that endRunningChildren() ends: pid and whether it leads a group of its own. A pid
// leaves the set under the same lock that reaps it, so a signal never reaches a recycled pid.
struct Running {
    std::mutex mutex;
    std::map<pid_t, bool> pids;
};
Running& runningChildren() {
    static auto* r = new Running();
    return *r;
}

// An exit code of 3 gives 3, and death by SIGKILL gives -9, so a negative result points to a
// signal. Anything else gives -1, which death by SIGHUP gives as well.
int decodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return -1;
}

// The regular-file test matters because a searchable directory also passes access with X_OK. stat
// follows symbolic links, so a link to a program is accepted.
bool isExecutableFile(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::mutex& childEnvironmentMutex() {
    static auto* m = new std::mutex();
    return *m;
}
std::map<std::string, std::string>& childEnvironment() {
    static auto* vars = new std::map<std::string, std::string>();
    return *vars;
}

// Builds the environment in three layers, the later one winning: this process's environ, the
// process-wide overrides, then the changes of this one start. A change without a value removes the
// name. With A=1 and B=2 inherited, an override B=3 and a removal of A, the result is just B=3.
std::vector<std::string> mergedEnvironment(const ProcessOptions& o) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // For an entry without '=', eq is npos, so the whole entry becomes the key and is passed
        // on with an empty value.
        std::string key = entry.substr(0, eq);
        if (!vars.count(key)) order.push_back(key);
        vars[key] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    {
        std::lock_guard guard(childEnvironmentMutex());
        for (const auto& [key, value] : childEnvironment()) {
            if (!vars.count(key)) order.push_back(key);
            vars[key] = value;
        }
    }
    for (const auto& [key, value] : o.envChanges) {
        if (value) {
            if (!vars.count(key)) order.push_back(key);
            vars[key] = *value;
        } else {
            vars.erase(key);
        }
    }
    std::vector<std::string> out;
    // A removed name is still listed in order, so each name is looked up again and skipped when it
    // has no value left.
    for (const auto& key : order)
        if (auto it = vars.find(key); it != vars.end()) out.push_back(key + "=" + it->second);
    return out;
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Owns both ends, fds[0] for reading and fds[1] for writing, and closes whatever was not released.
// Close-on-exec is set as the pipe is created, so a program started meanwhile by another thread
// cannot keep an end open and hold back the end of file.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) != 0) throw OSError(std::string("pipe: ") + strerror(errno));
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Hands one end to the caller, who must close it from then on; the -1 left behind keeps the
    // destructor off it.
    int release(int i) {
        int fd = fds[i];
        fds[i] = -1;
        return fd;
    }
};

// What the forked child does, prepared before the fork: between fork and exec only
// async-signal-safe calls may run, since other threads may hold the allocator's locks.
struct ForkPlan {
    // The pointers are borrowed from the caller's strings and arrays, which must stay alive until
    // the fork has been made.
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdinFd = -1;  // -1: /dev/null; -2: inherit
    int stdoutFd = -1; // -1: /dev/null; -2: inherit
    int stderrFd = -1; // -1: /dev/null; -2: inherit; -3: same as stdout
    const char* workingDir = nullptr;
    bool newSession = false;
    bool newProcessGroup = false;
    bool dieWithParent = false;
    std::optional<std::uint64_t> addressSpace;
    std::optional<std::uint64_t> cpuSeconds;
    pid_t parent = 0;
    int reportFd = -1; // close-on-exec: an exec failure's errno goes here
    int maxFd = 1024;  // the descriptor limit, read before the fork
};

// errno is saved first because the write may change it. _exit runs no exit handlers and flushes no
// stdio buffers, both of which the child has copied from its parent.
[[noreturn]] void childFail(int reportFd) {
    int err = errno;
    ssize_t ignored = ::write(reportFd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Makes fd available to the program under the number target. A descriptor made by dup2 does not
// carry close-on-exec, so it survives the exec while the source can still be closed.
void placeFd(int fd, int target, int reportFd) {
    if (fd == target) {
        // dup2 onto itself keeps close-on-exec set.
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) childFail(reportFd);
    } else if (::dup2(fd, target) < 0) {
        childFail(reportFd);
    }
}

// If target was closed beforehand, open may return that very number; placeFd then clears
// close-on-exec instead of copying.
void openNull(int target, int flags, int reportFd) {
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) childFail(reportFd);
    placeFd(fd, target, reportFd);
}

// Runs in the child between fork and exec and does not return: it either becomes the program or
// exits with 127. The report descriptor has to stay open to the end, since a failed step sends its
// errno through it.
[[noreturn]] void runChild(const ForkPlan& p) {
    if (p.dieWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p.reportFd);
        // The parent may have gone before the request took hold.
        if (::getppid() != p.parent) ::_exit(127);
    }
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        ::signal(sig, SIG_DFL);
    // The signal mask survives an exec, so a signal blocked in the forking thread would stay
    // blocked in the program unless cleared here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // setsid also makes the child leader of a new process group, so setpgid is needed only when no
    // new session is wanted.
    if (p.newSession)
        ::setsid();
    else if (p.newProcessGroup)
        ::setpgid(0, 0);
    if (p.addressSpace) {
        rlimit l{static_cast<rlim_t>(*p.addressSpace), static_cast<rlim_t>(*p.addressSpace)};
        if (::setrlimit(RLIMIT_AS, &l) != 0) childFail(p.reportFd);
    }
    // A limit of 10 sets the soft limit to 10 seconds and the hard one to 11, which leaves a
    // program that handles SIGXCPU a second to finish.
    if (p.cpuSeconds) {
        // SIGXCPU at the soft limit, SIGKILL a second later.
        rlimit l{static_cast<rlim_t>(*p.cpuSeconds), static_cast<rlim_t>(*p.cpuSeconds + 1)};
        if (::setrlimit(RLIMIT_CPU, &l) != 0) childFail(p.reportFd);
    }
    if (p.stdinFd >= 0)
        placeFd(p.stdinFd, 0, p.reportFd);
    else if (p.stdinFd == -1)
        openNull(0, O_RDONLY, p.reportFd);
    if (p.stdoutFd >= 0)
        placeFd(p.stdoutFd, 1, p.reportFd);
    else if (p.stdoutFd == -1)
        openNull(1, O_WRONLY, p.reportFd);
    // Must come after stdout is placed: -3 copies whatever descriptor 1 refers to at this moment,
    // so an earlier copy would follow the parent's stdout.
    if (p.stderrFd == -3)
        placeFd(1, 2, p.reportFd);
    else if (p.stderrFd == -1)
        openNull(2, O_WRONLY, p.reportFd);
    // Nothing but 0-2 and the report pipe (closed by the exec) reaches the program.
    for (int fd = 3; fd < p.reportFd; ++fd)
        ::close(fd);
    // The report descriptor is left out of both ranges so that a failing chdir or execve can still
    // be reported. Without close_range the loop goes up to maxFd, which was read before the fork.
    if (::syscall(SYS_close_range, static_cast<unsigned>(p.reportFd + 1), ~0U, 0U) != 0)
        for (int fd = p.reportFd + 1; fd < p.maxFd; ++fd) // a kernel without close_range
            ::close(fd);
    if (p.workingDir && ::chdir(p.workingDir) != 0) childFail(p.reportFd);
    ::execve(p.program, p.argv, p.envp);
    // execve returns only when it failed, so errno is the reason to report.
    childFail(p.reportFd);
}

// fork + exec for the settings posix_spawn cannot make (limits, death signal).
pid_t forkChild(ForkPlan plan) {
    // Tells a failed start from a good one. A successful exec closes the child's write end, so the
    // parent reads end of file; a failed step writes an errno, so the parent reads a full int. The
    // parent must close its own write end before reading, or the end of file would never come.
    Pipe report;
    plan.reportFd = report.fds[1];
    plan.parent = ::getpid();
    rlimit files{};
    // The cap of 1 << 20, or 1048576, bounds the fallback closing loop. With an unlimited or
    // unreadable limit, maxFd keeps its default of 1024.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        plan.maxFd = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
    pid_t pid = ::fork();
    if (pid < 0) throw OSError(std::string("fork: ") + strerror(errno));
    if (pid == 0) runChild(plan);
    ::close(report.release(1));
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report.fds[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    // The failed child is reaped here, because its pid never reaches the caller and nothing else
    // would wait for it.
    if (n == static_cast<ssize_t>(sizeof err)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        throw OSError(std::string("Cannot start ") + plan.program + ": " + strerror(err));
    }
    return pid;
}

} // namespace

// Signals without reaping; poll still collects the statuses. The negative pid addresses the whole
// group, so helpers started by a group leader are killed along with it. The mutex is not
// recursive, so the calling thread must not already hold it.
void endRunningChildren() noexcept {
    Running& r = runningChildren();
    // A thread that holds the lock only reaps or registers, which never takes long.
    std::lock_guard<std::mutex> guard(r.mutex);
    for (const auto& [pid, group] : r.pids) {
        if (group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

// A name with a slash is checked as a path and not searched for. Any other name is tried in each
// PATH directory in turn, and the first executable regular file wins.
std::optional<std::string> findExecutable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty PATH entry means the current directory. For "/bin::/usr/bin" and the name ls,
        // the candidates are /bin/ls, ./ls and /usr/bin/ls.
        std::string candidate(dir.empty() ? std::string_view(".") : dir);
        candidate.push_back('/');
        candidate.append(name);
        if (isExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Affects children started from now on; this process's own environ is not changed.
void setChildEnvironment(const std::string& name, const std::string& value) {
    std::lock_guard guard(childEnvironmentMutex());
    childEnvironment()[name] = value;
}

// Drops only the override. If environ holds the same name, later children see that inherited value
// again.
void unsetChildEnvironment(const std::string& name) {
    std::lock_guard guard(childEnvironmentMutex());
    childEnvironment().erase(name);
}

// The options are checked before any pipe or process exists. If a later step throws, the Pipe
// objects close their ends, since the destructor of a half-built ChildProcess does not run.
ChildProcess::ChildProcess(ProcessOptions o) {
    reapDetached();
    if (o.argv.empty()) throw ValueError("No program to start");
    auto program = findExecutable(o.argv[0]);
    if (!program) throw OSError("No such program: " + o.argv[0]);
    if (o.stderrMode == StdioMode::PIPE)
        throw ValueError("stderr can only be piped together with stdout");
    if (o.stdinMode == StdioMode::GIVEN && o.stdinFd < 0)
        throw ValueError("stdin GIVEN without a descriptor");

    std::optional<Pipe> inPipe, outPipe;
    if (o.stdinMode == StdioMode::PIPE) inPipe.emplace();
    if (o.stdoutMode == StdioMode::PIPE) outPipe.emplace();

    // argv and envp hold bare pointers into o.argv and envStrings, so neither may be altered
    // before the child has started. Both arrays must end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : o.argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = mergedEnvironment(o);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // Any one of these settings forces the fork path; posix_spawn has no attribute for them.
    bool viaFork = o.addressSpaceLimit || o.cpuSecondsLimit || o.dieWithParent;
    if (viaFork) {
        ForkPlan plan;
        plan.program = program->c_str();
        plan.argv = argv.data();
        plan.envp = envp.data();
        plan.stdinFd = inPipe                              ? inPipe->fds[0]
                       : o.stdinMode == StdioMode::GIVEN   ? o.stdinFd
                       : o.stdinMode == StdioMode::INHERIT ? -2
                                                           : -1;
        plan.stdoutFd = outPipe ? outPipe->fds[1] : o.stdoutMode == StdioMode::INHERIT ? -2 : -1;
        plan.stderrFd = o.stderrMode == StdioMode::STDOUT    ? -3
                        : o.stderrMode == StdioMode::INHERIT ? -2
                                                             : -1;
        plan.workingDir = o.workingDir.empty() ? nullptr : o.workingDir.c_str();
        plan.newSession = o.newSession;
        plan.newProcessGroup = o.newProcessGroup;
        plan.dieWithParent = o.dieWithParent;
        plan.addressSpace = o.addressSpaceLimit;
        plan.cpuSeconds = o.cpuSecondsLimit;
        if (o.endAtExit) {
            // Registered under the lock the fork runs in, so no exit road misses it.
            std::lock_guard<std::mutex> guard(runningChildren().mutex);
            pid = forkChild(plan);
            runningChildren().pids[pid] = o.newSession || o.newProcessGroup;
            registered_ = true;
        } else {
            pid = forkChild(plan);
        }
    } else {
        // The actions run in the child in the order they are added here. Copying 1 to 2 must
        // therefore follow the setup of stdout, and closing from 3 up must follow the copies,
        // whose sources may be numbered there.
        FileActions actions;
        auto* fa = &actions.fa;
        auto toNull = [&](int target, int flags) {
            posix_spawn_file_actions_addopen(fa, target, "/dev/null", flags, 0);
        };
        if (inPipe)
            posix_spawn_file_actions_adddup2(fa, inPipe->fds[0], 0);
        else if (o.stdinMode == StdioMode::GIVEN)
            posix_spawn_file_actions_adddup2(fa, o.stdinFd, 0);
        else if (o.stdinMode != StdioMode::INHERIT)
            toNull(0, O_RDONLY);
        if (outPipe)
            posix_spawn_file_actions_adddup2(fa, outPipe->fds[1], 1);
        else if (o.stdoutMode != StdioMode::INHERIT)
            toNull(1, O_WRONLY);
        if (o.stderrMode == StdioMode::STDOUT)
            posix_spawn_file_actions_adddup2(fa, 1, 2);
        else if (o.stderrMode == StdioMode::DEVNULL)
            toNull(2, O_WRONLY);
        // Nothing but 0-2 reaches the child, whatever this process forgot to mark close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(fa, 3);
        if (!o.workingDir.empty()) posix_spawn_file_actions_addchdir_np(fa, o.workingDir.c_str());

        SpawnAttr attr;
        // These flags make the mask and the default set below take effect. A signal ignored in
        // this process would otherwise stay ignored in the program.
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigmask(&attr.attr, &none);
        posix_spawnattr_setsigdefault(&attr.attr, &defaults);
        if (o.newSession)
            flags |= POSIX_SPAWN_SETSID;
        else if (o.newProcessGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr.attr, 0);
        }
        posix_spawnattr_setflags(&attr.attr, flags);
        // Taken only for children to be ended at exit, and then held from the spawn until the pid
        // is in the table, so endRunningChildren cannot run between the two.
        std::unique_lock<std::mutex> guard(runningChildren().mutex, std::defer_lock);
        if (o.endAtExit) guard.lock();
        int rc = posix_spawn(&pid, program->c_str(), fa, &attr.attr, argv.data(), envp.data());
        // posix_spawn returns the error number itself, so rc is turned into text and not errno.
        if (rc != 0) throw OSError("Cannot start " + o.argv[0] + ": " + strerror(rc));
        if (o.endAtExit) {
            runningChildren().pids[pid] = o.newSession || o.newProcessGroup;
            registered_ = true;
        }
    }
    pid_ = pid;
    ownGroup_ = o.newSession || o.newProcessGroup;
    // Only this process's ends are kept. The child's ends close when the Pipe objects go out of
    // scope, which lets a later read see end of file once the other side has closed. Without a
    // stdout pipe the stream counts as ended at once, so reads return instead of polling
    // descriptor -1.
    if (inPipe) stdinFd_ = inPipe->release(1);
    if (outPipe)
        stdoutFd_ = outPipe->release(0);
    else
        stdoutEnd_ = true;
}

ChildProcess::~ChildProcess() { finish(); }

// Takes over the process and its pipes. The pid and descriptors of the source become -1, so its
// destructor neither ends the child nor closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stdinFd_(std::exchange(other.stdinFd_, -1)),
      stdoutFd_(std::exchange(other.stdoutFd_, -1)), buffer_(std::move(other.buffer_)),
      stdoutEnd_(other.stdoutEnd_), status_(other.status_), ownGroup_(other.ownGroup_),
      registered_(std::exchange(other.registered_, false)) {}

// Ends the child held so far before taking the new one, which can block as long as finish does.
// The self-check keeps an object from ending its own child.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        finish();
        pid_ = std::exchange(other.pid_, -1);
        stdinFd_ = std::exchange(other.stdinFd_, -1);
        stdoutFd_ = std::exchange(other.stdoutFd_, -1);
        buffer_ = std::move(other.buffer_);
        stdoutEnd_ = other.stdoutEnd_;
        status_ = other.status_;
        ownGroup_ = other.ownGroup_;
        registered_ = std::exchange(other.registered_, false);
    }
    return *this;
}

void ChildProcess::closeAll() noexcept {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
    stdinFd_ = stdoutFd_ = -1;
}

// Closes the pipes first, so a child reading stdin sees end of file, then escalates: SIGTERM, up
// to 500 ms of waiting, SIGKILL, up to 5 s more. A child whose status is known is left alone.
// Exceptions are swallowed because the destructor and the move assignment rely on this not
// throwing.
void ChildProcess::finish() noexcept {
    closeAll();
    if (pid_ <= 0 || status_) return;
    try {
        if (!poll()) {
            terminate();
            if (!wait(std::chrono::milliseconds(500))) {
                kill();
                wait(std::chrono::seconds(5));
            }
        }
    } catch (...) {
    }
}

// Loops because one write may take only part of the data, and blocks while the pipe is full. On
// false, some leading bytes may already have been delivered.
bool ChildProcess::writeStdin(std::string_view data) {
    if (stdinFd_ < 0) return false;
    while (!data.empty()) {
        // MSG_NOSIGNAL does not apply to pipes; a closed reader gives EPIPE, which we report,
        // because the program ignores SIGPIPE.
        ssize_t n = ::write(stdinFd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ChildProcess::closeStdin() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

// Returns nothing both at the end of output and on a timeout. After a timeout the partial line
// stays in buffer_, and the next call continues from it.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout,
                                                  std::size_t maxLength) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto nl = buffer_.find('\n');
        // Limits a piece to maxLength bytes, with 0 and npos meaning no limit. With a limit of 4,
        // "abcdefg" and a newline come out as "abcd" and then "efg".
        if (maxLength != std::string::npos && maxLength > 0 &&
            (nl == std::string::npos ? buffer_.size() : nl) > maxLength) {
            std::string piece = buffer_.substr(0, maxLength);
            buffer_.erase(0, maxLength);
            return piece;
        }
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // Text after the last newline is still handed out once as a line; the call after that
        // returns nothing.
        if (stdoutEnd_) {
            if (buffer_.empty()) return std::nullopt;
            return std::exchange(buffer_, {});
        }
        if (!readMore(deadline)) return std::nullopt;
    }
}

// Returns what is buffered plus what arrives before the end or the deadline. After a timeout the
// result may be incomplete, and a later call gives the rest.
std::string ChildProcess::readAll(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!stdoutEnd_ && readMore(deadline)) {
    }
    return std::exchange(buffer_, {});
}

// Waits for one chunk. True means that bytes were added or that the end was reached, so callers
// must look at buffer_ and stdoutEnd_ again; false means the deadline passed.
bool ChildProcess::readMore(Clock::time_point deadline) {
    while (true) {
        // The cast truncates toward zero, so being late by less than a millisecond gives 0. A
        // timeout of zero thus normally still picks up output that is already waiting.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd pfd{stdoutFd_, POLLIN, 0};
        int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return false;
        char buf[4096];
        ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes means that all write ends are closed; any error other than EINTR is
        // treated as the end too.
        if (n <= 0) {
            stdoutEnd_ = true;
            ::close(stdoutFd_);
            stdoutFd_ = -1;
            return true;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// A child can be reaped only once, so the result is kept in status_ and returned from there
// afterwards. If the status cannot be had because the child is no longer waitable, -1 is recorded,
// which stops wait from looping until its timeout.
std::optional<int> ChildProcess::poll() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    std::unique_lock<std::mutex> guard(runningChildren().mutex, std::defer_lock);
    if (registered_) guard.lock();
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_)
        status_ = decodeStatus(st);
    else if (r < 0 && errno == ECHILD)
        status_ = -1;
    if (status_ && registered_) {
        runningChildren().pids.erase(pid_);
        registered_ = false;
    }
    return status_;
}

// Polls with pauses of 1, 2, 4, 8, 16, 32 and then 50 ms, so short runs are noticed quickly and
// long ones cost little. The status is checked before the deadline, so a zero timeout still checks
// once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (!poll()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return status_;
}

// poll comes first because a child not yet reaped keeps its pid; once reaped, the number may
// belong to another process. kill follows the same rule.
void ChildProcess::terminate() {
    if (pid_ > 0 && !poll()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (pid_ > 0 && !poll()) ::kill(pid_, SIGKILL);
}

// Does not ask poll, so it still reaches group members that outlived the leader.
bool ChildProcess::signalGroup(int sig) {
    if (pid_ <= 0 || !ownGroup_) return false;
    // The group keeps the leader's id while any member lives, so it cannot name a stranger.
    return ::kill(-pid_, sig) == 0;
}

// Gives the child up without ending it. It leaves the exit table first, so endRunningChildren
// spares it, and if still running it joins the detached list to be reaped later. The pid of -1
// then makes the destructor do nothing.
void ChildProcess::detach() {
    closeAll();
    if (registered_) {
        std::lock_guard<std::mutex> guard(runningChildren().mutex);
        runningChildren().pids.erase(pid_);
        registered_ = false;
    }
    if (pid_ > 0 && !poll()) {
        std::lock_guard<std::mutex> guard(detachedMutex());
        detachedPids().push_back(pid_);
    }
    pid_ = -1;
}

// The new session separates the program from this one's terminal and process group. A failed start
// still throws; once detached, the local object's destructor does not touch the program.
void launchDetached(std::vector<std::string> argv) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.stdoutMode = StdioMode::DEVNULL;
    o.stderrMode = StdioMode::DEVNULL;
    o.newSession = true;
    ChildProcess child(std::move(o));
    child.detach();
}

} // namespace pwk
