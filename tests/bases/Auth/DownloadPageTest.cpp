// The download page's filling, its ranged replies and the relay of its scripts.

#include <gtest/gtest.h>

#include <cstdlib>

#include "bases/Server/DownloadPage.h"
#include "bases/Utils/Json.h"
#include "bases/Utils/Strings.h"
#include "fixtures/FixtureProcess.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

using pwk::testing::fixturePath;
using pwk::testing::FixtureProcess;

// Reads the template from the static directory of the source tree that PWK_SOURCE_DIR names at
// build time, so the tests using it check the page as it stands there. A change to that page can
// therefore break tests here, for example when a script constant is renamed.
std::string realTemplate() {
    return readDownloadPageTemplate(std::filesystem::path(PWK_SOURCE_DIR) / "static");
}

// Steps on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa". The needle must not be empty, since an empty one matches at each position. The callers
// compare the count of closing script tags in a filled page with that in the raw template.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

// Environment switches set for one test and restored after.
using EnvGuard = test::ScopedEnv;

// The separators make a value that lands in the wrong slot visible. Not all tokens use braces: the
// uid mark and the script constants such as DEBUG are literal page text that is replaced whole.
// The order must stay in step with the expected strings in the next two tests.
const std::string EVERY_PLACEHOLDER =
    "{{ STATIC_SERVER }}|{{ EXTRA_HEAD_STYLES }}|{{ PAGE_HEADER }}|{{ PAGE_TITLE }}|"
    "{{ DOWNLOAD_CONTAINER_CLASS }}|{{ TITLE_PRIMARY_CLASS }}|{{ TITLE_ACCENT_CLASS }}|"
    "{{ PAGE_FOOTER_NOTE }}|{{ DOWNLOAD_NOTE_HTML }}|{{ RECEIPT_CONFIRM_MESSAGE }}|uid=****|"
    "{{ fileName }}|{{ fileSize }}|{{ fileContentType }}|{{ ogTitle }}|{{ metaDescription }}|"
    "{{ ogType }}|{{ PICKUP_REQUIRED }}|{{ PUBKEY_REQUIRED }}|{{ PUBKEY_CHALLENGES }}|"
    "{{ EMAIL_REQUIRED }}|{{ RECIPIENT_EMAILS }}|{{ COPYRIGHT }}|const DEBUG = false;|"
    "const DISABLE_WEBRTC = false;|const SERVER_DEBUG = false;|{{ STREAMSAVER_BLOB }}|"
    "const STATUS_POLLING_SECONDS = 2;";

// The template is given twice on two lines, so a substitution that stops after its first hit
// leaves the second line different from the first.
TEST(DownloadPageFill, EveryPlaceholderInTableOrder) {
    DownloadPageData d;
    d.uid = "Ab3dE6gH";
    d.fileName = "clip.mp4";
    d.fileSize = 5000000;
    // The members are pickup, public key and e-mail required, then the challenges and the
    // addresses. E-mail is off here, so the address must not reach the page: the expected line has
    // an empty list for it.
    d.checks = {true, true, false, {"QUJD", "REVG"}, {"a@x.org"}};
    d.flags = {true, true, true, true};
    // Shows in the last expected field, a polling interval of 5 seconds, where the test of the
    // defaults gets 2.
    d.torEnabled = true;
    d.staticServer = "https://static.example";
    d.downloadNote = "<b>note</b>";
    d.copyright = "(c) us";
    std::string page = fillDownloadPage(EVERY_PLACEHOLDER + "\n" + EVERY_PLACEHOLDER, d);
    // Runs of separators are slots that are expected to be empty: head styles and page header near
    // the start, then both title classes and the footer note after main-banner. The uid slot holds
    // the bare uid, because the "uid=" in front of the asterisks is part of the token.
    std::string line =
        "https://static.example|||Parcelwick|main-banner||||<b>note</"
        "b>|null|Ab3dE6gH|clip.mp4|5000000|"
        "video/mp4|clip.mp4 (5M)|Tap to watch clip.mp4|video.other|true|true|"
        "[\"QUJD\", \"REVG\"]|false|[]|(c) us|const DEBUG = true;|const DISABLE_WEBRTC = true;|"
        "const SERVER_DEBUG = true;|1|const STATUS_POLLING_SECONDS = 5;";
    EXPECT_EQ(page, line + "\n" + line); // every occurrence, not just the first
}

