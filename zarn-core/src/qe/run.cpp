// The solver step and the answer sequences it builds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "resolve.hpp"
#include "zarn_core/qe/rules.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/qe/stream.hpp"

namespace zarn_core::qe::stream {

// ---- Sequences -----------------------------------------------------------------------------------------

std::size_t AnswerIter::skip(std::size_t n) {
    std::size_t done = 0;
    while (done < n && next())
        ++done;
    return done;
}

std::optional<Answer> AnswerIter::nth(std::size_t n) {
    if (skip(n) < n)
        return std::nullopt;
    return next();
}

namespace {

class Empty final : public AnswerIter {
public:
    std::optional<Answer> next() override { return std::nullopt; }
    SizeHint size_hint() const override { return {0, 0}; }
};

class Single final : public AnswerIter {
public:
    explicit Single(State s) : s_(std::move(s)) {}
    std::optional<Answer> next() override {
        if (!s_)
            return std::nullopt;
        Answer a(std::move(*s_));
        s_.reset();
        return a;
    }
    SizeHint size_hint() const override { return {s_ ? 1u : 0u, s_ ? 1u : 0u}; }

private:
    std::optional<State> s_;
};

class Error final : public AnswerIter {
public:
    std::optional<Answer> next() override {
        if (done_)
            return std::nullopt;
        done_ = true;
        return Answer(std::unexpect, RecursionLimitExceeded{});
    }
    SizeHint size_hint() const override { return {done_ ? 0u : 1u, done_ ? 0u : 1u}; }

private:
    bool done_ = false;
};

class List final : public AnswerIter {
public:
    explicit List(std::vector<State> states) : states_(std::move(states)) {}
    std::optional<Answer> next() override {
        if (pos_ >= states_.size())
            return std::nullopt;
        return Answer(std::move(states_[pos_++]));
    }
    SizeHint size_hint() const override {
        std::size_t n = states_.size() - pos_;
        return {n, n};
    }

private:
    std::vector<State> states_;
    std::size_t pos_ = 0;
};

// One answer per candidate of an `In` goal that unifies with the value.
class Membership final : public AnswerIter {
public:
    Membership(State s, GoalPtr goal) : s_(std::move(s)), goal_(std::move(goal)) {}
    std::optional<Answer> next() override {
        const auto& in = *goal_->get<goals::In>();
        while (pos_ < in.values.size()) {
            // The last candidate can take the state itself.
            State copy = pos_ + 1 == in.values.size() ? std::move(s_) : s_;
            if (copy.unify_in_place(in.value, in.values[pos_++]))
                return Answer(std::move(copy));
        }
        return std::nullopt;
    }
    SizeHint size_hint() const override { return {0, goal_->get<goals::In>()->values.size() - pos_}; }

private:
    State s_;
    GoalPtr goal_;
    std::size_t pos_ = 0;
};

// Goals with at most one answer, which is the state itself changed: `run` gives them a sequence of their
// own, but a conjunction can as well apply them in place.
bool is_step(GoalKind k) {
    switch (k) {
    case GoalKind::Unify:
    case GoalKind::Compare:
    case GoalKind::Matches:
    case GoalKind::Fact:
    case GoalKind::Pass:
    case GoalKind::Fail:
        return true;
    default:
        return false;
    }
}

enum class StepOutcome { Held, Failed, Cut };

StepOutcome step_in_place(State& state, const GoalPtr& goal, std::uint64_t depth);
Answers run_at(State&& state, const GoalPtr& goal, const QueryState& ctx, std::uint64_t depth);

// The context of `ctx` at `depth`: what an answer sequence that outlives the call keeps.
QueryState at_depth(const QueryState& ctx, std::uint64_t depth) {
    return QueryState{ctx.compiled_rules, ctx.static_facts, ctx.table, depth};
}

// Depth first: every answer of the right goal for the first left answer, then for the second, ...
class Conjunction final : public AnswerIter {
public:
    Conjunction(Answers left, GoalPtr right, QueryState qs)
        : left_(std::move(left)), right_(std::move(right)), qs_(std::move(qs)) {}
    std::optional<Answer> next() override {
        for (;;) {
            if (active_) {
                if (auto a = active_->next())
                    return a;
                active_.reset();
            }
            auto l = left_->next();
            if (!l)
                return std::nullopt;
            if (!l->has_value())
                return l;
            if (right_step_) {
                switch (step_in_place(**l, right_, qs_.recursion_depth)) {
                case StepOutcome::Held:
                    return l;
                case StepOutcome::Failed:
                    continue;
                case StepOutcome::Cut:
                    return Answer(std::unexpect, RecursionLimitExceeded{});
                }
            }
            active_ = run_at(std::move(**l), right_, qs_, qs_.recursion_depth);
        }
    }

private:
    Answers left_;
    GoalPtr right_;
    QueryState qs_;
    Answers active_;
    const bool right_step_ = is_step(right_->kind());
};

// The type that `State::matches_in_place` compares with for `v`: that of the value it resolves to, or the
// type held by the entry of the variable at the end of its chain; nothing for a variable without one.
// Changes nothing.
std::optional<Sym> known_type(const State& s, const Val& v) {
    const Val* x = &v;
    if (const Nom* n = v.as_var()) {
        const ResolvedRef resolved = resolve_ref_through([&](const Nom& m) { return s.sub.find(m); }, *n);
        if (!resolved.found)
            return std::nullopt;
        if (resolved.terminal) {
            // Only the end's own entry counts: a type met earlier on the chain is not what the match reads.
            const Substitution* e = resolved.terminal_entry;
            if (!e || !e->type())
                return std::nullopt;
            return *e->type();
        }
        x = resolved.val;
    }
    // A value that is not a variable: the type of the value itself.
    return resolve_type(s.sub, *x);
}

// Which alternatives of one shared list can take an argument of a given type at a given call position.
// The list of a call in a large policy holds the definitions of every resource type; a call whose
// argument already has a type looks at the few that admit it instead of walking all of them.
class AlternativeIndex {
public:
    AlternativeIndex(const std::vector<goals::RuleAlternative>& alts, const CompiledRules& rules) {
        std::size_t width = 0;
        for (const auto& alt : alts) {
            max_ground_ = std::max(max_ground_, alt.ground.size());
            for (std::size_t p : alt.passed)
                width = std::max(width, p + 1);
        }
        positions_.resize(width);
        std::vector<bool> constrained(width);
        rules_.reserve(alts.size());
        for (std::size_t k = 0; k < alts.size(); ++k) {
            const auto& alt = alts[k];
            const auto it = rules.find(alt.rule_id);
            rules_.push_back(it == rules.end() ? nullptr : &it->second);
            const CompiledRule* rule = it == rules.end() ? nullptr : it->second.get();
            std::fill(constrained.begin(), constrained.end(), false);
            for (std::size_t i = 0; rule && i < alt.passed.size() && i < rule->parameter_types.size(); ++i) {
                const auto& declared = rule->parameter_types[i];
                if (declared.empty())
                    continue;
                const std::size_t p = alt.passed[i];
                constrained[p] = true;
                for (const Sym t : declared) {
                    auto& list = positions_[p].admitting[t];
                    if (list.empty() || list.back() != k)
                        list.push_back(static_cast<std::uint32_t>(k));
                }
            }
            for (std::size_t p = 0; p < width; ++p) {
                if (!constrained[p])
                    positions_[p].open.push_back(static_cast<std::uint32_t>(k));
            }
        }
    }

