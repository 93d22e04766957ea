// Inlining of memoised table entries into the states that call them.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "answer_summary.hpp"
#include "kept_inlining.hpp"
#include "kept_lists.hpp"
#include "log.hpp"
#include "quick_hash.hpp"
#include "resolve.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/qe/optimizations.hpp"

namespace zarn_core::qe::optimizations {

namespace {

using error::RuntimeError;

[[noreturn]] void abort_with(const char* message) {
    std::fputs(message, stderr);
    std::fputs("\n", stderr);
    std::abort();
}

RuntimeError too_many(std::size_t results, std::size_t limit) {
    return RuntimeError{RuntimeError::TooManyResults{results, limit}};
}

// Every key the state calls, its negated subqueries included.
template <class Set> void mentioned_keys(const State& s, Set& out) {
    for (const auto& c : s.table_calls)
        out.insert(c.key);
    for (const auto& q : s.negated_subqueries) {
        for (const auto& inner : q.states)
            mentioned_keys(inner, out);
    }
}

const zarn_ast::Rule& rule_of(const kb::Rules& rules, const CacheKey& key) {
    if (key.rule_id >= rules.size())
        abort_with("table of a rule outside the rule list");
    return rules.get(key.rule_id);
}

// ---- Answers that a call can reach ----------------------------------------------------------------------

// A value that unifies only with itself, a variable or a bind parameter.
bool is_constant(const Val& v) {
    return !v.as_var() && !v.as_bind_param();
}

// The constant that `n` is bound to in `sub`, if any; read in place.
const Val* constant_of(const stream::SubMap& sub, const Nom& n) {
    const auto r = stream::resolve_ref_through([&](const Nom& m) { return sub.find(m); }, n);
    return r.val && is_constant(*r.val) ? r.val : nullptr;
}

std::uint64_t constant_hash(const Val& v) {
    return QuickHash{}(v);
}

// Variables by identity, in a flat table: ranking the variables of a large entry's answers meets each a
// few times, where a node per variable costs more than the lookups.
class NomRanks {
public:
    // The rank of `n`, made `next` when `n` is new (then `added` is set).
    std::uint32_t rank(const Nom& n, std::uint32_t next, bool& added) {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        std::size_t i = slot_of(n.address());
        while (slots_[i].first) {
            if (slots_[i].first == n.address()) {
                added = false;
                return slots_[i].second;
            }
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = {n.address(), next};
        ++used_;
        added = true;
        return next;
    }

private:
    std::size_t slot_of(const void* p) const {
        auto x = reinterpret_cast<std::uintptr_t>(p) * 0x9e3779b97f4a7c15ULL;
        return static_cast<std::size_t>(x >> 20) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<std::pair<const void*, std::uint32_t>> old(slots_.empty() ? 64 : slots_.size() * 2);
        old.swap(slots_);
        for (const auto& e : old) {
            if (!e.first)
                continue;
            std::size_t i = slot_of(e.first);
            while (slots_[i].first)
                i = (i + 1) & (slots_.size() - 1);
            slots_[i] = e;
        }
    }

    std::vector<std::pair<const void*, std::uint32_t>> slots_;
    std::size_t used_ = 0;
};

// Calls `f` on every variable of `s` in the order `State::rename_vars` meets them (repeats included).
template <class F> void each_var_as_renamed(const State& s, F& f) {
    for (const auto& [n, sub] : s.sub) {
        if (sub.val()) {
            if (const Nom* v = sub.val()->as_var())
                f(*v);
        }
        f(n);
    }
    for (const auto& fact : s.facts) {
        for (const auto& a : fact.args)
            f(a);
    }
    for (const auto& c : s.table_calls) {
        for (const auto& a : c.args)
            f(a);
    }
    for (const auto& c : s.comparisons) {
        if (const Nom* v = c.left.as_var())
            f(*v);
        if (const Nom* v = c.right.as_var())
            f(*v);
    }
    for (const auto& q : s.negated_subqueries) {
        for (const auto& a : q.vars)
            f(a);
        for (const auto& inner : q.states)
            each_var_as_renamed(inner, f);
    }
}

// The answers of one entry by the constant each gives its parameters. Most answers of a large entry
// cannot merge into a given call because a bound argument differs from the answer's value: those are
// found here and never renamed nor merged. Built once per inlined entry and shared by all its calls.
class AnswerIndex {
public:
    explicit AnswerIndex(const CacheEntry& entry)
        : answers_(entry.results.size()), params_(entry.noms.size()), values_(answers_ * params_) {
        for (std::size_t a = 0; a < answers_; ++a) {
            const State& s = entry.results[a];
            for (std::size_t i = 0; i < params_; ++i) {
                if (const Val* v = constant_of(s.sub, entry.noms[i]))
                    values_[a * params_ + i] = v;
            }
        }
        if (answers_ < kIndexedFrom)
            return;
        by_hash_.resize(params_);
        open_.resize(params_);
        for (std::size_t i = 0; i < params_; ++i)
            by_hash_[i].reserve(answers_);
        for (std::size_t a = 0; a < answers_; ++a) {
            for (std::size_t i = 0; i < params_; ++i) {
                const auto& v = values_[a * params_ + i];
                if (v)
                    by_hash_[i].push_back({constant_hash(*v), static_cast<std::uint32_t>(a)});
                else
                    open_[i].push_back(static_cast<std::uint32_t>(a));
            }
        }
        for (auto& column : by_hash_)
            std::sort(column.begin(), column.end());
    }

    // The answers, in order, that may merge into a call whose parameters are bound to `call` (null
    // where a parameter has no constant value): every other one gives some parameter a different constant,
    // so merging it is sure to fail.
    std::vector<std::uint32_t> reachable(const std::vector<const Val*>& call) const {
        std::vector<std::uint32_t> from;
        bool narrowed = false;
        if (!by_hash_.empty()) {
            // Start from the parameter whose bucket (plus the answers open on it) is the smallest. A bucket
            // holds the answers whose constant has the hash of the call's; those whose constant differs
            // all the same are dropped below with the others.
            std::size_t best = 0, best_size = std::numeric_limits<std::size_t>::max();
            std::span<const Keyed> bucket;
            bool found = false;
            for (std::size_t i = 0; i < params_; ++i) {
                if (!call[i])
                    continue;
                const std::uint64_t h = constant_hash(*call[i]);
                const auto& column = by_hash_[i];
                const auto [lo, hi] = std::equal_range(column.begin(), column.end(), h, ByHash{});
                const std::size_t size = static_cast<std::size_t>(hi - lo) + open_[i].size();
                if (size < best_size) {
                    best = i;
                    best_size = size;
                    bucket = std::span<const Keyed>(lo, hi);
                    found = true;
                }
            }
            if (found) {
                from.reserve(best_size);
                auto b = bucket.begin();
                auto o = open_[best].begin();
                while (b != bucket.end() || o != open_[best].end()) {
                    if (o == open_[best].end() || (b != bucket.end() && b->answer < *o))
                        from.push_back((b++)->answer);
                    else
                        from.push_back(*o++);
                }
                narrowed = true;
            }
        }
        if (!narrowed) {
            from.resize(answers_);
            for (std::size_t a = 0; a < answers_; ++a)
                from[a] = static_cast<std::uint32_t>(a);
        }
        std::erase_if(from, [&](std::uint32_t a) {
            for (std::size_t i = 0; i < params_; ++i) {
                const auto& v = values_[a * params_ + i];
                if (call[i] && v && !(*v == *call[i]))
                    return true;
            }
            return false;
        });
        return from;
    }

    // Creates in `renaming` the fresh variables of `answers` in the order in which renaming the entry's
    // parameters and then all its answers would create them. Variables with the same text are ordered by
    // creation, so the kept answers come out exactly as if none had been skipped. Only that order within
    // one answer can be told apart (each answer is merged into a state of its own, after the parameters):
    // when no answer of `answers` names two variables with one text, renaming them as they come gives the
    // same states, and the variables of the whole entry need not be ranked.
    void create_fresh_vars(const CacheEntry& entry, const std::vector<std::uint32_t>& answers,
                           Renaming& renaming) const {
        if (!ranks_ && std::none_of(answers.begin(), answers.end(), [&](std::uint32_t a) {
                return texts_repeat(entry.results[a], entry.noms);
            }))
            return;
        if (!ranks_)
            ranks_ = rank_vars(entry);
        std::vector<std::uint32_t> needed;
        for (std::uint32_t a : answers) {
            const auto& r = ranks_->of_answer[a];
            needed.insert(needed.end(), r.begin(), r.end());
        }
        std::sort(needed.begin(), needed.end());
        needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
        for (std::uint32_t r : needed)
            renaming.rename(ranks_->order[r]);
    }

