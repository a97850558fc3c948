/*
 * Carries share options from the window's start into its runs. readLaunchArguments parses the
 * start's words into a path and a uniform option list, and takeKeptOptions picks the same options
 * out of a word list again. The flag spellings in both must stay in step.
 */
#include "addons/GUI/Model/LaunchArguments.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Errors.h"
#include "bases/Kernel/Logging.h"

namespace pwk::gui {

std::vector<std::string> takeKeptOptions(const std::vector<std::string>& words, KeptOptions& kept) {
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // What follows the separator is an operand, so a file named "--e2ee" stays in the result,
        // as does the separator itself.
        if (word == "--") {
            rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
            break;
        }
        if (word == "--e2ee") {
            kept.e2ee = true;
        } else if (word == "--max-downloads" && i + 1 < words.size()) {
            // The increment consumes the count too, keeping it out of the result. A later count
            // replaces an earlier one, and a final "--max-downloads" without a count passes
            // through as an ordinary word.
            kept.maxDownloads = convertMaxDownloads(words[++i]).asInt();
        } else if (word.starts_with("--max-downloads=")) {
            // 16 is the length of "--max-downloads=", so "--max-downloads=5" converts "5".
            kept.maxDownloads = convertMaxDownloads(word.substr(16)).asInt();
        } else {
            rest.push_back(word);
        }
    }
    return rest;
}

LaunchArguments readLaunchArguments(const CLIParsers& parsers,
                                    const std::vector<std::string>& argv) {
    LaunchArguments launch;
    std::vector<std::string> words;
    for (const auto& word : argv) {
        // The window's own flags are no share options.
        if (word != "--ignore-gui") words.push_back(word);
    }
    if (words.empty()) return launch;
    Arguments args;
    try {
        args = parseCommandLine(parsers, words);
    } catch (const std::exception& e) {
        getLogger("addons.GUI").warning("The start's arguments are no share: {}", e.what());
        return launch;
    }
    if (args.str("command") != "share") return launch;
    auto files = args.strings("file");
    if (!files.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(files.front(), ec);
        // Normalizing works on the text alone: "/a/b/../c" becomes "/a/c" without looking at
        // symlinks.
        launch.file = ec ? files.front() : absolute.lexically_normal().string();
    }
    if (args.flag("e2ee")) launch.fixedArguments.emplace_back("--e2ee");
    if (auto downloads = args.integer("maxDownloads"); downloads && *downloads > 0) {
        launch.fixedArguments.emplace_back("--max-downloads");
        launch.fixedArguments.push_back(std::to_string(*downloads));
    }
    return launch;
}

} // namespace pwk::gui
