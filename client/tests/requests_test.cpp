// The blocking client against the scripted fake: headers, request helpers, offsets, service errors.

#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include <api/facts.hpp>
#include <api/requests.hpp>
#include <cli/client/api_client.hpp>
#include <fake_service/fake_service.hpp>

#include "support.hpp"

namespace {

using cli::client::ApiClient;
using cli::client::RequestError;
using fake_service::Answer;
using fake_service::FakeService;
using Params = std::vector<std::pair<std::string, std::string>>;

// Sends requests from the blocking client to a scripted server, then checks both ends: what the
// server recorded, and what the client returned or logged. Most tests script answers by method and
// path, make calls, and read the recorded requests back; clearing the record between phases keeps
// counts and indexes right. The log capture is shared by the whole process, so tests that read it
// first call take() to drop older lines. The last tests need no server: they check that
// construction fails with exact texts and how hosted URLs are recognised.
bool is_request_id(const std::string& id) {
    // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID.
    // Upper-case hex does not match.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, uuid);
}

TEST(ClientHeaders, EveryRequestCarriesTheDefaultHeadersAndAFreshRequestId) {
    FakeService fake;
    fake.otherwise(Answer::json(200, "[]"));
    const std::string key = client_test::signed_key("e_prod01_kid_s3cr3t");
    // A checksum that decodes to the same value but is not written canonically.
    const std::string body = "e_env_id_secret";
    // Adding 2^32 leaves the low 32 bits of the checksum as they were. The sum stays below 62^6,
    // about 5.7 * 10^10, so six digits still hold it and only their spelling changes.
    const std::string non_canonical = client_test::signed_key(body, std::uint64_t{1} << 32);

    struct Case {
        std::string key;
        std::optional<std::string> kind;
        std::string authorization;
        std::string client_id;
    };
    // A structured key is sent as Bearer with its checksum in canonical spelling, even when it was
    // given in another one. Other keys are sent as Basic with the text untouched: the three blanks
    // in the last row are the separator plus the two that open the key. With no kind given, the
    // client id is "cli".
    const Case cases[] = {
        {key, std::nullopt, "Bearer " + key, "cli"},
        {non_canonical, std::nullopt, "Bearer " + client_test::signed_key(body), "cli"},
        {"not a token: k3y", "mcp", "Basic not a token: k3y", "mcp"},
        {"  spaced\ttab ", std::nullopt, "Basic   spaced\ttab", "cli"},
    };
    for (const Case& c : cases) {
        // The fake lives through all rows, so without this the second row would find four requests
        // instead of two.
        fake.clear_requests();
        ApiClient client = client_test::make_client(client_test::config_for(fake.url(), c.key), c.kind);
        ASSERT_TRUE(client.get_with_query("/api/facts", {}));
        ASSERT_TRUE(client.post_json("/api/facts", api::facts::Fact{"f", {}}, true));
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 2u);
        for (const auto& r : reqs) {
            SCOPED_TRACE(c.key);
            // The fake's server trims the trailing white space of header values, as HTTP says.
            EXPECT_EQ(r.header("Authorization"), c.authorization);
            // Counted as well as compared, so that a duplicate header fails even when its value is
            // right.
            EXPECT_EQ(r.header_count("Authorization"), 1u);
            EXPECT_EQ(r.header("X-Vek-Client-Id"), c.client_id);
            EXPECT_EQ(r.header("Accept"), "application/json");
            EXPECT_EQ(r.header("User-Agent"), "vek-cloud/0.37.2");
            // This must be an ASSERT, since the next line dereferences the optional.
            ASSERT_TRUE(r.header("X-Request-ID"));
            EXPECT_TRUE(is_request_id(*r.header("X-Request-ID"))) << *r.header("X-Request-ID");
        }
        // Both requests come from one client, so the id has to be made for each request and not
        // once at construction.
        EXPECT_NE(reqs[0].header("X-Request-ID"), reqs[1].header("X-Request-ID"));
    }
}