    std::size_t size() const noexcept { return answers_; }

private:
    // Below this many answers a scan of `values_` beats the buckets.
    static constexpr std::size_t kIndexedFrom = 16;

    struct Ranks {
        // Every variable in order of first meeting: the parameters, then the answers as renamed.
        std::vector<Nom> order;
        // Per answer, the positions in `order` of its variables other than the parameters, ascending.
        std::vector<std::vector<std::uint32_t>> of_answer;
    };

    // Whether two distinct variables of `s` other than the parameters have the same text.
    static bool texts_repeat(const State& s, const std::vector<Nom>& params) {
        std::vector<const Nom*> vars;
        auto add = [&](const Nom& n) {
            if (std::find(params.begin(), params.end(), n) == params.end())
                vars.push_back(&n);
        };
        each_var_as_renamed(s, add);
        auto alike = [](const Nom* x, const Nom* y) { return !(*x == *y) && x->name() == y->name(); };
        // An answer mostly names a handful of variables: each pair is compared.
        if (vars.size() <= 16) {
            for (std::size_t i = 1; i < vars.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (alike(vars[i], vars[j]))
                        return true;
                }
            }
            return false;
        }
        // By text, then by identity: the same variable met twice ends up next to itself.
        std::sort(vars.begin(), vars.end(), [](const Nom* x, const Nom* y) { return *x < *y; });
        for (std::size_t i = 1; i < vars.size(); ++i) {
            if (alike(vars[i - 1], vars[i]))
                return true;
        }
        return false;
    }

    static Ranks rank_vars(const CacheEntry& entry) {
        Ranks out;
        // The parameters are renamed before any answer: they need no rank. Answers mostly mention little
        // else, so they are told apart by identity before the map is looked at.
        const auto& params = entry.noms;
        out.order = params;
        NomRanks ranks;
        auto note = [&](const Nom& n, std::vector<std::uint32_t>& mine) {
            if (std::find(params.begin(), params.end(), n) != params.end())
                return;
            bool added = false;
            const std::uint32_t r = ranks.rank(n, static_cast<std::uint32_t>(out.order.size()), added);
            if (added)
                out.order.push_back(n);
            mine.push_back(r);
        };
        out.of_answer.reserve(entry.results.size());
        for (const auto& s : entry.results) {
            std::vector<std::uint32_t> mine;
            auto add = [&](const Nom& n) { note(n, mine); };
            each_var_as_renamed(s, add);
            std::sort(mine.begin(), mine.end());
            mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
            out.of_answer.push_back(std::move(mine));
        }
        return out;
    }

