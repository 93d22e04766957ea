// The policy endpoints against the scripted fake: paths and flags, what counts as an answer, and the
// texts of failures.

#include <gtest/gtest.h>

#include <api/requests.hpp>
#include <cli/client/api_client.hpp>
#include <cli/client/policy_endpoints.hpp>
#include <cli/client/vek_api_impl.hpp>
#include <fake_service/fake_service.hpp>

#include "support.hpp"

namespace {

using cli::client::ApiClient;
using cli::client::RequestError;
using fake_service::Answer;
using fake_service::FakeService;
namespace vek_api_impl = cli::client::vek_api_impl;

// The two constants must be changed together: kPolicyJson is the exact body expected for kPolicy.
// In the raw string \n stays a backslash and an n, which is the JSON escape for the real newline
// in kPolicy.
const api::Policy kPolicy{"a.zarn", "actor User {}\n"};
constexpr const char* kPolicyJson = R"({"filename":"a.zarn","src":"actor User {}\n"})";

// All four flag combinations are tried. The query text is compared whole, so both the order and
// the lack of "=value" are fixed.
TEST(PostPolicy, FlagsTravelAsBareQueryKeysForceFirst) {
    FakeService fake;
    fake.on("POST", "/api/policy", Answer::json(204, ""));
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    struct Case {
        bool force, fail_fast;
        // Checked apart from the text, because with both flags off the request must have no query,
        // which an empty text alone would not show.
        bool has_query;
        std::string query;
    };
    const Case cases[] = {{false, false, false, ""},
                          {true, false, true, "force"},
                          {false, true, true, "fail_fast"},
                          {true, true, true, "force&fail_fast"}};
    for (const Case& c : cases) {
        // The fake lives through all cases, so the earlier request is cleared before only_request
        // is asked for this one.
        fake.clear_requests();
        EXPECT_TRUE(vek_api_impl::post_policy(client, kPolicy, c.force, c.fail_fast));
        const auto r = fake.only_request();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.has_query, c.has_query);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.body, kPolicyJson);
    }
}

// The error text is the body as received, whether it is JSON, empty or plain text. Nothing is
// decoded or added, so a caller who wants the message has to read it from the JSON.
TEST(PostPolicy, ARefusalIsTheBodyUnchanged) {
    FakeService fake;
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    struct Case {
        int status;
        std::string body;
    };
    // Each element names Case because a range-for over a braced list needs elements of one
    // deducible type. Every pass replaces the fake's answer for the same path, while the client
    // stays the same.
    for (const Case& c : {Case{422, R"({"message":"no"})"}, Case{500, ""}, Case{400, "plain text"}}) {
        fake.on("POST", "/api/policy", Answer::json(c.status, c.body));
        const auto stored = vek_api_impl::post_policy(client, kPolicy, false, false);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().kind, RequestError::Kind::Service);
        EXPECT_EQ(stored.error().text, c.body);
    }
}

TEST(PostPolicy, AnUnreachableServiceIsNotSent) {
    std::string url;
    {
        // The fake is destroyed at the end of this block, which leaves a well-formed url where
        // nothing answers. The url is copied out first, as it is needed after that.
        FakeService gone;
        url = gone.url();
    }
    ApiClient client = client_test::make_client(client_test::config_for(url));
    const auto stored = vek_api_impl::post_policy(client, kPolicy, false, false);
    ASSERT_FALSE(stored);
    // No answer came, so the kind is NotSent, in contrast to the Service kind of a refusal.
    // Callers can tell the two apart by it.
    EXPECT_EQ(stored.error().kind, RequestError::Kind::NotSent);
    EXPECT_NE(stored.error().text.find("error sending request"), std::string::npos) << stored.error().text;
}

