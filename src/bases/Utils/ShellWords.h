#pragma once

// Splitting a line into words by POSIX shell rules, without comments or expansions.
//
//   splitShellWords(R"(--name "a b.txt" 'x\y')");   // {"--name", "a b.txt", "x\\y"}
//
// Outside quotes a backslash keeps the next character whatever it is; inside double quotes it
// escapes only '"' and '\' (elsewhere it stays); inside single quotes nothing is special.
// Quotes group and may touch other text ("a"'b'c is one word); "" alone is an empty word.
// White space between words is space, tab, CR and LF.

#include <string>
#include <string_view>
#include <vector>

#include "bases/Kernel/Errors.h"

namespace pwk {

// A quote left open ("No closing quotation") or a backslash at the very end ("No escaped
// character").
class ShellSyntaxError : public ValueError {
public:
    using ValueError::ValueError;
};

std::vector<std::string> splitShellWords(std::string_view line);

} // namespace pwk