    // The alternatives, ascending, that an argument of `type` at `position` leaves possible; nothing when
    // no alternative constrains that position.
    const std::vector<std::uint32_t>* candidates(std::size_t position, Sym type) {
        if (position >= positions_.size() || positions_[position].admitting.empty())
            return nullptr;
        auto& at = positions_[position];
        auto it = at.admitting.find(type);
        if (it == at.admitting.end())
            return &at.open;
        if (!it->second.merged) {
            std::vector<std::uint32_t> merged;
            merged.reserve(at.open.size() + it->second.size());
            std::merge(at.open.begin(), at.open.end(), it->second.begin(), it->second.end(),
                       std::back_inserter(merged));
            it->second.merged = std::move(merged);
        }
        return &*it->second.merged;
    }

    std::size_t max_ground() const { return max_ground_; }

    // The compiled rule of alternative `k`, or null when the program has none: found once here instead of
    // in the ordered map of rules each time an alternative is looked at.
    const std::shared_ptr<const CompiledRule>* rule(std::size_t k) const { return rules_[k]; }

private:
    struct Admitting : std::vector<std::uint32_t> {
        // The open alternatives merged in, made when first asked for.
        std::optional<std::vector<std::uint32_t>> merged;
    };
    struct Position {
        // Alternatives that do not constrain the type at this position.
        std::vector<std::uint32_t> open;
        // Per declared type name, the alternatives whose parameter there admits it.
        std::unordered_map<Sym, Admitting> admitting;
    };
    std::vector<Position> positions_;
    std::vector<const std::shared_ptr<const CompiledRule>*> rules_;
    std::size_t max_ground_ = 0;
};

// Lists this short are walked as they are.
constexpr std::size_t kIndexedAlternatives = 32;

// The index of a shared list for the compiled rules it is run with, made once per thread. An entry is
// used only while both still exist, so an address taken over by a new list is never mistaken for it.
AlternativeIndex& alternative_index(const goals::RuleAlternatives& list,
                                    const std::shared_ptr<const CompiledRules>& rules) {
    struct Entry {
        std::weak_ptr<const std::vector<goals::RuleAlternative>> list;
        std::weak_ptr<const CompiledRules> rules;
        std::unique_ptr<AlternativeIndex> index;
    };
    using Key = std::pair<const void*, const void*>;
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<const void*>()(k.first) * 31 + std::hash<const void*>()(k.second);
        }
    };
    thread_local std::unordered_map<Key, Entry, KeyHash> cache;
    const Key key{list.get(), rules.get()};
    auto it = cache.find(key);
    if (it != cache.end() && !it->second.list.expired() && !it->second.rules.expired())
        return *it->second.index;
    if (cache.size() >= 1024)
        std::erase_if(cache,
                      [](const auto& e) { return e.second.list.expired() || e.second.rules.expired(); });
    auto& entry = cache[key];
    entry = Entry{list, rules, std::make_unique<AlternativeIndex>(*list, *rules)};
    return *entry.index;
}

