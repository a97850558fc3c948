#pragma once

// File helpers shared by the storage services (internal to the Settings module).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pwk::settings_detail {

// Probes that answer false on any OS error instead of throwing.
bool pathExists(const std::filesystem::path& p);
bool isDirectory(const std::filesystem::path& p);
bool isRegularFile(const std::filesystem::path& p);

// An OS error in the familiar "[Errno 2] No such file or directory: '/x'" form.
std::string osErrorText(int errnum, const std::filesystem::path& p);
std::string osErrorText(const std::error_code& ec, const std::filesystem::path& p);

// Creates `dir` and its parents; throws OSError when it cannot, or when `dir` is no folder.
void makeDirectories(const std::filesystem::path& dir);

// Writes `data` to `path`: created with `mode` when missing, otherwise truncated and rewritten in
// place (its mode kept). Every write is checked; throws OSError on failure.
void writeFileInPlace(const std::filesystem::path& path, std::string_view data, unsigned mode);

// The whole content of a file; throws OSError (IsADirectoryError for a folder) on failure.
std::string readFile(const std::filesystem::path& path);

// A program on the search path (PATH, "/bin:/usr/bin" when unset; an empty PATH finds nothing),
// or the name itself when it holds a "/" and is executable.
std::optional<std::string> findExecutable(const std::string& name);

} // namespace pwk::settings_detail
