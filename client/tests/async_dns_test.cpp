// The sync's request builders, and custom name servers through a fake DNS server.

#include <regex>

#include <gtest/gtest.h>

#include <api/results.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/dns.hpp>
#include <fake_service/fake_service.hpp>

#include "support.hpp"

namespace {

using cli::client::AsyncApiClient;
using fake_service::Answer;
using fake_service::FakeService;

// Builds requests step by step with the free functions and compares what the fake service
// received, byte for byte where the body and the fact type are concerned.
TEST(AsyncBuilders, HeadersAndBodiesAsTheSyncSendsThem) {
    FakeService fake;
    // Covers any request that has no rule of its own, so the test need not list the paths it
    // calls.
    fake.otherwise(Answer::json(200, "{}"));
    auto client = AsyncApiClient::create(client_test::config_for(fake.url()), std::cout);
    ASSERT_TRUE(client);

    auto request =
        cli::client::with_json_body(client->post(client->url("/api/diff_facts/begin")), api::ApiError{"a b"});
    request = cli::client::with_sync_fact_type_header(std::move(request), R"({"predicate":"p","args":[]})");
    request = cli::client::with_header(std::move(request), "vekoffset", "o1");
    request = cli::client::with_header(std::move(request), "vekoffset", "o2");
    ASSERT_TRUE(client->send(std::move(request)));
    auto r = fake.only_request();
    EXPECT_EQ(r.body, R"({"message":"a b"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Vek-SyncFactType"), R"({"predicate":"p","args":[]})");
    EXPECT_EQ(r.header_count("vekoffset"), 2u); // appended, never replaced
    EXPECT_EQ(r.header("X-Vek-Client-Id"), "cli");
    EXPECT_EQ(r.header("X-Request-ID")->size(), 36u);

    // A content type set before stays; a declared length goes out as decimal text.
    fake.clear_requests();
    // Here the content type is set first and the JSON body second, the order in which a second
    // Content-Type could slip in.
    auto typed =
        cli::client::with_header(client->put(client->url("/upload")), "Content-Type", "application/zstd");
    typed = cli::client::with_json_body(std::move(typed), api::ApiError{"x"});
    ASSERT_TRUE(client->send(std::move(typed)));
    auto put = fake.only_request();
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.header("Content-Type"), "application/zstd");
    EXPECT_EQ(put.header_count("Content-Type"), 1u);
}

TEST(AsyncBuilders, AnInvalidHeaderValueFailsWhenSentAsABuilderError) {
    FakeService fake;
    auto client = AsyncApiClient::create(client_test::config_for(fake.url()), std::cout);
    ASSERT_TRUE(client);
    // A line break is not allowed in a header value. The builder keeps the error inside the
    // request instead of reporting it, so the chain can go on and only send fails.
    auto request =
        cli::client::with_sync_fact_type_header(client->post(client->url("/api/x")), "line\nbreak");
    request = cli::client::with_json_body(std::move(request), api::ApiError{"x"}); // does nothing now
    auto sent = client->send(std::move(request));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().to_string(), "builder error for url (" + fake.url() + "/api/x)");
    // Shows that the failure came before any network traffic and not from the service.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(AsyncBuilders, AFileBodyIsStreamedWithItsLength) {
    FakeService fake;
    fake.otherwise(Answer::json(200, ""));
    fake_service::TestPki dir; // only for its temporary directory
    // Far larger than a single read, so the file has to be sent in several pieces and the size
    // check would notice a lost one.
    const std::string payload(300000, 'z');
    const std::string path = dir.write("facts.zst", payload);
    auto transport = cli::client::plain_transport(client_test::config_for(fake.url()));
    ASSERT_TRUE(transport);
    cli::client::Request put("PUT", fake.url() + "/presigned?sig=1");
    put.body_file(path);
    ASSERT_TRUE((*transport)->send(put));
    auto r = fake.only_request();
    EXPECT_EQ(r.body.size(), payload.size());
    // A declared length also shows that the body did not go out with chunked encoding.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(payload.size()));
    // The address carries its own signature in the query, so the plain transport must not add the
    // service credentials.
    EXPECT_FALSE(r.header("Authorization"));
}