    std::size_t answers_;
    std::size_t params_;
    // values_[a * params_ + i]: the constant answer `a` gives parameter `i`, if any, inside the answer (an
    // index goes with its entry, whose answers are never changed in place).
    std::vector<const Val*> values_;
    // by_hash_[i]: the answers with a constant for parameter `i`, by the constant's hash then in order.
    struct Keyed {
        std::uint64_t hash;
        std::uint32_t answer;
        friend auto operator<=>(const Keyed&, const Keyed&) = default;
    };
    struct ByHash {
        bool operator()(const Keyed& k, std::uint64_t h) const { return k.hash < h; }
        bool operator()(std::uint64_t h, const Keyed& k) const { return h < k.hash; }
    };
    std::vector<std::vector<Keyed>> by_hash_;
    // open_[i]: the answers without a constant for parameter `i`.
    std::vector<std::vector<std::uint32_t>> open_;
    mutable std::optional<Ranks> ranks_;
};

// Every key that answers call, negated subqueries included, each once (in no particular order); kept with
// a large shared list.
std::shared_ptr<const std::vector<CacheKey>> called_keys(const CowVec<State>& results);

} // namespace

CallerIndex::CallerIndex(const rules::Table& table) {
    for (const auto& [k, e] : table) {
        const auto called = called_keys(e.results);
        for (const auto& c : *called)
            callers_[c].insert(k);
    }
}

bool CallerIndex::may_call(const CacheKey& caller, const CacheKey& callee) const {
    auto it = callers_.find(callee);
    return it != callers_.end() && it->second.contains(caller);
}

void CallerIndex::inlined(const CacheKey& key, const CacheEntry& entry, bool entry_kept) {
    auto it = callers_.find(key);
    if (it == callers_.end())
        return;
    const auto called = called_keys(entry.results);
    const Keys callers = entry_kept ? it->second : std::move(it->second);
    // An entry that leaves the table is never visited again, so the sets that still name it as a caller
    // can stay as they are: clearing them would visit every key at every inlining.
    if (!entry_kept)
        callers_.erase(key);
    for (const auto& c : *called) {
        if (!entry_kept && c == key)
            continue;
        auto& set = callers_[c];
        for (const auto& x : callers)
            set.insert(x);
    }
}

namespace {

using IndexSlot = std::shared_ptr<const AnswerIndex>;

// Large answer lists are usually shared by the tables of many queries (the assertions of one test run, the
// rules of one policy): what is derived from one is kept with it (kept_lists.hpp).
constexpr std::size_t kSharedFrom = 64;

struct SharedAnswers {
    // The parameters `index` was built for.
    std::vector<Nom> noms;
    IndexSlot index;
};

// The kept record of `results`, made empty when missing. Valid until the next call.
SharedAnswers& shared_answers(const CowVec<State>& results) {
    return kept_records<SharedAnswers>().of(results);
}

// The index of an entry's answers.
IndexSlot index_of(const CacheEntry& entry) {
    if (entry.results.size() < kSharedFrom)
        return std::make_shared<const AnswerIndex>(entry);
    auto& shared = shared_answers(entry.results);
    if (!shared.index || shared.noms != entry.noms) {
        shared.noms = entry.noms;
        shared.index = std::make_shared<const AnswerIndex>(entry);
    }
    return shared.index;
}

// Every key that answers call, negated subqueries included, each once (in no particular order).
std::shared_ptr<const std::vector<CacheKey>> called_keys(const CowVec<State>& results) {
    auto collect = [&] {
        std::unordered_set<CacheKey, rules::CacheKeyHash> keys;
        for (const auto& s : results)
            mentioned_keys(s, keys);
        return std::make_shared<const std::vector<CacheKey>>(keys.begin(), keys.end());
    };
    // The checks before plans summarise the same large lists: their summary holds the keys.
    if (auto summary = kept_summary(results))
        return {summary, &summary->called};
    return collect();
}

// Appends to `out` the states that inlining `entry` into `state` makes. Callers gather the states of many
// calls in one list: each state is moved once, into the list that keeps it. `index` is built at the first
// call of `key` met and reused by every later one.
std::expected<void, error::RuntimeError>
inline_indexed(State state, const CacheKey& key, const CacheEntry& entry, IndexSlot& index,
               std::size_t* counter, std::optional<std::size_t> results_limit, std::vector<State>& out) {
    if (cancel::requested())
        return std::unexpected(RuntimeError{RuntimeError::Cancelled{}});
    if (counter && results_limit && *counter >= 2 * *results_limit)
        return std::unexpected(too_many(*counter, *results_limit));

    const auto& calls = state.table_calls.get();
    auto hit = std::find_if(calls.begin(), calls.end(), [&](const TableCall& c) { return c.key == key; });
    if (hit == calls.end()) {
        // Only the negated subqueries can hold a call; they are inlined without a counter.
        if (!state.negated_subqueries.empty_list() && state.calls_key(key)) {
            for (auto& q : state.negated_subqueries.mut()) {
                std::vector<State> replaced;
                for (auto& inner : q.states) {
                    if (auto r = inline_indexed(std::move(inner), key, entry, index, nullptr, std::nullopt,
                                                replaced);
                        !r)
                        return r;
                }
                q.states = std::move(replaced);
            }
        }
        out.push_back(std::move(state));
        return {};
    }

    if (log::enabled(log::Level::Debug, kOptimizationsTarget))
        log::debug(kOptimizationsTarget, "Inlining non-recursive table entry from state key={} state={}",
                   rules::format_call(key), stream::display(state));
    const std::size_t at = static_cast<std::size_t>(hit - calls.begin());
    auto& own_calls = state.table_calls.mut();
    std::vector<Nom> call_args = std::move(own_calls[at].args);
    own_calls.erase(own_calls.begin() + static_cast<std::ptrdiff_t>(at));

    // Only the answers that agree with the call's bound arguments are renamed and merged. The fresh
    // parameters are unified with the arguments alone, so they take the constants the arguments have.
    // Read in place: the state is left alone until the answers are chosen.
    std::vector<const Val*> bound(entry.noms.size(), nullptr);
    for (std::size_t i = 0; i < bound.size() && i < call_args.size(); ++i)
        bound[i] = constant_of(state.sub, call_args[i]);
    if (!index)
        index = index_of(entry);
    const std::vector<std::uint32_t> reachable = index->reachable(bound);
    // Without a counter to keep, a call that no answer can meet needs no unification: it gives nothing.
    if (reachable.empty() && !counter)
        return {};

    // A fresh copy of the entry, its parameters first: when the call does not unify with them, the answers
    // are never renamed. The renaming meets the variables in the order of `CacheEntry::fresh_copy`.
    Renaming renaming;
    Vals params;
    params.reserve(entry.noms.size());
    for (const auto& n : entry.noms)
        params.push_back(Val::var(renaming.rename(n)));
    auto unified = rules::unify_call_with_table(std::move(state), call_args, params);
    if (!unified)
        return {};
    if (reachable.size() < index->size())
        index->create_fresh_vars(entry, reachable, renaming);

    const std::size_t first = out.size();
    for (std::size_t i = 0; i < reachable.size(); ++i) {
        // The last answer takes the unified state itself: its shared parts need not be cloned to change.
        State merged = i + 1 == reachable.size() ? std::move(*unified) : *unified;
        // Each answer is renamed in full just before its merge, in order: the renaming makes the same new
        // variables in the same order as renaming all the answers first.
        if (!merged.merge_renamed_in_place(entry.results[reachable[i]], renaming))
            continue;
        // Most merged states call the entry no more: without a counter to keep they are done as they are.
        if (!counter && merged.negated_subqueries.empty_list() &&
            std::none_of(merged.table_calls.begin(), merged.table_calls.end(),
                         [&](const TableCall& c) { return c.key == key; })) {
            if (cancel::requested())
                return std::unexpected(RuntimeError{RuntimeError::Cancelled{}});
            out.push_back(std::move(merged));
            continue;
        }
        if (auto r = inline_indexed(std::move(merged), key, entry, index, counter, results_limit, out); !r)
            return r;
    }
    if (counter) {
        const std::size_t made = out.size() - first;
        std::size_t base = *counter > 0 ? *counter - 1 : 0;
        std::size_t room = std::numeric_limits<std::size_t>::max() - base;
        *counter = made > room ? std::numeric_limits<std::size_t>::max() : base + made;
    }
    return {};
}

// As `inline_indexed`; with `keep_table_call`, `state` itself follows the states it makes unless it is
// one of them.
std::expected<void, error::RuntimeError>
inline_into_state_indexed(State state, const CacheKey& key, const CacheEntry& entry, IndexSlot& index,
                          std::size_t* counter, std::optional<std::size_t> results_limit,
                          bool keep_table_call, std::vector<State>& out) {
    std::optional<State> before;
    if (keep_table_call)
        before = state;
    const auto first = static_cast<std::ptrdiff_t>(out.size());
    if (auto r = inline_indexed(std::move(state), key, entry, index, counter, results_limit, out); !r)
        return r;
    if (before && std::find(out.begin() + first, out.end(), *before) == out.end())
        out.push_back(std::move(*before));
    return {};
}

} // namespace

std::expected<std::vector<State>, error::RuntimeError>
inline_table_entry(State state, const CacheKey& key, const CacheEntry& entry, std::size_t* counter,
                   std::optional<std::size_t> results_limit) {
    IndexSlot index;
    std::vector<State> out;
    if (auto r = inline_indexed(std::move(state), key, entry, index, counter, results_limit, out); !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<std::vector<State>, error::RuntimeError>
inline_entries_into_state(State state, const CacheKey& key, const CacheEntry& entry, std::size_t* counter,
                          std::optional<std::size_t> results_limit, bool keep_table_call) {
    IndexSlot index;
    std::vector<State> out;
    if (auto r = inline_into_state_indexed(std::move(state), key, entry, index, counter, results_limit,
                                           keep_table_call, out);
        !r)
        return std::unexpected(std::move(r.error()));
    return out;
}

std::expected<void, error::RuntimeError>
inline_entry_into_query_result(QueryResult& result, const CacheKey& key, const CacheEntry& entry,
                               std::size_t* counter, std::optional<std::size_t> results_limit,
                               bool keep_table_call, const CallerIndex* callers) {
    IndexSlot index;
    std::vector<rules::Table::Entry> old = result.table.take();
    for (auto& [k, e] : old) {
        if (!keep_table_call && k == key)
            continue;
        if (callers && !callers->may_call(k, key)) {
            result.table.append(std::move(k), std::move(e));
            continue;
        }
        // Only the callers of the entry change; the others keep their (shared) answers untouched.
        bool caller = false;
        for (const auto& s : e.results)
            caller = caller || s.calls_key(key);
        if (caller) {
            std::vector<State> replaced;
            for (const auto& s : e.results) {
                if (!s.calls_key(key)) {
                    replaced.push_back(s);
                    continue;
                }
                if (auto r = inline_into_state_indexed(s, key, entry, index, nullptr, std::nullopt,
                                                       keep_table_call, replaced);
                    !r)
                    return r;
            }
            e.results.assign(std::move(replaced));
        }
        result.table.append(std::move(k), std::move(e));
    }
    std::vector<State> states;
    states.reserve(result.states.size());
    for (auto& s : result.states) {
        if (auto r = inline_into_state_indexed(std::move(s), key, entry, index, counter, results_limit,
                                               keep_table_call, states);
            !r)
            return r;
    }
    result.states = std::move(states);
    return {};
}

namespace {

// The callers' table answers that mention `key`, each replaced by what inlining `entry` makes of it.
std::expected<void, error::RuntimeError> inline_into_answers(CacheEntry& caller, const CacheKey& key,
                                                             const CacheEntry& entry, IndexSlot& index) {
    if (std::none_of(caller.results.begin(), caller.results.end(),
                     [&](const State& s) { return s.calls_key(key); }))
        return {};
    // The logs tell each inlining and each merge as they happen: with them on, every query inlines for
    // itself.
    const bool reuse = !log::enabled(log::Level::Debug, kOptimizationsTarget) &&
                       !log::enabled(log::Level::Trace, kStreamTarget);
    if (reuse) {
        if (auto kept = KeptInlining::find(caller.results, key, entry)) {
            caller.results = std::move(*kept);
            return {};
        }
    }
    // The answers are taken from the caller, so that those that call the key go into their inlining as they
    // are rather than as copies; a list that a kept record will name is held on to.
    const bool keep = reuse && KeptInlining::worth_keeping(caller.results, entry);
    CowVec<State> original;
    if (keep)
        original = caller.results;
    std::vector<State> answers = caller.results.take();
    std::vector<State> replaced;
    for (auto& s : answers) {
        if (!s.calls_key(key)) {
            replaced.push_back(std::move(s));
            continue;
        }
        if (auto r = inline_indexed(std::move(s), key, entry, index, nullptr, std::nullopt, replaced); !r)
            return r;
    }
    CowVec<State> inlined;
    inlined.assign(std::move(replaced));
    if (keep)
        KeptInlining::keep(original, key, entry, inlined);
    caller.results = std::move(inlined);
    return {};
}

// One entry inlined by phase one: its key and its answers as they were when it was inlined.
struct Step {
    CacheKey key;
    CacheEntry entry;
    IndexSlot index;
};
// Steps by their key, which the step holds.
struct StepKeyHash {
    std::size_t operator()(const CacheKey* k) const noexcept { return rules::CacheKeyHash{}(*k); }
};
struct StepKeyEq {
    bool operator()(const CacheKey* a, const CacheKey* b) const { return *a == *b; }
};
using StepIndex = std::unordered_map<const CacheKey*, std::size_t, StepKeyHash, StepKeyEq>;

// The first step at or after `from` whose key the state mentions (negated subqueries included).
std::optional<std::size_t> first_step(const State& s, const StepIndex& steps, std::size_t from) {
    std::optional<std::size_t> first;
    for (const auto& c : s.table_calls) {
        if (auto it = steps.find(&c.key);
            it != steps.end() && it->second >= from && (!first || it->second < *first))
            first = it->second;
    }
    for (const auto& q : s.negated_subqueries) {
        for (const auto& inner : q.states) {
            if (auto i = first_step(inner, steps, from); i && (!first || *i < *first))
                first = i;
        }
    }
    return first;
}

// Phase one when no results limit needs the state counter. Inlining the entries one after the other into
// the whole result visits every query state and rebuilds the table once per entry, which is quadratic in
// a large policy. Here the table side touches only the callers of each entry, and the query states come
// last: each state goes through the steps it actually calls, in step order, depth first. A state that
// does not mention a step's key is unchanged by that step, so this gives the same states in the same
// order as inlining the steps one by one into the whole list.
std::expected<std::size_t, error::RuntimeError>
inline_memoized_entries_by_callers(QueryResult& result, const kb::Rules& rules,
                                   std::optional<std::size_t> memoized_table_states_limit) {
    std::vector<rules::Table::Entry> entries = result.table.take();
    const std::size_t n = entries.size();
    std::vector<bool> alive(n, true), candidate(n, false);
    std::unordered_map<CacheKey, std::size_t, rules::CacheKeyHash> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [k, e] = entries[i];
        index.emplace(k, i);
        candidate[i] = !rule_of(rules, k).noinline && !e.recursive;
    }
    // callers[i]: entries whose answers may call entry i (a superset: repeats and inlined ones allowed).
    std::vector<std::vector<std::size_t>> callers(n);
    auto called_entries = [&](const CacheEntry& e) {
        const auto keys = called_keys(e.results);
        std::vector<std::size_t> out;
        for (const auto& k : *keys) {
            if (auto it = index.find(k); it != index.end())
                out.push_back(it->second);
        }
        return out;
    };
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t callee : called_entries(entries[i].second))
            callers[callee].push_back(i);
    }

    // Reserved whole: the step index points at the steps' keys.
    std::vector<Step> steps;
    steps.reserve(n);
    StepIndex step_of;
    std::size_t max_states = 0;
    std::size_t cursor = 0;
    for (;;) {
        if (cancel::requested())
            return std::unexpected(RuntimeError{RuntimeError::Cancelled{}});
        // Without a size limit an entry's eligibility never changes, so the scan can go on from where it
        // stopped; with one, inlining can change the sizes and the scan starts again at the first entry.
        if (memoized_table_states_limit)
            cursor = 0;
        std::optional<std::size_t> chosen;
        for (std::size_t i = cursor; i < n; ++i) {
            if (!alive[i] || !candidate[i])
                continue;
            if (memoized_table_states_limit &&
                entries[i].second.results.size() > *memoized_table_states_limit)
                continue;
            chosen = i;
            break;
        }
        if (!chosen)
            break;
        const std::size_t x = *chosen;
        cursor = x + 1;
        alive[x] = false;
        // An inlined entry leaves the table: the step takes its key and answers.
        Step step{std::move(entries[x].first), std::move(entries[x].second), nullptr};

        std::vector<std::size_t> cs = std::move(callers[x]);
        std::sort(cs.begin(), cs.end());
        cs.erase(std::unique(cs.begin(), cs.end()), cs.end());
        for (std::size_t c : cs) {
            if (!alive[c])
                continue;
            if (auto r = inline_into_answers(entries[c].second, step.key, step.entry, step.index); !r)
                return std::unexpected(std::move(r.error()));
        }
        // The callers now call whatever the inlined answers call.
        for (std::size_t callee : called_entries(step.entry)) {
            if (callee == x || !alive[callee])
                continue;
            auto& list = callers[callee];
            list.insert(list.end(), cs.begin(), cs.end());
        }
        max_states = std::max(max_states, step.entry.results.size());
        steps.push_back(std::move(step));
        step_of.emplace(&steps.back().key, steps.size() - 1);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (alive[i])
            result.table.append(std::move(entries[i].first), std::move(entries[i].second));
    }
    if (steps.empty())
        return max_states;

    // The last query state that may reach each step, plus one (0 for none): a state reaches the steps it
    // calls and, after them, the later steps their answers call. Once that state is done the step is read
    // no more, and its answers go then rather than with all the others at the end, while the states made
    // from them pile up.
    std::vector<std::size_t> last_use(steps.size(), 0);
    {
        std::unordered_set<CacheKey, rules::CacheKeyHash> keys;
        for (std::size_t i = 0; i < result.states.size(); ++i) {
            keys.clear();
            mentioned_keys(result.states[i], keys);
            for (const auto& k : keys) {
                if (auto it = step_of.find(&k); it != step_of.end())
                    last_use[it->second] = i + 1;
            }
        }
        for (std::size_t y = 0; y < steps.size(); ++y) {
            if (last_use[y] == 0)
                continue;
            const auto called = called_keys(steps[y].entry.results);
            for (const auto& k : *called) {
                if (auto it = step_of.find(&k); it != step_of.end() && it->second > y)
                    last_use[it->second] = std::max(last_use[it->second], last_use[y]);
            }
        }
    }
    // The steps in the order they are done with; the query states are taken in order, so one cursor
    // releases them.
    std::vector<std::size_t> by_last_use(steps.size());
    std::iota(by_last_use.begin(), by_last_use.end(), std::size_t{0});
    std::stable_sort(by_last_use.begin(), by_last_use.end(),
                     [&](std::size_t x, std::size_t y) { return last_use[x] < last_use[y]; });
    std::size_t released = 0;
    const auto release = [&](std::size_t after) {
        for (; released < by_last_use.size() && last_use[by_last_use[released]] <= after; ++released) {
            Step& step = steps[by_last_use[released]];
            step.entry.results = CowVec<State>{};
            step.index.reset();
        }
    };
    release(0);

    std::vector<State> out;
    out.reserve(result.states.size());
    std::vector<std::pair<State, std::size_t>> pending;
    // What one step makes of one state, before it goes on the stack: kept between steps for its room.
    std::vector<State> made;
    std::size_t done = 0;
    for (auto& s : result.states) {
        pending.emplace_back(std::move(s), 0);
        while (!pending.empty()) {
            auto [state, from] = std::move(pending.back());
            pending.pop_back();
            auto next = first_step(state, step_of, from);
            if (!next) {
                out.push_back(std::move(state));
                continue;
            }
            Step& step = steps[*next];
            made.clear();
            if (auto r = inline_indexed(std::move(state), step.key, step.entry, step.index, nullptr,
                                        std::nullopt, made);
                !r)
                return std::unexpected(std::move(r.error()));
            for (auto it = made.rbegin(); it != made.rend(); ++it)
                pending.emplace_back(std::move(*it), *next + 1);
        }
        release(++done);
    }
    result.states = std::move(out);
    return max_states;
}

} // namespace

