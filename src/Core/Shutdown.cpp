#include "Core/Shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"
#include "bases/Reporting/ErrorReporter.h"
#include "bases/Settings/SettingsGetter.h"
#include "bases/Utils/Process.h"

namespace pwk {

ShutdownContext& shutdownContext() {
    static auto* context = new ShutdownContext();
    return *context;
}

namespace {

// The signals that ask the program to end.
sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

int exitCodeForSignal(int signal) { return signal == SIGINT ? 0 : 128 + signal; }

void watchSignals(std::stop_token token) {
    sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr); // sigwait takes only blocked signals
    // The watcher's own stop arrives as a signal directed at it, which sigwait takes.
    pthread_t self = pthread_self();
    std::stop_callback wake(token, [self] { pthread_kill(self, SIGHUP); });
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (token.stop_requested()) return;
        auto& context = shutdownContext();
        if (context.shutdownInProgress.exchange(true)) {
            // Asked again: end now, but the caches hold the shared content and must not stay.
            fireApplicationShutdown();
            // Children that read shared files must not outlive a process that skips unwinding.
            endRunningChildren();
            std::fflush(stdout);
            std::fflush(stderr);
            int first = context.endingSignal.load();
            ::_exit(exitCodeForSignal(first ? first : signal));
        }
        if (signal != SIGINT) context.endingSignal.store(signal);
        Interrupt::request();
    }
}

} // namespace

std::string exitLineText() {
    switch (shutdownContext().endingSignal.load()) {
    case SIGTERM:
        return _("\nExiting on SIGTERM...");
    case SIGHUP:
        return _("\nExiting on SIGHUP...");
    default:
        break;
    }
    // A window's Stop reaches its run as Ctrl+C, a key its user never pressed.
    SettingsGetter* settings = SettingsGetter::peek();
    return settings && !settings->isCLIMode() ? _("\nExiting on user request: the share was stopped.")
                                              : _("\nExiting on user request (Ctrl+C)...");
}

void prepareProcessSignals() {
    // A write to a socket or pipe whose reader has gone must fail with EPIPE, not kill the share.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set = endingSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void fireApplicationShutdown() {
    auto& context = shutdownContext();
    if (context.shutdownEventTriggered.exchange(true)) return;
    getLogger("Core.Shutdown").debug("Firing application shutdown event");
    try {
        PWKEvent::applicationShutdown.trigger();
    } catch (const std::exception& e) {
        getLogger("Core.Shutdown").debug("Error during shutdown observers: {}", e.what());
    } catch (...) {
        getLogger("Core.Shutdown").debug("Error during shutdown observers");
    }
}

void finishProcess(int code) {
    fireApplicationShutdown();
    endRunningChildren();
    std::fflush(stdout);
    std::fflush(stderr);
    auto& reporter = ErrorReporter::instance();
    if (reporter.isRunning()) reporter.flush(ErrorReporter::EXIT_FLUSH_LIMIT);
    int signal = shutdownContext().endingSignal.load();
    if (code == 0 && signal != 0) {
        // The parent (a shell, a service manager) sees the run ended by its signal.
        ::signal(signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(signal);
        code = exitCodeForSignal(signal);
    }
    ::_exit(code);
}

void setupGracefulShutdown() {
    static std::once_flag once;
    // Lives until static destruction, which a normal run never reaches (finishProcess).
    static std::jthread watcher;
    std::call_once(once, [] {
        watcher = std::jthread(watchSignals);
        std::atexit([] { fireApplicationShutdown(); });
    });
}

} // namespace pwk