// Every answer of the first alternative, then of the second, ... The rule alternatives of a call stand in
// the list as one `RuleCalls` goal; they are taken one by one, as if they were listed in its place.
class Disjunction final : public AnswerIter {
public:
    Disjunction(State s, GoalPtr goal, QueryState qs)
        : s_(std::move(s)), goal_(std::move(goal)), qs_(std::move(qs)) {
        if (const auto* o = goal_->get<goals::Or>())
            alts_ = &o->goals;
        else
            calls_ = goal_->get<goals::RuleCalls>();
    }
    std::optional<Answer> next() override {
        for (;;) {
            if (active_) {
                if (auto a = active_->next())
                    return a;
                active_.reset();
            }
            if (calls_) {
                if (const std::size_t k = next_rule_alternative(); k != kNoAlternative) {
                    if (!apply_alternative(k)) {
                        GoalPtr alt = goals::alternative(*calls_, k);
                        active_ = last() ? run_at(std::move(s_), alt, qs_, qs_.recursion_depth)
                                         : run_at(State(s_), alt, qs_, qs_.recursion_depth);
                    }
                    continue;
                }
                calls_ = nullptr;
                sub_ = 0;
                chosen_ = false;
                candidates_ = nullptr;
                index_ = nullptr;
                next_candidate_ = 0;
                if (!alts_)
                    return std::nullopt;
            }
            if (pos_ >= alts_->size())
                return std::nullopt;
            const GoalPtr& alt = (*alts_)[pos_++];
            if (const auto* calls = alt->get<goals::RuleCalls>()) {
                calls_ = calls;
                continue;
            }
            // The last alternative can take the state itself.
            if (is_step(alt->kind())) {
                // One answer or none, as `run` would give it, without a sequence around it.
                State s = last() ? std::move(s_) : s_;
                switch (step_in_place(s, alt, qs_.recursion_depth)) {
                case StepOutcome::Held:
                    return Answer(std::move(s));
                case StepOutcome::Failed:
                    continue;
                case StepOutcome::Cut:
                    return Answer(std::unexpect, RecursionLimitExceeded{});
                }
            }
            active_ = last() ? run_at(std::move(s_), alt, qs_, qs_.recursion_depth)
                             : run_at(State(s_), alt, qs_, qs_.recursion_depth);
        }
    }

private:
    bool last() const {
        bool in_calls_last = !calls_ || sub_ == calls_->rules->size();
        return in_calls_last && (!alts_ || pos_ == alts_->size());
    }

