#pragma once

// The one place where the command-line layer looks up its user texts in the message
// catalogue (the translator that the translations module installs at start-up).

#include <string>
#include <string_view>

namespace pwk::cli {

std::string tr(std::string_view msgid);

} // namespace pwk::cli
