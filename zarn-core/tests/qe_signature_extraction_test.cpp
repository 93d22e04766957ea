// Signature extraction from whole query results, checked against the straightforward reading: every state
// canonicalised in place and its variables resolved afterwards.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "load_helpers.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/optimizations.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/qe/signatures.hpp"

namespace {

using namespace zarn_core;
using namespace zarn_core::qe;
using SignatureSets = std::pair<std::set<Signature>, std::set<Signature>>;

Parameter resolved(const State& s, const Nom& n) {
    if (auto r = stream::resolve_val(s.sub, n))
        return Parameter::from(*r);
    return Parameter::free();
}

void reference_facts(const State& s, std::set<Signature>& out) {
    for (const auto& f : s.facts) {
        Signature sig{f.predicate.text(), {}};
        for (const auto& a : f.args)
            sig.parameters.push_back(resolved(s, a));
        out.insert(std::move(sig));
    }
    for (const auto& q : s.negated_subqueries)
        for (const auto& inner : q.states)
            reference_facts(inner, out);
}

SignatureSets reference_signatures(query::QueryResult result, std::string_view name) {
    auto valid = query::validate(std::move(result));
    EXPECT_TRUE(valid);
    if (!valid)
        return {};
    auto r = std::move(*valid);
    std::erase_if(r.states, [&](const State& s) { return is_tautological_for_query(s, name, r.noms); });
    for (auto& [k, e] : r.table.entries()) {
        auto states = e.results.take();
        std::erase_if(states, [&](const State& s) {
            return std::any_of(s.table_calls.begin(), s.table_calls.end(),
                               [&](const stream::TableCall& c) { return c.key == k; });
        });
        e.results.assign(std::move(states));
    }
    auto inlined = optimizations::inline_non_recursive_table_entries(std::move(r));
    EXPECT_TRUE(inlined);
    if (!inlined)
        return {};
    r = std::move(*inlined);

    SignatureSets out;
    for (auto& s : r.states) {
        s.canonicalize_substitutions(r.noms);
        Signature q{std::string(name), {}};
        for (const auto& a : r.call_args)
            q.parameters.push_back(a ? resolved(s, *a) : Parameter::free());
        out.second.insert(std::move(q));
        reference_facts(s, out.first);
    }
    return out;
}

// The reference's sets and the extraction's lists, in their order.
template <class Signatures> std::string text_of(const Signatures& sets) {
    std::string out;
    for (const auto& s : sets.first)
        out += "fact " + signatures::display(s) + "\n";
    for (const auto& s : sets.second)
        out += "query " + signatures::display(s) + "\n";
    return out;
}

// Queries every rule of the policy as the facade does and compares both readings, rule by rule. Returns
// the number of signatures found, so that a policy that yields nothing cannot pass unnoticed.
std::size_t expect_same_signatures(const std::string& policy) {
    Zarn zarn;
    // Warnings (untyped parameters, unused variables) are part of what is exercised here.
    for (const auto& d : zarn.diagnostic_load(load_test::sources({policy})))
        EXPECT_FALSE(d.is_error()) << load_test::brief(d);
    auto copy = zarn.copy_of_kb_with_all_facts();
    EXPECT_TRUE(copy);
    if (!copy)
        return 0;
    std::set<std::pair<std::string, std::size_t>> pairs;
    zarn.with_kb([&](const KnowledgeBase& kb) {
        for (const auto& rule : kb.rules.definitions)
            pairs.emplace(rule->name.text(), rule->params.size());
    });
    std::size_t found = 0;
    for (const auto& [name, arity] : pairs) {
        zarn_ast::Call call{zarn_ast::Symbol(name), {}};
        for (std::size_t k = 0; k < arity; ++k)
            call.args.push_back(zarn_ast::into_ast(zarn_ast::Value::variable(fmt::format("arg{}", k))));
        auto term = zarn_ast::into_ast(zarn_ast::Expression::call(std::move(call)));
        auto result = query::run_query(term, *copy, std::nullopt, std::nullopt);
        EXPECT_TRUE(result) << name;
        if (!result)
            continue;
        const SignatureSets expected = reference_signatures(*result, name);
        auto got = std::move(*result).extract_signatures(name);
        EXPECT_TRUE(got) << name;
        if (!got)
            continue;
        EXPECT_EQ(text_of(*got), text_of(expected)) << name << "/" << arity;
        found += got->first.size() + got->second.size();
    }
    return found;
}

TEST(SignatureExtraction, JoinedVariablesTypesAndNegations) {
    // Parameters joined to each other or to fact arguments in either direction, typed at either end of
    // the join, bound in some branches only, and facts read inside negations that share the parameters;
    // values of different kinds with the same text, each met in several answers.
    const std::string policy = R"(actor User {}
resource Org {}
same(a, b) if a = b;
same_typed(a: User, b) if a = b;
typed_later(a, b) if a = b and b matches User;
via_fact(a, b) if member(c, b) and c = a and a matches User;
fact_join(a, b, c) if link(a, x) and link(x, b) and x = c;
chain(a, b) if a = x and x = y and y = b and member(y, b);
bound_some(a, b) if (a = 1 and b = a) or (a = b and link(a, b)) or b = "s";
negated(u: User, o: Org) if member(u, o) and not banned(u, o) and not (link(u, x) and flag(x, true));
nested(u, o) if member(u, o) and not (link(u, x) and not (link(x, o) and flag(x, y) and y = u));
path(a, b) if link(a, b);
path(a, b) if link(a, x) and path(x, b);
uses_path(a: User, b) if path(a, b) and member(a, b);
kinds(a, b) if (a = 1 or a = "1" or a = true or a = "true") and (link(a, b) or flag(b, a));
)";
    EXPECT_GT(expect_same_signatures(policy), 0U);
}

