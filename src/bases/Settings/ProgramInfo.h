#pragma once

// Facts about the running program that several services need before the settings getter
// exists: the platform name, the user's home, the program folder and the process arguments.
//
//   setProgramFolder(detected.baseDir);        // entry point, before the first logger
//   programFolder();                           // the folder holding static/ and locales/
//   setProcessArguments({argv, argv + argc});  // entry point; read by isCLIMode

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwk {

// "Linux", "Darwin" or "Windows", as the operating system reports it.
std::string currentPlatformName();

// The user's home: a non-empty HOME, else the password database's entry for this user, else
// "/". An empty HOME counts as unset.
std::filesystem::path homeFolder();
// The same rule over given inputs.
std::filesystem::path resolveHomeFolder(const std::optional<std::string>& homeEnv,
                                        const std::optional<std::string>& passwdHome);

// The running executable, when the system can tell.
std::optional<std::filesystem::path> executablePath();

// The folder that holds the program's data folders (static/, locales/): the nearest of
// `exeFolder` and its parents that holds both, else `exeFolder` itself. A development build
// lives inside the source tree, so this finds the source tree there.
std::filesystem::path findProgramFolder(const std::filesystem::path& exeFolder);

// The program folder: the value given to setProgramFolder, else findProgramFolder of the
// executable's folder (the current folder when the executable is unknown).
std::filesystem::path programFolder();
void setProgramFolder(std::filesystem::path folder);

// The process arguments, program name first: the value given to setProcessArguments, else
// what the system recorded for this process.
std::vector<std::string> processArguments();
void setProcessArguments(std::vector<std::string> arguments);

} // namespace pwk