    static constexpr std::size_t kNoAlternative = static_cast<std::size_t>(-1);

    // What running `goals::alternative(*calls_, k)` does, without building the goal: the ground
    // unifications in order, then the call of the rule, entered at the depths the goal's conjunctions
    // would enter them. Only away from the recursion limits and while nothing is traced, where the
    // sequences in between leave nothing behind but the deepest depth reached; false when the goal must
    // run instead.
    bool apply_alternative(std::size_t k) {
        const auto& alt = (*calls_->rules)[k];
        const std::uint64_t depth = qs_.recursion_depth;
        const std::size_t ground = alt.ground.size();
        if (depth + ground + 2 >= kSoftRecursionLimit || !qs_.compiled_rules || !qs_.table ||
            log::enabled(log::Level::Trace, kStreamTarget))
            return false;
        const std::shared_ptr<const CompiledRule>* rule = rule_of(k);
        if (!rule)
            return false;
        // The goal is `And(…And(Unify, Unify)…, Call)`: its first unification is a step one level below
        // the deepest conjunction, and the call runs under the outermost one.
        auto& deepest = deepest_recursion_depth();
        deepest = std::max(deepest, depth + ground + 1);
        State s = last() ? std::move(s_) : s_;
        for (const auto& [position, value] : alt.ground) {
            if (!s.unify_in_place(value, calls_->args[position]))
                return true;
        }
        Vals passed;
        passed.reserve(alt.passed.size());
        for (std::size_t position : alt.passed)
            passed.push_back(calls_->args[position]);
        active_ = qs_.table->apply_rule(std::move(s), std::move(passed), *rule,
                                        at_depth(qs_, ground == 0 ? depth + 1 : depth + 2), alt.source_info);
        return true;
    }

    // The next rule alternative worth running, or `kNoAlternative` when the call's list is done. An
    // alternative whose ground parameter differs from what the argument is already bound to has no
    // answers, so it is passed over without building it; near the recursion limits every alternative
    // runs, for the limits' own answers and events.
    std::size_t next_rule_alternative() {
        const auto& rules = *calls_->rules;
        if (!chosen_) {
            chosen_ = true;
            candidates_ = choose_candidates();
        }
        while (sub_ < rules.size()) {
            std::size_t k = sub_++;
            if (candidates_) {
                // Those left out have an argument of a type their parameter does not admit.
                if (next_candidate_ >= candidates_->size()) {
                    sub_ = rules.size();
                    break;
                }
                k = (*candidates_)[next_candidate_++];
                sub_ = next_candidate_ == candidates_->size() ? rules.size() : k + 1;
            }
            // The alternative's unifications would run up to this many levels below this one.
            if (qs_.recursion_depth + rules[k].ground.size() + 2 < kSoftRecursionLimit) {
                bool fails = false;
                for (const auto& [position, value] : rules[k].ground) {
                    if (s_.cannot_unify(value, calls_->args[position])) {
                        fails = true;
                        break;
                    }
                }
                if (fails || cannot_take_arguments(k))
                    continue;
            }
            return k;
        }
        return kNoAlternative;
    }