std::expected<std::size_t, error::RuntimeError>
inline_memoized_entries(QueryResult& result, const kb::Rules& rules, std::optional<std::size_t> results_limit,
                        std::optional<std::size_t> memoized_table_states_limit) {
    if (log::enabled(log::Level::Debug, kOptimizationsTarget))
        log::debug(kOptimizationsTarget, "Inlining memoized entries result={}", query::display(result));
    if (!results_limit) {
        auto max_states = inline_memoized_entries_by_callers(result, rules, memoized_table_states_limit);
        if (!max_states)
            return max_states;
        if (log::enabled(log::Level::Debug, kOptimizationsTarget))
            log::debug(kOptimizationsTarget, "inline_memoized_entries memoized_table_states_max={}",
                       *max_states);
        if (auto r = partially_inline_memoized_unsupported_tables(result, rules, results_limit,
                                                                  memoized_table_states_limit);
            !r)
            return std::unexpected(std::move(r.error()));
        return max_states;
    }
    // With a results limit the state counter must see the states in the order of whole-result inlining.
    std::size_t max_states = 0;
    CallerIndex callers(result.table);
    for (;;) {
        std::size_t counter = result.states.size();
        const rules::Table::Entry* chosen = nullptr;
        for (const auto& entry : result.table) {
            const auto& [k, e] = entry;
            if (rule_of(rules, k).noinline || e.recursive)
                continue;
            if (memoized_table_states_limit && e.results.size() > *memoized_table_states_limit)
                continue;
            chosen = &entry;
            break;
        }
        if (!chosen)
            break;
        const CacheKey key = chosen->first;
        const CacheEntry entry = chosen->second;
        if (auto r =
                inline_entry_into_query_result(result, key, entry, &counter, results_limit, false, &callers);
            !r)
            return std::unexpected(std::move(r.error()));
        callers.inlined(key, entry, false);
        if (results_limit && result.states.size() >= 2 * *results_limit)
            return std::unexpected(too_many(result.states.size(), *results_limit));
        max_states = std::max(max_states, entry.results.size());
    }
    if (log::enabled(log::Level::Debug, kOptimizationsTarget))
        log::debug(kOptimizationsTarget, "inline_memoized_entries memoized_table_states_max={}", max_states);
    if (auto r = partially_inline_memoized_unsupported_tables(result, rules, results_limit,
                                                              memoized_table_states_limit);
        !r)
        return std::unexpected(std::move(r.error()));
    return max_states;
}

