// Policy tests run from the editor: the code lens on each test block, and the outcome of each assertion
// as a diagnostic at the assertion.
#include <fmt/format.h>

#include "api/policy_tests.hpp"
#include "features.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_lsp {

namespace {

using zarn_core::test_block::AssertionOutcome;
using zarn_core::test_block::QueryAssertion;

constexpr std::string_view kAssertionSucceeded = "Assertion succeeded";
constexpr std::string_view kAssertionFailed = "Assertion failed";
// A value that would start beyond this column goes on a new line; one that starts at 79 stays and
// may run past it.
constexpr std::size_t kAcceptDiffColumns = 79;

// The returned reference points into `assertion`. The last std::get throws for an alternative
// other than AssertNot, so a new kind of assertion needs its own branch here.
const zarn_ast::SourceInfo& assertion_place(const zarn_core::test_block::Assertion& assertion) {
    using A = zarn_core::test_block::Assertion;
    if (const auto* q = std::get_if<QueryAssertion>(&assertion.value))
        return q->source_info;
    if (const auto* a = std::get_if<A::Assert>(&assertion.value))
        return a->fact.source_info;
    return std::get<A::AssertNot>(assertion.value).fact.source_info;
}

// The values a failed query produced, written over the assertion's expected values.
std::optional<protocol::CodeAction> accept_diff(ServerState& state, const std::string& test_name,
                                                const QueryAssertion& query,
                                                const std::set<zarn_ast::ConcreteValue>& values) {
    // The caller must have checked that query.expected is set. Without a location there is nowhere
    // to write the edit, so no action is offered.
    auto location = state.locator.get_location(query.expected->source_info);
    if (!location)
        return std::nullopt;
    std::size_t column = location->range.start.character;
    std::string joined;
    std::size_t left = values.size();
    for (const auto& value : values) {
        if (column > kAcceptDiffColumns) {
            joined += "\n    ";
            column = 0;
        }
        const std::string text = zarn_ast::formatting::to_policy_text(value);
        joined += text;
        column += text.size();
        // Counts down so that the last value gets no separator: two values written as 1 and 2 join
        // as `1, 2`, and an empty set leaves `joined` empty.
        if (--left > 0) {
            joined += ", ";
            column += 1;
        }
    }
    std::map<std::string, std::vector<protocol::TextEdit>> changes;
    // The edit writes the variable as well as the list: for a variable x and the values 1 and 2
    // the new text is `x in [1, 2]`.
    changes[location->uri].push_back(
        protocol::TextEdit{location->range, fmt::format("{} in [{}]", query.variable, joined)});
    // An LSP client applies the edit first and then runs the command, so accepting the values also
    // asks for the test to be run again.
    return protocol::CodeAction{
        .title = "Accept diff",
        .kind = "quickfix",
        .edit = protocol::WorkspaceEdit{.changes = std::move(changes)},
        .command = run_test_command(state, test_name),
    };
}

} // namespace

protocol::Command run_test_command(const ServerState& state, const std::string& test_name) {
    // The test name is the last argument, which is where execute_command looks for it.
    return protocol::Command{"Run Test", state.command_id(kRunTest), std::vector<Json>{Json(test_name)}};
}

std::vector<protocol::CodeLens> test_code_lenses(ServerState& state, const std::string& uri) {
    std::vector<protocol::CodeLens> lenses;
    state.loaded_zarn->with_kb([&](const zarn_core::KnowledgeBase& kb) {
        for (const auto& test : kb.tests) {
            // Tests without a known location get no lens. The URI is compared as plain text, so it
            // must be spelled as the locator spells it.
            auto location = state.locator.get_location(test.source_info);
            if (!location || location->uri != uri)
                continue;
            lenses.push_back(protocol::CodeLens{location->range, run_test_command(state, *test->name)});
        }
    });
    return lenses;
}

TestRunResult run_test(ServerState& state, const zarn_core::test_block::TestBlock& test) {
    // Needs a loaded policy; execute_command gets here only with a test block it took from one.
    const zarn_core::Zarn& zarn = *state.loaded_zarn;
    const auto results = zarn.run_test(zarn_ast::into_ast(zarn_core::test_block::TestBlock(test)));
    TestRunResult run;
    // Has a loop of its own because the one below skips assertions without a location, and a
    // failed one of those must still make the run fail.
    for (const auto& [assertion, outcome] : results)
        run.passed = run.passed && outcome.passed();
    // Made once, before the loop, and shared by the failed assertions of this run.
    const auto copy = zarn.copy_of_kb_with_all_facts_except_rules();
    const std::string& name = *test.name;

    for (const auto& [assertion, outcome] : results) {
        auto location = state.locator.get_location(assertion_place(assertion));
        if (!location)
            continue;
        protocol::Diagnostic d{.range = location->range, .source = std::string(protocol::kSource)};
        std::visit(
            [&](const auto& o) {
                using O = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<O, AssertionOutcome::Passed>) {
                    d.severity = protocol::kSeverityHint;
                    d.message = kAssertionSucceeded;
                } else if constexpr (std::is_same_v<O, AssertionOutcome::Failed>) {
                    d.severity = protocol::kSeverityError;
                    d.message = kAssertionFailed;
                    auto suggest = [&](const zarn_core::KnowledgeBase& kb) {
                        return api::policy_tests::get_test_suggestions(zarn, test, assertion, kb);
                    };
                    // Without the copy the search runs on the loaded knowledge base itself.
                    const auto suggestions = copy ? suggest(*copy) : zarn.with_kb(suggest);
                    // LSP clients hand `data` back with a later codeAction request, so the
                    // suggestions found here travel with the diagnostic.
                    protocol::TestSuggestions data{location->uri, name, {}};
                    for (const auto& set : suggestions)
                        data.suggestions.emplace_back(set.begin(), set.end());
                    d.data = protocol::to_json(data);
                } else if constexpr (std::is_same_v<O, AssertionOutcome::Error>) {
                    d.severity = protocol::kSeverityError;
                    d.message = o.message;
                } else {
                    // An outcome of any other type lands here and must have `message` and
                    // `values`, or this will not compile.
                    d.severity = protocol::kSeverityError;
                    d.message = o.message;
                    const auto* query = std::get_if<QueryAssertion>(&assertion.value);
                    // The accept action needs a query with an expected part and the values it
                    // produced; otherwise the diagnostic carries the message alone.
                    if (query && query->expected && o.values)
                        if (auto action = accept_diff(state, name, *query, *o.values))
                            d.data = protocol::to_json(*action);
                }
            },
            outcome.value);
        run.diagnostics[location->uri].push_back(std::move(d));
    }
    return run;
}

} // namespace zarn_lsp
