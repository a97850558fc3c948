/*
 * Builds form-encoded query strings and starts a browser on an address. openInBrowser gathers
 * candidate commands in order of preference, splits each into words, resolves the first word with
 * findExecutable and launches it with the address among its arguments. The first candidate that
 * starts ends the search; one that is blank, not found or fails to start is passed over.
 */
#include "bases/Settings/Browser.h"

#include <optional>
#include <sstream>

#include "bases/Kernel/Errors.h"
#include "bases/Settings/FileOps.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Process.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// False when the program cannot be started, so that the next candidate is tried.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        launchDetached(std::move(argv));
        return true;
    } catch (const OSError&) {
        return false;
    }
}

std::vector<std::string> splitWords(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

} // namespace

std::string formEncode(std::string_view text) { return percentEncode(text, "", true); }

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // The separator goes before each field but the first: {"a", "1"}, {"b", "x y"} gives
        // "a=1&b=x+y".
        if (!out.empty()) out += '&';
        out += formEncode(key) + "=" + formEncode(value);
    }
    return out;
}

bool openInBrowser(const std::string& url) {
    std::vector<std::string> commands;
    if (auto browser = getEnvRaw("BROWSER")) {
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = browser->find(':', start);
            // Without a further colon the count is npos, which takes the rest of the string. "a::b
            // %s" yields "a" and "b %s", the empty entry being dropped.
            std::string entry =
                browser->substr(start, colon == std::string::npos ? colon : colon - start);
            if (!entry.empty()) commands.push_back(entry);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    // Added last, so it is tried only after the BROWSER entries.
    commands.push_back("xdg-open");

    for (const auto& command : commands) {
        auto words = splitWords(command);
        if (words.empty()) continue;
        auto program = settings_detail::findExecutable(words[0]);
        if (!program) continue;
        std::vector<std::string> args;
        bool placed = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string w = words[i];
            // The command was split before this substitution, so the address stays one argument
            // whatever it holds. Only the first "%s" of a word is replaced.
            if (auto at = w.find("%s"); at != std::string::npos) {
                w.replace(at, 2, url);
                placed = true;
            }
            args.push_back(w);
        }
        if (!placed) args.push_back(url);
        if (spawnDetached(*program, args)) return true;
    }
    return false;
}

} // namespace pwk
