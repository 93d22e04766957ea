// The memo tables of a result ordered by what they call, and the recursion shapes refused before plans.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "answer_summary.hpp"
#include "log.hpp"
#include "zarn_core/qe/dependency_graph.hpp"

namespace zarn_core::qe::rules {

namespace {

// Ends the process when the graph and the table disagree. Being noreturn, it lets visit use `it`
// after the lookup without another check.
[[noreturn]] void abort_with(const char* message) {
    std::fputs(message, stderr);
    std::fputs("\n", stderr);
    std::abort();
}

constexpr std::string_view kHelp =
    "If you need help rewriting your policy, ask the Vek team in the community chat: "
    "https://vek.cloud/community";
constexpr std::string_view kOneRuleAtATime =
    "To resolve this issue, try rewriting your rules so that they can only recurse on one rule at a time.";
// Logged by the mutual and the nonlinear recursion checks alike; the message they return to the
// caller is a different text.
constexpr std::string_view kSelfReferenceWarning =
    "tabled query self-references itself -- this would cause sqlite to return an error";

std::string debug_keys(const std::set<CacheKey>& keys) {
    std::string out = "{";
    bool first = true;
    for (const auto& k : keys) {
        out += first ? "" : ", ";
        first = false;
        out += debug(k);
    }
    return out + "}";
}

std::string debug_graph(const DependencyGraph& g) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, edges] : g) {
        out += first ? "" : ", ";
        first = false;
        out += debug(k) + ": " + debug_keys(edges);
    }
    return out + "}";
}

// Depth-first topological sort of table keys, callees before callers. path_ holds the keys whose
// visit is still under way, sorted_ the finished ones, and order_ the finished ones in sequence.
// One Sorter serves all roots of a check, so a key reached from two of them is listed once. It
// keeps references, so the graph and table must outlive it.
class Sorter {
public:
    Sorter(const DependencyGraph& graph, const Table& table) : graph_(graph), table_(table) {}

    // Returns false when the walk from `node` runs into a cycle. For A calling B, visit(A) puts A
    // on the path, visit(B) appends B, and only then is A appended: order_ becomes B, A.
    bool visit(const CacheKey& node) {
        const bool trace = log::enabled(log::Level::Trace, kDependencyGraphTarget);
        // Without this, a callee shared by two callers would be walked and appended twice.
        if (sorted_.contains(node))
            return finish(true, trace);
        // A failed insert means the key is still being visited further up the call stack. That
        // outer call erases it from path_ itself, so it is not erased here.
        if (!path_.insert(node).second) {
            if (log::enabled(log::Level::Debug, kDependencyGraphTarget))
                log::debug(kDependencyGraphTarget, "node is part of a cycle node={}", debug(node));
            return finish(false, trace);
        }
        // Even a key that calls nothing needs an entry here. dependency_graph makes one per table
        // entry, so a miss means that a root or a called key is not in the table.
        auto it = graph_.find(node);
        if (it == graph_.end()) {
            log::error(kDependencyGraphTarget, "node not in graph node={}", debug(node));
            abort_with("node should be in the graph");
        }
        for (const auto& target : it->second) {
            if (!visit(target)) {
                path_.erase(node);
                return finish(false, trace);
            }
        }
        path_.erase(node);
        if (!table_.contains(node))
            abort_with("node should be in the map still");
        sorted_.insert(node);
        order_.push_back(node);
        return finish(true, trace);
    }

    // After a failed visit this still holds the keys that were finished before the cycle was met.
    const std::vector<CacheKey>& order() const { return order_; }

private:
    static bool finish(bool r, bool trace) {
        if (trace)
            log::trace(kDependencyGraphTarget, "visit return={}", r);
        return r;
    }

    const DependencyGraph& graph_;
    const Table& table_;
    std::set<CacheKey> path_;
    std::set<CacheKey> sorted_;
    std::vector<CacheKey> order_;
};

} // namespace

