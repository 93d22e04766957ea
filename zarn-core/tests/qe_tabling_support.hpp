/*
 * Takes a test from policy text to comparable strings. A test first calls load, which parses,
 * registers and compiles the rules in one step, then passes the knowledge base to run, which
 * parses the query through term and solves it; values_of then validates the result and reads one
 * variable from it. The shape overloads stand apart from that path and recurse through a goal tree
 * to print it. Failures in load, term and run are recorded with ADD_FAILURE, which doesn't stop
 * the test, so each still returns something to its caller, while values_of puts an error into the
 * returned text.
 */
#pragma once
// Policies for the tabling tests: parse, register the rules, compile; queries written as rule bodies; and
// a compact printed form of goals that leaves out variable identities.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/query.hpp"

namespace qe_tabling {

using namespace zarn_core;
using namespace zarn_core::qe;

enum class Facts { None, AllButAllow, All };

// The rules of `policy` (and, with `default_allow`, the two built-in allow rules) compiled into a
// knowledge base whose queries may fetch stored facts as `facts` says (with Facts::None, those of `only`).
inline std::shared_ptr<KnowledgeBase> load(std::string_view policy, Facts facts = Facts::None,
                                           bool default_allow = false,
                                           std::initializer_list<std::string> only = {}) {
    auto kb = std::make_shared<KnowledgeBase>();
    // Runs once for the policy and, if asked, again for the built-in rules, so the policy's rules
    // are inserted first. Text that doesn't parse adds no rules, but what an earlier run inserted
    // stays.
    auto add = [&](std::string_view text) {
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{std::string(text), std::nullopt});
        if (!lines) {
            ADD_FAILURE() << "policy does not parse: " << text;
            return;
        }
        for (const auto& line : *lines) {
            // Parsed lines that aren't rules are passed over without a failure. Each rule is
            // copied into shared ownership because the parsed lines end with this call.
            if (const auto* r = line.get_if<zarn_ast::Rule>())
                kb->rules.insert_def(std::make_shared<const zarn_ast::Rule>(*r));
        }
    };
    add(policy);
    if (default_allow)
        add(zarn_ast::parser::default_allow_rules);
    // Only Facts::None reads `only`; the other two modes ignore it. With the default empty list,
    // None names no fact at all.
    switch (facts) {
    case Facts::None:
        kb->include_facts.value = kb::IncludeFacts::Only{{only.begin(), only.end()}};
        break;
    case Facts::AllButAllow:
        kb->include_facts.value = kb::IncludeFacts::AllExceptAllow{};
        break;
    case Facts::All:
        kb->include_facts.value = kb::IncludeFacts::All{};
        break;
    }
    auto compiled = kb->compile_rules();
    // The knowledge base is returned even after a failed compile, so later expectations in the
    // same test may fail as a consequence.
    if (!compiled)
        ADD_FAILURE() << "compile_rules failed: " << compiled.error().to_string();
    return kb;
}

// The body of `q(...) if <text>;` as a query term.
inline zarn_ast::Ast<zarn_ast::Expression> term(std::string_view text) {
    // The parser is given whole policy lines, so the query is wrapped as one: "one(a)" becomes
    // "q() if one(a);". The text must therefore not bring its own closing semicolon.
    auto lines =
        zarn_ast::parser::parse_lines(zarn_ast::Source{fmt::format("q() if {};", text), std::nullopt});
    // The order matters: front() may be reached only after the parse succeeded and gave at least
    // one line.
    if (!lines || lines->empty() || !lines->front().get_if<zarn_ast::Rule>()) {
        ADD_FAILURE() << "query does not parse: " << text;
        return zarn_ast::into_ast(zarn_ast::Expression::boolean(false));
    }
    return lines->front().get_if<zarn_ast::Rule>()->body;
}

