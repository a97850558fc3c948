#include <gtest/gtest.h>

#include "bases/Net/TestConnectMap.h"
#include "support/ScopedEnv.h"

namespace pwk {
namespace {

TEST(TestConnectMapTest, HonouredOnlyUnderALoopbackServiceUrl) {
    struct Case {
        std::optional<std::string> fileshareTest;
        bool honoured;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8000", true},
        {"https://127.0.0.5", true},
        {"http://localhost:8000/", true},
        {"HTTP://LOCALHOST:8000", true},
        {"http://[::1]:8000/api", true},
        {std::nullopt, false},
        {"", false},
        {"True", false}, // names no URL
        {"http://example.test:8000", false},
        {"http://127.0.0.1.example.test", false},
        {"http://localhost.example.test/", false},
        {"http://127.0.0.1@example.test/", false},
        {"http://user@127.0.0.1/", false},
        {"ftp://127.0.0.1/", false},
        {"http://127.0.0.1:notaport", false},
        {"http://[::2]:80", false},
    };
    const std::string map = "0.a.test:443=127.0.0.1:4431";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileshareTest.value_or("(unset)"));
        EXPECT_EQ(namesLoopbackUrl(c.fileshareTest), c.honoured);
        auto m = TestConnectMap::fromValues(map, c.fileshareTest);
        EXPECT_EQ(m.lookup("0.a.test", 443).has_value(), c.honoured);
        test::ScopedEnv env({{"PWK_TEST_CONNECT_MAP", map}, {"FILESHARE_TEST", c.fileshareTest}});
        EXPECT_EQ(TestConnectMap::fromEnvironment().empty(), !c.honoured);
    }
    EXPECT_TRUE(TestConnectMap::fromValues(std::nullopt, "http://127.0.0.1:1").empty());
}

TEST(TestConnectMapTest, EntriesAndWhatIsDropped) {
    auto m = TestConnectMap::parse(" 0.A.test:443=127.0.0.1:4431 , a.test:443 = 127.0.0.1:4432,,"
                                   "b.test:443=10.0.0.1:1,"     // away from loopback
                                   "c.test:443=example.test:1," // a name, not an address
                                   "d.test=127.0.0.1:1,"        // no port
                                   "e.test:99999=127.0.0.1:1,"  // port out of range
                                   "f.test:443=127.0.0.1:x,"    // port not a number
                                   "g.test:443,"                // no target
                                   "[::1]:443=[::1]:4433");
    struct Case {
        const char* host;
        int port;
        std::optional<ConnectTarget> target;
    };
    const Case cases[] = {
        {"0.a.test", 443, ConnectTarget{"127.0.0.1", 4431}},
        {"0.a.TEST", 443, ConnectTarget{"127.0.0.1", 4431}},
        {"a.test", 443, ConnectTarget{"127.0.0.1", 4432}},
        {"[::1]", 443, ConnectTarget{"[::1]", 4433}},
        {"a.test", 80, std::nullopt},
        {"0.a.test.evil", 443, std::nullopt},
        {"b.test", 443, std::nullopt},
        {"c.test", 443, std::nullopt},
        {"d.test", 443, std::nullopt},
        {"f.test", 443, std::nullopt},
        {"g.test", 443, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        EXPECT_EQ(m.lookup(c.host, c.port), c.target);
    }
    EXPECT_EQ(m.curlConnectTo(),
              (std::vector<std::string>{"0.a.test:443:127.0.0.1:4431", "a.test:443:127.0.0.1:4432",
                                        "[::1]:443:[::1]:4433"}));
}

} // namespace
} // namespace pwk
