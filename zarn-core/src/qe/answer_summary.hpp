#pragma once
// What the checks before plans and the inlining of memoised entries read of a table's answers as a whole:
// the tables they call, the most facts one of them fetches, whether one calls a table twice or negates one.
// Every query of a test run meets the same large answer lists again (they come from the run's kept
// evaluations), so the summary of a large list is made once and kept with it (kept_lists.hpp); a small list
// is cheaper to read again.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "zarn_core/qe/rc.hpp"
#include "zarn_core/qe/stream.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe {

struct AnswerSummary {
    // The keys of all table calls whatever their source, those of negated subqueries included, each once.
    std::vector<rules::CacheKey> called;
    // The keys of the tabled calls, those of negated subqueries included, each once.
    std::vector<rules::CacheKey> tabled;
    // The keys of the tabled calls inside negated subqueries, each once.
    std::vector<rules::CacheKey> negated_tabled;
    // The keys that one answer calls twice or more outside its negated subqueries, whatever the calls'
    // source.
    std::vector<rules::CacheKey> called_twice;
    // The most pending facts and table calls of one answer, a summary of folded facts counting as the facts
    // it stands for.
    std::size_t most_facts = 0;
    // Whether some answer has a negated subquery.
    bool negations = false;

    static bool holds(const std::vector<rules::CacheKey>& keys, const rules::CacheKey& key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    }
};

// Lists shorter than this are read again by whoever asks.
inline constexpr std::size_t kSummarisedFrom = 64;

// The kept summary of `answers`, or null when the list is short.
std::shared_ptr<const AnswerSummary> kept_summary(const CowVec<State>& answers);

} // namespace zarn_core::qe
