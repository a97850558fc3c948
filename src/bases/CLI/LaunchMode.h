#pragma once

// Whether a start with these arguments is one for the window or one for the command line,
// when the program could draw a window.
//
//   if (!argumentsOpenForm(configureCLIParser(), argv)) settings.setFormRequested(false);
//
// The window is for a start without arguments, with share-style arguments (paths and share
// options, as the context-menu entries give), and for a worker ("--ignore-gui"). A first word
// that names a command or is a web address, and -h, --help or --version, are the command
// line's: `pwk download LINK --stdout | tar -xf -` must never open a window.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pwk {

struct CLIParsers;

// `globalOption(flag)`: nothing for a flag that is no global option, else whether it takes
// the next word as its value.
bool argumentsOpenForm(
    const std::vector<std::string>& argv, const std::vector<std::string>& commandNames,
    const std::function<std::optional<bool>(const std::string& flag)>& globalOption);

// The same with the program's parsers: their commands and global options.
bool argumentsOpenForm(const CLIParsers& parsers, const std::vector<std::string>& argv);

} // namespace pwk
