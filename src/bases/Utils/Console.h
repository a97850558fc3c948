#pragma once

// The console output channel and the user-facing error block.
//
//   flushPrint("The link has been copied to the clipboard.");
//   try { ... } catch (const std::exception& e) { sendException(log, e); }
//   sendException(log, "File not found", "Check the path and try again.");

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pwk {

class Logger;

inline constexpr const char* DEFAULT_ERROR_PREFIX = "Oops, something went wrong";

// Writes `text` and a line end to standard output at once: one write per line, under a lock,
// partial writes continued, a closed pipe (EPIPE) counted as written. Never throws.
// (Start-up ignores SIGPIPE, so a closed pipe gives EPIPE rather than ending the program.)
void flushPrint(std::string_view text);

// Where flushPrint writes; it receives the line with its line end. An in-process run replaces
// it to show the output itself; the download command to standard output sends messages to
// standard error with fdPrintSink(2). An empty function restores standard output.
using PrintSink = std::function<void(std::string_view line)>;
void setPrintSink(PrintSink sink);
PrintSink fdPrintSink(int fd);
// Writes all of `data` to `fd`, retrying partial writes and EINTR; EPIPE counts as written.
void writeAllToFd(int fd, std::string_view data);

// The translation of a user text, installed by the translations module at start-up
// (identity until then; Utils sits below it).
using Translator = std::function<std::string(std::string_view msgid)>;
void setTranslator(Translator translator);
std::string translateText(std::string_view msgid);
// Marks a text for the catalogue where it is kept untranslated (a table, a constant); it is
// translated where it is shown.
constexpr const char* N_(const char* text) { return text; }

// The settings getter's current support link, installed at start-up (Utils sits below the
// settings module). Until then the link is empty.
void setSupportUrlProvider(std::function<std::string()> provider);

// Prints the error block through flushPrint:
//   "{errorPrefix}: {e}" (just "{e}" without a prefix; nothing for an empty e),
//   the action line, or "Please try again or try later.",
//   "\nIf you still get the same problem, please contact us at {supportURL}.",
//   "We will fix the problem as soon as possible.\n",
// then logs e at error level with the exception being handled, if any. When RAISE_EXCEPTION
// is "True" (read at each call), an exception is thrown again; a message text never is.
// What a failure held for later says: its what(), or `otherwise` for one that is no
// std::exception (or none at all).
std::string exceptionText(const std::exception_ptr& error, const char* otherwise = "unknown error");

void sendException(const Logger& logger, const std::exception& e,
                   std::optional<std::string> action = std::nullopt,
                   std::optional<std::string> errorPrefix = std::string(DEFAULT_ERROR_PREFIX));
void sendException(const Logger& logger, std::exception_ptr e,
                   std::optional<std::string> action = std::nullopt,
                   std::optional<std::string> errorPrefix = std::string(DEFAULT_ERROR_PREFIX));
void sendException(const Logger& logger, std::string_view message,
                   std::optional<std::string> action = std::nullopt,
                   std::optional<std::string> errorPrefix = std::string(DEFAULT_ERROR_PREFIX));
inline void
sendException(const Logger& logger, const char* message,
              std::optional<std::string> action = std::nullopt,
              std::optional<std::string> errorPrefix = std::string(DEFAULT_ERROR_PREFIX)) {
    sendException(logger, std::string_view(message ? message : ""), std::move(action),
                  std::move(errorPrefix));
}

} // namespace pwk