TEST(ClientHeaders, GetWithQueryEncodesParametersAndJoinsAbsolutePaths) {
    FakeService fake;
    fake.otherwise(Answer::json(200, "[]"));
    struct Case {
        std::string base;
        Params params;
        std::string query; // as sent; "-" for no query component at all
        std::string log;
    };
    // Encoding is that of HTML forms: a blank becomes +, the characters * - . _ stay, and ~ and /
    // are escaped. "é" is two bytes in UTF-8, hence %C3%A9. In the last row the absolute request
    // path replaces the base's own path, so /prefix/ is in neither the request nor the log.
    const Case cases[] = {
        {fake.url(),
         {{"predicate", "has_role"}, {"args.0.type", "User"}},
         "predicate=has_role&args.0.type=User",
         "GET " + fake.url() + "/api/facts?predicate=has_role&args.0.type=User"},
        {fake.url(),
         {{"k", "a b&c"}, {"é", "*-._~/"}},
         "k=a+b%26c&%C3%A9=*-._%7E%2F",
         "GET " + fake.url() + "/api/facts?k=a b&c&é=*-._~/"},
        {fake.url(), {}, "-", "GET " + fake.url() + "/api/facts?"},
        {fake.url() + "/prefix/", {}, "-", "GET " + fake.url() + "/api/facts?"},
    };
    for (const Case& c : cases) {
        fake.clear_requests();
        // Drops the lines of earlier rows, which could otherwise satisfy the search below.
        client_test::LogCapture::instance().take();
        ApiClient client = client_test::make_client(client_test::config_for(c.base));
        ASSERT_TRUE(client.get_with_query("/api/facts", c.params));
        auto r = fake.only_request();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/api/facts");
        // Separates a URL without a query from one that ends in a bare '?'. The log text keeps its
        // '?' in both cases, so it cannot show the difference.
        EXPECT_EQ(r.has_query, c.query != "-");
        if (c.query != "-") {
            EXPECT_EQ(r.query, c.query);
        }
        EXPECT_FALSE(r.header("Content-Type"));
        const std::string log = client_test::LogCapture::instance().take();
        // Searches instead of comparing the whole text, so other events of the same request do not
        // matter. The closing newline in the pattern makes sure that nothing follows the expected
        // URL on its line.
        EXPECT_NE(log.find("debug http: " + c.log + "\n"), std::string::npos) << log;
    }
}

TEST(ClientHeaders, PostJsonSendsCompactJsonAndLogsItPretty) {
    FakeService fake;
    fake.on("POST", "/api/facts", Answer::json(201, ""));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    // Taken after construction, so that the text read later starts with the request.
    client_test::LogCapture::instance().take();
    // The second argument has neither type nor id; the expected body shows that both are written
    // as explicit nulls instead of being left out.
    api::facts::Fact fact{"has_role",
                          {{std::string("User"), std::string("alice")}, {std::nullopt, std::nullopt}}};
    auto response = client.post_json("/api/facts", fact, true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201);
    auto r = fake.only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body,
              R"({"predicate":"has_role","args":[{"type":"User","id":"alice"},{"type":null,"id":null}]})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header_count("Content-Type"), 1u);
    // The client has received no offset yet, so there is none to send.
    EXPECT_FALSE(r.header("vekoffset"));
    const std::string log = client_test::LogCapture::instance().take();
    EXPECT_NE(log.find("debug http: POST " + fake.url() + "/api/facts\n{\n  \"predicate\": \"has_role\",\n"),
              std::string::npos)
        << log;
    // The answer had no X-Request-ID, so the line ends right after content_len; the next exchange
    // has one and gains a request_id field.
    EXPECT_NE(log.find("debug http: Response status_code=201 Created content_len=0\n"), std::string::npos)
        << log;
    // Scripting the same route again changes its answer for the next call.
    fake.on("POST", "/api/facts", Answer::json(200, "[]").with_header("X-Request-ID", "rid-7"));
    ASSERT_TRUE(client.post_json("/api/facts", fact, true));
    // Read before the policy request below, so this text holds the second exchange only.
    const std::string second = client_test::LogCapture::instance().take();
    // A path may carry its own bare query keys.
    fake.on("POST", "/api/policy", Answer::json(200, ""));
    // Two posts are already on record, and only_request() is meant for a single one.
    fake.clear_requests();
    ASSERT_TRUE(client.post_json("/api/policy?force&fail_fast", fact, false));
    EXPECT_EQ(fake.only_request().query, "force&fail_fast");
    // The declared length is the length on the wire (the fake compresses what the client accepts).
    EXPECT_TRUE(std::regex_search(
        second, std::regex("debug http: Response status_code=200 OK content_len=[0-9]+ request_id=rid-7\n")))
        << second;
    // config_for() supplies "test-key" as the key, so these two lines check that neither the
    // header's name nor its value gets into the log.
    EXPECT_EQ(log.find("Authorization"), std::string::npos);
    EXPECT_EQ(log.find("test-key"), std::string::npos);
}