    // The shortest list of alternatives that the known type of one argument leaves, or nothing to walk
    // them all. Only away from the recursion limits, where every alternative must run.
    const std::vector<std::uint32_t>* choose_candidates() {
        const auto& list = calls_->rules;
        if (list->size() < kIndexedAlternatives || !qs_.compiled_rules)
            return nullptr;
        AlternativeIndex& index = alternative_index(list, qs_.compiled_rules);
        index_ = &index;
        if (qs_.recursion_depth + index.max_ground() + 2 >= kSoftRecursionLimit)
            return nullptr;
        const std::vector<std::uint32_t>* best = nullptr;
        for (std::size_t p = 0; p < calls_->args.size(); ++p) {
            auto type = known_type(s_, calls_->args[p]);
            if (!type)
                continue;
            if (const auto* c = index.candidates(p, *type); c && (!best || c->size() < best->size()))
                best = c;
        }
        return best;
    }

    // True when an argument that the rule receives already has a type outside those its parameter
    // declares: the rule's type split would then give it no typed item, hence no answer. Types only narrow
    // as a state grows, so the ground unifications of the alternative cannot change this. A policy whose
    // calls reach the definitions of every resource type otherwise runs each of them for nothing.
    bool cannot_take_arguments(std::size_t k) const {
        const std::shared_ptr<const CompiledRule>* rule = rule_of(k);
        if (!rule)
            return false;
        const goals::RuleAlternative& alt = (*calls_->rules)[k];
        const auto& declared = (*rule)->parameter_types;
        const std::size_t n = std::min(declared.size(), alt.passed.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (declared[i].empty())
                continue;
            const auto type = known_type(s_, calls_->args[alt.passed[i]]);
            if (type &&
                std::none_of(declared[i].begin(), declared[i].end(), [&](const Sym t) { return t == *type; }))
                return true;
        }
        return false;
    }

    // The compiled rule of alternative `k` of `calls_`, or null.
    const std::shared_ptr<const CompiledRule>* rule_of(std::size_t k) const {
        if (index_)
            return index_->rule(k);
        if (!qs_.compiled_rules)
            return nullptr;
        const auto it = qs_.compiled_rules->find((*calls_->rules)[k].rule_id);
        return it == qs_.compiled_rules->end() ? nullptr : &it->second;
    }

    State s_;
    GoalPtr goal_;
    QueryState qs_;
    const std::vector<GoalPtr>* alts_ = nullptr;
    const goals::RuleCalls* calls_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t sub_ = 0;
    // The alternatives of `calls_` still worth a look, when an index narrowed them.
    bool chosen_ = false;
    const std::vector<std::uint32_t>* candidates_ = nullptr;
    std::size_t next_candidate_ = 0;
    // The index of `calls_`, when its list is long enough to have one.
    AlternativeIndex* index_ = nullptr;
    Answers active_;
};

#if defined(VEK_DEBUG_CHECKS) && VEK_DEBUG_CHECKS
constexpr bool kDebugChecks = true;
#elif !defined(NDEBUG)
constexpr bool kDebugChecks = true;
#else
constexpr bool kDebugChecks = false;
#endif

// A broken invariant of the compiled program. Logged always; in debug and test builds it stops the process,
// because an unnoticed "no answers" reads as a denial.
void broken_invariant(const std::string& message) {
    log::error(kStreamTarget, "{}", message);
    if constexpr (kDebugChecks) {
        std::fputs(("Invariant: " + message + "\n").c_str(), stderr);
        std::abort();
    }
}

} // namespace

Answers no_answers() {
    return std::make_unique<Empty>();
}
Answers one_answer(State s) {
    return std::make_unique<Single>(std::move(s));
}
Answers one_answer(std::optional<State> s) {
    if (!s)
        return no_answers();
    return one_answer(std::move(*s));
}
Answers error_answer() {
    return std::make_unique<Error>();
}
Answers answer_list(std::vector<State> states) {
    if (states.empty())
        return no_answers();
    return std::make_unique<List>(std::move(states));
}

std::vector<Answer> collect(Answers a) {
    std::vector<Answer> out;
    while (auto x = a->next())
        out.push_back(std::move(*x));
    return out;
}

