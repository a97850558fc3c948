#include "bases/CLI/Translate.h"

#include "bases/Utils/Console.h"

namespace pwk::cli {

// The translations module installs the translator at start-up; until then texts stay as given.
std::string tr(std::string_view msgid) { return translateText(msgid); }

} // namespace pwk::cli
