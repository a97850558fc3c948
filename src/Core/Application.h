#pragma once

// The program's run after start-up: the command line or the form, and the exit code.
//
//   int main(int argc, char** argv) { return pwk::runApplication(argc, argv); }
//
// Exit codes: 0 success, help, version or Ctrl+C; 1 failure; 2 usage error; 130 a download
// interrupted by Ctrl+C (its bytes are kept for --resume).

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Errors.h"
#include "bases/Net/Types.h"

namespace pwk {

class Arguments;
class Logger;

// The documentation page on alternative tunnels, named when the tunnel server is down.
inline constexpr const char* ALTERNATIVE_TUNNELS_URL =
    "https://parcelwick.example/docs/alternative-tunnels";

// The HTTP client could not reach the server (refused, unreachable, name not resolved).
class HttpConnectionError : public Error {
public:
    using Error::Error;
};
// The server's reply body was expected to be JSON and is not.
class HttpReplyNotJsonError : public Error {
public:
    using Error::Error;
};

// The share driver as the GUI entry calls it.
using ShareDriverFn = std::function<int(Arguments&, const std::optional<ProxyConfig>&)>;
// The GUI addon's object "runGUI": runs the form with the given share driver.
using GUIEntryFn = std::function<int(ShareDriverFn)>;

// "--cli" given, or no GUI addon: the settings getter's answer.
bool isCLIMode();

// The command line: `argv` without the program name.
int runCLIMain(const std::vector<std::string>& argv);
// The form; without a loadable GUI addon, the "GUI support not available" message and 1.
int runGUIMain();

// The exit line of a Ctrl+C ("Exiting on user request"), through the current print sink, and
// the "/application/interrupt" event.
void reportUserInterrupt();

// The printed outcome and exit code of an exception that left the run, first match wins:
// Ctrl+C, tunnel down, connection failure, a reply that is not JSON, permission denied (silent),
// any other error.
int exitCodeForException(std::exception_ptr error, const Logger& logger);

// The run as main sees it: the command line in CLI mode, else the form; a Ctrl+C gives 0, an
// escaped exception its mapped code.
int runMain(const std::vector<std::string>& argv);

// The whole process: start-up, the run, and the exit steps. Does not return.
[[noreturn]] void runApplication(int argc, char** argv);

} // namespace pwk