// Compact goal text: variables by name, rule calls as "Call#{id}[args]".
inline std::string shape(const Goal& g);
inline std::string shape(const Val& v) {
    return val::display(v);
}
inline std::string shape(const Goal& g) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, goals::Unify>) {
                return fmt::format("Unify({}, {})", shape(x.left), shape(x.right));
            } else if constexpr (std::is_same_v<T, goals::Compare>) {
                return fmt::format("Compare({} {} {})", shape(x.left), goal::display(x.op), shape(x.right));
            } else if constexpr (std::is_same_v<T, goals::Matches>) {
                return fmt::format("Matches({}, {})", shape(x.value), x.type_.view());
            } else if constexpr (std::is_same_v<T, goals::In>) {
                std::string items;
                for (const auto& v : x.values)
                    items += (items.empty() ? "" : ", ") + shape(v);
                return fmt::format("In({}, [{}])", shape(x.value), items);
            } else if constexpr (std::is_same_v<T, goals::And>) {
                return fmt::format("And({}, {})", shape(*x.left), shape(*x.right));
            } else if constexpr (std::is_same_v<T, goals::Or>) {
                // A call's rule alternatives read as the alternatives they stand for.
                std::string alts;
                // Nested RuleCalls are flattened into this list, while a nested Or keeps its own
                // parentheses. RuleCalls prints as "Or(...)", so three characters are cut from the
                // front and one from the back: "Or(Pass)" has 8 characters, and substr(3, 4)
                // leaves "Pass". Changing the RuleCalls text below means changing these offsets
                // too.
                for (const auto& a : x.goals) {
                    std::string one = shape(*a);
                    if (a->kind() == GoalKind::RuleCalls)
                        one = one.substr(3, one.size() - 4);
                    alts += (alts.empty() ? "" : ", ") + one;
                }
                return fmt::format("Or({})", alts);
            } else if constexpr (std::is_same_v<T, goals::RuleCalls>) {
                std::string alts;
                for (std::size_t k = 0; k < x.rules->size(); ++k)
                    alts += (alts.empty() ? "" : ", ") + shape(*goals::alternative(x, k));
                return fmt::format("Or({})", alts);
            } else if constexpr (std::is_same_v<T, goals::Not>) {
                // The variables listed on the goal go in the brackets, as in "Not[x](Unify(x,
                // y))"; with none listed the brackets stay, empty.
                std::string vars;
                for (const auto& v : x.vars)
                    vars += (vars.empty() ? "" : ", ") + v.name();
                return fmt::format("Not[{}]({})", vars, shape(*x.goal));
            } else if constexpr (std::is_same_v<T, goals::Call>) {
                std::string args;
                for (const auto& v : x.args)
                    args += (args.empty() ? "" : ", ") + shape(v);
                return fmt::format("Call#{}[{}]", x.rule_id, args);
            } else if constexpr (std::is_same_v<T, goals::Fact>) {
                // A fact bound to a call's arguments reads as the conjunctions it stands for.
                if (x.bound)
                    return shape(*goals::expanded(x));
                // Reached only for an unbound fact, whose arguments are variables and print by
                // name; StaticFact below holds values, which go through shape.
                std::string args;
                for (const auto& v : x.args)
                    args += (args.empty() ? "" : ", ") + v.name();
                return fmt::format("Fact {}({})", x.predicate.view(), args);
            } else if constexpr (std::is_same_v<T, goals::StaticFact>) {
                std::string args;
                for (const auto& v : x.args)
                    args += (args.empty() ? "" : ", ") + shape(v);
                return fmt::format("Static#{} {}({})", x.table.index, x.predicate.view(), args);
            } else if constexpr (std::is_same_v<T, goals::Pass>) {
                return "Pass";
            } else {
                // Catches every kind without a branch above, so a new goal kind needs its own
                // branch or it prints as Fail.
                return "Fail";
            }
        },
        g.v);
}

// Runs a query and fails the test when it errs.
inline query::QueryResult run(const KnowledgeBase& kb, std::string_view text,
                              std::optional<std::size_t> results_limit = std::nullopt) {
    auto r = query::run_query(term(text), kb, results_limit, std::nullopt);
    if (!r) {
        ADD_FAILURE() << "query failed: " << r.error().to_string();
        return {};
    }
    // The result is a local wrapped in r, so without the explicit move it would be copied.
    return std::move(*r);
}

// The sorted values of `name` over all solutions, as policy text, or "any".
inline std::string values_of(const query::QueryResult& r, std::string_view name) {
    // The search doesn't stop at a match, so if several variables share the name, the last one is
    // read. The pointer refers into r.noms and stays valid because r outlives the call.
    const Nom* nom = nullptr;
    for (const auto& n : r.noms) {
        if (n.name() == name)
            nom = &n;
    }
    if (!nom)
        return "<no such variable>";
    auto v = query::validate(r);
    if (!v)
        return "invalid: " + v.error().message();
    auto vals = v->values_for_var(*nom);
    if (!vals)
        return "error: " + vals.error().message();
    // No set of values means the variable is unconstrained and gives "any". An empty set is
    // different and gives an empty string, as for x in "x = 1 and not x = 1".
    if (!*vals)
        return "any";
    std::string out;
    // Values are joined by single spaces in the order the set yields them, such as "1 2"; nothing
    // is sorted here.
    for (const auto& c : **vals)
        out += (out.empty() ? "" : " ") + zarn_ast::formatting::display(c);
    return out;
}

} // namespace qe_tabling
