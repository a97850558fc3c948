#include "addons/GUI/RecipientConfig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "addons/GUI/GUISeams.h"
#include "addons/GUI/Model/WorkerProcessController.h"
#include "bases/Utils/Console.h"
#include "bases/Utils/Json.h"
#include "bases/crypto/Base64.h"
#include "fixtures/CaptureLog.h"
#include "support/RunCommand.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace pwk {
namespace {

namespace fs = std::filesystem;

std::string python(test::TempDir& dir, const std::string& script) {
    fs::path py = dir.path() / "oracle.py";
    std::ofstream(py) << script;
    auto r = test::runShell("python3 " + test::shellQuote(py.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

TEST(RecipientConfig, EmailValidityAgreesWithPythonsRegexAndLengthRules) {
    std::vector<std::string> cases = {"a@x.io",
                                      "a..b@x.io",
                                      "a@localhost",
                                      "-a@x.io",
                                      "a-@x.io",
                                      "\xc5\xbf"
                                      "am@example.com",
                                      "\xe2\x84\xaa"
                                      "@example.com",
                                      "bob@example.com\n",
                                      "bob@example.co",
                                      "BOB@EXAMPLE.COM",
                                      "a+b%c@sub.example.org",
                                      "a@b.c",
                                      "a@-b.io",
                                      "a@b-.io",
                                      "@x.io",
                                      "a@",
                                      "a@@x.io",
                                      "a.b@x.io",
                                      ".a@x.io",
                                      "a@x.i0",
                                      "a@x..io",
                                      " a@x.io",
                                      "a@x.io ",
                                      "\xc4\xb0@x.io",
                                      "a@1.io",
                                      "1@1.io",
                                      "a_b@x.io",
                                      "_a@x.io",
                                      ""};
    // Lengths around every limit: local parts of 63 to 65, labels of 63 and 64, the 254 cap.
    for (int n : {63, 64, 65})
        cases.push_back(std::string(n, 'a') + "@x.io");
    for (int n : {63, 64})
        cases.push_back("a@" + std::string(n, 'b') + ".io");
    for (int total : {253, 254, 255}) {
        std::string domain;
        while (domain.size() + 3 + 2 < static_cast<std::size_t>(total))
            domain += std::string(std::min<std::size_t>(61, total - 5 - domain.size()), 'c') + ".";
        cases.push_back("a@" + domain.substr(0, total - 5) + "io");
    }
    std::mt19937 rng(51);
    const std::string alphabet = "abcXYZ019.-_+%@";
    for (int i = 0; i < 3000; ++i) {
        std::string local(std::uniform_int_distribution<int>(1, 66)(rng), 'a');
        for (char& c : local)
            c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 2)(rng)];
        std::string label(std::uniform_int_distribution<int>(1, 65)(rng), 'b');
        for (char& c : label)
            c = alphabet[std::uniform_int_distribution<std::size_t>(0, 8)(rng)];
        const char* tops[] = {"io", "com", "c", "q9", "museum"};
        cases.push_back(local + "@" + label + "." + tops[i % 5]);
    }
    test::TempDir dir("pwk-email");
    List list;
    for (const auto& c : cases)
        list.push_back(Value(c));
    std::ofstream(dir.path() / "cases.json") << toJson(Value(list), JSON_COMPACT_ASCII);
    std::string verdicts =
        python(dir, std::string("import json,re,sys\nR=r'") + EMAIL_REGEX +
                        "'\n"
                        "def ok(s):\n"
                        "  if len(s)>254 or '..' in s: return False\n"
                        "  l,_,d=s.partition('@')\n"
                        "  if not _ or not l or not d or len(l)>64 or len(d)>253: return False\n"
                        "  return re.fullmatch(R,s,re.I|re.A) is not None\n"
                        "cs=json.load(open(" +
                        test::shellQuote((dir.path() / "cases.json").string()) +
                        "))\nsys.stdout.write(''.join('1' if ok(c) else '0' for c in cs))\n");
    ASSERT_EQ(verdicts.size(), cases.size());
    std::size_t valid = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(isLikelyValidEmail(cases[i]), verdicts[i] == '1') << "[" << cases[i] << "]";
        valid += verdicts[i] == '1';
    }
    // The generated set holds both kinds in numbers.
    EXPECT_GT(valid, 300u);
    EXPECT_LT(valid, cases.size() - 300);
    EXPECT_TRUE(isLikelyValidEmail("bob@example.co"));
    EXPECT_FALSE(isLikelyValidEmail("a..b@x.io"));
}

TEST(RecipientConfig, PickupCodesAreSixAsciiDigitsAsTyped) {
    const std::pair<const char*, bool> codes[] = {
        {"123456", true},
        {"12345", false},
        {"1234567", false},
        {"12a456", false},
        {" 123456", false},
        {"123456 ", false},
        {"", false},
        {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", false},
        {"12345\xc2\xb2", false}};
    for (const auto& [code, ok] : codes)
        EXPECT_EQ(isValidPickupCode(code), ok) << code;
}

TEST(RecipientConfig, ListsMasksAndSummaries) {
    EXPECT_EQ(parseRecipientEmails("Bob@X.io, alice@x.io\r\n\n bob@x.io,,carol@x.io"),
              (std::vector<std::string>{"bob@x.io", "alice@x.io", "carol@x.io"}));
    EXPECT_TRUE(parseRecipientEmails(" ,\n\r, ").empty());
    EXPECT_EQ(parseRecipientPublicKeys("/k/a.pwkpub\n/k/b.pwkpub\n/k/a.pwkpub"),
              (std::vector<std::string>{"/k/a.pwkpub", "/k/b.pwkpub"}));

    const std::pair<std::optional<std::string>, std::string> masks[] = {
        {std::nullopt, ""},     {"nobody", "nobody"},
        {"a@d", "*@d"},         {"ab@d", "a*@d"},
        {"alice@d", "a***e@d"}, {"\xe7\x8e\x8b\xe5\xb0\x8f@d", "\xe7\x8e\x8b*@d"},
        {"x@y@z", "*@y@z"}};
    for (const auto& [in, out] : masks)
        EXPECT_EQ(maskEmail(in), out) << in.value_or("(absent)");

    struct Case {
        Dict config;
        std::string summary;
    };
    const Case cases[] = {
        {Dict{{"mode", "pickup"}, {"pickupCode", Value()}}, "One-time pickup code (auto)"},
        {Dict{{"mode", "pickup"}, {"pickupCode", "123456"}}, "One-time pickup code: 123456"},
        {Dict{{"mode", "email"}, {"recipientEmail", "alice@x.io,bob@x.io,carol@x.io"}},
         "Email OTP: a***e@x.io, b***b@x.io (+1 more)"},
        {Dict{{"mode", "email"}, {"recipientEmail", Value()}}, "Email OTP"},
        {Dict{{"mode", "pubkey"}, {"recipientPublicKey", "/k/a.pwkpub"}},
         "Recipient key file: a.pwkpub"},
        {Dict{{"mode", "pubkey+pickup"},
              {"recipientPublicKey", "/k/a.pwkpub"},
              {"pickupCode", Value()}},
         "Recipient key file + pickup code: a.pwkpub / auto"},
        {Dict{{"mode", "pubkey+pickup"}, {"recipientPublicKey", Value()}, {"pickupCode", "654321"}},
         "Recipient key file + pickup code: 654321"},
        {Dict{{"mode", "pickup"}, {"pickupCode", Value()}, {"receipt", ""}, {"receiptConfirm", ""}},
         "One-time pickup code (auto) | Receipt email: account email | Receipt confirmation"},
        {Dict{{"mode", "pickup"},
              {"pickupCode", Value()},
              {"receipt", "me@x.io"},
              {"receiptConfirm", "thanks"}},
         "One-time pickup code (auto) | Receipt email: m*@x.io | Receipt confirmation: custom "
         "message"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatSummary(c.config), c.summary);

    EXPECT_EQ(truncateSummary(std::string(48, 'x')), std::string(48, 'x'));
    EXPECT_EQ(truncateSummary(std::string(44, 'x') + "     tail"), std::string(44, 'x') + "...");
    // Cut by characters, never inside one.
    std::string chinese;
    for (int i = 0; i < 50; ++i)
        chinese += "\xe4\xb8\xad";
    std::string cut = truncateSummary(chinese);
    EXPECT_EQ(cut.size(), 45u * 3 + 3);
    EXPECT_EQ(cut.substr(cut.size() - 3), "...");
}

TEST(RecipientConfig, KeyPathsWithListSeparatorsCannotBeStored) {
    for (const char* path : {"/k/a,b.pwkpub", "/k/a\nb.pwkpub", "/k/a\rb.pwkpub"})
        EXPECT_FALSE(keyPathIsStorable(path)) << path;
    EXPECT_TRUE(keyPathIsStorable("/k/R&D \xe4\xb8\xad.pwkpub"));
}

TEST(RecipientConfig, EncodingMatchesPythonAndBadValuesAreRefused) {
    Dict config{{"mode", "email"},
                {"pickupCode", Value()},
                {"recipientEmail", "a@x.io"},
                {"recipientPublicKey", Value()},
                {"receipt", ""},
                {"receiptConfirm", "\xe8\xac\x9d\xe8\xac\x9d \xf0\x9f\x98\x80"}};
    std::string encoded = encodeRecipientConfig(config);
    test::TempDir dir("pwk-rcfg");
    std::string check =
        python(dir, "import base64,json,sys\n"
                    "v=" +
                        test::shellQuote(encoded) +
                        "\n"
                        "raw=base64.b64decode(v,validate=True)\n"
                        "cfg=json.loads(raw)\n"
                        "assert cfg['receiptConfirm']=='\u8b1d\u8b1d \U0001F600'\n"
                        "assert json.dumps(cfg,separators=(',',':')).encode()==raw\n"
                        "sys.stdout.write('ok')\n");
    EXPECT_EQ(check, "ok");
    EXPECT_EQ(decodeRecipientConfig(encoded), config);

    for (const std::string& bad :
         {std::string("%%%"), base64Encode(std::string(R"({"mode":"x"})")),
          base64Encode(std::string("[1]")), base64Encode(std::string("{not json"))})
        EXPECT_THROW(decodeRecipientConfig(bad), RecipientConfigError) << bad;
}

TEST(RecipientConfig, WorkerWithAnUnreadableConfigRefusesTheRun) {
    installRecipientSteps();
    test::ScopedEnv worker("GUI_WORKER", "1");
    std::string printed;
    setPrintSink([&](std::string_view line) { printed += line; });
    for (const std::string& bad :
         {std::string("%%%"), base64Encode(std::string(R"({"mode":"x"})"))}) {
        test::ScopedEnv env(CONFIG_ENV, bad);
        Arguments args;
        testing::CaptureLog log("addons.GUI.RecipientConfig");
        EXPECT_FALSE(guiSeams().applyRecipientConfig(args)) << bad;
        EXPECT_TRUE(log.contains("Failed to load recipient verification config: "));
    }
    EXPECT_NE(printed.find("Failed to load recipient verification config: "), std::string::npos);
    {
        // Absent: no checks, and the run goes on.
        test::ScopedEnv env(CONFIG_ENV, std::nullopt);
        Arguments args;
        args.set("receipt", "");
        EXPECT_TRUE(guiSeams().applyRecipientConfig(args));
        EXPECT_TRUE(args.get("receipt").isNull());
    }
    setPrintSink({});
    guiSeams() = GUISeams{};
}

TEST(RecipientConfig, RunsTakeOnlyTheConfigsOptions) {
    struct Case {
        std::optional<Dict> config;
        std::vector<std::pair<std::string, Value>> expected;
    };
    const Case cases[] = {
        {std::nullopt,
         {{"recipientAuth", Value()}, {"receipt", Value()}, {"receiptConfirm", Value()}}},
        {Dict{{"mode", "pickup"},
              {"pickupCode", "123456"},
              {"recipientEmail", "a@x.io"},
              {"recipientPublicKey", "/k/a.pwkpub"},
              {"receipt", Value()},
              {"receiptConfirm", ""}},
         {{"recipientAuth", "pickup"},
          {"pickupCode", "123456"},
          {"recipientEmail", Value()},
          {"recipientPublicKey", Value()},
          {"receipt", Value()},
          {"receiptConfirm", ""}}},
        {Dict{{"mode", "email"},
              {"pickupCode", "123456"},
              {"recipientEmail", "a@x.io,b@x.io"},
              {"recipientPublicKey", Value()},
              {"receipt", "me@x.io"},
              {"receiptConfirm", Value()}},
         {{"recipientAuth", "email"},
          {"pickupCode", Value()},
          {"recipientEmail", "a@x.io,b@x.io"},
          {"receipt", "me@x.io"}}},
        {Dict{{"mode", "pubkey+pickup"},
              {"pickupCode", Value()},
              {"recipientEmail", "a@x.io"},
              {"recipientPublicKey", "/k/a.pwkpub"},
              {"receipt", Value()},
              {"receiptConfirm", Value()}},
         {{"recipientAuth", "pubkey+pickup"},
          {"pickupCode", Value()},
          {"recipientEmail", Value()},
          {"recipientPublicKey", "/k/a.pwkpub"}}},
    };
    for (const Case& c : cases) {
        Arguments args;
        // What the arguments file or the form may have given is replaced.
        args.set("receipt", "");
        args.set("recipientAuth", "email");
        args.set("pickupCode", "000000");
        args.set("recipientEmail", "old@x.io");
        applyRecipientConfig(args, c.config);
        for (const auto& [dest, value] : c.expected)
            EXPECT_EQ(args.get(dest), value) << dest;
    }
}

TEST(RecipientConfig, TheSharesCodeIsKeptOnlyWhenNoneWasChosen) {
    Dict autoCode{{"mode", "pickup"}, {"pickupCode", Value()}};
    Value event(Dict{{"mode", "pickup"}, {"pickupCode", "654321"}});
    auto kept = syncFromRecipientAuth(autoCode, event);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->get("pickupCode"), Value("654321"));
    // The mode as the live object writes it.
    auto fromObject = syncFromRecipientAuth(
        autoCode,
        Value(Dict{{"mode", Value(Dict{{"value", "pubkey+pickup"}})}, {"pickupCode", "111111"}}));
    ASSERT_TRUE(fromObject);
    EXPECT_EQ(fromObject->get("pickupCode"), Value("111111"));
    // The user typed a code after Start: the old share's code does not replace it.
    Dict typed{{"mode", "pickup"}, {"pickupCode", "123456"}};
    EXPECT_FALSE(syncFromRecipientAuth(typed, event));
    // Modes without a code on either side, or no config.
    EXPECT_FALSE(syncFromRecipientAuth(Dict{{"mode", "email"}, {"pickupCode", Value()}}, event));
    EXPECT_FALSE(
        syncFromRecipientAuth(autoCode, Value(Dict{{"mode", "email"}, {"pickupCode", "654321"}})));
    EXPECT_FALSE(syncFromRecipientAuth(std::nullopt, event));
}

TEST(RecipientConfig, EachWorkerGetsTheConfigAsItIsWhenItStarts) {
    gui::WorkerProcessController controller(std::nullopt);
    controller.addPerRunChanges([] {
        return gui::EnvChanges{{CONFIG_ENV, recipientConfigHolder().encoded()}};
    });
    auto printEnv = [&] {
        auto run = controller.start(
            {"/bin/sh", "-c", "printf '%s\\n' \"${" + std::string(CONFIG_ENV) + "-absent}\""});
        std::string out;
        while (!run->outputEnded())
            for (const auto& line : run->takeLines(std::chrono::milliseconds(200)))
                out += line;
        run->wait();
        return out;
    };
    Dict config{{"mode", "pickup"},          {"pickupCode", Value()},
                {"recipientEmail", Value()}, {"recipientPublicKey", Value()},
                {"receipt", "me@x.io"},      {"receiptConfirm", Value()}};
    recipientConfigHolder().save(config);
    std::string value = printEnv();
    EXPECT_EQ(decodeRecipientConfig(value), config);
    EXPECT_EQ(value, base64Encode(toJson(config, JSON_COMPACT_ASCII)));
    // Switched off: the next worker has no variable, whatever this process inherited.
    recipientConfigHolder().save(std::nullopt);
    test::ScopedEnv stale(CONFIG_ENV, "stale");
    EXPECT_EQ(printEnv(), "absent");
}

} // namespace
} // namespace pwk
