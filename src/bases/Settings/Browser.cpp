#include "bases/Settings/Browser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>

#include "bases/Settings/FileOps.h"
#include "bases/Utils/Env.h"
#include "bases/Utils/Strings.h"

namespace pwk {

namespace {

// Starts the program as a grandchild in its own session, so it is neither our child to reap
// nor tied to our terminal, and it holds none of our descriptors.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::setsid();
        pid_t inner = ::fork();
        if (inner != 0) ::_exit(inner < 0 ? 1 : 0);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::closefrom(3);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> splitWords(const std::string& command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

std::string formEncode(std::string_view text) { return percentEncode(text, "", true); }

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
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
            std::string entry =
                browser->substr(start, colon == std::string::npos ? colon : colon - start);
            if (!entry.empty()) commands.push_back(entry);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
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

}  // namespace pwk