// Narrows each negated subquery to the inner states that agree with what `state` already binds.
// With x bound to 1 outside and inner states where x is 1 and x is 2, only the first stays.
void simplify_negated_subqueries(State& state) {
    if (state.negated_subqueries.empty_list())
        return;
    std::vector<NegatedSubquery> kept;
    for (auto q : state.negated_subqueries) {
        // An empty slot marks a variable that the outer state does not resolve; it puts no
        // constraint on the inner states.
        std::vector<std::optional<Substitution>> bound;
        bound.reserve(q.vars.size());
        for (const auto& v : q.vars)
            bound.push_back(stream::resolve_val(state.sub, v));
        std::vector<State> states;
        for (auto& s : q.states) {
            bool ok = true;
            // Stops at the first conflict; the partly unified inner state is then dropped.
            for (std::size_t i = 0; i < q.vars.size() && ok; ++i) {
                if (bound[i])
                    ok = s.unify_vals_in_place(*bound[i], q.vars[i]);
            }
            if (!ok)
                continue;
            // Comes after the unification, so that negations nested in the inner state are
            // narrowed by the values just passed in.
            simplify_negated_subqueries(s);
            states.push_back(std::move(s));
        }
        // With no inner state left, the negation has nothing to exclude: it holds, and the
        // subquery is dropped rather than failing the outer state.
        if (states.empty())
            continue;
        q.states = std::move(states);
        kept.push_back(std::move(q));
    }
    state.negated_subqueries.assign(std::move(kept));
}

void simplify_table_negations(Table& table) {
    for (auto& [k, e] : table.entries()) {
        bool any = false;
        if (auto summary = kept_summary(e.results)) {
            any = summary->negations;
        } else {
            for (const auto& s : e.results)
                any = any || !s.negated_subqueries.empty_list();
        }
        // Leaves before mut() is called, so answer lists without negations are not opened for
        // writing.
        if (!any)
            continue;
        for (auto& s : e.results.mut())
            simplify_negated_subqueries(s);
    }
}

// Maps each table key to the other tabled keys its answers call, taken from the kept summary if
// there is one and collected state by state if not. An entry without calls still gets an empty
// set, which Sorter::visit relies on.
DependencyGraph dependency_graph(const Table& table) {
    DependencyGraph graph;
    for (const auto& [k, e] : table) {
        std::set<CacheKey> edges;
        if (auto summary = kept_summary(e.results)) {
            edges.insert(summary->tabled.begin(), summary->tabled.end());
        } else {
            for (const auto& s : e.results)
                s.collect_tabled_call_keys(edges);
        }
        // Self-calls are dropped so that direct recursion does not count as a cycle: A calling A
        // and B leaves only B as an edge. The nonlinear and negation checks read self-calls from
        // the answers instead.
        edges.erase(k);
        graph.emplace(k, std::move(edges));
    }
    return graph;
}

