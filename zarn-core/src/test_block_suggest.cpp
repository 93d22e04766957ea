// Fact suggestions for a failing test: which setup facts the asserted query can use, and which facts
// would still have to be added, with object ids taken from the setup where the plan leaves them open.

#include <map>

#include <fmt/format.h>

#include "plans_log.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/qe/reify.hpp"
#include "zarn_core/test_block.hpp"
#include "zarn_core/text.hpp"
#include "zarn_core/zarn.hpp"

namespace zarn_core::test_block {

namespace {

using bindings::Bindings;
using bindings::FactArg;
using qe::State;
using qe::query::QueryResult;

// Type name -> ids, ordered so that the smallest id is handed out first and logs read the same on
// every run.
using Literals = std::map<std::string, std::set<std::string>>;

std::string debug_literals(const Literals& literals) {
    std::string out = "{";
    bool first = true;
    for (const auto& [type, ids] : literals) {
        out += first ? "" : ", ";
        first = false;
        out += fmt::format("\"{}\": {{", type);
        bool first_id = true;
        for (const auto& id : ids) {
            out += first_id ? "" : ", ";
            first_id = false;
            out += fmt::format("\"{}\"", id);
        }
        out += "}";
    }
    return out + "}";
}

// Costly arguments are passed as `log::lazy(...)`: they are built only for an event that is written.
template <class... Args> void log_at(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (log::enabled(level, plans_log::kTestBlockTarget)) {
        log::event(level, plans_log::kTestBlockTarget, "{}",
                   plans_log::field(fmt::format(format, std::forward<Args>(args)...)));
    }
}

bool same_entry(const qe::rules::CacheEntry& a, const qe::rules::CacheEntry& b) {
    if (a.noms != b.noms || a.recursive != b.recursive || a.results.size() != b.results.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.results.size(); ++i) {
        if (!(a.results.get()[i] == b.results.get()[i])) {
            return false;
        }
    }
    return true;
}

// Whether applying a fact left the result as it was.
bool unchanged(const QueryResult& now, const QueryResult& before) {
    if (now.noms != before.noms || now.states.size() != before.states.size() ||
        now.table.size() != before.table.size()) {
        return false;
    }
    for (std::size_t i = 0; i < now.states.size(); ++i) {
        if (!(now.states[i] == before.states[i])) {
            return false;
        }
    }
    for (const auto& [key, entry] : now.table) {
        const auto* old = before.table.find(key);
        if (old == nullptr || !same_entry(entry, *old)) {
            return false;
        }
    }
    return true;
}

// Plans of every state that can be expressed as one; validation problems other than cancellation are
// ignored.
std::expected<qe::reify::Reified, ZarnError> plans_skipping_errors(QueryResult result) {
    auto outcome = qe::query::validate_but_allow_errors_to_be_ignored(std::move(result));
    if (std::holds_alternative<qe::query::Fatal>(outcome)) {
        return std::unexpected(ZarnError(error::RuntimeError{error::RuntimeError::Cancelled{}}));
    }
    QueryResult valid = std::holds_alternative<qe::query::Valid>(outcome)
                            ? std::move(std::get<qe::query::Valid>(outcome).result)
                            : std::move(std::get<qe::query::Ignorable>(outcome).result);
    return qe::reify::reify_tables_skipping_errors(std::move(valid));
}

struct Candidate {
    std::set<Ast<Fact>> used;
    QueryResult result;
};

// At most the number of states applying `fact` to `result` makes, saturating above `cap`: a state with m
// calls the fact may satisfy gives at most 2^m - 1 states (every non-empty combination of them).
std::size_t application_bound(const QueryResult& result, const Fact& fact, std::size_t cap) {
    std::size_t total = 0;
    auto add_state = [&](const State& s) {
        std::size_t m = 0;
        for (const auto& f : s.facts) {
            m += f.predicate == fact.predicate && f.args.size() == fact.args.size() ? 1 : 0;
        }
        for (const auto& c : s.table_calls) {
            m += c.args.size() == fact.args.size() && c.key.table_name() == fact.predicate.view() ? 1 : 0;
        }
        // A state that keeps a satisfied table call also stays as it was.
        const std::size_t made = (m == 0    ? 0
                                  : m >= 63 ? cap + 1
                                            : (std::size_t{1} << m) - 1) +
                                 (s.table_calls.empty_list() ? 0 : 1);
        total = std::min(cap + 1, total + made);
    };
    for (const auto& s : result.states) {
        add_state(s);
    }
    for (const auto& [key, entry] : result.table) {
        for (const auto& s : entry.results) {
            add_state(s);
        }
    }
    return total;
}

// Every candidate result the setup facts can make, breadth first: each fact is offered to the
// candidates that existed before it. Candidates whose result has no state are left out, since neither
// they nor anything derived from them yield a plan. The search is bounded three ways, so that its work
// does not grow without limit with the number of setup facts: at most kMaxSuggestionCandidates
// candidates, no candidate with more states than the query itself may produce, and at most
// kMaxSuggestionStates states over all candidates. An application that could break a bound is not
// made.
std::vector<Candidate> search(QueryResult first, const std::vector<Ast<Fact>>& facts) {
    std::vector<Candidate> work;
    std::size_t total_states = first.states.size();
    work.push_back(Candidate{{}, std::move(first)});
    bool capped = false;
    for (const auto& fact : facts) {
        const std::size_t existing = work.size();
        for (std::size_t i = 0; i < existing; ++i) {
            if (work.size() >= kMaxSuggestionCandidates || total_states >= kMaxSuggestionStates) {
                capped = true;
                break;
            }
            const std::size_t room =
                std::min(kMaxSuggestionStatesPerCandidate, kMaxSuggestionStates - total_states);
            if (application_bound(work[i].result, *fact, room) > room) {
                capped = true;
                continue;
            }
            QueryResult next = work[i].result;
            next.apply_fact(*fact);
            if (next.states.empty() || unchanged(next, work[i].result)) {
                continue;
            }
            total_states += next.states.size();
            auto used = work[i].used;
            used.insert(fact);
            work.push_back(Candidate{std::move(used), std::move(next)});
        }
    }
    if (capped) {
        log_at(log::Level::Debug,
               "fact suggestion search stopped at its bounds ({} candidate results, {} states)", work.size(),
               total_states);
    }
    return work;
}

bool is_primitive(std::string_view type) {
    return type == "String" || type == "Integer" || type == "Boolean";
}

// The facts a plan of fact lookups still needs, with open ids filled in from `setup` (consumed as
// handed out).
std::set<Fact> missing_facts(const Bindings& plan, const std::vector<Ast<Fact>>& facts) {
    auto each_position = [&](auto&& f) {
        for (const auto& [ref, meta] : plan.facts) {
            for (std::uint64_t i = 0; i < meta.arity; ++i) {
                f(FactArg{ref, i});
            }
        }
    };

    Literals existing;
    std::map<FactArg, ConcreteValue> values;
    each_position([&](const FactArg& fa) {
        if (auto v = plan.get_arg_concrete_value(fa)) {
            if (const auto* lit = v->as_literal()) {
                existing[lit->tag.text()].insert(lit->id);
            }
            values.emplace(fa, std::move(*v));
        }
    });
    Literals setup;
    for (const auto& fact : facts) {
        for (const auto& arg : fact->args) {
            if (const auto* lit = arg.as_literal()) {
                auto it = existing.find(lit->tag.text());
                if (it == existing.end() || !it->second.contains(lit->id)) {
                    setup[lit->tag.text()].insert(lit->id);
                }
            }
        }
    }
    log_at(log::Level::Trace, "existing literals: {}", log::lazy([&] { return debug_literals(existing); }));
    log_at(log::Level::Trace, "setup fact literals: {}", log::lazy([&] { return debug_literals(setup); }));

    std::map<FactArg, FactArg> partners;
    std::map<FactArg, std::optional<std::string>> types;
    each_position([&](const FactArg& fa) {
        if (auto it = plan.fact_constraints.find(fa); it != plan.fact_constraints.end()) {
            for (const auto& c : it->second) {
                const auto* eq = std::get_if<bindings::Constraint::Equals>(&c.value);
                if (eq != nullptr && eq->operand.as_fact_arg() != nullptr) {
                    partners.emplace(fa, *eq->operand.as_fact_arg());
                    break;
                }
            }
        }
        if (plan.is_arg_free(fa)) {
            auto t = plan.get_arg_type(fa);
            types.emplace(fa, t ? std::optional<std::string>(*t) : std::nullopt);
        }
    });

    for (const auto& [fa, type] : types) {
        if (!type) {
            log_at(log::Level::Debug, "no type constraint for {}, skipping",
                   log::lazy([&] { return bindings::display(fa); }));
            continue;
        }
        log_at(log::Level::Trace, "inferring an ID for {} of type {} from setup facts: {}",
               log::lazy([&] { return bindings::display(fa); }), *type,
               log::lazy([&] { return debug_literals(setup); }));
        if (is_primitive(*type)) {
            log_at(log::Level::Debug, "type {} is primitive, skipping", *type);
            continue;
        }
        std::string id;
        if (auto it = setup.find(*type); it != setup.end() && !it->second.empty()) {
            id = *it->second.begin();
            it->second.erase(it->second.begin());
        } else {
            id = "my_" + text::ascii_lower(*type);
        }
        values.insert_or_assign(fa, ConcreteValue::literal(*type, std::move(id)));
    }

    for (const auto& [fa, partner] : partners) {
        if (auto it = values.find(partner); it != values.end()) {
            values.insert_or_assign(fa, it->second);
        } else {
            values.insert_or_assign(
                fa, ConcreteValue::string(fmt::format("{}.{}", bindings::display(fa.fact), fa.arg)));
        }
    }

    std::set<Fact> missing;
    for (const auto& [ref, meta] : plan.facts) {
        Fact fact{Symbol(meta.name), {}};
        fact.args.reserve(meta.arity);
        for (std::uint64_t i = 0; i < meta.arity; ++i) {
            const FactArg fa{ref, i};
            auto it = values.find(fa);
            fact.args.push_back(it != values.end()
                                    ? it->second
                                    : ConcreteValue::string(fmt::format("{}.{}", bindings::display(ref),
                                                                        bindings::display(fa))));
        }
        const bool in_setup =
            std::any_of(facts.begin(), facts.end(), [&](const Ast<Fact>& f) { return *f == fact; });
        if (!in_setup) {
            missing.insert(std::move(fact));
        }
    }
    return missing;
}

bool suggestible(const Bindings& plan) {
    if (!plan.negated_subqueries.empty()) {
        return false;
    }
    return std::none_of(plan.facts.begin(), plan.facts.end(), [](const auto& e) { return e.first.table; });
}

} // namespace

std::expected<std::set<Solution>, ZarnError> generate_solutions(const zarn::Zarn& zarn, Ast<Expression> term,
                                                                const std::vector<Ast<Fact>>& facts,
                                                                const kb::KnowledgeBase* kb) {
    auto run = [&](const kb::KnowledgeBase& k) {
        return qe::query::run_query(term, k, kSuggestionResultsLimit, std::nullopt);
    };
    auto first = kb != nullptr ? run(*kb) : zarn.with_kb(run);
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }

    std::set<Solution> out;
    for (auto& candidate : search(std::move(*first), facts)) {
        auto reified = plans_skipping_errors(std::move(candidate.result));
        if (!reified) {
            return std::unexpected(std::move(reified.error()));
        }
        for (const auto& plan : reified->plans) {
            if (!suggestible(plan)) {
                continue;
            }
            log_at(log::Level::Trace, "satisfy fact constraints for: {}",
                   log::lazy([&] { return bindings::display(plan); }));
            out.insert(Solution{candidate.used, missing_facts(plan, facts)});
        }
    }
    return out;
}

} // namespace zarn_core::test_block