TEST(CustomDns, NameServersAnswerForTheServiceHost) {
    FakeService fake;
    fake.otherwise(Answer::json(200, "[]"));
    // Both names lead to the local machine: one is the service itself, the other a name server
    // that must first be looked up.
    fake_service::FakeDns dns({{"svc.vek.test", "127.0.0.1"}, {"ns.vek.test", "127.0.0.1"}});
    cli::client::ClientTuning tuning;
    // The fake DNS server listens on a port of its own choosing, which the client has to be told.
    tuning.dns.port = static_cast<std::uint16_t>(dns.port());
    tuning.dns.bootstrap_servers = {"127.0.0.1"};

    auto config = client_test::config_for(fmt::format("http://svc.vek.test:{}", fake.port()));
    // An address taken as it is, a name looked up through the bootstrap servers, and two entries that are
    // dropped with a warning.
    config.dns_servers = {"127.0.0.1:53", "ns.vek.test", "gone.vek.test"};
    // Empties the shared log capture first, so the text read afterwards holds only what creating
    // this client logged.
    client_test::LogCapture::instance().take();
    auto client = client_test::make_client(config, std::nullopt, tuning);
    const std::string log = client_test::LogCapture::instance().take();
    EXPECT_NE(
        log.find(
            "warning cli::client::dns: Ignoring DNS server \"127.0.0.1:53\": not an IP address or a host "
            "name\n"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find("warning cli::client::dns: Ignoring DNS server \"gone.vek.test\": the host name did not "
                 "resolve"),
        std::string::npos)
        << log;

    // The second identical request exists to use the stored address: both must reach the service,
    // while the query count below stays at that of one lookup.
    ASSERT_TRUE(client.get_with_query("/api/facts", {})) << "";
    ASSERT_TRUE(client.get_with_query("/api/facts", {}));
    EXPECT_EQ(fake.requests().size(), 2u);
    auto asked = dns.queries();
    // ns.vek.test and gone.vek.test at start-up (A and AAAA each), then svc.vek.test once: kept for its TTL.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "svc.vek.test"), 2);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "ns.vek.test"), 2);
}

// Covers the redirect loop in Transport::send, which is used when a resolver is set.
TEST(CustomDns, RedirectsAreResolvedThroughTheNameServersToo) {
    FakeService moved;
    moved.otherwise(Answer::json(200, "[]"));
    FakeService fake;
    // Both names give the same address, yet the two services differ in host name and port, so
    // moving between them leaves the origin.
    fake_service::FakeDns dns({{"svc.vek.test", "127.0.0.1"}, {"other.vek.test", "127.0.0.1"}});
    cli::client::ClientTuning tuning;
    tuning.dns.port = static_cast<std::uint16_t>(dns.port());
    auto config = client_test::config_for(fmt::format("http://svc.vek.test:{}", fake.port()), "secret-key");
    config.dns_servers = {"127.0.0.1"};
    auto client = client_test::make_client(config, std::nullopt, tuning);

    // A POST answered 302 goes on as a GET to the other host, without the credentials.
    fake.on("POST", "/api/x",
            Answer::json(302, "").with_header("Location",
                                              fmt::format("http://other.vek.test:{}/moved", moved.port())));
    auto got = client.post_json("/api/x", api::ApiError{"m"}, true);
    ASSERT_TRUE(got) << got.error().text;
    // The response reports the address finally reached, not the one first asked for.
    EXPECT_EQ(got->url, fmt::format("http://other.vek.test:{}/moved", moved.port()));
    auto r = moved.only_request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Authorization"));
    auto asked = dns.queries();
    // The second host name shows up at the fake DNS server, so the redirect target was not looked
    // up by the system resolver.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "other.vek.test"), asked.end());

    // A 307 on the same origin keeps method, body and credentials; a loop ends after ten hops.
    fake.on("POST", "/api/y", Answer::json(307, "").with_header("Location", "/api/x2"));
    // The redirect above names only a path; libcurl completes it to a full URL, which the scheme
    // and origin checks in send rely on.
    fake.on("POST", "/api/x2", Answer::json(200, "{}"));
    fake.clear_requests();
    ASSERT_TRUE(client.post_json("/api/y", api::ApiError{"m"}, true));
    auto reqs = fake.requests();
    // Requests are listed in order of arrival: index 0 is the original POST and index 1 its
    // repetition at the new path.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, R"({"message":"m"})");
    EXPECT_EQ(reqs[1].header("Authorization"), "Basic secret-key");

    // The page redirects to itself, so only the hop limit can end the request.
    fake.on("GET", "/loop", Answer::json(302, "").with_header("Location", "/loop"));
    fake.clear_requests();
    auto loop = client.get_with_query("/loop", {});
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().text,
              fmt::format("error following redirect for url (http://svc.vek.test:{}/loop)\n\n"
                          "Caused by: Maximum (10) redirects followed",
                          fake.port()));
    // The first request plus ten followed redirects make 11; the redirect in the eleventh answer
    // is refused.
    EXPECT_EQ(fake.requests().size(), 11u);
}