TEST(ClientHeaders, TheRequestLogIsNotBuiltWhenTheHttpTargetIsOff) {
    FakeService fake;
    fake.otherwise(Answer::json(200, "[]").with_header("X-Request-ID", "abc"));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    client_test::LogCapture::instance().take();
    // The capture now refuses debug events, and the request and response lines are debug events.
    client_test::LogCapture::instance().set_level(base::log::Level::Info);
    ASSERT_TRUE(client.get_with_query("/api/facts", {}));
    ASSERT_TRUE(client.post_json("/api/facts", api::facts::Fact{"f", {}}, true));
    // The level belongs to the process-wide capture, so it has to go back to Debug for later tests
    // that expect these lines. Text already recorded is not affected, which is why the check can
    // come after.
    client_test::LogCapture::instance().set_level(base::log::Level::Debug);
    EXPECT_EQ(client_test::LogCapture::instance().take(), "");
}

TEST(ClientHeaders, AHandBuiltRequestCarriesNoContentTypeNoOffsetAndStoresNoOffset) {
    FakeService fake;
    // This answer plants the offset "first" through post_json. The hand-built request must neither
    // send it nor replace it with the "second" of its own answer.
    fake.on("POST", "/api/x", Answer::json(200, "{}").with_header("vekoffset", "first"));
    fake.on("POST", "/api/test_policy", Answer::json(400, "{}").with_header("vekoffset", "second"));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    ASSERT_TRUE(client.post_json("/api/x", api::facts::Fact{"f", {}}, true));
    fake.clear_requests();
    cli::client::Request request = client.post("/api/test_policy?fail_fast");
    request.body(R"({"filename":null,"src":""})");
    // send() hands back the 400 as an ordinary response; the status check belongs to post_json
    // with a true last argument, and to get_with_query.
    auto response = client.send(std::move(request));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    auto r = fake.only_request();
    EXPECT_EQ(r.query, "fail_fast");
    EXPECT_FALSE(r.header("Content-Type"));
    // The client holds "first" at this point, so a missing header means that send() does not
    // attach the offset, not that there was none.
    EXPECT_FALSE(r.header("vekoffset"));
    // 32 hex digits and 4 hyphens make 36 characters.
    EXPECT_EQ(r.header("X-Request-ID")->size(), 36u);
    EXPECT_EQ(client.consistency_offset().current(), "first");
}

TEST(ConsistencyOffset, TravelsBackOnPostsOnlyAndAnEmptyValueClearsIt) {
    FakeService fake;
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    // Script: each step's answer, and the vekoffset that the next POST should carry.
    struct Step {
        Answer answer;
        std::optional<std::string> offset_on_next_post;
    };
    // The steps share one client and build on each other: the second expects "off-1" only because
    // the first stored it. Reordering them changes the expected values.
    std::vector<Step> steps = {
        {Answer::json(200, "{}").with_header("vekoffset", "off-1"), "off-1"},
        {Answer::json(200, "{}"), "off-1"},                                   // no header: unchanged
        {Answer::json(500, "{}").with_header("vekoffset", "off-2"), "off-2"}, // failures update it too
        {Answer::json(200, "{}").with_header("vekoffset", ""), std::nullopt}, // empty: none
        {Answer::json(200, "{}").with_header("vekoffset", "off 3"), "off 3"},
    };
    for (auto& step : steps) {
        // The result of the post below is dropped on purpose: the step that answers 500 returns an
        // error, and its offset must be stored all the same.
        fake.on("POST", "/api/x", step.answer);
        (void)client.post_json("/api/x", api::facts::Fact{"f", {}}, true);
        // Removes the step's own post, so that index 0 is the GET and index 1 the POST that
        // follow.
        fake.clear_requests();
        // The probe answers carry no vekoffset, so probing leaves the stored value alone for the
        // next step.
        fake.on("POST", "/api/probe", Answer::json(200, "{}"));
        fake.on("GET", "/api/probe", Answer::json(200, "{}"));
        ASSERT_TRUE(client.get_with_query("/api/probe", {}));
        ASSERT_TRUE(client.post_json("/api/probe", api::facts::Fact{"f", {}}, true));
        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_FALSE(reqs[0].header("vekoffset")) << "GET never carries it";
        EXPECT_EQ(reqs[1].header("vekoffset"), step.offset_on_next_post);
    }
}

