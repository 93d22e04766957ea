#pragma once
// What inlining a table into a caller's answers made of them, kept for the other queries of a test run.
// The assertions of a run take the same kept tables (the same answer lists) and inline the same entries
// into the same callers: in a mutual recursion, one relation's whole table into each of the other's
// answers, for every assertion. The result depends on the caller's answers, the key and the entry's
// parameters and answers alone, so a later query that meets the same lists takes the answers made the
// first time. Those hold variables made by that first inlining: like any table answers they are renamed
// before they join a state, so a later query may share them.

#include <cstddef>
#include <optional>
#include <vector>

#include "kept_lists.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe {

class KeptInlining {
public:
    // Inlinings into lists shorter than this are cheap enough to redo.
    static constexpr std::size_t kKeptFrom = 64;

    // The answers kept for inlining `entry` (called as `key`) into `caller`, if any. Only while a test run
    // is alive on this thread: elsewhere the lists are rarely met again.
    static std::optional<CowVec<State>> find(const CowVec<State>& caller, const rules::CacheKey& key,
                                             const rules::CacheEntry& entry) {
        if (!worth_keeping(caller, entry))
            return std::nullopt;
        for (const auto& kept : kept_records<KeptInlining>().of(caller).made_) {
            if (kept.matches(key, entry))
                return kept.answers;
        }
        return std::nullopt;
    }

    static void keep(const CowVec<State>& caller, const rules::CacheKey& key, const rules::CacheEntry& entry,
                     const CowVec<State>& answers) {
        if (!worth_keeping(caller, entry))
            return;
        auto& made = kept_records<KeptInlining>().of(caller).made_;
        // A caller meets a few entries at most; a key met again with other answers replaces the older.
        std::erase_if(made, [&](const Made& m) { return m.key == key; });
        made.push_back(Made{key, entry.noms, entry.results, answers});
    }

    // Whether inlining `entry` into `caller` is kept (`keep` passes over the others).
    static bool worth_keeping(const CowVec<State>& caller, const rules::CacheEntry& entry) {
        return rules::EvaluationReuse::active() && caller.size() + entry.results.size() >= kKeptFrom;
    }

private:
    struct Made {
        rules::CacheKey key;
        std::vector<Nom> noms;
        // Held so that the list's address stays its own while the record lives (see kept_lists.hpp).
        CowVec<State> entry_answers;
        CowVec<State> answers;

        bool matches(const rules::CacheKey& k, const rules::CacheEntry& entry) const {
            return &entry_answers.get() == &entry.results.get() && noms == entry.noms && key == k;
        }
    };
    std::vector<Made> made_;
};

} // namespace zarn_core::qe