// ---- The step ------------------------------------------------------------------------------------------

std::uint64_t& deepest_recursion_depth() {
    thread_local std::uint64_t deepest = 0;
    return deepest;
}

namespace {

// The answers this thread may still collect, when an AnswerBudget is alive.
std::optional<std::size_t>& answers_left() {
    thread_local std::optional<std::size_t> left;
    return left;
}

} // namespace

AnswerBudget::AnswerBudget(std::size_t limit) : previous_(std::exchange(answers_left(), limit)) {}

AnswerBudget::~AnswerBudget() {
    answers_left() = previous_;
}

bool AnswerBudget::spend(const State& answer) {
    auto& left = answers_left();
    if (!left)
        return true;
    const std::size_t cost = 1 + answer.sub.size() + answer.facts.size() + answer.table_calls.size();
    if (*left < cost)
        return false;
    *left -= cost;
    return true;
}

namespace {

// What running `goals::expanded(g)` at `depth` does: the fact and its unifications, as steps at the depths
// where its conjunctions would take them. Away from the recursion limits and while nothing is traced, those
// conjunctions leave nothing behind but the deepest depth reached and the state; otherwise they run.
StepOutcome step_bound_fact(State& state, const goals::Fact& g, std::uint64_t depth) {
    const std::size_t n = std::min(g.args.size(), g.bound->size());
    if (depth + n < kSoftRecursionLimit && !log::enabled(log::Level::Trace, kStreamTarget)) {
        // The fact is a step under the innermost of the `n` conjunctions.
        auto& deepest = deepest_recursion_depth();
        deepest = std::max(deepest, depth + n + 1);
        state.facts.push_back(PendingFact{g.source_info, std::nullopt, g.args, g.predicate});
        for (std::size_t i = 0; i < n; ++i) {
            if (!state.unify_in_place(Val::var(g.args[i]), (*g.bound)[i]))
                return StepOutcome::Failed;
        }
        return StepOutcome::Held;
    }
    // The conjunctions reach no rule, static fact or table: the context needs only the depth.
    const GoalPtr conjunctions = goals::expanded(g);
    Answers answers =
        run_at(std::move(state), conjunctions, QueryState{nullptr, nullptr, nullptr, depth}, depth);
    auto answer = answers->next();
    if (!answer)
        return StepOutcome::Failed;
    if (!answer->has_value())
        return StepOutcome::Cut;
    state = std::move(**answer);
    return StepOutcome::Held;
}

// What `run` does with a step goal entered at `depth`: the same limits, events and change of the state,
// without a sequence around the one answer.
StepOutcome step_in_place(State& state, const GoalPtr& goal, std::uint64_t depth) {
    if (const auto* f = goal->get<goals::Fact>(); f && f->bound)
        return step_bound_fact(state, *f, depth);
    if (depth > kHardRecursionLimit - 1) {
        if (log::enabled(log::Level::Warn, kStreamTarget))
            log::warn(
                kStreamTarget,
                "Exceeded recursion limit; pruning to prevent stack overflow recursion_limit={} goal={}",
                kHardRecursionLimit, goal::debug(*goal));
        return StepOutcome::Cut;
    }
    if (depth == kSoftRecursionLimit) {
        if (log::enabled(log::Level::Info, kStreamTarget))
            log::info(kStreamTarget,
                      "Hit soft recursion limit; continuing but may be slow recursion_limit={} goal={}",
                      kSoftRecursionLimit, goal::debug(*goal));
    }
    if (auto& deepest = deepest_recursion_depth(); depth + 1 > deepest)
        deepest = depth + 1;
    bool held = true;
    switch (goal->kind()) {
    case GoalKind::Unify: {
        const auto& g = *goal->get<goals::Unify>();
        held = state.unify_in_place(g.left, g.right);
        break;
    }
    case GoalKind::Compare: {
        const auto& g = *goal->get<goals::Compare>();
        held = state.compare_in_place(g.left, g.op, g.right);
        break;
    }
    case GoalKind::Matches: {
        const auto& g = *goal->get<goals::Matches>();
        held = state.matches_in_place(g.value, g.type_);
        break;
    }
    case GoalKind::Fact: {
        const auto& g = *goal->get<goals::Fact>();
        if (log::enabled(log::Level::Trace, kStreamTarget))
            log::trace(kStreamTarget, "Fact: {}", g.predicate.view());
        state.facts.push_back(PendingFact{g.source_info, std::nullopt, g.args, g.predicate});
        break;
    }
    case GoalKind::Pass:
        break;
    case GoalKind::Fail:
        held = false;
        break;
    default:
        broken_invariant("A goal that is not a step was applied as one.");
        held = false;
        break;
    }
    return held ? StepOutcome::Held : StepOutcome::Failed;
}

} // namespace

