// Response bodies into records.

#include <gtest/gtest.h>

#include <cli/client/decoders.hpp>

namespace {

using cli::client::Response;
namespace df = api::types::diff_facts;

// Wraps a body in a 200 response without headers, so the tests below depend on the body alone.
Response answer(std::string body) {
    return Response{200, {}, std::move(body), "http://h/api/x"};
}

// Shows what the reader tolerates: whitespace around the list, unknown keys such as "extra", and a
// fact written as an array in field order. A null type and id print as "_". A repeated key is
// refused instead of the last one winning.
TEST(Decoders, FactLists) {
    auto empty = cli::client::read_facts_response(answer(" [ ] \n"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto two = cli::client::read_facts_response(answer(
        R"([{"predicate":"has_role","args":[{"type":"User","id":"alice"},{"type":null,"id":null}],"extra":1},)"
        R"(["p",[]]])"));
    ASSERT_TRUE(two) << two.error().chain_text();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].to_string(), "has_role(User:alice, _)");
    EXPECT_EQ((*two)[1].predicate, "p");
    auto dup = cli::client::read_facts_response(answer(R"([{"predicate":"p","predicate":"q","args":[]}])"));
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().chain_text().find("duplicate field `predicate`"), std::string::npos);
}

// An error body needs a "message" that is a string; other keys are ignored.
TEST(Decoders, ErrorBodies) {
    auto ok = cli::client::read_api_error_body(answer(R"({"message":"nope","code":7})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->message, "nope");
    for (const char* bad : {"{}", "", R"({"message":3})", "[]"})
        EXPECT_FALSE(cli::client::read_api_error_body(answer(bad))) << bad;
}

TEST(Decoders, StatusAnswersTryTheBareResultFirst) {
    auto bare =
        cli::client::read_diff_facts_status_response(answer(R"({"type":"counts","fact_types":[[],false]})"));
    ASSERT_TRUE(bare) << bare.error().chain_text();
    EXPECT_TRUE(std::holds_alternative<df::DiffResponse>(bare->value));

    auto pending = cli::client::read_diff_facts_status_response(answer(R"({"status":"pending","key":"k1"})"));
    ASSERT_TRUE(pending) << pending.error().chain_text();
    // std::get throws if the reader chose the other alternative, so this line also checks the
    // choice.
    const auto& v2 = std::get<df::DiffFactsStatusV2>(pending->value);
    EXPECT_EQ(v2.status, df::DiffFactsStatus::Pending);
    EXPECT_EQ(v2.key, "k1");

    // The first body has an unknown status word, the second lacks the key. Neither form fits, so
    // both give the same general text, which does not tell which field was wrong.
    for (const char* bad : {R"({"status":"running","key":"k"})", R"({"status":"pending"})"}) {
        auto got = cli::client::read_diff_facts_status_response(answer(bad));
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().chain_text(),
                  "error decoding response body\n\nCaused by: data did not match any variant "
                  "of untagged enum DiffFactsStatusResponse");
    }
    // Broken JSON is reported with the parser's own cause and not as a mismatch of the variants.
    auto syntax = cli::client::read_diff_facts_status_response(answer("{"));
    ASSERT_FALSE(syntax);
    EXPECT_NE(syntax.error().chain_text().find("EOF while parsing"), std::string::npos);
}

} // namespace
