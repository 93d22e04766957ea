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

// Gathers the keys of the tabled calls of states, negations included, into a set. Calls of one table tend
// to come in runs (every answer of a table calls the same ones), so a key equal to the last one added costs
// one comparison instead of a lookup.
template <class Set> class KeyCollector {
public:
    explicit KeyCollector(Set& out) : out_(out) {}

    void add(const State& s) {
        for (const auto& c : s.table_calls) {
            if (c.source && c.source->kind == stream::FactSource::Kind::Tabled)
                insert(c.key);
        }
        for (const auto& q : s.negated_subqueries) {
            for (const auto& inner : q.states)
                add(inner);
        }
    }

    void insert(const rules::CacheKey& key) {
        if (last_ && *last_ == key)
            return;
        last_ = &*out_.insert(key).first;
    }

private:
    Set& out_;
    const rules::CacheKey* last_ = nullptr;
};

using KeySet = std::unordered_set<rules::CacheKey, rules::CacheKeyHash>;

// Calls `f` on every key that the tabled calls of `answers` name (negated subqueries included), each
// once; a large list's keys come from its kept summary.
template <class F> void each_tabled_key(const CowVec<State>& answers, F&& f) {
    if (auto summary = kept_summary(answers)) {
        for (const auto& k : summary->tabled)
            f(k);
        return;
    }
    KeySet keys;
    KeyCollector<KeySet> collect(keys);
    for (const auto& s : answers)
        collect.add(s);
    for (const auto& k : keys)
        f(k);
}

} // namespace zarn_core::qe::query