TEST(DownloadPageFill, DefaultsAndSizelessContent) {
    DownloadPageData d;
    d.uid = "u1";
    d.fileName = "stdin.txt";
    d.checks.recipientEmails = {"kept@out.org"}; // only under e-mail codes
    std::string page = fillDownloadPage(EVERY_PLACEHOLDER, d);
    EXPECT_NE(page.find("|stdin.txt|-1|text/plain|stdin.txt|Tap to download stdin.txt|article|"
                        "false|false|[]|false|[]||const DEBUG = false;|"
                        "const DISABLE_WEBRTC = false;|const SERVER_DEBUG = false;|0|"
                        "const STATUS_POLLING_SECONDS = 2;"),
              std::string::npos)
        << page;
    d.fileSize = 0;
    EXPECT_EQ(fillDownloadPage("{{ ogTitle }}", d), "stdin.txt"); // no size text at 0
    struct Case {
        const char* name;
        const char* description;
        const char* ogType;
    };
    // The verb in the description and the Open Graph type follow from the file name's extension.
    // An image has its own verb but keeps the general type "article", and a name without an
    // extension is treated as a plain download.
    for (const Case& c : {Case{"a.mp3", "Tap to listen to a.mp3", "music.song"},
                          Case{"a.png", "Tap to view a.png", "article"},
                          Case{"a.zip", "Tap to download a.zip", "article"},
                          Case{"noext", "Tap to download noext", "article"}}) {
        d.fileName = c.name;
        EXPECT_EQ(fillDownloadPage("{{ metaDescription }}/{{ ogType }}", d),
                  std::string(c.description) + "/" + c.ogType);
    }
    d.checks = {false, false, true, {}, {"a@x.org", "caf\xc3\xa9@x.org"}};
    EXPECT_EQ(fillDownloadPage("{{ RECIPIENT_EMAILS }}", d), "[\"a@x.org\", \"caf\\u00e9@x.org\"]");
}

TEST(DownloadPageFill, ReceiptConfirmMessageIsScriptSafeAndWrittenLast) {
    DownloadPageData d;
    d.uid = "U";
    d.fileName = "f.bin";
    d.copyright = "(c) us";
    // Without a message the placeholder turns into a bare null, not an empty or quoted string, so
    // the line remains a valid script statement.
    EXPECT_EQ(fillDownloadPage("const M = {{ RECEIPT_CONFIRM_MESSAGE }};", d), "const M = null;");
    // Placeholders and page constants inside the message stay as typed, and nothing in it can
    // end the script block.
    const std::string message = "</script><!-- uid=**** {{ COPYRIGHT }} {{ fileName }} "
                                "const DEBUG = false; caf\xc3\xa9 & \"q\"";
    d.receiptConfirmMessage = message;
    std::string page = fillDownloadPage(realTemplate(), d);
    // The message brings a closing script tag of its own, so the count would be one higher than in
    // the template if that tag were written as typed.
    EXPECT_EQ(count(page, "</script>"), count(realTemplate(), "</script>"));
    const std::string prefix = "const RECEIPT_CONFIRM_MESSAGE = ";
    auto start = page.find(prefix);
    ASSERT_NE(start, std::string::npos);
    start += prefix.size();
    // The value is cut at the first semicolon followed by a line break. The message has a
    // semicolon after "false" too, but a space follows that one, so the cut does not end early.
    std::string json = page.substr(start, page.find(";\n", start) - start);
    EXPECT_NE(json.find("\\u003c/script\\u003e"), std::string::npos) << json;
    EXPECT_NE(json.find("caf\\u00e9"), std::string::npos) << json; // ASCII only
    // Reading the JSON back must give the message exactly as set. A substitution that ran after
    // the insertion would have changed the uid mark, the placeholders or the DEBUG text in it.
    EXPECT_EQ(parseJson(json), Value(message));
}

