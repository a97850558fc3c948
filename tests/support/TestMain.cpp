#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/ClosedServicePort.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RUN_FOLDER_PREFIX = "pwk-run-";

// Run folders of test processes that have ended without removing them (killed at a time-out,
// say) go at the next start: each name carries the id of the process that made it.
void removeFoldersOfEndedRuns(const fs::path& parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(RUN_FOLDER_PREFIX, 0) != 0) continue;
        std::string rest = name.substr(RUN_FOLDER_PREFIX.size());
        std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos) continue;
        pid_t owner = static_cast<pid_t>(std::atol(rest.substr(0, dash).c_str()));
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno == EPERM) continue; // still running
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

// The stand-ins of tests/fixtures are written for the system's interpreter. Another python3
// earlier on PATH (a version manager's shim, say) may lack its packages, and a shim costs a
// second of processor time at every start, several under load: the tests and every child they
// start find the system's first, through a link in the run folder.
void preferSystemPython(const fs::path& runFolder) {
    static constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";
    if (::access(SYSTEM_PYTHON, X_OK) != 0) return;
    fs::path folder = runFolder / "interpreter";
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (!ec) fs::create_symlink(SYSTEM_PYTHON, folder / "python3", ec);
    if (ec) return;
    const char* path = std::getenv("PATH");
    std::string value = folder.string() + ":" + (path && *path ? path : "/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
}

// A temporary folder of this test process, which TMPDIR names for it and every child it
// starts, so that what tests and the program leave in "the temporary folder" goes with the
// run. Removed when the tests end. A test program started by another one (a child scenario)
// keeps the TMPDIR it was given: its parent removes that, and may look inside first.
class RunFolder {
public:
    static constexpr const char* MARK = "PWK_TEST_RUN_FOLDER";

    RunFolder() {
        if (std::getenv(MARK)) return;
        std::error_code ec;
        fs::path parent = fs::temp_directory_path(ec);
        if (ec) return;
        removeFoldersOfEndedRuns(parent);
        std::string templ =
            (parent / (std::string(RUN_FOLDER_PREFIX) + std::to_string(::getpid()) + "-XXXXXX"))
                .string();
        if (!::mkdtemp(templ.data())) return;
        // As the system's folder lets them: tests run programs as other users ("nobody").
        ::chmod(templ.c_str(), 0755);
        path_ = templ;
        ::setenv("TMPDIR", path_.c_str(), 1);
        ::setenv(MARK, path_.c_str(), 1);
        preferSystemPython(path_);
    }
    ~RunFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        // Tests may have taken permissions away inside; give them back so removal works.
        for (auto it = fs::recursive_directory_iterator(
                 path_, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;

private:
    std::string path_;
};

} // namespace

// Every test program shares this entry point, so process-wide start-up that tests rely on
// happens in one place.
int main(int argc, char** argv) {
    // No test asks a public STUN server: WebRTC peers here gather host candidates only. Child
    // programs inherit it.
    ::setenv("WEBRTC_STUN_SERVER", "", 1);
    // Nor do they gather on the machine's other addresses: peer-to-peer traffic of a test, in
    // this process and in its children, stays on loopback unless the test names an address.
    ::setenv("WEBRTC_LOCAL_ADDRESS", "127.0.0.1", 0);
    // Service requests (and the tunnel-token request that follows them) go to a loopback port
    // that refuses every connection, unless the test names its own service. Child programs
    // inherit it; the port stays held while this process runs.
    pwk::test::setClosedServiceEnv();
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests writes nothing, and CTest lists every program at each build.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    RunFolder folder;
    return RUN_ALL_TESTS();
}
