/*
 * Pins down the JSON of a policy preview: the exact text of requests with their different kinds of
 * query, and the answers accepted or refused when results come back. Requests are built as values
 * and written out. Answers are assembled as text by three nested helpers, where stats makes one
 * timing block, side adds it to a query result, and answer pairs a current and a candidate side.
 * Tests can thus swap in a single result, good or bad, and leave the rest valid. Query results are
 * tagged by query_type, which may stand anywhere in its object.
 */
#include "api/preview.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace api;

TEST(PreviewRequestJson, WrittenForms) {
    // Absent values are written as null and empty lists as [], so query_timeout_ms is present even
    // when no timeout is set.
    PolicyPreviewRequest empty{"allow(_, _, _);", {}, std::nullopt};
    EXPECT_EQ(json::to_compact(empty),
              R"({"candidate_policy":"allow(_, _, _);","queries":[],"query_timeout_ms":null})");

    ListQuery list;
    list.actor_type = "User";
    list.actor_id = "1";
    list.action = "read";
    // The surrounding spaces are deliberate input: names are passed on as given, without trimming.
    list.resource_type = " Repo ";
    query::Query allow;
    allow.predicate = {"allow", {}};
    query::Query has_role;
    has_role.predicate = {"has_role", {"u", "r"}};
    has_role.calls = {{"member", {"u"}}};
    // An absent list of ids and an empty one are different values, written as null and []. The
    // entries are given as u, r but expected as r, u, since constraints are written in key order.
    has_role.constraints = {{"u", {"User", std::nullopt}}, {"r", {"Role", std::vector<std::string>{}}}};
    has_role.context_facts = {{"f", {{"User", "1"}}}};
    // Each query sits in its own braces, which wrap it in the type that holds any kind of query.
    // The kind shows up in the JSON as query_type, ahead of the query's own members.
    PolicyPreviewRequest request{"p", {{list}, {allow}, {has_role}}, 5000};

    EXPECT_EQ(
        json::to_compact(request),
        R"({"candidate_policy":"p","queries":[)"
        R"({"query_type":"list","actor_type":"User","actor_id":"1","action":"read","resource_type":" Repo ",)"
        R"("context_facts":[],"page_size":null,"page_token":null},)"
        R"({"query_type":"evaluate_query","predicate":["allow",[]],"calls":[],"constraints":{},"context_facts":[]},)"
        R"({"query_type":"evaluate_query","predicate":["has_role",["u","r"]],"calls":[["member",["u"]]],)"
        R"("constraints":{"r":{"type":"Role","ids":[]},"u":{"type":"User","ids":null}},)"
        R"("context_facts":[{"predicate":"f","args":[{"type":"User","id":"1"}]}]}],"query_timeout_ms":5000})");

    // Only one member is set, which shows that the others are still written, as empty strings and
    // an empty list.
    ActionsQuery actions;
    actions.actor_type = "User";
    EXPECT_EQ(json::to_pretty(PolicyPreviewRequest{"", {{actions}}, std::nullopt}), R"({
  "candidate_policy": "",
  "queries": [
    {
      "query_type": "actions",
      "actor_type": "User",
      "actor_id": "",
      "resource_type": "",
      "resource_id": "",
      "context_facts": []
    }
  ],
  "query_timeout_ms": null
})");
}

// The runs are JSON text and go in without quotes, so the caller passes a list such as
// "[250,300]". The skipped count and the three attempts are fixed.
std::string stats(const std::string& runs, int timeouts) {
    return R"({"successful_runs_ms":)" + runs + R"(,"timeout_count":)" + std::to_string(timeouts) +
           R"(,"skipped_count":0,"total_attempts":3})";
}

// The cold block has two runs and no timeouts, the warm block no runs and three timeouts. The
// unequal figures make a mix-up of the two visible.
std::string side(const std::string& result) {
    return R"({"result":)" + result + R"(,"timing":{"cold":)" + stats("[250,300]", 0) + R"(,"warm":)" +
           stats("[]", 3) + "}}";
}

// The result holds one comparison. The member "elapsed" is not part of the decoded record, so each
// answer built here also checks that unknown members are ignored.
std::string answer(const std::string& current, const std::string& candidate) {
    return R"({"results":[{"query_summary":"q","current_result":)" + side(current) +
           R"(,"candidate_result":)" + side(candidate) + R"(}],"elapsed":1})";
}

