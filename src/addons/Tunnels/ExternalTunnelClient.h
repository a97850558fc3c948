#pragma once

// A tunnel made by an outside program (its entry in "tunnels.json"): the program is started
// without a shell in a process group of its own, and its output is searched for the public URL.
//
//   ExternalTunnelClient client(entry, 8080);
//   if (client.connect()) url = *client.getTunnelURL();   // throws when the program failed
//   client.listen();                                       // until stop() or the program ends
//   client.shutdown();                                     // SIGTERM to the group, SIGKILL 5 s
//   later

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bases/Kernel/Value.h"
#include "bases/Net/TunnelClient.h"

namespace pwk {

class ChildProcess;

inline constexpr const char* DEFAULT_URL_PATTERN = "https?://[^\\s]+";
inline constexpr int DEFAULT_TUNNEL_TIMEOUT_SECONDS = 30;

class ExternalTunnelClient : public TunnelClient {
public:
    static constexpr std::chrono::seconds TERMINATE_GRACE{5};
    // Output lines are cut at this length, so a program without line ends cannot exhaust memory.
    static constexpr std::size_t MAX_LINE_LENGTH = 64 * 1024;

    ExternalTunnelClient(Dict entry, int localPort);
    ~ExternalTunnelClient() override;

    // The command line: the resolved program, then its arguments with "{port}" and
    // "{localhost}" replaced. Throws RuntimeError when the program is not found.
    std::vector<std::string> command() const;

    // True with the URL found; false when no URL came within the entry's timeout. A program
    // that cannot be started or exits first raises RuntimeError
    // "Failed to start external tunnel: ...".
    bool connect() override;
    std::optional<std::string> getTunnelURL() const override;
    std::optional<int> remotePort() const override { return std::nullopt; }
    int requestedPort() const override { return 0; }
    void setRequestedPort(int) override {}
    // Returns after stop(); raises RuntimeError "Tunnel process exited with code: N" when the
    // program ends by itself.
    void listen() override;
    void stop() override;
    void shutdown() override;

    // The process group of the running program, for tests; absent when none runs.
    std::optional<int> processGroup() const;

private:
    bool waitForUrl();
    void cleanup();

    Dict entry_;
    int localPort_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::unique_ptr<ChildProcess> process_;
    std::optional<std::string> url_;
    bool running_ = false;
    bool stopRequested_ = false; // ends a wait for the URL early
};

// The first match of a regular expression (Python syntax, compiled with PCRE2) in the text.
// Throws ValueError for a pattern that does not compile.
std::optional<std::string> firstMatch(const std::string& pattern, const std::string& text);

} // namespace pwk
