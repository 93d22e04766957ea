// Setup-block edits proposed for a failed fact assertion of a policy test, chosen from the solutions of
// the test engine's search and put in a fixed order of preference.

#include "api/policy_tests.hpp"

#include "base/log.hpp"
#include "policy_tests/deletion_order.hpp"

#include "zarn_ast/facts.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_ast/position.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"
#include "zarn_core/zarn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <compare>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace api::policy_tests {

namespace {

using zarn_ast::Ast;
using zarn_ast::Fact;
using zarn_ast::SourceInfo;
using zarn_core::test_block::Assertion;
using zarn_core::test_block::Solution;

constexpr std::string_view kTarget = "api::policy_tests";

Position position_in(std::string_view text, std::size_t offset) {
    // Setup fact spans lie within their own text; clamping only guards that invariant.
    const auto [row, column] = *zarn_ast::lexer::try_loc_to_pos(text, std::min(offset, text.size()));
    return {row, column};
}

Location location_of_span(const SourceInfo::Parser& span) {
    return {position_in(span.source->src, span.left), position_in(span.source->src, span.right)};
}

// Spans ordered by source (no file name first, then by name, then by text), then start, then end.
std::strong_ordering compare_spans(const SourceInfo::Parser& a, const SourceInfo::Parser& b) {
    if (a.source != b.source) {
        if (auto c = *a.source <=> *b.source; c != 0)
            return c;
    }
    if (auto c = a.left <=> b.left; c != 0)
        return c;
    return a.right <=> b.right;
}

std::vector<Suggestion> without_later_duplicates(std::vector<Suggestion> suggestions) {
    std::set<Suggestion> seen;
    std::vector<Suggestion> out;
    out.reserve(suggestions.size());
    for (auto& s : suggestions)
        if (seen.insert(s).second)
            out.push_back(std::move(s));
    return out;
}

std::set<Solution> search(const zarn_core::Zarn& zarn, const Ast<Fact>& goal,
                          const zarn_core::test_block::TestBlock& test, const zarn_core::KnowledgeBase& kb) {
    auto solutions = zarn_core::test_block::generate_solutions(zarn, zarn_ast::facts::to_expression(goal),
                                                               test.facts, &kb);
    // A failed search proposes nothing; the test run has already reported what went wrong.
    return solutions ? std::move(*solutions) : std::set<Solution>{};
}

// ---- Facts to add ----

std::vector<Suggestion> additions(const zarn_core::Zarn& zarn, const zarn_core::test_block::TestBlock& test,
                                  const Ast<Fact>& goal, const zarn_core::KnowledgeBase& kb) {
    // Added facts go into the setup block, which spans from its first fact to its last.
    const SourceInfo::Parser* first = nullptr;
    const SourceInfo::Parser* last = nullptr;
    for (const auto& fact : test.facts) {
        const auto* span = fact.source_info.span();
        if (span == nullptr)
            continue;
        if (first == nullptr || compare_spans(*span, *first) < 0)
            first = span;
        if (last == nullptr || compare_spans(*span, *last) >= 0)
            last = span;
    }
    if (first == nullptr)
        return {};
    const Location setup_block_location{position_in(first->source->src, first->left),
                                        position_in(last->source->src, last->right)};

    const auto solutions = search(zarn, goal, test, kb);

    struct Ranked {
        std::size_t permissions;
        const Solution* solution;
    };
    std::vector<Ranked> ranked;
    ranked.reserve(solutions.size());
    for (const auto& s : solutions) {
        const auto permissions =
            static_cast<std::size_t>(std::count_if(s.missing.begin(), s.missing.end(), [](const Fact& f) {
                return f.predicate == "has_permission";
            }));
        ranked.push_back({permissions, &s});
    }
    // Fewest permissions to grant first; then the solutions that rely on more of the setup and need
    // more facts; then the greater sets first.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        const Solution& x = *a.solution;
        const Solution& y = *b.solution;
        if (a.permissions != b.permissions)
            return a.permissions < b.permissions;
        if (x.used.size() != y.used.size())
            return x.used.size() > y.used.size();
        if (x.missing.size() != y.missing.size())
            return x.missing.size() > y.missing.size();
        if (auto c = x.used <=> y.used; c != 0)
            return c > 0;
        return (x.missing <=> y.missing) > 0;
    });

    std::vector<Suggestion> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) {
        Suggestion s;
        for (const auto& fact : r.solution->missing)
            s.insert(SetupFactAdjustment::add(facts::ConcreteFact::from(fact), setup_block_location));
        out.push_back(std::move(s));
    }
    return without_later_duplicates(std::move(out));
}

// ---- Setup facts to delete ----

std::string debug_solutions(const std::set<Solution>& solutions) {
    std::string out = "{";
    bool first_solution = true;
    for (const auto& s : solutions) {
        out += first_solution ? "" : ", ";
        first_solution = false;
        out += "Solution { used: {";
        bool first = true;
        for (const auto& f : s.used) {
            out += first ? "" : ", ";
            first = false;
            out += zarn_ast::formatting::display(*f);
        }
        out += "}, inferred: {";
        first = true;
        for (const auto& f : s.missing) {
            out += first ? "" : ", ";
            first = false;
            out += zarn_ast::formatting::display(f);
        }
        out += "} }";
    }
    return out + "}";
}

std::vector<Suggestion> deletions(const zarn_core::Zarn& zarn, const zarn_core::test_block::TestBlock& test,
                                  const Ast<Fact>& goal, const zarn_core::KnowledgeBase& kb) {
    const auto solutions = search(zarn, goal, test, kb);
    base::log::trace(kTarget, "suggested_fact_deletions: solutions: {}",
                     base::log::lazy([&] { return debug_solutions(solutions); }));

    // Only solutions that hold with the setup alone can be broken by deleting from it.
    bool any_kept = false;
    std::set<Ast<Fact>> used;
    for (const auto& s : solutions) {
        if (!s.missing.empty())
            continue;
        any_kept = true;
        used.insert(s.used.begin(), s.used.end());
    }
    if (!any_kept)
        return {};

    // A setup fact without a place in the text cannot be deleted: no deletion set includes it.
    std::vector<SetupFactAdjustment> removals;
    for (const auto& fact : used)
        if (const auto* span = fact.source_info.span())
            removals.push_back(
                SetupFactAdjustment::remove(facts::ConcreteFact::from(*fact), location_of_span(*span)));
    return ordered_deletions(std::move(removals), kMaxDeletionSuggestions);
}

} // namespace

std::vector<Suggestion> get_test_suggestions(const zarn_core::Zarn& zarn,
                                             const zarn_core::test_block::TestBlock& test,
                                             const Assertion& assertion, const zarn_core::KnowledgeBase& kb) {
    if (const auto* a = std::get_if<Assertion::Assert>(&assertion.value))
        return additions(zarn, test, a->fact, kb);
    if (const auto* a = std::get_if<Assertion::AssertNot>(&assertion.value))
        return deletions(zarn, test, a->fact, kb);
    return {};
}

} // namespace api::policy_tests
