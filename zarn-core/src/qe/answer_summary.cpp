#include "answer_summary.hpp"

#include <unordered_set>

#include "kept_lists.hpp"

namespace zarn_core::qe {

namespace {

using rules::CacheKey;
using KeySet = std::unordered_set<CacheKey, rules::CacheKeyHash>;

// Adds `key` to `set` and `order` unless it is there; the answers of one table call the same few keys
// over and over, so the key added last is compared first.
void note(const CacheKey& key, KeySet& set, std::vector<CacheKey>& order) {
    if (!order.empty() && order.back() == key)
        return;
    if (set.insert(key).second)
        order.push_back(key);
}

void note_tabled(const State& s, bool negated, KeySet& tabled, AnswerSummary& out, KeySet& negated_set) {
    for (const auto& c : s.table_calls) {
        if (!c.source || c.source->kind != stream::FactSource::Kind::Tabled)
            continue;
        note(c.key, tabled, out.tabled);
        if (negated)
            note(c.key, negated_set, out.negated_tabled);
    }
    for (const auto& q : s.negated_subqueries) {
        for (const auto& inner : q.states)
            note_tabled(inner, true, tabled, out, negated_set);
    }
}

std::shared_ptr<const AnswerSummary> summarise(const CowVec<State>& answers) {
    auto out = std::make_shared<AnswerSummary>();
    KeySet tabled, negated, twice;
    for (const auto& s : answers) {
        out->most_facts = std::max(out->most_facts, s.facts.size() + s.table_calls.size());
        out->negations = out->negations || !s.negated_subqueries.empty_list();
        note_tabled(s, false, tabled, *out, negated);
        const auto& calls = s.table_calls.get();
        for (std::size_t i = 1; i < calls.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (calls[j].key == calls[i].key) {
                    note(calls[i].key, twice, out->called_twice);
                    break;
                }
            }
        }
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
