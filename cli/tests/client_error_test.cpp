/*
 * Checks the exact texts the client's errors turn into. An error is built by a factory function,
 * and to_string gives its one-line form; format_error_chain takes the same error and adds the
 * causes carried in its payload. Durations have a formatter of their own. The tests need no
 * network or set-up.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "client/client_error.hpp"

namespace {

using namespace std::chrono_literals;
using cli::client::ClientError;
using cli::failure_helpers::ErrorChain;

TEST(ClientError, DisplayTexts) {
    const std::pair<ClientError, std::string> cases[] = {
        {ClientError::encode(ErrorChain("disk full")), "Data could not be encoded: disk full"},
        {ClientError::serialize_fact_type(ErrorChain("bad key")), "Failed to serialize fact type: bad key"},
        {ClientError::request(ErrorChain("connection refused")), "Request failed: connection refused"},
        {ClientError::parse_response("https://h/api/x", ErrorChain("eof")),
         "Parsing response from url (https://h/api/x) failed: eof"},
        {ClientError::empty_response("https://h/api/x"),
         "Unexpected empty response from url (https://h/api/x)"},
        {ClientError::sync_timeout(), "Timed out syncing fact"},
        {ClientError::database("relation missing"), "Error querying database: relation missing"},
        {ClientError::query_timeout(30s), "Query exceeded client-side timeout of 30s"},
        {ClientError::result_count(), "Response has incorrect number of results"},
        {ClientError::request_message("status 500"), "Request failed: status 500"},
        {ClientError::starting_point(
             "Didn't find a starting point saved at /h/x. Use the `reconcile-start` command "
             "to save one"),
         "Didn't find a starting point saved at /h/x. Use the `reconcile-start` command to save one"},
        {ClientError::unhandled("boom"), "Unhandled exception: boom"},
    };
    // The expected text also identifies the row when a comparison fails.
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.to_string(), text);
}

// The unit is the largest one in which the value reaches at least 1, with seconds as the top:
// 1500us gives "1.5ms" and 3600s stays in seconds. Trailing zeros are dropped, while 1s + 1ns
// keeps all nine decimals.
TEST(ClientError, DurationsAsPeopleReadThem) {
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {30s, "30s"},      {1500ms, "1.5s"}, {1s + 1ns, "1.000000001s"}, {250ms, "250ms"},
        {1500us, "1.5ms"}, {1us, "1µs"},     {1500ns, "1.5µs"},          {7ns, "7ns"},
        {0ns, "0ns"},      {3600s, "3600s"},
    };
    for (const auto& [d, text] : cases)
        EXPECT_EQ(cli::client::format_duration(d), text);
}

TEST(ClientError, ChainListsThePayloadsCauses) {
    ErrorChain source("error sending request");
    source.caused_by("connection refused");
    // The payload's first message appears twice, once in the error's own line and once as the
    // first cause.
    EXPECT_EQ(
        cli::client::format_error_chain(ClientError::request(std::move(source))),
        "Request failed: error sending request\n\nCaused by: error sending request\n\nCaused by: connection "
        "refused");
    // This error carries no payload, so nothing follows its own line.
    EXPECT_EQ(cli::client::format_error_chain(ClientError::sync_timeout()), "Timed out syncing fact");
}

} // namespace
