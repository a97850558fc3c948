#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "addons/GUI/GUIFields.h"
#include "addons/GUI/GUIPreferences.h"
#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/PasswordButton.h"
#include "addons/GUI/Window/WindowRun.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Kernel.h"
#include "bases/Utils/Port.h"
#include "support/RunCommand.h"
#include "support/ScopedEnv.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path BINARY = fs::path(PWK_BINARY_DIR) / "pwk";


// The worker processes this test process started.
std::vector<pid_t> workers() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::readAll(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid()) continue;
        if (test::readAll(entry.path() / "cmdline").find(std::string("--ignore-gui") + '\0') !=
            std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

std::string curl(const std::string& url, const fs::path& out) {
    auto r = test::runShell("curl -s -o " + test::shellQuote(out.string()) + " -w '%{http_code}' " +
                            test::shellQuote(url));
    return r.out;
}

// A share folder with a tunnel to this machine's own port, the window's arguments file
// naming that port, and a home of its own; the test runs in it, as the window would.
class ShareWindow : public ::testing::Test {
protected:
    void SetUp() override {
        loadKernel();
        loadWindowSettingsAtStart();
        port_ = getAvailablePort();
        std::ofstream(dir_.path() / "tunnels.json")
            << R"({"tunnels": {"local": {"name": "Local", "enabled": true, )"
            << R"("url": "http://127.0.0.1:{port}"}}, "settings": {"preferred_tunnel": )"
            << R"("local", "fallback_order": ["default"]}})";
        std::ofstream(dir_.path() / "pwk_arguments.txt")
            << "--port " << port_ << " --force-relay\n";
        fs::create_directories(dir_.path() / "home");
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        url_ = events_.start();
    }
    void TearDown() override {
        if (window_) {
            window_->frame()->Destroy();
            guitest::pumpFor(50ms);
        }
        events_.stop();
        fs::current_path(previous_);
    }

    FormWindow& open(const std::vector<std::string>& startArguments) {
        WindowStart start;
        start.options = formOptions(fs::path(PWK_BINARY_DIR), "static", "en");
        auto parser = std::make_shared<ArgumentParser>("pwk", start.options.description);
        configureGUIParser(*parser, "");
        start.parser = parser;
        start.argv = startArguments;
        start.exePath = BINARY;
        FormWindow::Setup setup = windowSetup(start, configureCLIParser());
        setup.controller = std::make_shared<WorkerProcessController>(url_);
        auto [app, window] = buildApp(std::move(setup), wxTheApp);
        window_ = window;
        installLinkButtons(*window, {});
        events_.attach(*window);
        return *window;
    }

    // Starts a run with Start and waits for its link on Share Link.
    std::string startAndWaitForLink(FormWindow& window) {
        wxButton* share = window.footer().button(SHARE_LINK_BUTTON);
        share->Hide();
        wxCommandEvent click(wxEVT_BUTTON, window.footer().button("Start")->GetId());
        window.footer().button("Start")->ProcessWindowEvent(click);
        bool shown = guitest::pumpUntil([&] { return share->IsShown(); }, 60s);
        EXPECT_TRUE(shown) << window.console()->GetValue().utf8_string();
        return sharingLink(window).value_or("");
    }

    void stopAndWait(FormWindow& window) {
        wxCommandEvent click(wxEVT_BUTTON, window.footer().button("Stop")->GetId());
        window.footer().button("Stop")->ProcessWindowEvent(click);
        EXPECT_TRUE(guitest::pumpUntil([&] { return window.state() == RunState::STOPPED; }, 20s));
    }

    test::TempDir dir_{"pwk-gui-share"};
    test::ScopedEnv env_{{{"HOME", (dir_.path() / "home").string()}, {"PWK_LANGUAGE", "en"}}};
    fs::path previous_;
    int port_ = 0;
    WorkerEvents events_;
    std::string url_;
    FormWindow* window_ = nullptr;
};

TEST_F(ShareWindow, AFileSharedFromTheWindowServesItsBytesAndStopEndsTheWholeWorker) {
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char((i * 7 + i / 251) % 256);
    fs::path file = dir_.path() / "f b.bin";
    std::ofstream(file, std::ios::binary) << content;

    FormWindow& window = open({file.string()});
    EXPECT_EQ(window.model().text("file"), file.string());
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        std::string link = startAndWaitForLink(window);
        ASSERT_FALSE(link.empty());
        auto running = workers();
        ASSERT_EQ(running.size(), 1u);
        pid_t group = ::getpgid(running.front());
        ASSERT_GT(group, 0);
        EXPECT_NE(group, ::getpgrp());

        EXPECT_EQ(curl(link, dir_.path() / "got.bin"), "200");
        EXPECT_TRUE(test::readAll(dir_.path() / "got.bin") == content);
        ASSERT_TRUE(guitest::pumpUntil([&] { return window.gauge()->GetValue() == 100; }, 20s))
            << window.gauge()->GetValue();
        std::string console = window.console()->GetValue().utf8_string();
        EXPECT_NE(console.find(link), std::string::npos) << console;
        EXPECT_EQ(console.find("GUI progress:"), std::string::npos) << console;

        stopAndWait(window);
        EXPECT_EQ(curl(link, dir_.path() / "late.bin"), "000");
        EXPECT_NE(::kill(-group, 0), 0);
        EXPECT_TRUE(window.frame()->IsShown());
    }
}

