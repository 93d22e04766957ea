// The service client's request log through the program's log set-up: shown by --debug-http, even with
// --quiet, and not at all without it. Each case runs in a child (which sets up its own fake), since
// logging is set up once per process.

#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include <cli/client/api_client.hpp>
#include <fake_service/fake_service.hpp>

#include "logging/subscriber.hpp"

namespace {

void one_request_and_exit(const std::string& url) {
    cli::client::ConnectionConfig config;
    config.vek_url = url;
    config.vek_auth = "secret-key";
    auto client = cli::client::ApiClient::from_global_args(config);
    if (!client || !client->get_with_query("/api/facts", {{"predicate", "has role"}}))
        std::exit(3);
    std::exit(0);
}

TEST(ClientLogDeathTest, DebugHttpShowsTheRequestLogOnStandardError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_service::FakeService fake;
    fake.otherwise(fake_service::Answer::json(200, "[]").with_header("X-Request-ID", "rid-1"));
    const std::string url = fake.url();
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            cli::logging::init(0, /*quiet=*/true, /*debug_http=*/true, false);
            one_request_and_exit(url);
        },
        testing::ExitedWithCode(0),
        "^[0-9T:.Z-]+ GET http://127.0.0.1:[0-9]+/api/facts\\?predicate=has role\n"
        "[0-9T:.Z-]+ Response status_code=200 OK content_len=[0-9]+ request_id=rid-1\n$");
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            cli::logging::init(1, false, false, false);
            one_request_and_exit(url);
        },
        testing::ExitedWithCode(0), "^(.* DEBUG http: (GET|Response) [^\n]*\n){2}$");
    EXPECT_EXIT(
        {
            ::setenv("NO_COLOR", "1", 1);
            cli::logging::init(0, false, false, false);
            one_request_and_exit(url);
        },
        testing::ExitedWithCode(0), "^$");
}

} // namespace
