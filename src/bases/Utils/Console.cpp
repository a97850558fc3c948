/*
 * Writes whole lines to a replaceable sink or to descriptor 1, and builds the error block from
 * translated texts. The hooks live in one process-wide state behind two locks: one is held while a
 * line is written, the other just while a hook is copied or replaced. The sendException forms
 * print the block before they log, and those given an exception may then throw it again.
 */
#include "bases/Utils/Console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"
#include "bases/Utils/Env.h"

namespace pwk {

namespace {

struct ConsoleState {
    std::mutex printMutex; // one line at a time
    // Guarded by printMutex, so it cannot be replaced in the middle of a line. A sink must not
    // call flushPrint or setPrintSink: it runs with that lock held, and the lock is not recursive.
    PrintSink sink;
    std::mutex mutex; // the hooks
    Translator translator;
    std::function<std::string()> supportUrl;
};

ConsoleState& state() {
    // Never destroyed, so destructors of static objects can still print while the program exits.
    static auto* s = new ConsoleState();
    return *s;
}

std::string supportUrl() {
    std::function<std::string()> provider;
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        // Copied under the lock and called after its release, so a provider may itself use the
        // hooks without a deadlock.
        provider = state().supportUrl;
    }
    return provider ? provider() : std::string();
}

// Python's repr of a text, as the "Incorrect argument" line shows it.
std::string quoted(const std::optional<std::string>& s) {
    if (!s) return "None";
    return "'" + *s + "'";
}

// The block without the log record and the re-raise; shared by every form of e.
void printBlock(const Logger& logger, const std::string& text,
                const std::optional<std::string>& action,
                const std::optional<std::string>& errorPrefix) {
    if (!text.empty()) {
        if (errorPrefix && !errorPrefix->empty())
            flushPrint(*errorPrefix + ": " + text);
        else
            flushPrint(text);
    } else {
        // An empty text has no first line to show; the mistake goes to the log and the rest of the
        // block is still printed.
        logger.error("Incorrect argument: errorPrefix=" + quoted(errorPrefix) +
                     " e=" + quoted(text));
    }
    flushPrint(action ? *action : translateText("Please try again or try later."));
    std::string support =
        translateText("\nIf you still get the same problem, please contact us at {supportURL}.");
    auto pos = support.find("{supportURL}");
    // 12 is the length of "{supportURL}". A translation that lacks the placeholder is printed as
    // it is.
    if (pos != std::string::npos) support.replace(pos, 12, supportUrl());
    flushPrint(support);
    flushPrint(translateText("We will fix the problem as soon as possible.\n"));
}

} // namespace

void writeAllToFd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return; // EPIPE and the like: the reader is gone, nothing more to do
        }
        // After a partial write the rest goes out in the next round: of 10 bytes with 4 taken, 6
        // remain.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

PrintSink fdPrintSink(int fd) {
    return [fd](std::string_view line) { writeAllToFd(fd, line); };
}

void flushPrint(std::string_view text) {
    try {
        std::string line;
        // Text and line end are joined first so that they go out in one call; as two writes,
        // another process's output could land between them.
        line.reserve(text.size() + 1);
        line.append(text);
        line += '\n';
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.printMutex);
        if (s.sink)
            s.sink(line);
        else
            writeAllToFd(1, line);
    } catch (...) {
        // Printing never fails the caller.
    }
}

void setPrintSink(PrintSink sink) {
    std::lock_guard<std::mutex> guard(state().printMutex);
    state().sink = std::move(sink);
}

void setTranslator(Translator translator) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().translator = std::move(translator);
}

std::string translateText(std::string_view msgid) {
    Translator t;
    {
        std::lock_guard<std::mutex> guard(state().mutex);
        t = state().translator;
    }
    return t ? t(msgid) : std::string(msgid);
}

void setSupportUrlProvider(std::function<std::string()> provider) {
    std::lock_guard<std::mutex> guard(state().mutex);
    state().supportUrl = std::move(provider);
}

void sendException(const Logger& logger, const std::exception& e, std::optional<std::string> action,
                   std::optional<std::string> errorPrefix) {
    printBlock(logger, e.what(), action, errorPrefix);
    logger.exception(std::string_view(e.what()));
    if (!envIsTrueText("RAISE_EXCEPTION")) return;
    // Re-raise with the dynamic type when e is the exception being handled.
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& handled) {
            // The same address means e is the exception in flight, and a bare throw keeps its
            // dynamic type. For any other e only the text survives, in the RuntimeError below.
            if (&handled == &e) throw;
        } catch (...) {
        }
    }
    throw RuntimeError(e.what());
}

std::string exceptionText(const std::exception_ptr& error, const char* otherwise) {
    if (!error) return otherwise;
    try {
        // An exception_ptr gives no access to its object, so it is thrown and caught here to read
        // the text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return otherwise;
    }
}

void sendException(const Logger& logger, std::exception_ptr e, std::optional<std::string> action,
                   std::optional<std::string> errorPrefix) {
    if (!e) {
        // A null pointer is treated as an empty message, so this path logs the incorrect argument
        // and throws nothing.
        sendException(logger, std::string_view(), std::move(action), std::move(errorPrefix));
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        // x is the exception being handled at this point, so the address check in that overload
        // matches and a re-raise keeps the type.
        sendException(logger, x, std::move(action), std::move(errorPrefix));
    } catch (...) {
        printBlock(logger, "unknown error", action, errorPrefix);
        logger.exception("unknown error");
        if (envIsTrueText("RAISE_EXCEPTION")) throw;
    }
}

void sendException(const Logger& logger, std::string_view message,
                   std::optional<std::string> action, std::optional<std::string> errorPrefix) {
    printBlock(logger, std::string(message), action, errorPrefix);
    logger.exception(message);
}

} // namespace pwk