TEST_F(ShareWindow, StopLeavesNoDeflateCacheOfAFolder) {
    fs::path folder = dir_.path() / "folder";
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "a.txt") << std::string(50000, 'a');
    std::ofstream(folder / "sub" / "b.txt") << "b";
    fs::path tmp = dir_.path() / "tmp";
    fs::create_directories(tmp);
    test::ScopedEnv deflate({{"READER_FOLDER_COMPRESSION", "deflate"}, {"TMPDIR", tmp.string()}});

    FormWindow& window = open({folder.string()});
    std::string link = startAndWaitForLink(window);
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(curl(link, dir_.path() / "folder.zip"), "200");
    auto r = test::runShell("unzip -Z1 " + test::shellQuote((dir_.path() / "folder.zip").string()));
    EXPECT_NE(r.out.find("sub/b.txt"), std::string::npos) << r.out;
    auto caches = [&] {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(tmp))
            n += entry.path().filename().string().starts_with("zip_deflate_");
        return n;
    };
    EXPECT_GT(caches(), 0) << "the folder's deflate cache was never made";
    stopAndWait(window);
    EXPECT_EQ(caches(), 0);
    for (const auto& entry : fs::directory_iterator(tmp))
        EXPECT_FALSE(entry.path().filename().string().starts_with("zip_deflate_")) << entry.path();
}

TEST_F(ShareWindow, AContextMenuStartKeepsEncryptionAndItsOneDownloadInTheRun) {
    std::string content(100000, 'x');
    fs::path file = dir_.path() / "secret.bin";
    std::ofstream(file, std::ios::binary) << content;

    FormWindow& window = open({"--e2ee", "--max-downloads", "1", file.string()});
    EXPECT_EQ(window.model().text("file"), file.string());
    std::string link = startAndWaitForLink(window);
    ASSERT_FALSE(link.empty());
    std::string console = window.console()->GetValue().utf8_string();
    EXPECT_EQ(console.rfind("Options from the start of the program: --e2ee --max-downloads 1\n", 0),
              0u)
        << console;

    // Served encrypted: the same size, other bytes, with the tags to decrypt them.
    EXPECT_EQ(curl(link + "/download", dir_.path() / "cipher.bin"), "200");
    std::string cipher = test::readAll(dir_.path() / "cipher.bin");
    EXPECT_EQ(cipher.size(), content.size());
    EXPECT_FALSE(cipher == content);
    EXPECT_EQ(curl(link + "/e2ee/tags?start=0&count=100", dir_.path() / "tags.json"), "200");
    // One download only: the share ends after it and a second one finds nothing.
    ASSERT_TRUE(guitest::pumpUntil([&] { return window.state() == RunState::SUCCEEDED; }, 30s))
        << window.console()->GetValue().utf8_string();
    EXPECT_EQ(curl(link + "/download", dir_.path() / "second.bin"), "000");
}

