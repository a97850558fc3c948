/*
 * Reads extra command-line options from a text file and lays them over the values chosen in the
 * GUI. findArgumentsFile() locates the file, and readArgumentsFile() turns its lines into one
 * argument list and records what it could not read. Two callers use that list differently:
 * parseEarlyArguments() picks out the global options and carries on without them on a failure,
 * while parseAdvancedArguments() parses the full command and throws if a line was broken.
 * mergeNamespaces() decides which value wins when two sets of arguments meet.
 */
#include "addons/GUI/ArgumentsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bases/CLI/CLIParser.h"
#include "bases/I18n/I18nManager.h"
#include "bases/Kernel/Logging.h"
#include "bases/Settings/FileOps.h"
#include "bases/Settings/StorageLocator.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/ShellWords.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace fs = std::filesystem;

namespace {

const Logger& log() {
    static Logger& logger = getLogger("addons.GUI.ArgumentsFile");
    return logger;
}

// The code points a script's strip() removes: ASCII white space, the separators 0x1C to 0x1F,
// NEL, NO-BREAK SPACE and the Unicode space characters.
bool isUnicodeSpace(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` is valid UTF-8.
std::string_view trimUnicode(std::string_view text) {
    // UTF-8 is decoded forwards only: the first loop skips leading spaces, the second moves `end`
    // past each code point that is not a space, so trailing ones stay outside. For a NO-BREAK
    // SPACE (two bytes), "ab c" and a blank, start is 2, end is 6 and the inner blank is kept.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!isUnicodeSpace(nextCodePoint(text, next))) break;
        start = next;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        bool space = isUnicodeSpace(nextCodePoint(text, i));
        if (!space) end = i;
    }
    return text.substr(start, end - start);
}

// Lines as a text file yields them: "\n", "\r\n" and "\r" all end one.
std::vector<std::string_view> textLines(std::string_view text) {
    // The views point into `text`, which must outlive them. Blank lines are kept so that line
    // numbers stay right, but a final line end adds no extra line: "a\r\n\rb\n" gives "a", "" and
    // "b".
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The whole file, or why it could not be read (a folder of that name included).
std::optional<std::string> readWhole(const fs::path& path, std::string& text) {
    // The returned string is the error, so an empty optional means success and `text` is filled.
    auto failure = [&](const std::string& reason) {
        return formatAddonText("cannot read {path}: {reason}", fmt::arg("path", path.string()),
                               fmt::arg("reason", reason));
    };
    try {
        text = readStoredFile(path, StoredFile::ARGUMENTS);
    } catch (const StoredFileError& e) {
        return failure(e.reason());
    } catch (const IsADirectoryError&) {
        return failure(std::strerror(EISDIR));
    }
    return std::nullopt;
}

bool isAccountCommand(const std::string& word) {
    return word == "login" || word == "logout" || word == "register" || word == "status";
}

// Absent, false and zero never replace an earlier value.
bool overrides(const Value& v) {
    // As a result the second set can switch an option on but not back off: true merged with false
    // stays true, and 5 merged with 0 stays 5. Strings and lists replace the earlier value even
    // when empty.
    if (v.isNull()) return false;
    if (v.isBool()) return v.asBool();
    if (v.isInt()) return v.asInt() != 0;
    if (v.isDouble()) return v.asDouble() != 0.0;
    return true;
}

} // namespace

std::optional<fs::path> findArgumentsFile(const std::optional<fs::path>& exePath) {
    std::error_code ec;
    // A file beside the executable wins over the one in the configuration folder. The error_code
    // form of exists() makes an inaccessible path count as absent instead of throwing.
    if (exePath && !exePath->empty()) {
        fs::path beside = exePath->parent_path() / ARGUMENTS_FILE_NAME;
        if (fs::exists(beside, ec)) {
            log().info("Found pwk_arguments.txt in executable directory: {}", beside.string());
            return beside;
        }
    }
    fs::path config = StorageLocator::getInstance().findConfig(ARGUMENTS_FILE_NAME);
    if (fs::exists(config, ec)) return config;
    return std::nullopt;
}

ArgumentsFileContent readArgumentsFile(const fs::path& filePath, bool shareCommandOnly) {
    ArgumentsFileContent content;
    std::string text;
    if (auto failure = readWhole(filePath, text)) {
        content.readError = *failure;
    } else if (!isValidUtf8(text)) {
        content.readError = addonText("the file is not valid UTF-8 text");
    }
    if (content.readError) {
        content.warnings.push_back(addonText("Error reading pwk_arguments.txt: ") +
                                   *content.readError);
        log().warning(content.warnings.back());
        return content;
    }
    std::string_view body(text);
    // U+FEFF is not among the code points trimUnicode() removes, so a byte order mark left in
    // place would hide a '#' on the first line or stick to its first word.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    int number = 0;
    for (std::string_view raw : textLines(body)) {
        // Counted before blank and comment lines are skipped, so a reported number matches the
        // line in the user's editor.
        ++number;
        std::string_view line = trimUnicode(raw);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> words;
        try {
            words = splitShellWords(line);
        } catch (const ShellSyntaxError& e) {
            content.warnings.push_back(formatAddonText(
                "Invalid syntax in pwk_arguments.txt line {number}: {line} ({error})",
                fmt::arg("number", number), fmt::arg("line", line), fmt::arg("error", e.what())));
            log().warning(content.warnings.back());
            content.brokenLines.push_back(number);
            continue;
        }
        // The whole line goes, not just its first word, so the options of an account command do
        // not end up among those of the share.
        if (shareCommandOnly && !words.empty() && isAccountCommand(words.front())) continue;
        // Lines are joined into one list, so a command may be spread over several: "share" on one
        // line and its options on the next work as one call.
        content.argv.insert(content.argv.end(), words.begin(), words.end());
    }
    return content;
}

std::vector<std::string> convertFileToArgv(const fs::path& filePath, bool shareCommandOnly) {
    ArgumentsFileContent content = readArgumentsFile(filePath, shareCommandOnly);
    // An unreadable file looks like a bare "share", which parseEarlyArguments() treats as nothing
    // to apply. Broken lines are not visible in this result; a caller that must know of them uses
    // readArgumentsFile().
    if (content.readError) return {"share"};
    return content.argv;
}

std::optional<Arguments> parseEarlyArguments(const std::optional<fs::path>& exePath) {
    try {
        auto file = findArgumentsFile(exePath);
        if (!file) return std::nullopt;
        auto argv = convertFileToArgv(*file, true);
        // The first word is taken to be the command, so a list of one word holds no options. The
        // parser below knows only the global options and gets the words after the command.
        if (argv.size() <= 1) return std::nullopt;
        CLIParsers parsers = configureCLIParser();
        std::vector<std::string> words(argv.begin() + 1, argv.end());
        return parsers.globalsParent->parseKnownArgs(words).args;
    } catch (const std::exception& e) {
        log().debug("Early arguments not applied: {}", e.what());
        return std::nullopt;
    }
}

Arguments mergeNamespaces(const Arguments& guiArgs, const Arguments& fileArgs) {
    Arguments merged = guiArgs.copy();
    for (const auto& [key, value] : *fileArgs.dict()) {
        if (key == "file") {
            std::vector<std::string> paths = fileArgs.strings("file");
            if (paths.empty()) continue;
            // The paths are taken all together or not at all: with one of two missing, the earlier
            // "file" value stays, so a share does not go out with part of its content. The loop
            // still visits every path so that each missing one is logged.
            bool allExist = true;
            for (const auto& p : paths) {
                std::error_code ec;
                if (fs::exists(p, ec)) continue;
                allExist = false;
                log().warning(
                    formatAddonText("File specified in pwk_arguments.txt does not exist: {value}",
                                    fmt::arg("value", p)));
            }
            if (!allExist) continue;
            List list;
            for (const auto& p : paths)
                list.emplace_back(p);
            merged.set("file", Value(std::move(list)));
            continue;
        }
        if (!overrides(value)) continue;
        // A list is rebuilt as a new List, so the merged arguments do not hold the source's own
        // list object.
        merged.set(key, value.isList() ? Value(List(value.asList())) : value);
    }
    return merged;
}

Arguments parseAdvancedArguments(const Arguments& guiArgs, const std::optional<fs::path>& exePath) {
    CLIParsers parsers = configureCLIParser();
    Arguments defaults = parseCommandLine(parsers, {"share"});
    // Built in layers: the defaults of a bare "share", then the GUI's values, then the file's
    // below. A later layer wins where overrides() accepts its value.
    Arguments merged = mergeNamespaces(defaults, guiArgs);

    auto file = findArgumentsFile(exePath);
    if (!file) return merged;
    flushPrint(formatAddonText("Loading advanced arguments from: {argsFile}",
                               fmt::arg("argsFile", file->string())));
    ArgumentsFileContent content = readArgumentsFile(*file, true);
    if (content.readError || !content.brokenLines.empty()) {
        // The run would otherwise go ahead without options that may protect the share.
        std::string message;
        // A read error is stored among the warnings too, so the message names the cause in both
        // cases and lists all broken lines at once.
        for (const auto& warning : content.warnings)
            message += warning + "\n";
        throw ArgumentsFileError(message + addonText("pwk_arguments.txt could not be read whole; "
                                                     "the run stops so that none of its options "
                                                     "is lost. Correct the file and start again."));
    }
    if (content.argv.size() <= 1) return merged;

    // The list is parsed with its command word, unlike in parseEarlyArguments(), so the file has
    // to begin with a command the parser accepts.
    Arguments fileArgs = parseCommandLine(parsers, content.argv);
    Arguments result = mergeNamespaces(merged, fileArgs);
    log().info("Successfully merged {} arguments from pwk_arguments.txt", content.argv.size() - 1);
    return result;
}

} // namespace pwk