TEST(PreviewAnswerJson, Decodes) {
    const std::string tag_first =
        R"({"Success":{"result":{"query_type":"authorize","allowed":true,"explanation":null}}})";
    // With the tag at the end, the reader has seen the other members before it knows which type
    // they belong to, so it has to hold them until then. Both orders must give equal values.
    const std::string tag_last =
        R"({"Success":{"result":{"allowed":true,"explanation":null,"query_type":"authorize"}}})";
    auto first = json::from_bytes<PolicyPreviewResult>(answer(tag_first, R"({"Timeout":{"error":"slow"}})"));
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    auto last = json::from_bytes<PolicyPreviewResult>(answer(tag_last, R"({"Timeout":{"error":"slow"}})"));
    ASSERT_TRUE(last.has_value()) << last.error().to_string();
    EXPECT_EQ(*first, *last);

    const auto& comparison = first->results.at(0);
    // std::get throws when the value holds another alternative, so reaching the checks below
    // proves that the right kind was chosen.
    const auto& success = std::get<PreviewQueryRunResult::Success>(comparison.current_result.result.value);
    EXPECT_TRUE(std::get<AuthorizeResult>(success.result.value).allowed);
    EXPECT_EQ(std::get<PreviewQueryRunResult::Timeout>(comparison.candidate_result.result.value).error,
              "slow");
    // Counts are carried as given.
    EXPECT_TRUE(comparison.current_result.timing.warm.successful_runs_ms.empty());
    EXPECT_EQ(comparison.current_result.timing.warm.timeout_count, 3u);
    EXPECT_EQ(comparison.current_result.timing.cold.successful_runs_ms,
              (std::vector<std::uint64_t>{250, 300}));

    // The other kinds, and the array form of a preview result.
    for (const std::string result :
         {R"({"query_type":"list","results":["a"],"next_page_token":null})",
          R"({"query_type":"actions","results":["read"]})",
          R"({"query_type":"evaluate_query","results":[{"u":"1","r":null}]})", R"(["list",["a"],null])"}) {
        // Adds the result text to any failure in this round, as the shared assertion would not
        // tell the four forms apart.
        SCOPED_TRACE(result);
        // In the array form the tag comes first and the members follow in order, so
        // ["list",["a"],null] is a list result with no next page. The candidate side uses an array
        // too, with "later" as the error of Skipped.
        auto decoded = json::from_bytes<PolicyPreviewResult>(
            answer(R"({"Success":{"result":)" + result + "}}", R"({"Skipped":["later"]})"));
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    }
}

TEST(PreviewAnswerJson, ErrorTexts) {
    // A valid candidate side for the cases below, which leaves the current side as the one source
    // of error.
    const std::string skipped = R"({"Skipped":{"error":"x"}})";
    const struct {
        const char* label;
        std::string json;
        std::string error;
    } cases[] = {
        {"empty array", "[]", "invalid length 0, expected struct PolicyPreviewResult with 1 element"},
        {"not a record", "5", "invalid type: integer `5`, expected struct PolicyPreviewResult"},
        {"bare variant name", answer(R"("Timeout")", skipped),
         "invalid type: unit variant, expected struct variant"},
        {"lower-case variant", answer(R"({"success":{}})", skipped),
         "unknown variant `success`, expected one of `Success`, `Timeout`, `Skipped`"},
        {"empty variant array", answer(R"({"Timeout":[]})", skipped),
         "invalid length 0, expected struct variant PreviewQueryRunResult::Timeout with 1 element"},
        {"variant of wrong kind", answer(R"({"Skipped":5})", skipped),
         "invalid type: integer `5`, expected struct variant PreviewQueryRunResult::Skipped"},
        {"variant field missing", answer(R"({"Timeout":{"message":"x"}})", skipped), "missing field `error`"},
        {"unknown result kind", answer(R"({"Success":{"result":{"query_type":"lists"}}})", skipped),
         "unknown variant `lists`, expected one of `actions`, `authorize`, `evaluate_query`, `list`"},
        {"result without tag", answer(R"({"Success":{"result":{"results":[]}}})", skipped),
         "missing field `query_type`"},
        {"result as text", answer(R"({"Success":{"result":"list"}})", skipped),
         "invalid type: string \"list\", expected internally tagged enum PreviewResult"},
        {"held record error",
         answer(R"({"Success":{"result":{"query_type":"list","results":[1]}}})", skipped),
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto decoded = json::from_bytes<PolicyPreviewResult>(c.json);
        ASSERT_FALSE(decoded.has_value());
        // Compares the bare message, without the line and column that to_string may add, so the
        // cases do not depend on where the helpers place the result.
        EXPECT_EQ(decoded.error().message, c.error);
    }

    // Durations are unsigned 64-bit.
    std::string negative = answer(skipped, skipped);
    // Replaces the first match only, the cold runs of the current side. The 9 is the length of
    // "[250,300]"; if side() used other numbers, find would return npos and replace would throw.
    negative.replace(negative.find("[250,300]"), 9, "[-5]");
    // A negative number is an integer of the right type but out of range, hence "invalid value"
    // and not "invalid type".
    EXPECT_EQ(json::from_bytes<PolicyPreviewResult>(negative).error().message,
              "invalid value: integer `-5`, expected u64");
}

TEST(Preview, MillisecondForm) {
    EXPECT_EQ(format_ms(250), "250ms");
}

} // namespace
