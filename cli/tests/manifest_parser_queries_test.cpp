/*
 * Checks how queries parsed from a manifest become the service's query types, and which error a
 * malformed one gives. The first test feeds well-formed values to to_preview_query and looks
 * inside the variant it returns. The second gives rule-breaking values to checked_preview_query,
 * then takes the longer path from YAML text through read_manifest to preview_queries, where the
 * error also gains the query's number and name.
 */
#include "policy_preview/preview_queries.hpp"

#include <gtest/gtest.h>

namespace {

using namespace cli::policy_preview::manifest_parser;

TEST(ManifestQueries, CorrespondToServiceQueries) {
    const auto list = to_preview_query(ManifestListQuery{"User", "1", "read", " Repo "});
    const auto& l = std::get<api::ListQuery>(list.value);
    // Blanks around a name are kept; conversion does not trim.
    EXPECT_EQ(l.resource_type, " Repo ");
    EXPECT_TRUE(l.context_facts.empty());
    EXPECT_FALSE(l.page_size.has_value());
    EXPECT_FALSE(l.page_token.has_value());

    const auto authorize = to_preview_query(ManifestAuthorizeQuery{"User", "1", "read", "Repo", "r"});
    const auto& a = std::get<api::AuthorizeQuery>(authorize.value);
    EXPECT_EQ(a.resource_id, "r");
    EXPECT_FALSE(a.explain);
    EXPECT_FALSE(a.include_all_facts);

    EXPECT_EQ(to_preview_query(ManifestActionsQuery{"User", "1", "Repo", "r"}).query_type(), "actions");

    const auto allow = to_preview_query(ManifestEvaluateQuery{{"allow"}, {}, {}});
    const auto& q = std::get<api::query::Query>(allow.value);
    EXPECT_EQ(q.predicate, (api::query::RuleCall{"allow", {}}));
    EXPECT_TRUE(q.calls.empty());
    EXPECT_TRUE(q.constraints.empty());

    ManifestEvaluateQuery eval;
    // The first element of a predicate or call is its name and the rest are arguments, so
    // {"has_role", "u", "r"} must become RuleCall{"has_role", {"u", "r"}}.
    eval.predicate = {"has_role", "u", "r"};
    eval.calls.push_back({"member", "u"});
    eval.constraints["u"] = {"User", std::nullopt};
    eval.constraints["r"] = {"Role", std::vector<std::string>{"admin"}};
    const auto converted = to_preview_query(eval);
    const auto& e = std::get<api::query::Query>(converted.value);
    EXPECT_EQ(e.predicate, (api::query::RuleCall{"has_role", {"u", "r"}}));
    EXPECT_EQ(e.calls, (std::vector<api::query::RuleCall>{{"member", {"u"}}}));
    // Absent ids must stay absent instead of turning into an empty list.
    EXPECT_EQ(e.constraints.at("u").ids, std::nullopt);
    EXPECT_EQ(e.constraints.at("r").ids, std::vector<std::string>{"admin"});
}

TEST(ManifestQueries, ChecksAndMessages) {
    // Call indexes in these messages count from zero: in {{"a"}, {}} the empty call is at index 1.
    const struct {
        ManifestQuery query;
        std::string error;
    } cases[] = {
        {ManifestListQuery{"User", "", "read", ""}, "actor_id cannot be empty"},
        {ManifestActionsQuery{"User", "1", "Repo", ""}, "resource_id cannot be empty"},
        {ManifestEvaluateQuery{{}, {}, {}}, "predicate must have at least one element (the predicate name)"},
        {ManifestEvaluateQuery{{"p"}, {{"a"}, {}}, {}},
         "call at index 1 must have at least one element (the predicate name)"},
        {ManifestEvaluateQuery{{"p"}, {{"q", "x"}}, {}},
         "variable 'x' is used in predicate or calls but not defined in constraints"},
    };
    for (const auto& c : cases) {
        auto checked = checked_preview_query(c.query);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), c.error);
    }

    auto manifest = read_manifest(R"(queries:
  - {name: a, query_type: list, actor_type: User, actor_id: "1", action: read, resource_type: Repo}
  - {name: q, query_type: evaluate_query, predicate: []}
)");
    ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
    // Reading accepts the empty predicate; only this step refuses it. The entry at position 1 is
    // reported as #2, since query numbers count from one.
    auto queries = preview_queries(*manifest);
    ASSERT_FALSE(queries.has_value());
    EXPECT_EQ(message(queries.error()),
              "Query #2 ('q'): predicate must have at least one element (the predicate name)");

    // With the bad entry gone, the same manifest converts.
    manifest->queries.pop_back();
    queries = preview_queries(*manifest);
    ASSERT_TRUE(queries.has_value());
    EXPECT_EQ(queries->at(0).name, "a");
}

} // namespace
