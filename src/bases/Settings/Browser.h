#pragma once

// Opening pages in the user's web browser, and the form encoding of their queries.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pwk {

// application/x-www-form-urlencoded: letters, digits and "_.-~" stay, a space becomes "+",
// every other byte is "%XX".
std::string formEncode(std::string_view text);
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);

// Opens `url` with the first usable command of BROWSER (a ":"-separated list; "%s" in a
// command stands for the address, else the address is appended), else with xdg-open. The
// browser runs detached in its own session with its standard streams on /dev/null, the
// address as one argument and no shell. False when no browser could be started.
bool openInBrowser(const std::string& url);

} // namespace pwk
