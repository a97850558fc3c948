/*
 * Builds the words in one left-to-right pass over the line, driven by a single index. The optional
 * `word` is the only state between steps: quoted, escaped and plain pieces all append to it until
 * a blank outside quotes, or the end of the line, moves it into the list. A syntax error leaves by
 * exception, so a caller never gets a partial list.
 */
#include "bases/Utils/ShellWords.h"

#include <optional>

namespace pwk {

namespace {

bool isShellBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

std::vector<std::string> splitShellWords(std::string_view line) {
    std::vector<std::string> words;
    std::optional<std::string> word; // present once a word has begun, even an empty ""
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (isShellBlank(c)) {
            if (word) words.push_back(std::move(*word));
            word.reset();
            ++i;
            continue;
        }
        // Comes before the quote branches, so '' begins a word although it appends nothing.
        if (!word) word.emplace();
        if (c == '\\') {
            if (i + 1 >= line.size()) throw ShellSyntaxError("No escaped character");
            word->push_back(line[i + 1]);
            i += 2;
        } else if (c == '\'') {
            std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) throw ShellSyntaxError("No closing quotation");
            word->append(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) throw ShellSyntaxError("No closing quotation");
                char d = line[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= line.size()) throw ShellSyntaxError("No escaped character");
                    char e = line[i + 1];
                    if (e != '"' && e != '\\') word->push_back(d);
                    word->push_back(e);
                    i += 2;
                    continue;
                }
                word->push_back(d);
                ++i;
            }
        } else {
            word->push_back(c);
            ++i;
        }
    }
    if (word) words.push_back(std::move(*word));
    return words;
}

} // namespace pwk
