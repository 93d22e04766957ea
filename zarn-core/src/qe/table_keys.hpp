#pragma once
// The keys of the tables that states call: gathered into sets, read from kept summaries, looked for.

#include <algorithm>
#include <unordered_set>

#include "answer_summary.hpp"
#include "zarn_core/qe/rc.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe::query {

// Whether `s` calls the table of `key`.
inline bool calls_key(const State& s, const rules::CacheKey& key) {
    return std::any_of(s.table_calls.begin(), s.table_calls.end(),
                       [&](const TableCall& c) { return c.key == key; });
}

// Calls `f` on the key of every tabled call of `s`, those of its negated subqueries included. Calls of one
// table tend to come in runs (every answer of a table calls the same ones), so a call of the key passed
// last is skipped at the cost of one comparison; `last` carries it from one state to the next.
template <class F> void each_tabled_call(const State& s, const rules::CacheKey*& last, F&& f) {
    for (const auto& c : s.table_calls) {
        if (!c.source || c.source->kind != stream::FactSource::Kind::Tabled || (last && *last == c.key))
            continue;
        last = &c.key;
        f(c.key);
    }
    for (const auto& q : s.negated_subqueries) {
        for (const auto& inner : q.states)
            each_tabled_call(inner, last, f);
    }
}

using KeySet = std::unordered_set<rules::CacheKey, rules::CacheKeyHash>;

// Calls `f` on every key that the tabled calls of `answers` name (negated subqueries included), at least
// once; a large list's keys come from its kept summary, each once.
template <class F> void each_tabled_key(const CowVec<State>& answers, F&& f) {
    if (auto summary = kept_summary(answers)) {
        for (const auto& k : summary->tabled)
            f(k);
        return;
    }
    const rules::CacheKey* last = nullptr;
    for (const auto& s : answers)
        each_tabled_call(s, last, f);
}

} // namespace zarn_core::qe::query