TEST(CustomDns, WithoutUsableServersEveryRequestFailsAsADnsError) {
    FakeService fake;
    auto config = client_test::config_for(fmt::format("http://svc.vek.test:{}", fake.port()));
    // An address with a port is dropped as unusable, which leaves no server at all. The request
    // must then fail rather than fall back to the system's name servers.
    config.dns_servers = {"192.0.2.1:53"};
    auto client = client_test::make_client(config);
    auto got = client.get_with_query("/api/facts", {});
    ASSERT_FALSE(got);
    // The prefix "dns error: " is added by send, and the rest is the resolver's own message.
    EXPECT_EQ(got.error().text,
              fmt::format("error sending request for url (http://svc.vek.test:{}/api/facts)\n\n"
                          "Caused by: dns error: no name servers to ask",
                          fake.port()));

    // An IP-address host, and localhost, need no lookup at all.
    fake.otherwise(Answer::json(200, "[]"));
    // The copied configuration still holds the unusable server, so success here proves that these
    // hosts never reach the name servers.
    for (std::string url : {fake.url(), fmt::format("http://localhost:{}", fake.port())}) {
        auto direct = config;
        direct.vek_url = url;
        EXPECT_TRUE(client_test::make_client(direct).get_with_query("/api/facts", {})) << url;
    }
}

TEST(CustomDns, ANameThatDoesNotExistIsATransportFailure) {
    FakeService fake;
    // With an empty table the fake server has no address for any name.
    fake_service::FakeDns dns({});
    cli::client::ClientTuning tuning;
    tuning.dns.port = static_cast<std::uint16_t>(dns.port());
    auto config = client_test::config_for(fmt::format("http://nowhere.vek.test:{}", fake.port()));
    // The same address twice counts as two servers, so one fake can show whether the second is
    // tried.
    config.dns_servers = {"127.0.0.1", "127.0.0.1"};
    auto client = client_test::make_client(config, std::nullopt, tuning);
    auto got = client.get_with_query("/api/facts", {});
    ASSERT_FALSE(got);
    // Only the start of the message is compared, because the text after the host name is the
    // resolver's explanation of the failure.
    EXPECT_NE(got.error().text.find("Caused by: dns error: nowhere.vek.test: "), std::string::npos)
        << got.error().text;
    // The negative answer of the first server did not stop the second from being asked.
    auto asked = dns.queries();
    EXPECT_GE(std::count(asked.begin(), asked.end(), "nowhere.vek.test"), 2);
}

} // namespace