// Password protection in its random mode: each run makes its password in the worker, and
// Copy Password hands it over through the clipboard.
TEST_F(ShareWindow, ARandomPasswordRunRefusesStrangersAndLetsTheCopiedPasswordIn) {
    fs::path storage = dir_.path() / "storage";
    fs::create_directories(storage);
    test::ScopedEnv place("PWK_STORAGE_LOCATION", storage.string());
    std::ofstream(storage / GUI_PREFERENCES_FILE) << R"({"authEnabled": true})";
    fs::path file = dir_.path() / "p.bin";
    std::ofstream(file, std::ios::binary) << std::string(5000, 'p');

    FormWindow& window = open({file.string()});
    bindCopyPassword(window);
    std::string link = startAndWaitForLink(window);
    ASSERT_FALSE(link.empty());
    wxButton* copy = window.footer().button(COPY_PASSWORD_BUTTON);
    ASSERT_TRUE(guitest::pumpUntil([&] { return copy->IsShown(); }));
    EXPECT_EQ(curl(link, dir_.path() / "stranger.bin"), "401");

    guitest::SeenMessage seen;
    wxTEST_DIALOG(
        {
            wxCommandEvent click(wxEVT_BUTTON, copy->GetId());
            copy->ProcessWindowEvent(click);
        },
        guitest::recordMessage(seen));
    EXPECT_EQ(seen.title, "Copied");
    std::string password;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) password = data.GetText().utf8_string();
        wxTheClipboard->Close();
    }
    ASSERT_EQ(password.size(), 16u);
    auto r = test::runShell("curl -s -o /dev/null -w '%{http_code}' -u " +
                            test::shellQuote("pwk:" + password) + " " + test::shellQuote(link));
    EXPECT_EQ(r.out, "200");
    // The password never stands on a command line.
    auto running = workers();
    ASSERT_EQ(running.size(), 1u);
    std::string cmdline = test::readAll("/proc/" + std::to_string(running.front()) + "/cmdline");
    EXPECT_EQ(cmdline.find(password), std::string::npos);
    EXPECT_EQ(test::readAll(storage / GUI_PREFERENCES_FILE).find(password), std::string::npos);
    stopAndWait(window);
}

} // namespace
} // namespace pwk::gui

#include "addons/GUI/GUIMain.h"
#include "addons/GUI/Window/WindowSide.h"
#include "bases/Settings/Browser.h"
#include "bases/Utils/Version.h"
#include "support/WaitFor.h"

namespace pwk::gui {
namespace {

TEST(IncompatibleService, TheErrorBoxShowsTheNoticeTheUpdatePageOpensAndTheRunEndsWithOne) {
    loadKernel();
    installWindowSide();
    test::TempDir dir("pwk-gui-update");
    fs::path record = dir.path() / "opened.txt";
    std::string browser =
        dir.write("browser.sh", "#!/bin/sh\necho \"$1\" >> '" + record.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_all);
    test::ScopedEnv env({{"BROWSER", browser}});
    setCompatibilityChecker([] { return CompatibilityAnswer{false, "99.0.0", "99.0.0"}; });
    setUpdatePageOpener([] { openInBrowser("https://parcelwick.example/update"); });

    int driverCalls = 0;
    ShareDriverFn driver = [&](Arguments&, const std::optional<ProxyConfig>&) {
        ++driverCalls;
        return 0;
    };
    Arguments args;
    args.set("file", (dir.path() / "x.bin").string());
    guitest::SeenMessage seen;
    int code = -1;
    wxTEST_DIALOG(code = _processGUIArguments(args, std::nullopt, driver, std::nullopt),
                  guitest::recordMessage(seen));
    setCompatibilityChecker({});
    setUpdatePageOpener({});

    EXPECT_EQ(code, 1);
    EXPECT_EQ(driverCalls, 0);
    EXPECT_EQ(seen.title, "Error");
    EXPECT_EQ(seen.message,
              "\xE2\x9A\xA0\xEF\xB8\x8F VERSION INCOMPATIBLE: Please update to continue using the "
              "service.");
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(record); }));
    EXPECT_TRUE(test::waitFor([&] {
        return test::readAll(record) == "https://parcelwick.example/update\n";
    })) << test::readAll(record);
}

} // namespace
} // namespace pwk::gui
