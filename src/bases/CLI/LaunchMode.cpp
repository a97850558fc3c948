/*
 * Decides from the raw words, before any parsing, whether a start belongs to the window. The
 * general form walks the list with the command names and a lookup for global options; the other
 * form takes both from the built parsers and hands over.
 */
#include "bases/CLI/LaunchMode.h"

#include <algorithm>

#include "bases/CLI/CLIParser.h"

namespace pwk {

bool argumentsOpenForm(const std::vector<std::string>& argv,
                       const std::vector<std::string>& commandNames,
                       const std::function<std::optional<bool>(const std::string&)>& globalOption) {
    // Sought in the whole list and first, so a worker's start wins even over "--help".
    if (std::find(argv.begin(), argv.end(), "--ignore-gui") != argv.end()) return true;
    for (const std::string& word : argv) {
        if (word == "--") break;
        if (word == "-h" || word == "--help" || word == "--version") return false;
    }
    // As the command line reads it: the command word stands after the leading global options,
    // and anything else there implies a share.
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        if (word.size() > 1 && word[0] == '-' && word != "--") {
            std::string flag = word.substr(0, word.find('='));
            auto global = globalOption ? globalOption(flag) : std::nullopt;
            if (!global) return true;
            // In "--log-level DEBUG a.txt" the value is skipped, or DEBUG would pass for the first
            // word. "--log-level=DEBUG" carries its value, so `flag` differs from `word` and
            // nothing is skipped.
            if (*global && flag == word) ++i;
            continue;
        }
        bool command =
            std::find(commandNames.begin(), commandNames.end(), word) != commandNames.end();
        return !command && !word.starts_with("http://") && !word.starts_with("https://");
    }
    return true;
}

bool argumentsOpenForm(const CLIParsers& parsers, const std::vector<std::string>& argv) {
    auto globalOption = [&](const std::string& flag) -> std::optional<bool> {
        if (!parsers.globalsParent) return std::nullopt;
        const Option* option = parsers.globalsParent->findFlag(flag);
        if (!option) return std::nullopt;
        return option->takesValue();
    };
    return argumentsOpenForm(argv, parsers.commandNames, globalOption);
}

} // namespace pwk