TEST(DownloadPageFill, NamesAreEscapedAndNeverRewritten) {
    // The ampersands of the entities are not escaped again: "<" ends up as "&lt;" and not as
    // "&amp;lt;". Both kinds of quotes are covered, because the title is also written inside an
    // attribute.
    EXPECT_EQ(htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
    DownloadPageData d;
    d.uid = "U";
    d.checks = {false, true, false, {"Q0hBTA=="}, {}};
    d.fileSize = 10;
    // The first name tries to leave a script block, the second to open a tag and to end an
    // attribute with either quote.
    for (std::string name : {std::string("</script><img src=x onerror=alert(1)>.bin"),
                             std::string("<img src=x onerror=alert(1)>\"'&.bin")}) {
        d.fileName = name;
        std::string page = fillDownloadPage(realTemplate(), d);
        // Holds only as long as the template has no img tag of its own; adding one to the page
        // would make this check fail for each name.
        EXPECT_EQ(page.find("<img"), std::string::npos) << name;
        EXPECT_EQ(count(page, "</script>"), count(realTemplate(), "</script>")) << name;
        EXPECT_NE(page.find(htmlEscape(name)), std::string::npos);
    }
    // Text from the name is inserted after every other substitution.
    d.fileName = "{{ fileSize }}{{ PUBKEY_CHALLENGES }}const DEBUG = false;{{ COPYRIGHT }}.bin";
    // Switching debug on makes the two DEBUG texts differ: the template's own must become true,
    // while the copy inside the file name must stay false.
    d.flags.debug = true;
    std::string page = fillDownloadPage(
        "<t>{{ fileName }}</t><o content=\"{{ ogTitle }}\"><m>{{ metaDescription }}"
        "</m>const DEBUG = false;{{ PUBKEY_CHALLENGES }}",
        d);
    // Escaping leaves braces alone, so this text still carries the placeholders as typed, and the
    // comparison below shows that none of them was filled.
    std::string shown = htmlEscape(d.fileName);
    // The title adds the size, 10 bytes as set above, after the name, while the description has
    // the name alone. The template's own constant and challenge list are filled as usual.
    EXPECT_EQ(page, "<t>" + shown + "</t><o content=\"" + shown +
                        " (10 Bytes)\"><m>Tap to download " + shown +
                        "</m>const DEBUG = true;[\"Q0hBTA==\"]");
}

TEST(DownloadPageFill, SettingsTextsMayHoldPlaceholdersButReplacementEnds) {
    DownloadPageData d;
    d.uid = "U";
    d.fileName = "f.bin";
    d.downloadNote = "<p>{{ fileName }} for you</p>";
    d.copyright = "{{ COPYRIGHT }}";
    EXPECT_EQ(fillDownloadPage("{{ DOWNLOAD_NOTE_HTML }}|{{ COPYRIGHT }}{{ COPYRIGHT }}", d),
              "<p>f.bin for you</p>|{{ COPYRIGHT }}{{ COPYRIGHT }}");
    // The search goes on behind the inserted text. If it looked at that text again, the new "a"
    // would match each time and the loop would not end.
    EXPECT_EQ(replaceAll("aXa", "a", "aa"), "aaXaa");
    // An empty search text matches everywhere, so it has to leave the input unchanged.
    EXPECT_EQ(replaceAll("x", "", "y"), "x");
}

TEST(DownloadPageFill, RealTemplateIsFullyFilled) {
    DownloadPageData d;
    d.uid = "Ab3dE6gH";
    d.fileName = "report.pdf";
    d.fileSize = 1234;
    d.checks = {true, false, false, {}, {}};
    std::string page = fillDownloadPage(realTemplate(), d);
    // Looking for the opening braces catches a placeholder that was added to the page without a
    // value for it. The uid mark has no braces and needs the check of its own on the next line.
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_EQ(page.find("uid=****"), std::string::npos);
    // These are exact spellings from the filled page, including spaces and semicolons. The script
    // source begins with the uid, so the script is requested below the share's own path.
    for (const char* want :
         {"const SHARE_UID = \"Ab3dE6gH\";", "const PICKUP_REQUIRED = true;",
          "const PUBKEY_CHALLENGES = [];", "const RECIPIENT_EMAILS = [];",
          "const STREAMSAVER_BLOB = 0;", "const DEBUG = false;", "const DISABLE_WEBRTC = false;",
          "const SERVER_DEBUG = false;", "const STATUS_POLLING_SECONDS = 2;",
          "src=\"/Ab3dE6gH/static/js/Checksum.js\"", "id=\"auth-message\""})
        EXPECT_NE(page.find(want), std::string::npos) << want;
    // A directory that cannot supply the template raises an error; no empty page is returned.
    EXPECT_THROW(readDownloadPageTemplate("/nonexistent-pwk-static"), OSError);
}

TEST(DownloadPageFlags, EnvironmentAndQuery) {
    using Q = DownloadHandler::Query;
    struct Case {
        std::optional<std::string> jsDebug, disable;
        Q query;
        bool defaultWebRTC;
        // Filled in the order debug, serverDebug, disableWebRTC, streamsaverBlob.
        DownloadPageFlags want;
    };
    // The query wins over the environment: webrtc=on clears the switch although DISABLE_WEBRTC is
    // "True". The debug value is compared without regard to case, and "server" sets only
    // serverDebug, not debug. With defaultWebRTC false and no query, the relay is forced.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, {}, true, {false, false, false, false}},
        {"True", "True", {}, true, {true, false, true, false}},
        {"true", "1", {}, true, {false, false, false, false}}, // only "True" switches on
        {std::nullopt, std::nullopt, {{"debug", {"SeRvEr"}}}, true, {false, true, false, false}},
        {std::nullopt, std::nullopt, {{"debug", {"yes"}}}, true, {true, false, false, false}},
        {std::nullopt, std::nullopt, {{"debug", {"maybe"}}}, true, {false, false, false, false}},
        {std::nullopt, std::nullopt, {{"webrtc", {"0"}}}, true, {false, false, true, false}},
        {std::nullopt, "True", {{"webrtc", {"on"}}}, true, {false, false, false, false}},
        {std::nullopt, std::nullopt, {}, false, {false, false, true, false}},
        // An unrecognised value is still a choice: the forced relay of defaultWebRTC is off.
        {std::nullopt, std::nullopt, {{"webrtc", {"maybe"}}}, false, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        // All four variables are pinned, also the two that no case varies, so the settings of the
        // shell that runs the tests cannot change a result. The guard lives for one pass of the
        // loop, so no case inherits values from the one before.
        EnvGuard env({{"JS_DEBUG", c.jsDebug},
                      {"DISABLE_WEBRTC", c.disable},
                      {"JS_LOG_TO_SERVER_DEBUG", std::nullopt},
                      {"STREAMSAVER_BLOB", std::nullopt}});
        auto got = downloadPageFlags(c.query, c.defaultWebRTC);
        std::string label = c.jsDebug.value_or("-") + "/" + c.disable.value_or("-") + "/" +
                            std::to_string(c.query.size()) + "/" + std::to_string(c.defaultWebRTC);
        EXPECT_EQ(got.debug, c.want.debug) << label;
        EXPECT_EQ(got.serverDebug, c.want.serverDebug) << label;
        EXPECT_EQ(got.disableWebRTC, c.want.disableWebRTC) << label;
        EXPECT_EQ(got.streamsaverBlob, c.want.streamsaverBlob) << label;
    }
    // Only these two variables are controlled here, which is why the other two flags are not
    // checked.
    EnvGuard env({{"STREAMSAVER_BLOB", "True"}, {"JS_LOG_TO_SERVER_DEBUG", "True"}});
    auto f = downloadPageFlags({}, true);
    EXPECT_TRUE(f.streamsaverBlob);
    EXPECT_TRUE(f.serverDebug);
}

// The iterator points into the given headers, so pass a named list that outlives the result. A
// header that is absent gives h.end(), and names are matched by headerNameEquals.
http::Headers::const_iterator find(const http::Headers& h, const std::string& name) {
    return std::find_if(h.begin(), h.end(), [&](const http::Header& x) {
        return http::headerNameEquals(x.name, name);
    });
}

TEST(DownloadPageReplies, Ranges) {
    const std::string page = "0123456789";
    // Without a range the reply is a plain 200 with the complete page, not a 206 that covers all
    // of it.
    auto whole = pageReply(page, std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, page);
    EXPECT_EQ(http::findHeader(whole.headers, "Content-Type"), "text/html");
    EXPECT_EQ(http::findHeader(whole.headers, "Content-Length"), "10");

    struct Case {
        DownloadHandler::Range range;
        int status;
        std::string body;
        std::string contentRange;
    };
    for (const auto& c :
         {Case{{2, 4}, 206, "234", "bytes 2-4/10"}, Case{{0, 0}, 206, "0", "bytes 0-0/10"},
          Case{{7, std::nullopt}, 206, "789", "bytes 7-9/10"},
          Case{{7, 99}, 206, "789", "bytes 7-9/10"},
          Case{{10, std::nullopt}, 416, "", "bytes */10"}}) {
        auto r = pageReply(page, c.range);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(http::findHeader(r.headers, "Content-Range"), c.contentRange);
        // The length is that of the slice and not of the page, so 3 for the range from 7 on and 0
        // for the 416.
        EXPECT_EQ(http::findHeader(r.headers, "Content-Length"), std::to_string(c.body.size()));
    }
}

TEST(DownloadPageScripts, LocalHeaders) {
    // A static server counts as remote when it is given as a web address, even one on the
    // loopback; a dot or a file system path means local files.
    EXPECT_TRUE(isRemoteStaticServer("https://static.example"));
    EXPECT_TRUE(isRemoteStaticServer("http://127.0.0.1:1"));
    EXPECT_FALSE(isRemoteStaticServer("."));
    EXPECT_FALSE(isRemoteStaticServer("/srv/http"));
    auto sw = staticScriptHeaders(PROGRESS_SERVICE_WORKER_PATH);
    EXPECT_EQ(http::findHeader(sw, "Service-Worker"), "script");
    EXPECT_EQ(http::findHeader(sw, "Cache-Control"), "no-cache");
    // A browser limits a service worker to the directory its script comes from. This header lifts
    // the limit, so a worker served from below /static/js/ may control pages at the root. The
    // other two scripts are not workers and get no extra headers.
    EXPECT_EQ(http::findHeader(sw, "Service-Worker-Allowed"), "/");
    EXPECT_TRUE(staticScriptHeaders(E2EE_SCRIPT_PATH).empty());
    EXPECT_TRUE(staticScriptHeaders(CHECKSUM_SCRIPT_PATH).empty());
}

TEST(DownloadPageScripts, RelayFromTheStaticServer) {
    FixtureProcess stub({"python3", fixturePath("auth/static_server.py")});
    std::string base = "http://127.0.0.1:" + std::to_string(stub.port());

    auto sw = relayStaticScript(base, PROGRESS_SERVICE_WORKER_PATH);
    EXPECT_EQ(sw.status, 200);
    EXPECT_EQ(sw.body, "// remote /static/js/ProgressServiceWorker.js\n");
    EXPECT_EQ(http::findHeader(sw.headers, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(http::findHeader(sw.headers, "Content-Length"), std::to_string(sw.body.size()));
    EXPECT_EQ(http::findHeader(sw.headers, "Service-Worker-Allowed"), "/");
    EXPECT_EQ(http::findHeader(sw.headers, "Cache-Control"), "no-cache");
    auto line = stub.waitFor("ProgressServiceWorker.js");
    ASSERT_TRUE(line);
    Dict seen = parseJson(*line).asDict().at("headers").asDict();
    // An unencoded body is asked for, so the bytes relayed and the length sent with them describe
    // the plain script.
    EXPECT_EQ(seen.get("Accept-Encoding").asString(), "identity");
    EXPECT_EQ(seen.get("Service-Worker").asString(), "script");

    auto e2ee = relayStaticScript(base, E2EE_SCRIPT_PATH);
    EXPECT_EQ(e2ee.status, 200);
    // The worker's scope header must not spread to the other relayed scripts.
    EXPECT_EQ(find(e2ee.headers, "Service-Worker-Allowed"), e2ee.headers.end());

    stub.send(R"({"mode": "404"})");
    // The acknowledgement has to come before the next request, or that request could still be
    // answered in the old mode.
    ASSERT_TRUE(stub.waitFor("ack"));
    auto missing = relayStaticScript(base, E2EE_SCRIPT_PATH);
    // The remote 404 is not passed on: the relay answers 502, with a text that starts with the
    // prefix below and goes on with the cause.
    EXPECT_EQ(missing.status, 502);
    EXPECT_EQ(missing.body.rfind("Failed to fetch from remote server: ", 0), 0u) << missing.body;
}

} // namespace
} // namespace pwk