TEST(SignatureExtraction, WideSignaturesThatDifferOnlyAtTheEnd) {
    // 24 parameters, the first 21 the same in every answer and the last three differing, and facts of one
    // name with 22, 23 and 24 arguments that agree as far as the shortest goes: the order must hold past
    // the first twenty positions, with a shorter signature before a longer one that it begins.
    std::vector<std::string> params;
    std::string body;
    for (int k = 0; k < 24; ++k) {
        params.push_back(fmt::format("a{}", k));
        if (k < 21)
            body += fmt::format("a{} = 1 and ", k);
    }
    const auto first = [&](std::size_t n) {
        return fmt::format("{}",
                           fmt::join(params.begin(), params.begin() + static_cast<std::ptrdiff_t>(n), ", "));
    };
    const std::string policy =
        fmt::format("wide({}) if {}(a21 = 1 or a21 = \"x\" or a21 = true) and (a22 = 2 or a22 = \"y\") and "
                    "(g({}) or g({}) or g({}));\n",
                    first(24), body, first(24), first(23), first(22));
    EXPECT_GT(expect_same_signatures(policy), 0U);
}

TEST(SignatureExtraction, ManySignaturesEachMetSeveralTimes) {
    // Hundreds of distinct query and fact signatures, each met in several answers, and facts of one name
    // whose arguments begin alike and end at different lengths: each must be kept once, in order, however
    // many of them are gathered.
    std::vector<std::string> a_values, b_values;
    for (int k = 0; k < 30; ++k)
        a_values.push_back(fmt::format("a = {}", k));
    for (int k = 0; k < 20; ++k)
        b_values.push_back(fmt::format("b = {}", k));
    b_values.push_back("b = 0");
    b_values.push_back("b = \"0\"");
    const std::string policy =
        fmt::format("many(a, b) if ({}) and ({}) and (g(a, b) or g(a) or g(a, b, a) or g(a, b));\n",
                    fmt::join(a_values, " or "), fmt::join(b_values, " or "));
    EXPECT_GT(expect_same_signatures(policy), 1000U);
}

TEST(SignatureExtraction, ExamplePolicy) {
    std::ifstream in(std::string(VEK_SOURCE_DIR) + "/examples/github.zarn");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_GT(expect_same_signatures(text.str()), 0U);
}

} // namespace
