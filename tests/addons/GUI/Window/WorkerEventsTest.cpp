#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "addons/GUI/Model/WorkerProcessController.h"
#include "addons/GUI/Window/FormApp.h"
#include "addons/GUI/Window/FormWindow.h"
#include "addons/GUI/Window/LinkButtons.h"
#include "addons/GUI/Window/WorkerEvents.h"
#include "addons/GUI/Window/WxTestSupport.h"
#include "support/RunCommand.h"
#include "support/TempDir.h"

namespace pwk::gui {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

FormWindow& windowWith(std::vector<std::string> prefix, std::optional<std::string> hookURL) {
    FormWindow::Setup setup;
    setup.options = formOptions(std::filesystem::path(PWK_SOURCE_DIR), "static", "en");
    auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
    parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
    setup.parser = parser;
    setup.controller = std::make_shared<WorkerProcessController>(hookURL);
    setup.commandPrefix = std::move(prefix);
    auto [app, window] = buildApp(std::move(setup), wxTheApp);
    return *window;
}

// A stand-in worker: posts the share-link event to the window as a real worker's hook
// forwarding would, and reports its own id.
const char* STUB_WORKER = R"(
import base64, json, os, sys, time, urllib.parse, http.client
print(os.getpid(), flush=True)
url = urllib.parse.urlsplit(os.environ['PWK_HOOK_URL'])
auth = base64.b64encode(f'{url.username}:{url.password}'.encode()).decode()
body = json.dumps({'event': '/share/link/create', 'timestamp': 0,
                   'data': {'link': 'https://tunnel.example/abc', 'e2ee': False}})
c = http.client.HTTPConnection(url.hostname, url.port)
c.request('POST', url.path, body, {'Authorization': 'Basic ' + auth,
                                  'Content-Type': 'application/json'})
print('reply', c.getresponse().status, flush=True)
time.sleep(30)
)";

// The receiver's answers to a client that gets something wrong.
const char* PROBE = R"(
import base64, json, sys, urllib.parse, http.client
url = urllib.parse.urlsplit(sys.argv[1])
def post(path, body, user, password):
    c = http.client.HTTPConnection(url.hostname, url.port)
    h = {'Authorization': 'Basic ' + base64.b64encode(f'{user}:{password}'.encode()).decode()}
    c.request('POST', path, body, h)
    r = c.getresponse()
    body = r.read().decode()
    return r.status, r.getheader('WWW-Authenticate'), body if r.status != 401 else ''
ok = (url.username, url.password)
print(json.dumps([
    post(url.path, '{"event": "x"}', url.username, 'wrong'),
    post('/other', '{"event": "x"}', *ok),
    post(url.path, '', *ok),
    post(url.path, json.dumps({'event': '/upload/tell', 'data': {}}), *ok),
]))
)";

TEST(WorkerEvents, TheReceiverChecksItsClientsAndAWorkersLinkShowsShareLink) {
    WorkerEvents events;
    std::string url = events.start();
    EXPECT_TRUE(std::regex_match(url, std::regex("http://pwk-gui:[0-9a-f]{32}@127\\.0\\.0\\.1:"
                                                 "[0-9]+/events")))
        << url;

    test::TempDir dir("pwk-gui-hook");
    std::string probe = dir.write("probe.py", PROBE);
    auto answers =
        test::runShell("python3 " + test::shellQuote(probe) + " " + test::shellQuote(url));
    EXPECT_EQ(answers.out, R"([[401, "Basic realm=\"Hook Server\"", ""], [404, null, ""], )"
                           R"([400, null, "{\"error\": \"Empty request body\"}"], )"
                           R"([200, null, "{\"status\": \"ok\"}"]])"
                           "\n");

    FormWindow& window = windowWith({"python3", "-c", STUB_WORKER}, url);
    installLinkButtons(window, {});
    events.attach(window);
    window.start();
    ASSERT_TRUE(
        guitest::pumpUntil([&] { return window.footer().button(SHARE_LINK_BUTTON)->IsShown(); }));
    EXPECT_EQ(sharingLink(window), "https://tunnel.example/abc");
    // The button shows as soon as the event is in; the stub prints the reply it got after that.
    std::string console;
    EXPECT_TRUE(guitest::pumpUntil([&] {
        console = window.console()->GetValue().utf8_string();
        return console.find("reply 200") != std::string::npos;
    })) << console;

    std::string pid = console.substr(0, console.find('\n'));
    std::string environ = slurp("/proc/" + pid + "/environ");
    EXPECT_NE(environ.find("PWK_HOOK_URL=" + url + std::string(1, '\0')), std::string::npos);
    EXPECT_EQ(slurp("/proc/" + pid + "/cmdline").find(url.substr(url.find('@') - 32, 32)),
              std::string::npos);
    window.stop();
    ASSERT_TRUE(guitest::pumpUntil([&] { return window.state() == RunState::STOPPED; }));
    window.frame()->Destroy();
    guitest::pumpFor(std::chrono::milliseconds(50));
    events.stop();
}