TEST(TestPolicy, SendsThePolicyBareAndKeepsNoOffset) {
    FakeService fake;
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    // An offset held by the client is not sent, and the answer's is not kept.
    fake.on("POST", "/api/x", Answer::json(200, "{}").with_header("vekoffset", "held"));
    // Gives the client the offset "held". Without this step the later checks on the offset would
    // pass for a client that had none to send.
    ASSERT_TRUE(client.post_json("/api/x", kPolicy, true));
    fake.on("POST", "/api/test_policy",
            Answer::json(200, R"({"success":true,"tests":[],"errors":[]})").with_header("vekoffset", "new"));
    // Drops the setup request, so that the one read below is the policy test itself.
    fake.clear_requests();

    const auto result = vek_api_impl::test_policy(client, kPolicy, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->success);
    const auto r = fake.only_request();
    EXPECT_EQ(r.path, "/api/test_policy");
    EXPECT_EQ(r.query, "fail_fast");
    EXPECT_EQ(r.body, kPolicyJson);
    // The body is JSON, yet it goes out without a content type. The request id is still sent, so
    // not every header is left off.
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_FALSE(r.header("vekoffset"));
    EXPECT_TRUE(r.header("X-Request-ID"));
    // The answer carried "new"; the client must still hold the older value.
    EXPECT_EQ(client.consistency_offset().current(), "held");

    fake.clear_requests();
    ASSERT_TRUE(vek_api_impl::test_policy(client, kPolicy, false));
    EXPECT_FALSE(fake.only_request().has_query);
}

// Three outcomes: a 400 whose body reads as results is a success of the call with success set to
// false, a 400 that does not read as results is a decode error, and a 401 is a service error.
TEST(TestPolicy, FourHundredCarriesResultsOtherFailuresAreErrors) {
    FakeService fake;
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));

    fake.on("POST", "/api/test_policy", Answer::json(400, R"({"success":false,"tests":[],"errors":[]})"));
    const auto failed = vek_api_impl::test_policy(client, kPolicy, false);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_FALSE(failed->success);

    fake.on("POST", "/api/test_policy", Answer::json(400, R"({"message":"bad"})"));
    const auto undecodable = vek_api_impl::test_policy(client, kPolicy, false);
    ASSERT_FALSE(undecodable);
    // The whole text is compared: no cause follows it, and the service's message "bad" does not
    // reach the caller.
    EXPECT_EQ(undecodable.error(), "error decoding response body");

    fake.on("POST", "/api/test_policy",
            Answer::json(401, R"({"message":"who are you"})").with_header("X-Request-ID", "rid-1"));
    const auto refused = vek_api_impl::test_policy(client, kPolicy, false);
    ASSERT_FALSE(refused);
    // rfind with position 0 can match only at the start, so a result of 0 means the text begins
    // with these words. The request id comes from the answer's header.
    EXPECT_EQ(refused.error().rfind("Error from Vek Service (Request ID: rid-1):\nwho are you", 0), 0u)
        << refused.error();
}

// A missing key and a null both give no policy. A null filename is different: the policy is there
// and only its name is absent. Unknown keys are ignored.
TEST(GetPolicy, NullOrAbsentMeansNoPolicyAndDuplicateKeysDoNotDecode) {
    FakeService fake;
    ApiClient client = client_test::make_client(client_test::config_for(fake.url()));
    struct Case {
        std::string body;
        std::optional<api::Policy> policy;
    };
    const Case cases[] = {
        {"{}", std::nullopt},
        {R"({"policy":null})", std::nullopt},
        {R"({"policy":{"filename":null,"src":"x"},"other":1})", api::Policy{std::nullopt, "x"}},
    };
    for (const Case& c : cases) {
        fake.on("GET", "/api/policy", Answer::json(200, c.body));
        const auto result = vek_api_impl::get_policy(client);
        ASSERT_TRUE(result) << c.body << ": " << result.error();
        EXPECT_EQ(result->policy, c.policy) << c.body;
    }
    // Both values are null and would be fine alone, so the repeated key is the only reason for the
    // failure.
    fake.on("GET", "/api/policy", Answer::json(200, R"({"policy":null,"policy":null})"));
    const auto duplicate = vek_api_impl::get_policy(client);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().rfind("error decoding response body", 0), 0u) << duplicate.error();
}

} // namespace
