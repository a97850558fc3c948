#pragma once

// Small types of the command-line layer: the parser's outcomes that end a run, and the kinds
// an option can have.

#include <string>
#include <utility>

#include "bases/CLI/Translate.h"
#include "bases/Kernel/Errors.h"

namespace pwk {

// The parser wants the run to end: help or version text (code 0, standard output) or a usage
// error (code 2, standard error). The engine never exits by itself; the caller prints `text()`
// to the right stream and ends with `code()`.
class ParserExit : public Error {
public:
    ParserExit(int code, std::string text, bool toStderr)
        : Error(text), code_(code), text_(std::move(text)), toStderr_(toStderr) {}
    int code() const { return code_; }
    // The whole text to print, with its final newline.
    const std::string& text() const { return text_; }
    bool toStderr() const { return toStderr_; }

private:
    int code_;
    std::string text_;
    bool toStderr_;
};

// "-h"/"--help": the help text of the parser it was given to.
class HelpRequested : public ParserExit {
public:
    explicit HelpRequested(std::string helpText) : ParserExit(0, std::move(helpText), false) {}
};

// A usage error: the usage text, then "{prog}: error: {message}".
class UsageError : public ParserExit {
public:
    UsageError(std::string message, std::string usage, std::string prog)
        : ParserExit(2, usage + prog + cli::tr(": error: ") + message + "\n", true),
          message_(std::move(message)) {}
    // Only the message, without usage and prog.
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// Raised by an option's converter; its text becomes the usage error after the option's name.
class ArgumentTypeError : public Error {
public:
    using Error::Error;
};

enum class OptionKind {
    SWITCH_TRUE,    // stores true when given, default false
    SWITCH_FALSE,   // stores false when given, default true
    VALUE,          // takes exactly one value
    OPTIONAL_VALUE, // takes one value or none, then stores the constant
    POSITIONAL,     // see Nargs
    HELP,           // prints the help and ends the run
    COMMANDS,       // the command word and everything after it go to a command parser
};

// How many words a positional takes.
enum class Nargs {
    ONE,          // exactly one
    OPTIONAL,     // "?": zero or one
    ZERO_OR_MORE, // "*": its first run of words
};

} // namespace pwk