TEST(ServiceErrors, FailureStatusesReadAsTheServiceErrorText) {
    FakeService fake;
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    const std::string url = fake.url() + "/api/facts";
    struct Case {
        Answer answer;
        std::string text;
    };
    // The text has three parts: a heading, the JSON "message" field, and a status line that says
    // client or server error by status class. HTML, an empty body and {} all lack a message and
    // read as "unexpected response". The heading names the request id only if the header value is
    // readable as text: a tab passes, but the non-ASCII bytes of the third row make the id
    // disappear. 599 has no standard reason phrase, hence the placeholder.
    const Case cases[] = {
        {Answer::json(404, R"({"message":"Fact not found","code":3})").with_header("X-Request-ID", "req-1"),
         "Error from Vek Service (Request ID: req-1):\nFact not found\n\nHTTP status client error (404 Not "
         "Found) for "
         "url (" +
             url + ")"},
        {Answer{500, {{"Content-Type", "text/html"}}, "<html>oops</html>", {}},
         "Error from Vek Service:\nunexpected response\n\nHTTP status server error (500 Internal Server "
         "Error) for "
         "url (" +
             url + ")"},
        {Answer::json(403, "{}").with_header("X-Request-ID", "caf\xC3\xA9"),
         "Error from Vek Service:\nunexpected response\n\nHTTP status client error (403 Forbidden) for url "
         "(" +
             url + ")"},
        {Answer::json(429, R"({"message":"slow down"})").with_header("X-Request-ID", "a\tb"),
         "Error from Vek Service (Request ID: a\tb):\nslow down\n\nHTTP status client error (429 Too Many "
         "Requests) "
         "for url (" +
             url + ")"},
        {Answer::json(599, ""),
         "Error from Vek Service:\nunexpected response\n\nHTTP status server error (599 "
         "<unknown status code>) for url (" +
             url + ")"},
    };
    for (const Case& c : cases) {
        fake.on("GET", "/api/facts", c.answer);
        auto got = client.get_with_query("/api/facts", {});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, RequestError::Kind::Service);
        EXPECT_EQ(got.error().text, c.text);
        // The same answer is scripted for POST, because both helpers must give the same text for
        // the same URL.
        fake.on("POST", "/api/facts", c.answer);
        auto posted = client.post_json("/api/facts", api::facts::Fact{"f", {}}, true);
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error().text, c.text);
        // With the check off the answer comes back whatever its status.
        auto unchecked = client.post_json("/api/facts", api::facts::Fact{"f", {}}, false);
        ASSERT_TRUE(unchecked);
        EXPECT_EQ(unchecked->status, c.answer.status);
    }
}

TEST(ServiceErrors, AnUnreachableServiceIsATransportFailureWithItsCauses) {
    // A bound socket that never listens: connections to its port are refused, and no other test can
    // take the port meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure leaves the port at 0, which asks the system to pick a free one.
    // getsockname() below then writes the chosen port into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // An in-out argument: getsockname() reads the buffer size from it and stores the address
    // length there.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ApiClient client =
        client_test::make_client(client_test::config_for(fmt::format("http://127.0.0.1:{}", port)));
    auto got = client.get_with_query("/api/facts", {{"a", "b"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, RequestError::Kind::NotSent);
    const std::string prefix =
        fmt::format("error sending request for url (http://127.0.0.1:{}/api/facts?a=b)\n\nCaused by: ", port);
    // Only the text up to the first cause is fixed here. For the causes themselves it is enough
    // that "connect" occurs somewhere.
    EXPECT_TRUE(got.error().text.starts_with(prefix)) << got.error().text;
    EXPECT_NE(got.error().text.find("connect"), std::string::npos) << got.error().text;
    auto posted = client.post_json("/api/facts", api::facts::Fact{"f", {}}, true);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().kind, RequestError::Kind::NotSent);
    ::close(fd);
}

TEST(ClientTransport, OneClientKeepsOneConnectionAliveAcrossRequestsAndThreads) {
    FakeService fake;
    fake.otherwise(Answer::json(200, R"({"allowed":true})"));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(client.post_json("/api/authorize", api::facts::Fact{"f", {}}, true));
    // Twenty posts one after another must share a single connection.
    EXPECT_EQ(fake.connection_count(), 1u);

    // Eight threads at once: every request answered, and connections are reused, not one per request.
    fake.clear_requests();
    std::vector<std::thread> threads;
    // Atomic because all eight threads add to it.
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                ok += client.get_with_query("/api/facts", {}) ? 1 : 0;
        });
    // The threads use the client and the counter by reference, so they must end before the count
    // is read and before either goes out of scope.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 200);
    // Nine is the connection from the first loop plus at most one for each of the eight threads.
    // One per request would have been 200 more.
    EXPECT_LE(fake.connection_count(), 9u);
}

