#include "Core/Shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "bases/Reporting/ErrorReporter.h"
#include "bases/Kernel/Interrupt.h"
#include "bases/Kernel/Logging.h"
#include "bases/Kernel/PWKEvent.h"

namespace pwk {

ShutdownContext& shutdownContext() {
    static auto* context = new ShutdownContext();
    return *context;
}

void prepareProcessSignals() {
    // A write to a socket or pipe whose reader has gone must fail with EPIPE, not kill the share.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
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
    std::fflush(stdout);
    std::fflush(stderr);
    auto& reporter = ErrorReporter::instance();
    if (reporter.isRunning()) reporter.flush(ErrorReporter::EXIT_FLUSH_LIMIT);
    ::_exit(code);
}

void setupGracefulShutdown() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::thread([] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            for (;;) {
                int signal = 0;
                if (sigwait(&set, &signal) != 0) continue;
                if (shutdownContext().shutdownInProgress.exchange(true)) {
                    std::fflush(stdout);
                    std::fflush(stderr);
                    ::_exit(0);
                }
                Interrupt::request();
            }
        }).detach();
        std::atexit([] { fireApplicationShutdown(); });
    });
}

} // namespace pwk