bool is_unsupported_state(const State& state, const std::set<CacheKey>& keys, const std::vector<Nom>& noms) {
    if (!keys.empty()) {
        std::set<CacheKey> called;
        state.collect_tabled_call_keys(called);
        for (const auto& k : called) {
            if (keys.contains(k))
                return true;
        }
    }
    auto read_by_calls = [&](const Nom& v) {
        auto same = [&](const Nom& arg) {
            auto r = stream::resolve_val(state.sub, arg);
            const Nom* t = r ? r->val()->as_var() : &arg;
            return t && *t == v;
        };
        for (const auto& f : state.facts) {
            if (std::any_of(f.args.begin(), f.args.end(), same))
                return true;
        }
        for (const auto& c : state.table_calls) {
            if (std::any_of(c.args.begin(), c.args.end(), same))
                return true;
        }
        return false;
    };
    for (const auto& p : noms) {
        auto r = stream::resolve_val(state.sub, p);
        if (!r || !r->val())
            return true;
        if (const Nom* v = r->val()->as_var(); v && !read_by_calls(*v))
            return true;
    }
    return false;
}

std::pair<std::vector<State>, std::vector<State>> partition_unsupported_states(std::vector<State> states,
                                                                               const std::set<CacheKey>& keys,
                                                                               const CacheEntry& entry) {
    std::pair<std::vector<State>, std::vector<State>> out;
    for (auto& s : states) {
        if (is_unsupported_state(s, keys, entry.noms))
            out.first.push_back(std::move(s));
        else
            out.second.push_back(std::move(s));
    }
    return out;
}

std::expected<void, error::RuntimeError>
partially_inline_memoized_unsupported_tables(QueryResult& result, const kb::Rules& rules,
                                             std::optional<std::size_t> results_limit,
                                             std::optional<std::size_t> memoized_table_states_limit) {
    std::set<CacheKey> keys;
    for (const auto& [k, e] : result.table)
        keys.insert(k);
    std::size_t counter = result.states.size();
    CallerIndex callers(result.table);
    for (;;) {
        if (cancel::requested())
            return std::unexpected(RuntimeError{RuntimeError::Cancelled{}});
        std::optional<CacheKey> chosen;
        for (const auto& [k, e] : result.table) {
            if (rule_of(rules, k).noinline || e.recursive || e.results.empty_list())
                continue;
            bool unsupported = false;
            for (const auto& s : e.results) {
                if (is_unsupported_state(s, keys, e.noms)) {
                    unsupported = true;
                    break;
                }
            }
            if (unsupported) {
                chosen = k;
                break;
            }
        }
        if (!chosen)
            return {};
        CacheEntry* stored = result.table.find(*chosen);
        if (!stored)
            abort_with("entry");
        auto [unsupported, supported] = partition_unsupported_states(stored->results.take(), keys, *stored);
        if (memoized_table_states_limit && supported.size() <= *memoized_table_states_limit) {
            std::move(supported.begin(), supported.end(), std::back_inserter(unsupported));
            supported.clear();
        }
        CacheEntry partial;
        partial.source_info = stored->source_info;
        partial.noms = stored->noms;
        partial.recursive = stored->recursive;
        partial.in_progress = stored->in_progress;
        partial.results.assign(std::move(unsupported));
        const bool keep = !supported.empty();
        stored->results.assign(std::move(supported));
        const CacheKey key = *chosen;
        if (auto r =
                inline_entry_into_query_result(result, key, partial, &counter, results_limit, keep, &callers);
            !r)
            return std::unexpected(std::move(r.error()));
        callers.inlined(key, partial, keep);
        counter = result.states.size();
        if (results_limit && counter >= 2 * *results_limit)
            return std::unexpected(too_many(counter, *results_limit));
    }
}

// ---- Answers folded for signatures ---------------------------------------------------------------------

namespace {

// What an answer says of one parameter of its table: the value it is bound to, or which earlier parameter
// it is joined with (its own position when none), and the type nearest the end of its chain. Read in place:
// the value and the type lead into the answer's entries, and hold while the answer is left as it is.
struct ParameterView {
    const Val* val = nullptr;
    std::size_t group = 0;
    const Sym* type = nullptr;
    friend bool operator==(const ParameterView& a, const ParameterView& b) {
        return a.group == b.group && (a.val && b.val ? *a.val == *b.val : a.val == b.val) &&
               (a.type && b.type ? *a.type == *b.type : a.type == b.type);
    }
};

// Reads into `out` the view of each parameter of `s`; `ends` is room for the chain ends.
void parameter_views(const State& s, const std::vector<Nom>& noms, std::vector<ParameterView>& out,
                     std::vector<const Nom*>& ends) {
    out.assign(noms.size(), ParameterView{});
    // The variable each parameter's chain ends in, read in place; null when it ends in a value.
    ends.assign(noms.size(), nullptr);
    for (std::size_t i = 0; i < noms.size(); ++i) {
        const auto r = stream::resolve_ref_through([&](const Nom& m) { return s.sub.find(m); }, noms[i]);
        out[i] = ParameterView{r.val, i, r.type};
        if (r.val)
            continue;
        ends[i] = r.found ? r.terminal : &noms[i];
        for (std::size_t j = 0; j < i; ++j) {
            if (ends[j] && *ends[j] == *ends[i]) {
                out[i].group = j;
                break;
            }
        }
    }
}

std::uint64_t views_hash(const std::vector<ParameterView>& views) {
    QuickHasher h;
    for (const auto& v : views) {
        h.write_u64(v.group);
        h.write_u8(v.val ? 1 : 0);
        if (v.val)
            v.val->hash_into(h);
        // Types are interned and equal only to themselves: the hash their symbol carries serves.
        h.write_u64(v.type ? v.type->hash() : 1);
    }
    return h.finish();
}

bool is_queried_predicate(std::string_view predicate, std::string_view name) {
    return predicate == name || (name == "allow" && predicate == "has_permission");
}

// A query state or answer that calls one table and holds nothing else but bindings: what that table's
// answers hold, it holds once they are inlined.
bool only_calls_one_table(const State& s) {
    return s.facts.empty_list() && s.table_calls.size() == 1 && s.comparisons.empty_list() &&
           s.negated_subqueries.empty_list();
}

// Which lone facts of the queried predicate may become the whole of a query state. Extraction drops such a
// state when the fact restates the query over the query's own arguments; folded into a summary, the fact
// would no longer be seen there, and its signatures would be read as if the rule needed it. A lone fact of
// an entry's answer only becomes a whole query state through a query state that calls nothing but that
// entry, possibly through answers that call nothing but the next entry; and only when it holds no constant
// where that query state binds the same argument to another constant. Every other lone fact folds as any
// other fact does, which keeps the answers of a large union of rules from multiplying down their chains.
class SurfacingFacts {
public:
    SurfacingFacts(const SignatureQuery& query, const rules::Table& table)
        : arity_(query.noms.size()), reach_(table.size()) {
        const auto& entries = table.entries();
        std::vector<std::size_t> pending;
        auto reach = [&](std::size_t i, const Reach& from) {
            Reach& to = reach_[i];
            if (to.any)
                return;
            bool grew = false;
            if (from.any) {
                to.any = grew = true;
                to.patterns.clear();
            } else {
                for (const std::uint32_t p : from.patterns) {
                    if (std::any_of(to.patterns.begin(), to.patterns.end(),
                                    [&](std::uint32_t q) { return patterns_[q] == patterns_[p]; }))
                        continue;
                    grew = true;
                    if (to.patterns.size() == kMaxPatterns) {
                        to.any = true;
                        to.patterns.clear();
                        break;
                    }
                    to.patterns.push_back(p);
                }
            }
            if (grew)
                pending.push_back(i);
        };
        for (const auto& s : query.states) {
            if (!only_calls_one_table(s))
                continue;
            const auto at = table.position(s.table_calls[0].key);
            if (!at)
                continue;
            Pattern p;
            p.reserve(arity_);
            for (const auto& n : query.noms) {
                const Val* c = constant_of(s.sub, n);
                p.push_back(c ? std::optional<Val>(*c) : std::nullopt);
            }
            Reach one;
            one.patterns.push_back(static_cast<std::uint32_t>(patterns_.size()));
            patterns_.push_back(std::move(p));
            reach(*at, one);
        }
        while (!pending.empty()) {
            const std::size_t i = pending.back();
            pending.pop_back();
            // Read in place: the answers reached from here belong to other entries.
            const Reach& from = reach_[i];
            for (const auto& a : entries[i].second.results) {
                if (!only_calls_one_table(a))
                    continue;
                if (const auto at = table.position(a.table_calls[0].key); at && *at != i)
                    reach(*at, from);
            }
        }
    }

