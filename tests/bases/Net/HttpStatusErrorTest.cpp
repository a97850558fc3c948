// The HTTP errors name the address without its query, so tokens and passwords in a query never
// reach an error text.

#include <gtest/gtest.h>

#include "bases/Net/HttpStatusError.h"

namespace pwk {
namespace {

TEST(HttpStatusError, NamesTheURLWithoutItsQueryAndKeepsTheReply) {
    struct Case {
        std::string url, shown;
    };
    const std::vector<Case> cases{
        {"https://svc.test/api/upload?authPassword=s3cret&x=1", "https://svc.test/api/upload"},
        {"http://127.0.0.1:8/offer#frag", "http://127.0.0.1:8/offer"},
        {"http://h/p", "http://h/p"},
        {"http://h/?", "http://h/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(urlWithoutQuery(c.url), c.shown);
        HttpStatusError e(404, c.url, "{\"message\": \"gone\"}", {{"X-A", "1"}});
        EXPECT_EQ(std::string(e.what()), "HTTP error 404 for " + c.shown);
        EXPECT_EQ(e.url(), c.shown);
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.body(), "{\"message\": \"gone\"}");
        EXPECT_EQ(e.headers().size(), 1u);

        HttpRequestError r(HttpErrorKind::Connect, c.url, "Connection refused");
        EXPECT_EQ(std::string(r.what()), "Request to " + c.shown + " failed: Connection refused");
    }
    HttpResponse reply;
    reply.status = 500;
    reply.body = "down";
    HttpStatusError fromReply(reply, "http://h/x?token=t");
    EXPECT_EQ(fromReply.status, 500);
    EXPECT_EQ(fromReply.body(), "down");
    EXPECT_EQ(std::string(fromReply.what()).find("token"), std::string::npos);
}

} // namespace
} // namespace pwk
