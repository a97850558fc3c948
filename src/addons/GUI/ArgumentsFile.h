#pragma once

// "pwk_arguments.txt": options for the form in command-line syntax, read at start for the
// global options and at every run for the share options.
//
//   if (auto early = parseEarlyArguments(exePath)) processGlobalArguments(*early);
//   Arguments finalArgs = parseAdvancedArguments(formArgs, exePath);   // defaults < form < file
//
// The file is UTF-8 (a leading BOM is dropped), read line by line; each line is trimmed of
// all Unicode white space, blank lines and lines whose first character is "#" are skipped,
// and the rest are split by shell rules and joined behind the word "share".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bases/CLI/Arguments.h"
#include "bases/Kernel/Errors.h"

namespace pwk {

inline constexpr const char* ARGUMENTS_FILE_NAME = "pwk_arguments.txt";

// The file could not be read, or a line could not be split: a run must not go ahead without
// the options it may hold. The warning has been logged already.
class ArgumentsFileError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// What reading the file gave: the words (beginning with "share"), and what went wrong.
struct ArgumentsFileContent {
    std::vector<std::string> argv{"share"};
    std::optional<std::string> readError; // the file as a whole could not be read
    std::vector<int> brokenLines;         // line numbers that could not be split
    std::vector<std::string> warnings;    // what was logged about the two above
};

// The executable's folder first, then where the storage locator keeps configuration files;
// only a file that exists.
std::optional<std::filesystem::path>
findArgumentsFile(const std::optional<std::filesystem::path>& exePath);

// Reads and splits the file, logging a warning for an unreadable file and for each broken
// line. With `shareCommandOnly`, lines whose first word is login, logout, register or status
// are left out.
ArgumentsFileContent readArgumentsFile(const std::filesystem::path& filePath,
                                       bool shareCommandOnly = false);

// readArgumentsFile's words: an unreadable file gives {"share"}, a broken line is skipped.
std::vector<std::string> convertFileToArgv(const std::filesystem::path& filePath,
                                           bool shareCommandOnly = false);

// The global options the file holds, parsed by the command line's globals parser (other words
// ignored); absent without a file, without words, or on any error (a debug line).
std::optional<Arguments> parseEarlyArguments(const std::optional<std::filesystem::path>& exePath);

// A new record: `guiArgs` overridden by `fileArgs`. Absent, false and zero never override;
// empty texts and lists do. `file` is taken only when it lists paths that all exist.
Arguments mergeNamespaces(const Arguments& guiArgs, const Arguments& fileArgs);

// The share command's defaults, overridden by the form's values, overridden by the file's.
// A word the parser rejects throws its UsageError; an unreadable file or a broken line throws
// ArgumentsFileError.
Arguments parseAdvancedArguments(const Arguments& guiArgs,
                                 const std::optional<std::filesystem::path>& exePath);

} // namespace pwk