    // Whether `s`, an answer of entry `i` whose one pending fact is of the queried predicate, may become the
    // whole of a query state that restates the query.
    bool may_surface(std::size_t i, const State& s) const {
        const auto& fact = s.facts[0];
        if (fact.args.size() != arity_)
            return false;
        const Reach& r = reach_[i];
        if (r.any)
            return true;
        return std::any_of(r.patterns.begin(), r.patterns.end(), [&](std::uint32_t at) {
            const Pattern& p = patterns_[at];
            for (std::size_t k = 0; k < arity_; ++k) {
                const Val* c = p[k] ? constant_of(s.sub, fact.args[k]) : nullptr;
                if (c && !(*c == *p[k]))
                    return false;
            }
            return true;
        });
    }

private:
    // The constant each query argument is bound to, if any, in one query state.
    using Pattern = std::vector<std::optional<Val>>;
    struct Reach {
        // Positions in `patterns_`, each value once: spreading the reach passes positions, not copies.
        std::vector<std::uint32_t> patterns;
        // Too many query states reach the entry to tell apart: any lone fact may surface.
        bool any = false;
    };
    static constexpr std::size_t kMaxPatterns = 8;
    std::size_t arity_;
    // The pattern of each query state that calls one table.
    std::vector<Pattern> patterns_;
    std::vector<Reach> reach_;
};

// A query that reads the folded table, with the lone facts that may restate it.
struct Reading {
    std::string_view name;
    SurfacingFacts surfacing;
};

// An answer that can be folded with others: bindings and pending facts only, so that whether a caller's
// state merges with it depends on the parameters alone, and a state made with it can never be dropped as a
// restatement of a query that reads it (`SurfacingFacts`). `i` is the answer's entry. Gives the answer's
// pending facts (`pending_facts_in`) when it can be folded.
std::optional<std::size_t> foldable_facts(const State& s, const std::vector<Reading>& readings,
                                          std::size_t i) {
    if (!s.table_calls.empty_list() || !s.negated_subqueries.empty_list() || !s.comparisons.empty_list())
        return std::nullopt;
    const std::size_t facts = pending_facts_in(s);
    if (facts >= 2)
        return facts;
    if (facts == 0)
        return std::nullopt;
    const auto predicate = s.facts[0].predicate.view();
    if (std::any_of(readings.begin(), readings.end(), [&](const Reading& r) {
            return is_queried_predicate(predicate, r.name) && r.surfacing.may_surface(i, s);
        }))
        return std::nullopt;
    return facts;
}

// Adds the bindings and facts of `other` to `into`, the variables of `other` other than the parameters made
// new; false when they do not agree, after which `into` must be rebuilt.
bool fold_into(State& into, const State& other, const std::vector<Nom>& noms) {
    stream::Renaming renaming;
    for (const auto& n : noms)
        renaming.keep(n);
    return into.merge_renamed_in_place(other, renaming);
}

// The bundles that a fold makes, and the fixed parameters their facts read by the value or type each stands
// for. Most arguments read one of a few hundred: finding one here costs less than making and hashing the
// parameter for every argument.
class FoldedBundles {
public:
    explicit FoldedBundles(query::FactBundles& bundles) : list(bundles.list), bundles_(bundles) {}

    std::vector<query::FactBundle>& list;

    query::FactBundle::Arg value(const Val& v) {
        const auto [it, added] = values_.try_emplace(v);
        if (added)
            it->second = bundles_.fixed(Parameter::from(v));
        return it->second;
    }
    query::FactBundle::Arg type(Sym t) {
        const auto [it, added] = types_.try_emplace(t);
        if (added)
            it->second = bundles_.fixed(Parameter::type(t));
        return it->second;
    }
    query::FactBundle::Arg free() {
        if (!free_)
            free_ = bundles_.fixed(Parameter::free());
        return *free_;
    }

private:
    query::FactBundles& bundles_;
    std::unordered_map<Val, query::FactBundle::Arg, QuickHash> values_;
    std::unordered_map<Sym, query::FactBundle::Arg> types_;
    std::optional<query::FactBundle::Arg> free_;
};

// The facts of a foldable answer, each argument read as the extraction reads it and tied to the parameters
// of its table, whose chains end in `ends` (as `parameter_views` gives them); appended to `out`. False (and
// `out` as it was) when the answer is left as it is.
bool bundle_facts(const State& s, std::span<const Nom* const> ends, FoldedBundles& bundles,
                  query::FactBundle& out) {
    // Where a type on the way to the end of a chain lands once the answer is merged is not known here.
    for (const auto& [n, sub] : s.sub) {
        if (sub.type() && sub.val() && sub.val()->is_var())
            return false;
    }
    auto find = [&](const Nom& m) { return s.sub.find(m); };
    auto parameter_of = [&](const Nom& end) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < ends.size(); ++i) {
            if (ends[i] && *ends[i] == end)
                return i;
        }
        return std::nullopt;
    };
    // As the extraction reads a variable: its value, else the type of the variable its chain ends in.
    auto arg_of = [&](const Nom& a) -> query::FactBundle::Arg {
        const auto r = stream::resolve_ref_through(find, a);
        if (r.found && !r.terminal)
            return bundles.value(*r.val);
        const Nom& end = r.found ? *r.terminal : a;
        if (auto i = parameter_of(end))
            return {static_cast<std::uint32_t>(*i), false};
        if (r.found && r.terminal_entry && r.terminal_entry->type())
            return bundles.type(*r.terminal_entry->type());
        return bundles.free();
    };
    const std::size_t before = out.facts.size();
    out.facts.reserve(before + s.facts.size());
    for (const auto& f : s.facts) {
        query::FactBundle::Fact fact{f.predicate, {}, std::nullopt};
        auto args = std::span<const Nom>(f.args);
        if (folded_count(f.predicate)) {
            const auto r =
                args.empty() ? stream::ResolvedRef{} : stream::resolve_ref_through(find, args.front());
            const std::int64_t* at = r.val ? r.val->as_num() : nullptr;
            if (!at || *at < 0 || static_cast<std::size_t>(*at) >= bundles.list.size()) {
                out.facts.resize(before);
                return false;
            }
            fact.bundle = static_cast<std::size_t>(*at);
            args = args.subspan(1);
        }
        fact.args.reserve(args.size());
        for (const auto& a : args)
            fact.args.push_back(arg_of(a));
        out.facts.push_back(std::move(fact));
    }
    return true;
}

// Replaces the facts of `s` by one summarising fact over the parameters that stands for `bundle` and
// holds the count `count`, and drops the bindings that only those facts read.
void summarise_as(State& s, const std::vector<Nom>& noms, std::size_t count, query::FactBundle bundle,
                  FoldedBundles& bundles) {
    // Only the chains of the parameters stay; the summary's first argument holds the bundle's position.
    // A parameter's chain mostly ends at its first or second variable.
    std::vector<Nom> keep;
    keep.reserve(2 * noms.size());
    for (const auto& p : noms) {
        Nom cur = p;
        for (;;) {
            keep.push_back(cur);
            const Substitution* e = s.sub.find(cur);
            if (!e || !e->val() || !e->val()->is_var())
                break;
            cur = *e->val()->as_var();
        }
    }
    Nom at("folded");
    s.prune_substitutions(keep);
    // A fresh variable: its binding goes in as it is.
    s.sub.entry(at) = Substitution{Val::num(static_cast<std::int64_t>(bundles.list.size())), std::nullopt};
    std::vector<Nom> args;
    args.reserve(noms.size() + 1);
    args.push_back(at);
    args.insert(args.end(), noms.begin(), noms.end());
    std::vector<PendingFact> facts;
    facts.push_back(PendingFact{zarn_ast::SourceInfo::ffi(), std::nullopt, std::move(args),
                                folded_facts_predicate(count)});
    s.facts.assign(std::move(facts));
    bundles.list.push_back(std::move(bundle));
}

// Replaces the facts of a foldable answer of the table with parameters `noms` by one summarising fact
// over the parameters, which keeps their count, and drops the bindings that only those facts read. False
// (and `s` unchanged) when the answer is left as it is.
bool summarise_facts(State& s, const std::vector<Nom>& noms, FoldedBundles& bundles) {
    std::vector<ParameterView> views;
    std::vector<const Nom*> ends;
    parameter_views(s, noms, views, ends);
    query::FactBundle bundle;
    if (!bundle_facts(s, ends, bundles, bundle))
        return false;
    summarise_as(s, noms, pending_facts_in(s), std::move(bundle), bundles);
    return true;
}

// Answers of one entry with the same parameter views, in order. Merging them into the first one would
// give a state whose facts are those of all of them, in order, and whose parameters read as the first
// one's: the summary of that merge is the first answer's own, over the facts of all. Each answer's facts
// are read in the answer itself, which spares renaming and merging every binding of every answer only for
// the summary to drop nearly all of them.
struct FoldGroup {
    std::uint64_t hash;
    std::size_t facts;
    // The position among the entry's answers of the first one.
    std::uint32_t head;
    // The group's answers after the first, as a range of the fold's member list (counted while grouping).
    std::uint32_t rest_begin = 0;
    std::uint32_t rest_size = 0;
};

