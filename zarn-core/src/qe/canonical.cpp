// Canonical substitutions, the tautology test and call discharge.

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "resolve.hpp"
#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::stream {

namespace {

// Lists of variables come as the variables themselves or as their addresses.
const Nom& as_nom(const Nom& n) {
    return n;
}
const Nom& as_nom(const Nom* n) {
    return *n;
}

template <class Noms> std::string debug_noms(const Noms& noms) {
    std::string out = "[";
    for (std::size_t i = 0; i < noms.size(); ++i) {
        if (i)
            out += ", ";
        out += val::debug(as_nom(noms[i]));
    }
    return out + "]";
}

std::string debug_sub(const SubMap& sub) {
    std::string out = "{";
    bool first = true;
    for (const auto& [n, s] : sub) {
        if (!first)
            out += ", ";
        first = false;
        out += val::debug(n);
        out += ": ";
        out += debug(s);
    }
    return out + "}";
}

// The list of variables that canonicalization walks, lent for one call: every answer of every table is
// canonicalized, and a list kept per thread saves allocating one each time. It points at the variables of
// the state and of the call's arguments, which stay in place while the substitutions change, instead of
// copying each (a count on a shared name). Negated subqueries canonicalize their own states inside the
// call, so each level of nesting has a list of its own.
class ScratchNoms {
public:
    ScratchNoms() : list_(lists().size() > depth() ? lists()[depth()] : lists().emplace_back()) { ++depth(); }
    ~ScratchNoms() {
        list_.clear();
        --depth();
    }
    ScratchNoms(const ScratchNoms&) = delete;
    ScratchNoms& operator=(const ScratchNoms&) = delete;
    std::vector<const Nom*>& get() { return list_; }

private:
    // A deque keeps the lists of outer levels in place while inner levels add theirs.
    static std::deque<std::vector<const Nom*>>& lists() {
        thread_local std::deque<std::vector<const Nom*>> l;
        return l;
    }
    static std::size_t& depth() {
        thread_local std::size_t d = 0;
        return d;
    }
    std::vector<const Nom*>& list_;
};

void append_addresses(std::vector<const Nom*>& out, const std::vector<Nom>& noms) {
    for (const auto& n : noms)
        out.push_back(&n);
}

// Removes from `sub` every entry whose variable is not among `keep`: a scan of a short list, a set past
// that.
template <class Noms> void retain_only(SubMap& sub, const Noms& keep) {
    if (sub.empty())
        return;
    if (keep.size() <= 16) {
        sub.retain([&](const SubMap::Entry& e) {
            return std::any_of(keep.begin(), keep.end(), [&](const auto& k) { return as_nom(k) == e.first; });
        });
        return;
    }
    std::unordered_set<Nom> set;
    set.reserve(keep.size());
    for (const auto& k : keep)
        set.insert(as_nom(k));
    sub.retain([&](const SubMap::Entry& e) { return set.contains(e.first); });
}

} // namespace

void State::prune_substitutions(const std::vector<Nom>& keep) {
    retain_only(sub, keep);
}