TEST(ClientConstruction, FailuresGiveTheTextsTheFatalPathShows) {
    fake_service::TestPki pki;
    // A valid PEM file that holds a private key and no certificate. The table expects the client
    // to build with it.
    const std::string no_cert = pki.write("key-only.pem", pki.read(pki.server_key_path()));
    std::string damaged = pki.read(pki.ca_path());
    // Swaps in a letter that is sure to differ from the one there, even if that one is already an
    // 'A'.
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    // Overwrites four characters with '!', which is not in the base64 alphabet, and keeps the
    // file's length.
    const std::string damaged_path =
        pki.write("damaged.pem", damaged.substr(0, 64) + "!!!!" + damaged.substr(68));
    // The markers are well formed, but four base64 characters hold just three bytes, too few for a
    // certificate.
    const std::string truncated =
        pki.write("truncated.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

    struct Case {
        std::string url;
        std::optional<std::string> key;
        std::optional<std::string> ca_path;
        std::string error; // empty: builds
    };
    // The rows cover the key first, then the CA file, then the URL. A newline and the byte 0x7F
    // are both refused in header values. Read failures name the path and the system's reason,
    // whereas a file that is read but holds a broken certificate gives only "builder error". The
    // mailto address parses as a URL, so its error can name it; the two rows before it are not
    // absolute URLs and have nothing to name.
    const Case cases[] = {
        {"http://127.0.0.1:1", std::nullopt, std::nullopt,
         "\nThe VEK_AUTH environment variable must be set to your Vek API Key.\nLog in to https://ui.vek.dev "
         "in your "
         "browser to get your Vek API Key."},
        {"http://127.0.0.1:1", std::string("bad\nkey"), std::nullopt, "failed to parse header value"},
        {"http://127.0.0.1:1", std::string("bad\x7Fkey"), std::nullopt, "failed to parse header value"},
        {"http://127.0.0.1:1", std::string("k"), pki.dir() + "/missing.pem",
         "Failed to read CA file at path " + pki.dir() +
             "/missing.pem: No such file or directory (os error 2)"},
        {"http://127.0.0.1:1", std::string("k"), pki.dir(),
         "Failed to read CA file at path " + pki.dir() + ": Is a directory (os error 21)"},
        {"http://127.0.0.1:1", std::string("k"), damaged_path, "builder error"},
        {"http://127.0.0.1:1", std::string("k"), truncated, "builder error"},
        {"http://127.0.0.1:1", std::string("k"), no_cert, ""},
        {"http://127.0.0.1:1", std::string("k"), pki.ca_path(), ""},
        {"not a url", std::string("k"), std::nullopt, "builder error"},
        {"/api/relative", std::string("k"), std::nullopt, "builder error"},
        {"mailto:someone@example.com", std::string("k"), std::nullopt,
         "builder error for url (mailto:someone@example.com)"},
    };
    for (const Case& c : cases) {
        // Filled in by hand because config_for() always sets a key, and the first row needs none.
        cli::client::ConnectionConfig config;
        config.vek_url = c.url;
        config.vek_auth = c.key;
        config.ca_path = c.ca_path;
        auto built = ApiClient::from_global_args(config);
        SCOPED_TRACE(c.url + " " + c.ca_path.value_or(""));
        if (c.error.empty()) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // read from a client that was built.
            EXPECT_TRUE(built) << built.error();
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error(), c.error);
        }
        // The async client must accept and refuse the same configurations; its error text is not
        // compared.
        auto async = cli::client::AsyncApiClient::create(config, std::cout);
        EXPECT_EQ(async.has_value(), c.error.empty());
    }
}

TEST(ClientConstruction, HostedServiceIsAnyHostContainingTheDomain) {
    // The test is for the substring "vek.dev" within the host, so "notvek.devices.example" counts
    // as hosted. A mailto address has no host, so the domain in its path does not count.
    const std::pair<const char*, bool> cases[] = {
        {"https://cloud.vek.dev", true},
        {"https://api.eu.vek.dev:8443/x", true},
        {"https://notvek.devices.example", true},
        {"http://localhost:8080", false},
        {"http://127.0.0.1", false},
        {"mailto:a@vek.dev", false},
    };
    for (const auto& [url, hosted] : cases)
        EXPECT_EQ(cli::client::is_hosted_service(url), hosted) << url;
}

} // namespace
