#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace pwk {

// Root of every exception the program raises on purpose. what() holds the user text.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The generic error kinds; the named failures of each module derive from these or from Error.
class ValueError : public Error { // invalid argument
public:
    using Error::Error;
};
class RuntimeError : public Error {
public:
    using Error::Error;
};
class KeyError : public Error {
public:
    using Error::Error;
};
class TypeError : public Error {
public:
    using Error::Error;
};
class NotFoundError : public Error {
public:
    using Error::Error;
};
class ImportError : public Error {
public:
    using Error::Error;
};
class TimeoutError : public Error {
public:
    using Error::Error;
};
class NotImplementedError : public Error {
public:
    using Error::Error;
};
class IsADirectoryError : public Error {
public:
    using Error::Error;
};
class OSError : public Error {
public:
    using Error::Error;
};

// The kind of an exception as users and error reports see it: the class name without its
// namespaces ("OSError", "TunnelUnavailableError"); the standard library's own exceptions by
// the program's kind for them ("RuntimeError" for std::runtime_error).
std::string errorKindName(const std::exception& e);

// The shared folder changed while it was being streamed. Raised by the folder reader, reported
// by the sharing server under this type name and raised again by the downloader; `filePath`
// names the changed entry when known.
class FolderChangedException : public RuntimeError {
public:
    explicit FolderChangedException(const std::string& message,
                                    std::optional<std::string> filePath = std::nullopt)
        : RuntimeError(message), filePath(std::move(filePath)) {}
    std::optional<std::string> filePath;
};

// An ordinary mistake or refusal whose text names its cause and object in its first line
// ("Port 8765 is already in use"): shown as it is and the run ends with 1, without the report
// block that unexpected failures get.
class PlainError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Raised on the thread that runs a share when the user pressed Ctrl+C.
class UserInterrupt : public Error {
public:
    UserInterrupt() : Error("Interrupted by the user") {}
};

} // namespace pwk
