#pragma once

// What the window takes from its own command line: the context-menu entries start the
// program with share options and a path, and those must reach every run.
//
//   LaunchArguments launch = readLaunchArguments(configureCLIParser(), argv);
//   form.setText("file", launch.file);                 // preselected
//   setup.fixedArguments = launch.fixedArguments;      // {"--e2ee", "--max-downloads", "1"}

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pwk {
struct CLIParsers;
}

namespace pwk::gui {

struct LaunchArguments {
    std::string file; // the first path given, absolute; empty without one
    // The start's options that every run keeps: "--e2ee" and "--max-downloads N".
    std::vector<std::string> fixedArguments;
    bool operator==(const LaunchArguments&) const = default;
};

// The start's options as a worker finds them among its form words.
struct KeptOptions {
    bool e2ee = false;
    std::optional<std::int64_t> maxDownloads;
    bool operator==(const KeptOptions&) const = default;
};

// `words` without the kept options before "--", which go into `kept`. A count that is no
// download limit throws the command line's ArgumentTypeError.
std::vector<std::string> takeKeptOptions(const std::vector<std::string>& words, KeptOptions& kept);

// `argv` without the program name, read as the share command reads it. Words the share
// parser refuses, and a start without share words, give nothing to keep.
LaunchArguments readLaunchArguments(const CLIParsers& parsers,
                                    const std::vector<std::string>& argv);

} // namespace pwk::gui