namespace {

// `run` of `goal` entered at `depth` with the program, static facts and table of `ctx`. The state is taken
// by reference and the context is copied only into the sequences that keep it: the sequences of the
// solver call this once per answer they extend, and most goals need neither a copy of the state nor one
// of the context.
Answers run_at(State&& state, const GoalPtr& goal, const QueryState& ctx, std::uint64_t depth) {
    if (const auto* f = goal->get<goals::Fact>(); f && f->bound) {
        switch (step_bound_fact(state, *f, depth)) {
        case StepOutcome::Held:
            return one_answer(std::move(state));
        case StepOutcome::Failed:
            return no_answers();
        case StepOutcome::Cut:
            return error_answer();
        }
    }
    if (depth > kHardRecursionLimit - 1) {
        if (log::enabled(log::Level::Warn, kStreamTarget))
            log::warn(
                kStreamTarget,
                "Exceeded recursion limit; pruning to prevent stack overflow recursion_limit={} goal={}",
                kHardRecursionLimit, goal::debug(*goal));
        return error_answer();
    }
    if (depth == kSoftRecursionLimit) {
        if (log::enabled(log::Level::Info, kStreamTarget))
            log::info(kStreamTarget,
                      "Hit soft recursion limit; continuing but may be slow recursion_limit={} goal={}",
                      kSoftRecursionLimit, goal::debug(*goal));
    }
    const std::uint64_t inner = depth + 1;
    if (auto& deepest = deepest_recursion_depth(); inner > deepest)
        deepest = inner;

    switch (goal->kind()) {
    case GoalKind::Unify: {
        const auto& g = *goal->get<goals::Unify>();
        if (!state.unify_in_place(g.left, g.right))
            return no_answers();
        return one_answer(std::move(state));
    }
    case GoalKind::Compare: {
        const auto& g = *goal->get<goals::Compare>();
        if (!state.compare_in_place(g.left, g.op, g.right))
            return no_answers();
        return one_answer(std::move(state));
    }
    case GoalKind::Matches: {
        const auto& g = *goal->get<goals::Matches>();
        if (!state.matches_in_place(g.value, g.type_))
            return no_answers();
        return one_answer(std::move(state));
    }
    case GoalKind::In:
        return std::make_unique<Membership>(std::move(state), goal);
    case GoalKind::And: {
        const auto& g = *goal->get<goals::And>();
        // A step on the left has one answer or none: the right goal runs on it directly, as the
        // conjunction would run it.
        if (is_step(g.left->kind())) {
            switch (step_in_place(state, g.left, inner)) {
            case StepOutcome::Held:
                return run_at(std::move(state), g.right, ctx, inner);
            case StepOutcome::Failed:
                return no_answers();
            case StepOutcome::Cut:
                return error_answer();
            }
        }
        Answers left = run_at(std::move(state), g.left, ctx, inner);
        return std::make_unique<Conjunction>(std::move(left), g.right, at_depth(ctx, inner));
    }
    case GoalKind::Or:
        if (goal->get<goals::Or>()->goals.empty())
            return no_answers();
        return std::make_unique<Disjunction>(std::move(state), goal, at_depth(ctx, inner));
    case GoalKind::RuleCalls:
        if (goal->get<goals::RuleCalls>()->rules->empty())
            return no_answers();
        return std::make_unique<Disjunction>(std::move(state), goal, at_depth(ctx, inner));
    case GoalKind::Not: {
        const auto& g = *goal->get<goals::Not>();
        if (!ctx.table) {
            broken_invariant("Negation evaluated without rule tables.");
            return no_answers();
        }
        auto r =
            ctx.table->step_table_call(std::move(state), g.vars, g.goal, at_depth(ctx, inner), g.source_info);
        if (!r)
            return error_answer();
        return one_answer(std::move(*r));
    }
    case GoalKind::Call: {
        const auto& g = *goal->get<goals::Call>();
        if (log::enabled(log::Level::Trace, kStreamTarget))
            log::trace(kStreamTarget, "Eval: {} on {}", goal::debug(*goal), val::display(g.args));
        std::shared_ptr<const CompiledRule> rule;
        if (ctx.compiled_rules) {
            if (auto it = ctx.compiled_rules->find(g.rule_id); it != ctx.compiled_rules->end())
                rule = it->second;
        }
        if (!rule) {
            broken_invariant(
                fmt::format("Compiled rule with index {} not found. This implies that we did not "
                            "(correctly) compile our rules before running the query. This is a "
                            "bug in the compiler.",
                            g.rule_id));
            return no_answers();
        }
        if (!ctx.table) {
            broken_invariant("Rule call evaluated without rule tables.");
            return no_answers();
        }
        return ctx.table->apply_rule(std::move(state), g.args, std::move(rule), at_depth(ctx, inner),
                                     g.source_info);
    }
    case GoalKind::Fact: {
        const auto& g = *goal->get<goals::Fact>();
        if (log::enabled(log::Level::Trace, kStreamTarget))
            log::trace(kStreamTarget, "Fact: {}", g.predicate.view());
        state.facts.push_back(PendingFact{g.source_info, std::nullopt, g.args, g.predicate});
        return one_answer(std::move(state));
    }
    case GoalKind::StaticFact: {
        const auto& g = *goal->get<goals::StaticFact>();
        if (log::enabled(log::Level::Trace, kStreamTarget))
            log::trace(kStreamTarget, "StaticFact: {}", g.predicate.view());
        if (!ctx.static_facts) {
            broken_invariant("Static fact goal evaluated without static facts.");
            return no_answers();
        }
        // The lookup stands for the conjunction that bound one variable per argument before it, each a
        // level deeper than the last: the same limits apply and the same deepest depth is reached.
        if (const std::size_t n = g.args.size(); n != 0) {
            if (depth + n > kHardRecursionLimit - 1) {
                if (log::enabled(log::Level::Warn, kStreamTarget))
                    log::warn(
                        kStreamTarget,
                        "Exceeded recursion limit; pruning to prevent stack overflow recursion_limit={} "
                        "goal={}",
                        kHardRecursionLimit, goal::debug(*goal));
                if (auto& deepest = deepest_recursion_depth(); kHardRecursionLimit > deepest)
                    deepest = kHardRecursionLimit;
                return error_answer();
            }
            if (depth < kSoftRecursionLimit && depth + n >= kSoftRecursionLimit) {
                if (log::enabled(log::Level::Info, kStreamTarget))
                    log::info(
                        kStreamTarget,
                        "Hit soft recursion limit; continuing but may be slow recursion_limit={} goal={}",
                        kSoftRecursionLimit, goal::debug(*goal));
            }
            if (auto& deepest = deepest_recursion_depth(); depth + n + 1 > deepest)
                deepest = depth + n + 1;
        }
        // Rows are tried as answers are pulled; the store is immutable while shared, so the order and
        // content are those of computing them all at once.
        return static_fact_answers(std::move(state), goal, ctx.static_facts);
    }
    case GoalKind::Pass:
        return one_answer(std::move(state));
    case GoalKind::Fail:
        return no_answers();
    }
    return no_answers();
}

} // namespace

Answers run(State state, const GoalPtr& goal, QueryState qs) {
    return run_at(std::move(state), goal, qs, qs.recursion_depth);
}

} // namespace zarn_core::qe::stream