TEST(WorkerEvents, OnlyThreeEventsReachTheWindowAndNoneAnswersAnything) {
    int links = 0, downloads = 0;
    std::string lastLink;
    WorkerEvents events(WorkerEvents::Reactions{[&](FormWindow&, const Dict& data) {
                                                    ++links;
                                                    lastLink = data.find("link")->asString();
                                                },
                                                [&](FormWindow&) { ++downloads; }});
    // Before a window exists nothing is scheduled.
    EXPECT_EQ(events.onEvent("/share/link/create", Dict{{"link", "early"}}), std::nullopt);

    FormWindow& window = windowWith({"true"}, std::nullopt);
    events.attach(window);
    for (const char* name :
         {"/share/link/create", "/download/complete", "/webrtc/transfer/complete",
          "/download/start", "/hook/server/endpoints/register", "/upload/tell", "/share/start"}) {
        EXPECT_EQ(events.onEvent(name, Dict{{"link", "https://x.example/1"}}), std::nullopt)
            << name;
    }
    guitest::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(links, 1);
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(lastLink, "https://x.example/1");

    // After the window has gone, a late event is dropped with it.
    window.frame()->Destroy();
    guitest::pumpFor(std::chrono::milliseconds(50));
    events.onEvent("/share/link/create", Dict{{"link", "late"}});
    guitest::pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(links, 1);
}

} // namespace
} // namespace pwk::gui

#include "addons/GUI/Window/WindowRun.h"
#include "bases/CLI/CLIParser.h"
#include "bases/Kernel/Kernel.h"

namespace pwk::gui {
namespace {

TEST(WindowSetup, AContextMenuStartPresetsItsFileAndKeepsItsOptionsForEveryRun) {
    loadKernel();
    loadWindowSettingsAtStart();
    WindowStart start;
    start.options = formOptions(std::filesystem::path(PWK_SOURCE_DIR), "static", "en");
    auto parser = std::make_shared<ArgumentParser>("Parcelwick", "", false);
    parser->addPositional("file", Nargs::OPTIONAL, "file", "Choose a file");
    start.parser = parser;
    start.argv = {"--e2ee", "--max-downloads", "1", "/tmp/f b.bin"};
    start.exePath = "/opt/pwk/pwk";
    FormWindow::Setup setup = windowSetup(start, configureCLIParser());
    EXPECT_EQ(setup.commandPrefix, (std::vector<std::string>{"/opt/pwk/pwk", "--ignore-gui"}));
    EXPECT_EQ(setup.fixedArguments, (std::vector<std::string>{"--e2ee", "--max-downloads", "1"}));
    ASSERT_EQ(setup.presets.size(), 1u);
    EXPECT_EQ(setup.presets[0], (std::pair<std::string, std::string>{"file", "/tmp/f b.bin"}));

    auto [app, window] = buildApp(std::move(setup), wxTheApp);
    EXPECT_EQ(window->model().text("file"), "/tmp/f b.bin");
    EXPECT_EQ(window->runArguments(),
              (std::vector<std::string>{"/opt/pwk/pwk", "--ignore-gui", "--e2ee", "--max-downloads",
                                        "1", "--", "/tmp/f b.bin"}));
    window->frame()->Destroy();
    guitest::pumpFor(std::chrono::milliseconds(50));
}

} // namespace
} // namespace pwk::gui