// Puts callees before callers in `table` and returns nullopt, or returns a message when the roots
// reach a cycle of two or more keys. On success only keys reachable from `roots` stay: with
// entries A, B, C, root A and A calling B, the table becomes B, A and C is gone.
std::optional<std::string> check_mutual_recursion(Table& table, const std::set<CacheKey>& roots) {
    DependencyGraph graph = dependency_graph(table);
    if (log::enabled(log::Level::Trace, kDependencyGraphTarget))
        log::trace(kDependencyGraphTarget, "topological_sort graph={} roots={}", debug_graph(graph),
                   debug_keys(roots));
    Sorter sorter(graph, table);
    bool ok = true;
    for (const auto& root : roots) {
        if (!sorter.visit(root)) {
            ok = false;
            break;
        }
    }
    if (log::enabled(log::Level::Trace, kDependencyGraphTarget))
        log::trace(kDependencyGraphTarget, "topological_sort return={}", ok);

    // The sorted entries leave the table in dependency order.
    std::vector<Table::Entry> old = table.take();
    // Records where each key lies in `old`. The at() below finds every ordered key, since visit
    // checked it against the table, and `k` is the sorter's own copy, so moving the key out of
    // `old` does not disturb it.
    std::unordered_map<CacheKey, std::size_t, CacheKeyHash> position;
    for (std::size_t i = 0; i < old.size(); ++i)
        position.emplace(old[i].first, i);
    std::vector<bool> moved(old.size(), false);
    Table sorted;
    for (const auto& k : sorter.order()) {
        std::size_t i = position.at(k);
        moved[i] = true;
        sorted.append(std::move(old[i].first), std::move(old[i].second));
    }
    if (ok) {
        table = std::move(sorted);
        return std::nullopt;
    }
    // What was not moved stays behind; the caller discards the result.
    for (std::size_t i = 0; i < old.size(); ++i) {
        if (!moved[i])
            table.append(std::move(old[i].first), std::move(old[i].second));
    }
    log::warn(kDependencyGraphTarget, "{}", kSelfReferenceWarning);
    if (log::enabled(log::Level::Debug, kDependencyGraphTarget))
        log::debug(kDependencyGraphTarget, "table: {}", debug(table));
    return fmt::format(
        "Two recursive queries reference each other. This is not currently supported.\n\n{}\n\n{}",
        kOneRuleAtATime, kHelp);
}

// Refuses the first entry that has an answer calling the entry's own key at least twice. Calls are
// counted per state: two answers with one self-call each pass, one answer with two does not.
std::optional<std::string> check_nonlinear_recursion(const Table& table) {
    auto calls_twice = [](const CacheKey& k, const CacheEntry& e) {
        if (auto summary = kept_summary(e.results))
            return AnswerSummary::holds(summary->called_twice, k);
        for (const auto& s : e.results) {
            std::size_t n = 0;
            for (const auto& c : s.table_calls)
                n += c.key == k ? 1 : 0;
            if (n >= 2)
                return true;
        }
        return false;
    };
    for (const auto& [k, e] : table) {
        if (calls_twice(k, e)) {
            log::warn(kDependencyGraphTarget, "{}", kSelfReferenceWarning);
            return fmt::format("The computed query for {} would need to perform a recursive search through "
                               "two fact sets simultaneously. This is not currently supported.\n\n{}\n\n{}",
                               k.name, kOneRuleAtATime, kHelp);
        }
    }
    return std::nullopt;
}

// Refuses the first entry whose negated subqueries call its own key. Without a summary, keys are
// collected only from the states inside negations, so a self-call outside them does not count.
std::optional<std::string> check_recursive_negation(const Table& table) {
    auto negates = [](const CacheKey& k, const CacheEntry& e) {
        if (auto summary = kept_summary(e.results))
            return AnswerSummary::holds(summary->negated_tabled, k);
        std::set<CacheKey> keys;
        for (const auto& s : e.results) {
            for (const auto& q : s.negated_subqueries) {
                for (const auto& inner : q.states)
                    inner.collect_tabled_call_keys(keys);
            }
        }
        return keys.contains(k);
    };
    for (const auto& [k, e] : table) {
        if (!negates(k, e))
            continue;
        std::string name = k.name;
        // The source position is added only when the entry has a source context; otherwise the
        // rule name stands alone.
        if (auto c = e.source_info.context())
            name = fmt::format("{} {}", k.name, c->source_position());
        log::warn(kDependencyGraphTarget,
                  "tabled query recursively negates itself -- this would cause sqlite to return an error");
        return fmt::format(
            "The rule {} negates a recursive call to itself. This is not supported and can lead to "
            "paradoxes. To resolve this issue, try rewriting your rules so that the rules you use in "
            "`not` expressions do not recur.\n                {}",
            name, kHelp);
    }
    return std::nullopt;
}

} // namespace zarn_core::qe::rules