void State::canonicalize_substitutions(const std::vector<Nom>& extra_noms) {
    const bool trace = log::enabled(log::Level::Trace, kStreamTarget);
    if (trace)
        log::trace(kStreamTarget, "BEFORE: ***** self={}", debug(*this));

    // The list keeps its room from earlier calls on this thread, so it is filled without sizing it first.
    ScratchNoms scratch;
    std::vector<const Nom*>& all_noms = scratch.get();
    for (const auto& f : facts)
        append_addresses(all_noms, f.args);
    for (const auto& c : table_calls)
        append_addresses(all_noms, c.args);
    append_addresses(all_noms, extra_noms);
    for (const auto& q : negated_subqueries)
        append_addresses(all_noms, q.vars);
    if (trace)
        log::trace(kStreamTarget, "all_noms all_noms={}", debug_noms(all_noms));

    // Whether a variable is among those walked so far (this one included): a scan of the few a state
    // usually has, a hash set past that.
    constexpr std::size_t kScanned = 32;
    std::unordered_set<Nom> seen_set;
    std::size_t walked = 0;
    auto seen = [&](const Nom& m) {
        if (all_noms.size() <= kScanned)
            return std::any_of(all_noms.begin(), all_noms.begin() + static_cast<std::ptrdiff_t>(walked),
                               [&](const Nom* k) { return *k == m; });
        return seen_set.contains(m);
    };
    // Writes `value` into `at`, the entry of `n` that `find` gave: in place when the map alone holds it,
    // which moves no entry, else through `set`, after which no pointer into the map holds.
    auto put = [&](const Substitution* at, const Nom& n, Substitution value) {
        if (Substitution* w = sub.writable(at))
            *w = std::move(value);
        else
            sub.set(n, std::move(value));
    };
    for (const Nom* at : all_noms) {
        const Nom& n = *at;
        ++walked;
        if (all_noms.size() > kScanned)
            seen_set.insert(n);
        // A variable without a value, or bound to a value directly, is already in canonical form.
        const Substitution* own = sub.find(n);
        if (!own || !own->val() || !own->val()->is_var()) {
            if (trace && own && !own->val())
                log::trace(kStreamTarget, "{} is already a terminal variable", val::debug(n));
            continue;
        }
        // The resolution starts from the entry already found. It reads the entries in place: everything
        // it points at is copied before the map changes.
        const ResolvedRef r = resolve_ref_from([&](const Nom& m) { return sub.find(m); }, n, own);
        if (r.val) {
            put(own, n, Substitution{*r.val, r.type ? std::optional<Sym>(*r.type) : std::nullopt});
            continue;
        }
        const Nom* t = r.terminal;
        if (*t == n) {
            if (trace)
                log::trace(kStreamTarget, "{} is already a terminal variable", val::debug(n));
            continue;
        }
        if (seen(*t)) {
            if (trace)
                log::trace(kStreamTarget, "update {} -> {}", val::debug(n), val::debug(*t));
            if (own->type() || !(*own->val()->as_var() == *t))
                put(own, n, Substitution{Val::var(*t), std::nullopt});
            continue;
        }
        // The first member of the group in `all_noms` becomes its representative.
        if (trace)
            log::trace(kStreamTarget, "swap {} -> {}", val::debug(*t), val::debug(n));
        const Nom term = *t;
        std::optional<Substitution> old;
        if (r.terminal_entry)
            old = *r.terminal_entry;
        if (!old) {
            sub.set(term, Substitution{Val::var(n), std::nullopt});
            if (trace)
                log::trace(kStreamTarget, "remove {}", val::debug(n));
            sub.erase(n);
            continue;
        }
        if (trace)
            log::trace(kStreamTarget, "insert {} -> {}", val::debug(n), debug(*old));
        if (sub.writable(own)) {
            // Both entries exist, so both writes are in place and `own` stays good for the second.
            put(r.terminal_entry, term, Substitution{Val::var(n), std::nullopt});
            put(own, n, std::move(*old));
        } else {
            sub.set(term, Substitution{Val::var(n), std::nullopt});
            sub.set(n, std::move(*old));
        }
    }

    if (!comparisons.empty_list()) {
        auto resolve_side = [&](const Val& v) -> Val {
            if (const Nom* n = v.as_var()) {
                if (auto r = resolve_val(sub, *n))
                    return std::move(*r->val());
            }
            return v;
        };
        std::vector<Comparison> rewritten;
        rewritten.reserve(comparisons.size());
        for (const auto& c : comparisons)
            rewritten.push_back(Comparison{resolve_side(c.left), c.op, resolve_side(c.right)});
        comparisons.assign(std::move(rewritten));
    }

    if (trace)
        log::trace(kStreamTarget, "before retained subs self.sub={}", debug_sub(sub));
    retain_only(sub, all_noms);
    // Canonical states are the ones tables keep: no spare room left over from their evaluation.
    sub.compact();

    if (!negated_subqueries.empty_list()) {
        for (auto& q : negated_subqueries.mut()) {
            for (auto& st : q.states)
                st.canonicalize_substitutions(q.vars);
        }
    }
    if (trace)
        log::trace(kStreamTarget, "AFTER: ***** self={}", debug(*this));
}