// Summarises the group whose first answer is `answers[first_at]`; `rest` are the positions of the others,
// and `ends` holds the chain ends of each answer's parameters from `a * noms.size()` on (as
// `parameter_views` gives them). When an answer cannot be summarised on its own, the answers are merged
// into the first one and that is summarised instead, should it allow it. Should a merge fail, each answer
// is summarised apart, and true tells that the answers after the first are to follow it.
bool summarise_group(std::size_t first_at, std::vector<State>& answers, std::span<const std::uint32_t> rest,
                     std::span<const Nom* const> ends, std::size_t facts, const std::vector<Nom>& noms,
                     FoldedBundles& bundles) {
    State& first = answers[first_at];
    auto ends_of = [&](std::size_t a) { return ends.subspan(a * noms.size(), noms.size()); };
    query::FactBundle bundle;
    bool apart = !bundle_facts(first, ends_of(first_at), bundles, bundle);
    for (std::size_t k = 0; k < rest.size() && !apart; ++k)
        apart = !bundle_facts(answers[rest[k]], ends_of(rest[k]), bundles, bundle);
    if (!apart) {
        summarise_as(first, noms, facts, std::move(bundle), bundles);
        return false;
    }
    const State original = first;
    for (std::uint32_t k : rest) {
        if (!fold_into(first, answers[k], noms)) {
            // Not expected with equal views; no answer may be lost for it.
            first = original;
            summarise_facts(first, noms, bundles);
            for (std::uint32_t r : rest)
                summarise_facts(answers[r], noms, bundles);
            return true;
        }
    }
    summarise_facts(first, noms, bundles);
    return false;
}

// The groups of one fold by the hash of their views, open-addressed: an entry mostly has a group or two,
// where a node and a list per group cost more than the grouping. Groups of one hash lie along its probe
// sequence in the order they were made, so the first that fits is found first.
class GroupsByHash {
public:
    explicit GroupsByHash(std::size_t most)
        : slots_(std::max<std::size_t>(8, std::bit_ceil(2 * most)), kEmpty) {}

    // The first group of `groups` with hash `h` for which `fits` holds, or `kEmpty`.
    template <class Fits>
    std::uint32_t find(const std::vector<FoldGroup>& groups, std::uint64_t h, const Fits& fits) const {
        for (std::size_t i = slot_of(h); slots_[i] != kEmpty; i = (i + 1) & (slots_.size() - 1)) {
            const std::uint32_t g = slots_[i];
            if (groups[g].hash == h && fits(g))
                return g;
        }
        return kEmpty;
    }
    void add(std::uint64_t h, std::uint32_t g) {
        std::size_t i = slot_of(h);
        while (slots_[i] != kEmpty)
            i = (i + 1) & (slots_.size() - 1);
        slots_[i] = g;
    }

    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

private:
    std::size_t slot_of(std::uint64_t h) const { return static_cast<std::size_t>(h) & (slots_.size() - 1); }
    std::vector<std::uint32_t> slots_;
};

void fold_entry(CacheEntry& entry, std::size_t entry_index, const std::vector<Reading>& readings,
                std::size_t max_folded_facts, FoldedBundles& bundles) {
    // The answers stay where they are until the folded list takes them: each is moved once.
    std::vector<State> answers = entry.results.take();
    const std::size_t arity = entry.noms.size();
    // What becomes of each answer: left as it is, summarised on its own, or its group's position (the
    // group's first answer heads it, the others join it).
    constexpr std::uint32_t kLeft = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint32_t kAlone = kLeft - 1;
    std::vector<std::uint32_t> role(answers.size(), kLeft);
    std::vector<FoldGroup> groups;
    // The views of the groups, `arity` per group.
    std::vector<ParameterView> group_views;
    GroupsByHash by_hash(answers.size());
    std::size_t joined_count = 0;
    std::vector<ParameterView> view;
    std::vector<const Nom*> ends;
    // The chain ends of each grouped answer's parameters, `arity` per answer: its facts are read through
    // them once all answers are placed.
    std::vector<const Nom*> answer_ends(answers.size() * arity);
    for (std::size_t a = 0; a < answers.size(); ++a) {
        const State& s = answers[a];
        const auto foldable = foldable_facts(s, readings, entry_index);
        const std::size_t facts = foldable.value_or(max_folded_facts);
        if (facts >= max_folded_facts) {
            if (foldable)
                role[a] = kAlone;
            continue;
        }
        parameter_views(s, entry.noms, view, ends);
        std::copy(ends.begin(), ends.end(), answer_ends.begin() + a * arity);
        const std::uint64_t h = views_hash(view);
        const std::uint32_t joined = by_hash.find(groups, h, [&](std::uint32_t g) {
            return groups[g].facts + facts <= max_folded_facts &&
                   std::equal(view.begin(), view.end(), group_views.begin() + g * arity);
        });
        if (joined != GroupsByHash::kEmpty) {
            FoldGroup& g = groups[joined];
            g.facts += facts;
            ++g.rest_size;
            role[a] = joined;
            ++joined_count;
            continue;
        }
        const auto g = static_cast<std::uint32_t>(groups.size());
        role[a] = g;
        by_hash.add(h, g);
        groups.push_back(FoldGroup{h, facts, static_cast<std::uint32_t>(a)});
        group_views.insert(group_views.end(), view.begin(), view.end());
    }
    // The answers after the first of each group, group by group and in order.
    std::vector<std::uint32_t> members(joined_count);
    std::uint32_t at = 0;
    for (auto& g : groups) {
        g.rest_begin = at;
        at += g.rest_size;
        g.rest_size = 0;
    }
    for (std::size_t a = 0; a < answers.size(); ++a) {
        const std::uint32_t r = role[a];
        if (r < kAlone && groups[r].head != a) {
            FoldGroup& g = groups[r];
            members[g.rest_begin + g.rest_size++] = static_cast<std::uint32_t>(a);
        }
    }
    std::vector<State> results;
    results.reserve(answers.size() - joined_count);
    for (std::size_t a = 0; a < answers.size(); ++a) {
        const std::uint32_t r = role[a];
        if (r >= kAlone) {
            if (r == kAlone)
                summarise_facts(answers[a], entry.noms, bundles);
            results.push_back(std::move(answers[a]));
            continue;
        }
        const FoldGroup& g = groups[r];
        if (g.head != a)
            continue;
        const auto rest = std::span<const std::uint32_t>(members).subspan(g.rest_begin, g.rest_size);
        const bool apart = summarise_group(a, answers, rest, answer_ends, g.facts, entry.noms, bundles);
        results.push_back(std::move(answers[a]));
        if (apart) {
            for (std::uint32_t k : rest)
                results.push_back(std::move(answers[k]));
        }
    }
    // Folded answers are kept until the query is inlined, long after the merges and summaries that left
    // spare room in their bindings: giving that room back lowers the fold's peak (some 5 MiB at 1 MB).
    for (auto& s : results)
        s.sub.compact();
    entry.results.assign(std::move(results));
}

// The entries of a table that states call, negated subqueries included, by position; an entry may be named
// more than once. States call a few keys over and over: a call of the key met last is passed over.
class CalledEntries {
public:
    explicit CalledEntries(const rules::Table& table) : table_(table) {}

    template <class F> void each(const State& s, const F& f) {
        for (const auto& c : s.table_calls) {
            if (last_ && *last_ == c.key)
                continue;
            last_ = &c.key;
            if (const auto at = table_.position(c.key))
                f(*at);
        }
        for (const auto& q : s.negated_subqueries) {
            for (const auto& inner : q.states)
                each(inner, f);
        }
    }

private:
    const rules::Table& table_;
    const CacheKey* last_ = nullptr;
};

} // namespace

std::expected<void, error::RuntimeError> fold_answers_for_signatures(QueryResult& result,
                                                                     const kb::Rules& rules,
                                                                     std::string_view name,
                                                                     std::size_t max_folded_facts) {
    if (!result.fact_bundles)
        result.fact_bundles = std::make_shared<query::FactBundles>();
    const SignatureQuery query{result.states, result.noms, name};
    return fold_answers_for_signatures(result.table, {&query, 1}, rules, max_folded_facts,
                                       *result.fact_bundles);
}

