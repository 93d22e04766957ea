// Answers a careless or hostile server can give: each ends in a clear error, never a crash or a hang.

#include <gtest/gtest.h>

#include <api/results.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/decoders.hpp>
#include <fake_service/fake_service.hpp>

#include "support.hpp"

namespace {

using cli::client::RequestError;
using fake_service::Answer;
using fake_service::FakeService;
using fake_service::RawServer;

// A raw server sends each reply byte for byte, so the client's HTTP layer meets answers that an
// ordinary server would not produce. All of them must come back from get_with_query as an error
// value.
TEST(BadInput, BrokenAnswersEndInClearErrors) {
    struct Case {
        const char* label;
        std::string reply;
        std::string cause; // part of the error text
    };
    // The first two replies announce more than they deliver. Content-Length promises 100 bytes and
    // 6 arrive; the chunk size 40 is hexadecimal, so 64 bytes are due and 4 arrive.
    const Case cases[] = {
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,2,3", "transfer closed"},
        {"chunked body cut mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n[1,2", ""},
        {"control character in a header value",
         "HTTP/1.1 200 OK\r\nvekoffset: a\x01z\r\nContent-Length: 2\r\n\r\n[]", "invalid HTTP header parsed"},
        {"header line without a name", "HTTP/1.1 200 OK\r\n: nothing\r\nContent-Length: 2\r\n\r\n[]",
         "invalid HTTP header parsed"},
        {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n", ""},
        {"connection closed before any answer", "", ""},
        {"gzip body that is not gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RawServer raw({{c.reply}});
        auto client = client_test::make_client(client_test::config_for(raw.url()));
        auto got = client.get_with_query("/api/facts", {});
        ASSERT_FALSE(got);
        // NotSent also covers requests the server did answer, as long as no usable HTTP answer
        // came of it. The kind alone therefore does not prove that the request never reached the
        // service.
        EXPECT_EQ(got.error().kind, RequestError::Kind::NotSent);
        // Fixes the frame of the text: the full url in parentheses, a blank line, then the cause.
        // The words in front of "for url" are left open.
        EXPECT_TRUE(got.error().text.find(" for url (" + raw.url() + "/api/facts)\n\nCaused by: ") !=
                    std::string::npos)
            << got.error().text;
        EXPECT_NE(got.error().text.find(c.cause), std::string::npos) << got.error().text;
    }
}

TEST(BadInput, AnOffsetWithAControlCharacterIsNeverSentBack) {
    // A hex escape in a C++ literal takes in every hex digit that follows. Here \x0b ends because
    // S is not one; a letter from a to f in its place would change the byte.
    RawServer raw({{"HTTP/1.1 200 OK\r\nvekoffset: x\x0bSet: y\r\nContent-Length: 2\r\n\r\n{}"},
                   {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}});
    auto client = client_test::make_client(client_test::config_for(raw.url()));
    EXPECT_FALSE(client.post_json("/api/x", api::ApiError{"m"}, true));
    // The bad header spoils the whole answer, so no offset may be taken from it and the client
    // still holds none.
    EXPECT_FALSE(client.consistency_offset().current());
}

// The limit is checked on two paths: a plain answer from the fake and a chunked one. The first
// body is 65538 bytes against a limit of 16384, and it is valid JSON, so only its size can make it
// fail.
TEST(BadInput, AHugeBodyStopsAtTheLimit) {
    FakeService fake;
    fake.on("GET", "/api/facts", Answer::json(200, "[" + std::string(64 * 1024, ' ') + "]"));
    cli::client::ClientTuning tuning;
    tuning.max_body_bytes = 16 * 1024;
    auto client = client_test::make_client(client_test::config_for(fake.url()), std::nullopt, tuning);
    auto got = client.get_with_query("/api/facts", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text,
              "request or response body error for url (" + fake.url() +
                  "/api/facts)\n\nCaused by: response body is larger than the limit of 16384 bytes");

    // The same without a declared length (chunked): stopped while reading.
    RawServer raw({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" +
                    std::string(0x4000, 'a') + "\r\n4000\r\n" + std::string(0x4000, 'a') + "\r\n0\r\n\r\n"}});
    // Each chunk is hexadecimal 4000, or 16384 bytes. The first one just fills the limit, so it is
    // the second that must trip it.
    auto chunked = client_test::make_client(client_test::config_for(raw.url()), std::nullopt, tuning);
    auto got2 = chunked.get_with_query("/api/facts", {});
    ASSERT_FALSE(got2);
    EXPECT_NE(got2.error().text.find("larger than the limit"), std::string::npos) << got2.error().text;
}

TEST(BadInput, ARedirectLoopEndsAfterTenHops) {
    FakeService fake;
    // The Location is the path that was asked for, so each redirect leads to the next without end.
    fake.on("GET", "/api/facts", Answer::json(302, "").with_header("Location", "/api/facts"));
    auto client = client_test::make_client(client_test::config_for(fake.url()));
    auto got = client.get_with_query("/api/facts", {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().text.starts_with("error following redirect for url (" + fake.url() + "/api/facts)"))
        << got.error().text;
    // One original request and ten followed redirects make 11; the redirect in the eleventh answer
    // is the one that is refused.
    EXPECT_EQ(fake.requests().size(), 11u);
}

TEST(BadInput, ARedirectToAnotherHostDropsTheCredentials) {
    FakeService target;
    target.otherwise(Answer::json(200, "[]"));
    FakeService fake;
    // Another host name for the same machine: localhost instead of 127.0.0.1.
    fake.on("GET", "/api/facts",
            Answer::json(307, "").with_header("Location",
                                              fmt::format("http://localhost:{}/moved", target.port())));
    auto client = client_test::make_client(client_test::config_for(fake.url(), "secret-key"));
    ASSERT_TRUE(client.get_with_query("/api/facts", {}));
    auto moved = target.only_request();
    EXPECT_EQ(moved.path, "/moved");
    // The path check before this shows that the redirect was followed, so the header is missing
    // from a request that really arrived.
    EXPECT_FALSE(moved.header("Authorization"));
}

// The responses are built by hand with status 200, so only the decoder is under test and no server
// is needed.
TEST(BadInput, NonJsonAnswersAreDecodeErrors) {
    struct Case {
        std::string body;
        std::string cause;
    };
    // Columns count from 1. In "[] trailing" the t is column 4. In the fourth body the second
    // object spans columns 31 to 47, and the missing field is reported at its closing brace. The
    // map case leaves the column number open, which works because the text is compared by its
    // beginning.
    const Case cases[] = {
        {"<html>", "expected value at line 1 column 1"},
        {"[] trailing", "trailing characters at line 1 column 4"},
        {R"({"results":[]})", "invalid type: map, expected a sequence at line 1 column "},
        {R"([{"predicate":"p","args":[]}, {"predicate":"q"}])", "missing field `args` at line 1 column 47"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        cli::client::Response response{200, {}, c.body, "http://h/api/facts"};
        auto facts = cli::client::read_facts_response(response);
        ASSERT_FALSE(facts) << c.body;
        EXPECT_TRUE(
            facts.error().chain_text().starts_with("error decoding response body\n\nCaused by: " + c.cause))
            << facts.error().chain_text();
    }
}

} // namespace
