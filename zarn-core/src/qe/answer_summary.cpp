#include "answer_summary.hpp"

#include <unordered_set>

#include "kept_lists.hpp"
#include "zarn_core/qe/optimizations.hpp"

namespace zarn_core::qe {

namespace {

using rules::CacheKey;
using KeySet = std::unordered_set<CacheKey, rules::CacheKeyHash>;

// Adds `key` to `set` and `order` unless it is there; the answers of one table call the same few keys
// over and over, so the key added last is compared first (its rule first, which tells most keys apart).
void note(const CacheKey& key, KeySet& set, std::vector<CacheKey>& order) {
    if (!order.empty() && order.back().rule_id == key.rule_id && order.back() == key)
        return;
    if (set.insert(key).second)
        order.push_back(key);
}

struct KeySets {
    KeySet called, tabled, negated, twice;
    // The last call noted: a call of the same key from a source of the same kind, at the same depth,
    // adds nothing.
    const TableCall* last = nullptr;
    bool last_negated = false;
};

bool tabled(const TableCall& c) {
    return c.source && c.source->kind == stream::FactSource::Kind::Tabled;
}

void note_calls(const std::vector<TableCall>& calls, bool negated, KeySets& sets, AnswerSummary& out) {
    for (const auto& c : calls) {
        if (sets.last && sets.last_negated == negated && tabled(*sets.last) == tabled(c) &&
            sets.last->key.rule_id == c.key.rule_id && sets.last->key == c.key)
            continue;
        sets.last = &c;
        sets.last_negated = negated;
        note(c.key, sets.called, out.called);
        if (!tabled(c))
            continue;
        note(c.key, sets.tabled, out.tabled);
        if (negated)
            note(c.key, sets.negated, out.negated_tabled);
    }
}

void note_negated(const State& s, KeySets& sets, AnswerSummary& out) {
    for (const auto& q : s.negated_subqueries) {
        for (const auto& inner : q.states) {
            note_calls(inner.table_calls.get(), true, sets, out);
            note_negated(inner, sets, out);
        }
    }
}

std::shared_ptr<const AnswerSummary> summarise(const CowVec<State>& answers) {
    auto out = std::make_shared<AnswerSummary>();
    KeySets sets;
    // Answers made from one state by binding its variables share that state's list of table calls: a list
    // read for one answer is not read again for the next.
    const std::vector<TableCall>* last = nullptr;
    for (const auto& s : answers) {
        out->most_facts = std::max(out->most_facts, optimizations::facts_in(s));
        out->negations = out->negations || !s.negated_subqueries.empty_list();
        const auto& calls = s.table_calls.get();
        if (&calls != last) {
            last = &calls;
            note_calls(calls, false, sets, *out);
            for (std::size_t i = 1; i < calls.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (calls[j].key == calls[i].key) {
                        note(calls[i].key, sets.twice, out->called_twice);
                        break;
                    }
                }
            }
        }
        note_negated(s, sets, *out);
    }
    return out;
}

struct KeptSummary {
    std::shared_ptr<const AnswerSummary> summary;
};

} // namespace

std::shared_ptr<const AnswerSummary> kept_summary(const CowVec<State>& answers) {
    if (answers.size() < kSummarisedFrom)
        return nullptr;
    auto& kept = kept_records<KeptSummary>().of(answers);
    if (!kept.summary)
        kept.summary = summarise(answers);
    return kept.summary;
}

} // namespace zarn_core::qe