std::expected<void, error::RuntimeError> fold_answers_for_signatures(rules::Table& table,
                                                                     std::span<const SignatureQuery> queries,
                                                                     const kb::Rules& rules,
                                                                     std::size_t max_folded_facts,
                                                                     query::FactBundles& bundles) {
    // The table's keys stay as they are until the end: its index finds the entries the answers call.
    auto& entries = table.entries();
    const std::size_t n = entries.size();
    // Read before any answer changes: the chains of single calls are those of the answers as evaluated.
    std::vector<Reading> readings;
    readings.reserve(queries.size());
    for (const auto& q : queries)
        readings.push_back(Reading{q.name, SurfacingFacts(q, table)});
    std::vector<bool> candidate(n);
    std::vector<std::vector<std::size_t>> callees(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [k, e] = entries[i];
        candidate[i] = !rule_of(rules, k).noinline && !e.recursive;
        CalledEntries called(table);
        for (const auto& s : e.results) {
            called.each(s, [&](std::size_t c) {
                if (c != i)
                    callees[i].push_back(c);
            });
        }
        std::sort(callees[i].begin(), callees[i].end());
        callees[i].erase(std::unique(callees[i].begin(), callees[i].end()), callees[i].end());
    }

    // Entries whose answers end up where they are read one by one: under a recursive or @noinline table
    // (the remaining tables' answers are sorted by what each one reads) or in a negated subquery.
    std::vector<bool> apart(n, false);
    std::vector<std::size_t> pending;
    auto set_apart = [&](std::size_t i) {
        if (!apart[i]) {
            apart[i] = true;
            pending.push_back(i);
        }
    };
    std::unordered_set<CacheKey, rules::CacheKeyHash> negated;
    auto note_negated = [&](const State& s) {
        for (const auto& q : s.negated_subqueries)
            for (const auto& inner : q.states)
                mentioned_keys(inner, negated);
    };
    for (const auto& q : queries)
        for (const auto& s : q.states)
            note_negated(s);
    for (std::size_t i = 0; i < n; ++i) {
        if (!candidate[i]) {
            set_apart(i);
            continue;
        }
        for (const auto& s : entries[i].second.results)
            note_negated(s);
    }
    for (const auto& k : negated) {
        if (const auto at = table.position(k))
            set_apart(*at);
    }
    while (!pending.empty()) {
        const std::size_t i = pending.back();
        pending.pop_back();
        for (std::size_t c : callees[i])
            set_apart(c);
    }

    // Memoised entries callees first. Memoised entries never call each other in a cycle; should they,
    // nothing is changed.
    std::vector<std::size_t> order;
    order.reserve(n);
    std::vector<std::uint8_t> mark(n, 0); // 0 new, 1 on the path, 2 done
    std::vector<std::pair<std::size_t, std::size_t>> path;
    for (std::size_t root = 0; root < n; ++root) {
        if (!candidate[root] || mark[root])
            continue;
        mark[root] = 1;
        path.emplace_back(root, 0);
        while (!path.empty()) {
            auto& [i, next] = path.back();
            if (next == callees[i].size()) {
                mark[i] = 2;
                order.push_back(i);
                path.pop_back();
                continue;
            }
            const std::size_t c = callees[i][next++];
            if (!candidate[c] || mark[c] == 2)
                continue;
            if (mark[c] == 1)
                return {};
            mark[c] = 1;
            path.emplace_back(c, 0);
        }
    }

    // Once every memoised caller of a memoised entry has its answers, nothing reads the entry again unless
    // the query's states or a recursive or @noinline table call it: the answers of the others go as soon as
    // they are used up, before the folding of the callers makes new ones, and the entries leave the table
    // (the inlining after this would only drop them, having inlined them into no state).
    std::vector<bool> pinned(n, false);
    {
        CalledEntries called(table);
        for (const auto& q : queries)
            for (const auto& s : q.states)
                called.each(s, [&](std::size_t c) { pinned[c] = true; });
    }
    std::vector<std::size_t> callers_left(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c : callees[i]) {
            if (candidate[i])
                ++callers_left[c];
            else
                pinned[c] = true;
        }
    }
    std::vector<bool> used_up(n, false);

    FoldedBundles folded(bundles);
    std::vector<IndexSlot> slots(n);
    for (std::size_t i : order) {
        if (cancel::requested())
            return std::unexpected(RuntimeError{RuntimeError::Cancelled{}});
        for (std::size_t c : callees[i]) {
            if (!candidate[c])
                continue;
            if (auto r =
                    inline_into_answers(entries[i].second, entries[c].first, entries[c].second, slots[c]);
                !r)
                return std::unexpected(std::move(r.error()));
            if (--callers_left[c] == 0 && !pinned[c]) {
                used_up[c] = true;
                entries[c].second.results = CowVec<State>{};
                slots[c].reset();
            }
        }
        if (!apart[i])
            fold_entry(entries[i].second, i, readings, max_folded_facts, folded);
    }
    if (std::find(used_up.begin(), used_up.end(), true) != used_up.end()) {
        std::vector<rules::Table::Entry> all = table.take();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!used_up[i])
                table.append(std::move(all[i].first), std::move(all[i].second));
        }
    }
    return {};
}

namespace {

constexpr std::string_view kFoldedPrefix = "\x01folded ";

// The summaries of the counts that the limits allow, made once; larger counts are rare.
constexpr std::size_t kCommonCounts = 2 * query::kMaxFactsPerState + 1;

} // namespace

Sym folded_facts_predicate(std::size_t count) {
    static const std::vector<Sym> common = [] {
        std::vector<Sym> out;
        out.reserve(kCommonCounts);
        for (std::size_t c = 0; c < kCommonCounts; ++c)
            out.emplace_back(fmt::format("{}{}", kFoldedPrefix, c));
        return out;
    }();
    if (count < common.size())
        return common[count];
    return Sym(fmt::format("{}{}", kFoldedPrefix, count));
}

std::optional<std::size_t> folded_count(Sym predicate) {
    const std::string_view text = predicate.view();
    // No policy's predicate begins with a control character: the one comparison settles nearly every fact.
    if (text.empty() || text.front() != kFoldedPrefix.front() || !text.starts_with(kFoldedPrefix))
        return std::nullopt;
    std::size_t count = 0;
    const auto digits = text.substr(kFoldedPrefix.size());
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return count;
}

std::size_t pending_facts_in(const State& s) {
    std::size_t n = 0;
    for (const auto& f : s.facts)
        n += folded_count(f.predicate).value_or(1);
    return n;
}

std::size_t facts_in(const State& s) {
    return pending_facts_in(s) + s.table_calls.size();
}

void drop_nonrec_self_calls(rules::Table& table, const kb::Rules& rules) {
    for (auto& [k, e] : table.entries()) {
        if (!rule_of(rules, k).nonrec || e.results.empty_list())
            continue;
        std::vector<State> kept;
        for (const auto& s : e.results) {
            bool self = std::any_of(s.table_calls.begin(), s.table_calls.end(),
                                    [&](const TableCall& c) { return c.key == k; });
            if (!self)
                kept.push_back(s);
        }
        e.results.assign(std::move(kept));
    }
}

namespace {

// Whether the state has a tabled call of `key`, its negated subqueries included.
bool has_tabled_call(const State& s, const CacheKey& key) {
    for (const auto& c : s.table_calls) {
        if (c.source && c.source->kind == stream::FactSource::Kind::Tabled && c.key == key)
            return true;
    }
    for (const auto& q : s.negated_subqueries) {
        for (const auto& inner : q.states) {
            if (has_tabled_call(inner, key))
                return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::pair<CacheKey, CacheEntry>> next_non_recursive_entry(const rules::Table& table) {
    for (const auto& [k, e] : table) {
        if (!e.recursive)
            continue;
        const auto summary = kept_summary(e.results);
        const bool calls_itself = summary
                                      ? AnswerSummary::holds(summary->tabled, k)
                                      : std::any_of(e.results.begin(), e.results.end(),
                                                    [&](const State& s) { return has_tabled_call(s, k); });
        if (!calls_itself)
            return std::make_pair(k, e);
    }
    return std::nullopt;
}

std::expected<QueryResult, error::RuntimeError> inline_non_recursive_table_entries(QueryResult result) {
    if (log::enabled(log::Level::Debug, kOptimizationsTarget))
        log::debug(kOptimizationsTarget, "Inlining non-recursive table entries result={}",
                   query::display(result));
    CallerIndex callers(result.table);
    while (auto next = next_non_recursive_entry(result.table)) {
        if (log::enabled(log::Level::Debug, kOptimizationsTarget))
            log::debug(kOptimizationsTarget, "Inlining non-recursive table entry key={}",
                       rules::format_call(next->first));
        if (auto r = inline_entry_into_query_result(result, next->first, next->second, nullptr, std::nullopt,
                                                    false, &callers);
            !r)
            return std::unexpected(std::move(r.error()));
        callers.inlined(next->first, next->second, false);
    }
    return result;
}

} // namespace zarn_core::qe::optimizations