bool is_tautological_for_query(const State& s, std::string_view predicate, const std::vector<Nom>& args) {
    auto result = [&]() {
        if (!s.comparisons.empty_list() || !s.negated_subqueries.empty_list() ||
            !s.table_calls.empty_list() || s.facts.size() != 1)
            return false;
        const auto& f = s.facts[0];
        if (f.args.size() != args.size())
            return false;
        if (!(f.predicate == predicate || (predicate == "allow" && f.predicate == "has_permission")))
            return false;
        auto value_of = [&](const Nom& n) {
            if (auto r = resolve_val(s.sub, n))
                return std::move(*r->val());
            return Val::var(n);
        };
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (!(value_of(args[i]) == value_of(f.args[i])))
                return false;
        }
        return true;
    }();
    if (log::enabled(log::Level::Trace, kStreamTarget))
        log::trace(kStreamTarget, "is_tautological_for_query return={} state={} predicate={} args={}", result,
                   debug(s), predicate, debug_noms(args));
    return result;
}

std::vector<State> State::discharge_matching_calls(State s, std::string_view predicate, const Vals& values) {
    const std::size_t n = values.size();
    std::vector<std::size_t> fact_pos;
    std::vector<std::size_t> call_pos;
    for (std::size_t i = 0; i < s.facts.size(); ++i) {
        if (s.facts[i].predicate == predicate && s.facts[i].args.size() == n)
            fact_pos.push_back(i);
    }
    for (std::size_t i = 0; i < s.table_calls.size(); ++i) {
        if (s.table_calls[i].args.size() == n && s.table_calls[i].key.table_name() == predicate)
            call_pos.push_back(i);
    }
    if (fact_pos.empty() && call_pos.empty())
        return {};

    struct Candidate {
        State state;
        std::vector<std::size_t> facts;
        std::vector<std::size_t> calls;
    };
    std::vector<Candidate> work;
    work.push_back(Candidate{std::move(s), {}, {}});

    // `args` is taken by value: growing the work list moves the states it came from.
    auto extend = [&](const std::vector<Nom> args, std::size_t pos, bool is_fact) {
        const std::size_t before = work.size();
        for (std::size_t c = 0; c < before; ++c) {
            State copy = work[c].state;
            bool ok = true;
            for (std::size_t k = 0; k < n && ok; ++k)
                ok = copy.unify_nom_in_place(args[k], values[k]);
            if (!ok)
                continue;
            Candidate next{std::move(copy), work[c].facts, work[c].calls};
            (is_fact ? next.facts : next.calls).push_back(pos);
            work.push_back(std::move(next));
        }
    };
    for (auto pos : fact_pos)
        extend(work.front().state.facts[pos].args, pos, true);
    for (auto pos : call_pos)
        extend(work.front().state.table_calls[pos].args, pos, false);

    std::vector<State> out;
    out.reserve(work.size() - 1);
    for (std::size_t c = 1; c < work.size(); ++c) {
        auto& cand = work[c];
        if (!cand.facts.empty()) {
            auto& v = cand.state.facts.mut();
            std::sort(cand.facts.rbegin(), cand.facts.rend());
            for (auto pos : cand.facts)
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(pos));
        }
        if (!cand.calls.empty()) {
            auto& v = cand.state.table_calls.mut();
            std::sort(cand.calls.rbegin(), cand.calls.rend());
            for (auto pos : cand.calls)
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(pos));
        }
        out.push_back(std::move(cand.state));
    }
    return out;
}

} // namespace zarn_core::qe::stream
