// Memo tables and the tabled application of rules.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "log.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe::rules {

namespace {

// Ends the process at once, with no unwinding and no error for callers to handle, so it suits
// broken internal invariants and not failing input.
[[noreturn]] void abort_with(const char* message) {
    std::fputs(message, stderr);
    std::fputs("\n", stderr);
    std::abort();
}

// Writes one item per position: a known type as Some(...) with its name quoted, an unknown one as
// None. Two positions with just the first known read as Some(...), None inside the brackets.
std::string debug_types(const std::vector<std::optional<std::string>>& types) {
    std::string out = "[";
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i)
            out += ", ";
        if (types[i]) {
            out += "Some(";
            val::write_quoted(out, *types[i]);
            out += ")";
        } else {
            out += "None";
        }
    }
    return out + "]";
}

} // namespace

// ---- Keys, entries, tables -----------------------------------------------------------------------------

CacheEntry CacheEntry::fresh_copy() const {
    // One renaming serves both the parameters and the answers. A variable that stands in `noms`
    // and again in an answer must get the same new name in both, or the answer would no longer be
    // tied to its parameter.
    Renaming map;
    CacheEntry out;
    out.noms.reserve(noms.size());
    for (const auto& n : noms)
        out.noms.push_back(map.rename(n));
    if (!results.empty_list()) {
        std::vector<State> renamed;
        renamed.reserve(results.size());
        for (const auto& s : results)
            renamed.push_back(s.rename_vars(map));
        out.results.assign(std::move(renamed));
    }
    // From here on fields are copied as they are. `out_names` in particular stays the shared list,
    // because a reference to the table renames those variables itself.
    out.source_info = source_info;
    out.out_names = out_names;
    out.recursive = recursive;
    out.in_progress = in_progress;
    return out;
}

// Gives a pointer into the entry list, or null when the key is absent. Appending or removing
// entries can move them, so look the key up again after such a change and do not hold on to the
// pointer.
CacheEntry* Table::find(const CacheKey& key) {
    const auto at = position(key);
    return at ? &entries_[*at].second : nullptr;
}

const CacheEntry* Table::find(const CacheKey& key) const {
    const auto at = position(key);
    return at ? &entries_[*at].second : nullptr;
}

// The first entry of the key: keys changed in place may have become equal, and the first one stands for
// them all.
std::optional<std::size_t> Table::position(const CacheKey& key) const {
    // The index maps hashes to positions, and different keys can share a hash, so the key itself
    // is compared too. Matches come in no useful order, hence the running minimum: with equal keys
    // at positions 5 and 2 the answer is 2.
    std::optional<std::size_t> first;
    const auto [from, to] = index_.equal_range(CacheKeyHash{}(key));
    for (auto it = from; it != to; ++it) {
        if ((!first || it->second < *first) && entries_[it->second].first == key)
            first = it->second;
    }
    return first;
}

// Does not look for an existing entry of the same key; callers do that first. The reference
// returned holds until the entry list next grows or is rebuilt.
CacheEntry& Table::append(CacheKey key, CacheEntry entry) {
    // The size is read before the entry goes in, so it is the position the entry is about to take.
    // Swapping the two statements would make the index point one past it.
    index_.emplace(CacheKeyHash{}(key), entries_.size());
    entries_.emplace_back(std::move(key), std::move(entry));
    return entries_.back().second;
}

// Keeps the entries whose flag is set, in their old order; `kept` needs a flag for every entry.
// With flags true, false, true, entry 2 moves to slot 1 and the leftover slot 2 is erased.
void Table::retain_at(const std::vector<bool>& kept) {
    std::size_t to = 0;
    for (std::size_t from = 0; from < entries_.size(); ++from) {
        if (!kept[from])
            continue;
        // Until the first gap both positions are equal, and moving an entry onto itself could
        // empty it.
        if (to != from)
            entries_[to] = std::move(entries_[from]);
        ++to;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(to), entries_.end());
    // Entries behind a gap have new positions, so the old index would lead to the wrong ones.
    reindex();
}

// Hands the entries over and leaves an empty table. The index goes too, since its positions would
// otherwise point into a list that no longer holds them.
std::vector<Table::Entry> Table::take() {
    index_.clear();
    return std::exchange(entries_, {});
}

// Rebuilds the index from the keys as they are now. It is needed after entries move and also after
// a key is changed in place, because the stored hash is the one of the old key. Keys that became
// equal are all indexed, and `position` picks the first.
void Table::reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        index_.emplace(CacheKeyHash{}(entries_[i].first), i);
}

std::string display(const CacheEntry& e) {
    std::string out = "[";
    bool first = true;
    for (const auto& s : e.results) {
        if (!first)
            out += ",\n";
        first = false;
        out += stream::display(s);
    }
    return out + "]";
}

// Prints the entries in the order of the table. The label depends on `recursive` alone, so an
// entry still being evaluated shows as memoized until a call reaches it again.
std::string display(const Table& t) {
    std::string out;
    for (const auto& [k, e] : t)
        out += fmt::format("{}{}: {}\n", format_call(k), e.recursive ? " (recursive)" : " (memoized)",
                           display(e));
    return out;
}

// Gives the number of answers and not the answers themselves, which `display` prints.
std::string debug(const CacheEntry& e) {
    std::string out = "CacheEntry { noms: [";
    for (std::size_t i = 0; i < e.noms.size(); ++i) {
        if (i)
            out += ", ";
        out += val::debug(e.noms[i]);
    }
    out += fmt::format("], len(results): {}, source_info: ", e.results.size());
    // The source context is preferred, and the debug name stands in when there is none.
    if (auto c = e.source_info.context())
        out += c->to_string();
    else
        out += e.source_info.debug_name();
    out += fmt::format(", recursive: {} }}", e.recursive);
    return out;
}

std::string debug(const Table& t) {
    std::string out = "Table { entries: {";
    bool first = true;
    for (const auto& [k, e] : t) {
        out += first ? "" : ", ";
        first = false;
        out += rules::debug(k) + ": " + debug(e);
    }
    return out + "} }";
}

// Turns the key into a pattern with one argument per type: a known type becomes a type pattern, an
// unknown one a free argument. A key with a known and an unknown type thus gives a type argument
// followed by a free one.
std::shared_ptr<const zarn_ast::FactPattern> table_pattern(const CacheKey& key) {
    zarn_ast::FactPattern p;
    p.predicate = Sym(key.table_name());
    for (const auto& t : key.types)
        p.args.push_back(t ? zarn_ast::PatternArg::type(Sym(*t)) : zarn_ast::PatternArg::free());
    return std::make_shared<const zarn_ast::FactPattern>(std::move(p));
}

// Makes one variable per parameter, named by the table's name, ".out" and the position, so two
// parameters end in .out0 and .out1. The list is shared as const, so a reference that wants
// variables of its own has to rename them.
std::shared_ptr<const std::vector<Nom>> table_out_names(const CacheKey& key) {
    const std::size_t arity = key.parameters.size();
    auto names = std::make_shared<std::vector<Nom>>();
    names->reserve(arity);
    // ".out" and the position's digits go into the room kept for them: the text is made once.
    const fmt::format_int last(arity);
    // Four characters are for ".out", the rest for the digits. The arity has at least as many
    // digits as the largest position: with arity 10 the room is 6, while position 9 needs 5.
    std::string text = key.table_name_with_room(4 + last.size());
    text += ".out";
    const std::size_t stem = text.size();
    for (std::size_t i = 0; i < arity; ++i) {
        // Cuts off the digits of the previous position, so that .out1 does not become .out01.
        text.resize(stem);
        const fmt::format_int position(i);
        text.append(position.data(), position.size());
        names->emplace_back(text);
    }
    return names;
}

namespace {

// Appends the entry of a table about to be evaluated, in progress. Its argument variables are made when a
// caller first refers to the table: an entry whose one answer joins its callers never needs them.
void append_new_entry(Table& table, const CacheKey& key, const zarn_ast::SourceInfo& source_info) {
    CacheEntry fresh;
    fresh.source_info = source_info;
    table.append(key, std::move(fresh));
}

// Gives `e` the argument variables of references to it, unless it has them; true when it made them. The
// relation that a reference stands for is made from the key where a plan needs it.
bool ensure_out_names(CacheEntry& e, const CacheKey& key) {
    // A list with enough names is kept, so later references rename from the same variables. When
    // it is too short a new list replaces the pointer, and holders of the old list are not
    // affected.
    if (e.out_names && e.out_names->size() >= key.parameters.size())
        return false;
    e.out_names = table_out_names(key);
    return true;
}

} // namespace

// On a hit returns a renamed copy of the entry. On a miss it appends an entry and returns nothing,
// which tells the caller to evaluate and fill it. It takes no lock itself and records nothing in
// the stack of running evaluations, unlike `RuleApplication::process`.
std::optional<CacheEntry> get_or_create_table(Table& table, const CacheKey& key,
                                              const zarn_ast::SourceInfo& source_info) {
    const bool trace = log::enabled(log::Level::Trace, kRulesTarget);
    if (CacheEntry* e = table.find(key)) {
        if (trace)
            log::trace(kRulesTarget, "cache hit name={} id={} types={}", key.name, key.rule_id,
                       debug_types(key.types));
        // Finding an entry in progress means that its evaluation has come back to the same key.
        // The mark is set before copying, so the copy carries it as well.
        if (e->in_progress)
            e->recursive = true;
        return e->fresh_copy();
    }
    if (trace)
        log::trace(kRulesTarget, "cache miss name={} id={} types={}", key.name, key.rule_id,
                   debug_types(key.types));
    append_new_entry(table, key, source_info);
    return std::nullopt;
}

// Tells whether each answer depends on the table of `key` itself. `process` asks this about a
// table and its own key: if no answer stands without the table, there is no base case to start
// from, and the answers are dropped.
bool all_results_call_key(const CacheEntry& entry, const CacheKey& key) {
    for (const auto& s : entry.results) {
        bool calls = false;
        for (const auto& c : s.table_calls) {
            if (c.key == key) {
                calls = true;
                break;
            }
        }
        if (!calls)
            return false;
    }
    // An entry without answers also ends here and counts as true, which does no harm to the caller
    // in `process`, as clearing an empty list changes nothing.
    return true;
}

// ---- Fresh variables -----------------------------------------------------------------------------------

namespace {

// Renames a value that is itself a variable and returns other values as they came.
Val copy_val(Renaming& r, const Val& v) {
    if (const Nom* n = v.as_var())
        return Val::var(r.rename(*n));
    return v;
}

std::vector<Nom> copy_noms(Renaming& r, const std::vector<Nom>& noms) {
    std::vector<Nom> out;
    out.reserve(noms.size());
    for (const auto& n : noms)
        out.push_back(r.rename(n));
    return out;
}

} // namespace

// Rebuilds the goal tree with new variables. The same `Renaming` goes through all the recursive
// calls, so a variable used in two branches stays one variable in the copy. Passing a fresh one to
// a branch would break the joins between goals.
GoalPtr copy_goal(Renaming& r, const GoalPtr& goal) {
    return std::visit(
        [&](const auto& g) -> GoalPtr {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, goals::Unify>) {
                return Goal::make(goals::Unify{copy_val(r, g.left), copy_val(r, g.right)});
            } else if constexpr (std::is_same_v<G, goals::Compare>) {
                return Goal::make(goals::Compare{copy_val(r, g.left), g.op, copy_val(r, g.right)});
            } else if constexpr (std::is_same_v<G, goals::Matches>) {
                return Goal::make(goals::Matches{copy_val(r, g.value), g.type_});
            } else if constexpr (std::is_same_v<G, goals::In>) {
                Vals vs;
                vs.reserve(g.values.size());
                for (const auto& v : g.values)
                    vs.push_back(copy_val(r, v));
                return Goal::make(goals::In{copy_val(r, g.value), std::move(vs)});
            } else if constexpr (std::is_same_v<G, goals::And>) {
                // The left side is copied first, so that new variables are made in the reading
                // order of the conjunction.
                auto left = copy_goal(r, g.left);
                return Goal::make(goals::And{std::move(left), copy_goal(r, g.right)});
            } else if constexpr (std::is_same_v<G, goals::Or>) {
                std::vector<GoalPtr> alts;
                alts.reserve(g.goals.size());
                for (const auto& a : g.goals)
                    alts.push_back(copy_goal(r, a));
                return Goal::make(goals::Or{std::move(alts)});
            } else if constexpr (std::is_same_v<G, goals::Not>) {
                // The negation's variables are renamed before its body, and the body then meets
                // the same map, so the list still names the variables inside the copied goal.
                auto vars = copy_noms(r, g.vars);
                return Goal::make(goals::Not{g.source_info, std::move(vars), copy_goal(r, g.goal)});
            } else if constexpr (std::is_same_v<G, goals::Call>) {
                Vals args;
                args.reserve(g.args.size());
                for (const auto& v : g.args)
                    args.push_back(copy_val(r, v));
                return Goal::make(goals::Call{g.source_info, std::move(args), g.rule_id});
            } else if constexpr (std::is_same_v<G, goals::Fact>) {
                // The fact's variables before the values bound to them, as in the conjunctions it stands for.
                auto args = copy_noms(r, g.args);
                // Stays null when the goal has no bound values, so that an absent list is not
                // turned into an empty one.
                Rc<Vals> bound;
                if (g.bound) {
                    Vals vs;
                    vs.reserve(g.bound->size());
                    for (const auto& v : *g.bound)
                        vs.push_back(copy_val(r, v));
                    bound = Rc<Vals>::make(std::move(vs));
                }
                return Goal::make(goals::Fact{g.source_info, std::move(args), g.predicate, std::move(bound)});
            } else if constexpr (std::is_same_v<G, goals::StaticFact>) {
                Vals args;
                args.reserve(g.args.size());
                for (const auto& v : g.args)
                    args.push_back(copy_val(r, v));
                return Goal::make(goals::StaticFact{g.source_info, std::move(args), g.predicate, g.table});
            } else if constexpr (std::is_same_v<G, goals::RuleCalls>) {
                // The shared alternatives hold no variables: only the arguments are renamed.
                Vals args;
                args.reserve(g.args.size());
                for (const auto& v : g.args)
                    args.push_back(copy_val(r, v));
                return Goal::make(goals::RuleCalls{g.rules, std::move(args)});
            } else {
                // Pass and Fail hold no variables.
                return goal;
            }
        },
        goal->v);
}

// Makes a private copy of the rule for one call: parameters get new variables, these are unified
// with the arguments, and the body is copied under the same renaming, so the bindings reach it.
// Without new variables, a rule that calls itself would mix up the variables of its two uses.
BoundHead bind_head(const CompiledRule& rule, const Vals& args, State state) {
    Renaming r;
    std::optional<State> s(std::move(state));
    for (std::size_t i = 0; i < rule.parameters.size() && i < args.size(); ++i) {
        Nom fresh = r.rename(rule.parameters[i]);
        // A failed unification clears the state but the loop goes on renaming, and the body is
        // copied all the same. Callers must therefore look at `state` before running the body.
        if (s && !s->unify_in_place(Val::var(fresh), args[i]))
            s.reset();
    }
    return BoundHead{std::move(s), copy_goal(r, rule.body)};
}

// ---- Rule application ----------------------------------------------------------------------------------

std::vector<TypedItem> split_call_by_types(const CompiledRule& rule, const Vals& args, const State& state) {
    // Splits a copy, so the caller's state keeps its bindings; the overload below consumes the
    // state it is given.
    return split_call_by_types(rule, args, State(state));
}

// Makes one item per combination of declared types that the arguments admit. With declared types
// {A, B} and then {C}, the single start item becomes {A} and {B}, then {A, C} and {B, C}. After
// each position an item holds exactly one type entry per position done, which `process` relies on
// to build keys. The result is empty when some argument fits none of its types.
std::vector<TypedItem> split_call_by_types(const CompiledRule& rule, const Vals& args, State&& state) {
    const std::size_t n = std::min(rule.parameter_types.size(), args.size());
    std::vector<TypedItem> items;
    items.push_back(TypedItem{std::move(state), {}});
    items.back().types.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& declared = rule.parameter_types[i];
        if (declared.size() == 1) {
            // One type: each item stays or goes, in order.
            const Sym type = declared.front();
            std::size_t kept = 0;
            for (std::size_t k = 0; k < items.size(); ++k) {
                // The match may change the state even when it fails. A failed item is not counted
                // in `kept`, so it is overwritten or erased and its state is not used again.
                if (!items[k].state.matches_in_place(args[i], type))
                    continue;
                if (kept != k)
                    items[kept] = std::move(items[k]);
                items[kept++].types.emplace_back(type);
            }
            items.erase(items.begin() + static_cast<std::ptrdiff_t>(kept), items.end());
        } else if (!declared.empty()) {
            std::vector<TypedItem> next;
            next.reserve(items.size() * declared.size());
            for (auto& item : items) {
                for (const auto& t : declared) {
                    // The last type can take the item's state and types themselves.
                    const bool last = &t == &declared.back();
                    // Earlier types work on a copy because the later ones must start from the
                    // state as it was before this position. Only the last may empty the item.
                    State s = last ? std::move(item.state) : item.state;
                    if (!s.matches_in_place(args[i], t))
                        continue;
                    std::vector<std::optional<Sym>> types;
                    if (last) {
                        types = std::move(item.types);
                    } else {
                        // Room for all positions is reserved before the assignment, so adding the
                        // types of later positions need not reallocate.
                        types.reserve(n);
                        types = item.types;
                    }
                    types.emplace_back(t);
                    next.push_back(TypedItem{std::move(s), std::move(types)});
                }
            }
            items = std::move(next);
        } else {
            // Without a declared type nothing is filtered: the item takes whatever type its own
            // state gives the argument. Items can differ here, since earlier positions may have
            // bound their variables differently.
            for (auto& item : items) {
                item.types.push_back(stream::resolve_type(item.state.sub, args[i]));
            }
        }
    }
    return items;
}

// Runs the rule for argument types alone, starting from an empty state and not from the caller's
// bindings, so the answers can serve any call with the same key. Nothing is returned when
// evaluation was cut short; a result with no states means that it finished and found no answers.
std::optional<EvaluatedTable> evaluate_table(std::span<const std::optional<Sym>> types,
                                             const CompiledRule& rule, const QueryState& qs) {
    // The parameters of every table are named "out0", "out1", …: new variables renamed from one set per
    // thread share those texts instead of making them again.
    thread_local std::vector<Nom> named;
    // The list only grows: if it holds out0 and out1 and five parameters are wanted, out2 to out4
    // are added.
    for (std::size_t i = named.size(); i < types.size(); ++i)
        named.emplace_back(fmt::format("out{}", i));
    EvaluatedTable out;
    out.noms.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i)
        out.noms.push_back(Nom::from_display(named[i]));
    std::optional<State> state(State{});
    for (std::size_t i = 0; i < types.size() && state; ++i) {
        // A position without a type puts no constraint on its variable.
        if (types[i] && !state->matches_in_place(Val::var(out.noms[i]), *types[i]))
            state.reset();
    }
    // Types that cannot hold together are an ordinary empty result, not an error, and the
    // parameters are still returned.
    if (!state)
        return out;
    Vals args;
    args.reserve(out.noms.size());
    for (const auto& n : out.noms)
        args.push_back(Val::var(n));
    BoundHead bound = bind_head(rule, args, std::move(*state));
    if (!bound.state)
        return out;
    Answers answers = stream::run(std::move(*bound.state), bound.body, qs);
    while (auto a = answers->next()) {
        // A recursion limit and a spent answer budget end the same way. The answers collected so
        // far are thrown away, because a partial list stored in the memo table would pass for a
        // complete one.
        if (!a->has_value() || !stream::AnswerBudget::spend(**a))
            return std::nullopt;
        out.states.push_back(std::move(**a));
    }
    return out;
}

// Unifies position by position and stops at the first conflict. The state is taken by value, so a
// half-unified one is dropped here. Positions beyond the shorter list are ignored.
std::optional<State> unify_call_with_table(State state, const std::vector<Nom>& vars, const Vals& args) {
    const std::size_t n = std::min(vars.size(), args.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!state.unify_nom_in_place(vars[i], args[i]))
            return std::nullopt;
    }
    return state;
}

namespace {

// Answers a rule call lazily, one typed item at a time. `next` has `process` find or evaluate the
// item's table, and `answer_from` then leaves an answer in `pending_`, or nothing when the item
// fails.
class RuleApplication final : public stream::AnswerIter {
public:
    RuleApplication(std::vector<TypedItem> items, std::shared_ptr<const CompiledRule> rule,
                    zarn_ast::SourceInfo source_info, Vals args, QueryState qs)
        : items_(std::move(items)), rule_(std::move(rule)), source_info_(std::move(source_info)),
          args_(std::move(args)), qs_(std::move(qs)) {}

    std::optional<Answer> next() override {
        // The loop is needed because an item may give no answer; returning at that point would end
        // the sequence while later items are still waiting.
        for (;;) {
            if (pending_)
                return std::exchange(pending_, std::nullopt);
            if (item_pos_ >= items_.size())
                return std::nullopt;
            process(std::move(items_[item_pos_++]));
        }
    }

    stream::SizeHint size_hint() const override {
        std::size_t waiting = pending_ ? 1 : 0;
        if (item_pos_ >= items_.size())
            return {waiting, waiting};
        // Items not yet processed may fail, so just the pending answer is promised and no upper
        // bound is given.
        return {waiting, std::nullopt};
    }

private:
    // The cast is unchecked: a query state passed to `apply_rule` must carry a `TableCache` as its
    // table.
    TableCache& cache() const { return static_cast<TableCache&>(*qs_.table); }

    // What the caller needs of an entry: its answers (shared, not renamed), and either its parameters,
    // when its answer is inlined, or the argument variables of a reference, when the caller refers to the
    // table.
    struct EntryView {
        // Under the table's lock: a reference to the entry gets its argument variables made here.
        EntryView(CacheEntry& e, const CacheKey& key)
            : results(e.results), recursive(e.recursive), in_progress(e.in_progress) {
            // The flags are initialised before this body runs, so `inlined` can be asked here. The
            // view holds its own copies and shared lists, and so can be used after the lock is
            // released and the entries have moved.
            if (inlined()) {
                noms = e.noms;
            } else {
                names_made = ensure_out_names(e, key);
                out_names = e.out_names;
            }
        }
        // An entry with at most one answer, complete and not recursive, joins the caller's state.
        bool inlined() const { return !recursive && results.size() < 2 && !in_progress; }

        // Filled for an inlined entry alone; `out_names` is its counterpart for a reference and
        // stays null when the entry is inlined.
        std::vector<Nom> noms;
        CowVec<State> results;
        bool recursive = false;
        bool in_progress = false;
        std::shared_ptr<const std::vector<Nom>> out_names;
        // Whether `out_names` were made for this reference, which may then take them as its own.
        bool names_made = false;
    };

    // Looks the item's key up in three steps: an entry in the table, a kept evaluation, then a new
    // evaluation. Each leads to a view of the entry, from which the caller's answer is made.
    void process(TypedItem item) {
        // The key's parameters and types are the same list, shared.
        KeyTypes types(item.types, rule_->name, rule_->id);
        // Braced initialisers are evaluated from left to right, so the first use copies `types`
        // before the second moves it away.
        CacheKey key{rule_->name, rule_->id, types, std::move(types)};
        std::optional<EntryView> view;
        bool miss = false;
        std::size_t position = 0;
        {
            // The lock covers the lookup and the appending of the entry together, and is released
            // before evaluation, which can come back here through nested calls and take it again.
            std::lock_guard lock(cache().mutex);
            auto& table = cache().table;
            if (auto at = table.position(key)) {
                // A hit: answers are shared; variables are renamed only where they reach the caller.
                CacheEntry* e = &table.entries()[*at].second;
                if (log::enabled(log::Level::Trace, kRulesTarget))
                    log::trace(kRulesTarget, "cache hit name={} id={} types={}", key.name, key.rule_id,
                               debug_types(key.types));
                // The entry's own evaluation has led back to it. Its answers are not known yet, so
                // the caller will get a reference to the table.
                if (e->in_progress)
                    e->recursive = true;
                // The calls of a table share its key's lists.
                key = table.entries()[*at].first;
                // Notes that the running evaluation relies on the entry at this position. If table
                // 3 is being evaluated and hits entry 1, its `lowest` drops to 1, which later
                // stops it from being kept as self-contained.
                if (!cache().evaluations.empty())
                    cache().evaluations.back().lowest = std::min(cache().evaluations.back().lowest, *at);
                view.emplace(*e, key);
            } else if (CacheEntry* e = take_kept(table, key)) {
                // `lowest` needs no update here: the entries were appended behind all others, and
                // `process` keeps only evaluations that relied on nothing older than themselves.
                view.emplace(*e, key);
            } else {
                position = table.size();
                if (log::enabled(log::Level::Trace, kRulesTarget))
                    log::trace(kRulesTarget, "cache miss name={} id={} types={}", key.name, key.rule_id,
                               debug_types(key.types));
                append_new_entry(table, key, source_info_);
                // An evaluation starts with itself as the lowest entry it relies on, so calling
                // itself leaves the value alone and just a hit on an older entry lowers it.
                cache().evaluations.push_back({position, position});
                miss = true;
            }
        }
        if (miss) {
            // The mark is set to the present depth so that it measures this evaluation alone.
            // Afterwards the larger of the two values is put back, so the enclosing evaluation
            // still sees the deepest point reached.
            const std::uint64_t outer_deepest =
                std::exchange(stream::deepest_recursion_depth(), qs_.recursion_depth);
            auto evaluated = evaluate_table(item.types, *rule_, qs_);
            const std::uint64_t deepest = stream::deepest_recursion_depth();
            stream::deepest_recursion_depth() = std::max(outer_deepest, deepest);
            std::lock_guard lock(cache().mutex);
            auto& evaluations = cache().evaluations;
            // Taken off the stack before the check for failure, so that the stack stays balanced
            // on both paths.
            const std::size_t lowest = evaluations.back().lowest;
            evaluations.pop_back();
            // What the inner table relied on, the outer one relies on too. If table 5 hit entry 1
            // while table 2 was being evaluated, table 2 now has 1 as its lowest; a value of 5
            // would leave it at 2.
            if (!evaluations.empty())
                evaluations.back().lowest = std::min(evaluations.back().lowest, lowest);
            if (!evaluated) {
                pending_.emplace(std::unexpect, RecursionLimitExceeded{});
                return;
            }
            // The entry is where it was appended unless the table was rebuilt meanwhile.
            auto& entries = cache().table.entries();
            // The position is a shortcut and is trusted only if it is in range and still holds the
            // same key; otherwise the key is looked up. A pointer from before the evaluation would
            // not do, since nested calls append entries.
            CacheEntry* e = position < entries.size() && entries[position].first == key
                                ? &entries[position].second
                                : cache().table.find(key);
            if (!e)
                abort_with("evaluated table missing from the memo table");
            const bool trace = log::enabled(log::Level::Trace, kRulesTarget);
            // Must come before the parameters are moved into the entry, because the answers are
            // canonicalised with respect to them.
            for (auto& s : evaluated->states) {
                s.canonicalize_substitutions(evaluated->noms);
                if (trace)
                    log::trace(kRulesTarget, "cache result: {}", stream::display(s));
            }
            e->noms = std::move(evaluated->noms);
            e->results.assign(std::move(evaluated->states));
            // Cleared before the view is made, since a view of an entry in progress is not
            // inlined, however few answers it has.
            e->in_progress = false;
            // Answers that all call this very table add nothing that could start it off, so the
            // table is left empty and its callers fail.
            if (all_results_call_key(*e, key))
                e->results.assign({});
            if (trace)
                log::trace(kRulesTarget, "Table: {}, recursive:{}", format_call(key), e->recursive);
            view.emplace(*e, key);
            // Kept only if no entry older than its own was used, as such an entry might be absent
            // where the evaluation is reused. The depth is stored relative to this call: a call at
            // depth 10 that reached 14 gives 4.
            if (lowest >= position)
                keep_evaluated(cache().table, key, position, deepest - qs_.recursion_depth);
        }
        answer_from(std::move(item.state), std::move(key), *view);
    }

    // Evaluations that come this close to the soft recursion limit are neither kept nor reused, since
    // near it the solver runs alternatives it would otherwise pass over.
    static constexpr std::uint64_t kReuseDepthMargin = 32;

    // Adds the depth of the evaluation to that of the present call, so the same kept table may be
    // usable near the top and refused further down. At depth 10 with a table of depth 4, the sum
    // with the margin is 46, which must be below the limit.
    bool far_from_limits(std::uint64_t depth) const {
        return qs_.recursion_depth + depth + kReuseDepthMargin < stream::kSoftRecursionLimit;
    }

    // Keeps the table at `position` and those created after it (all by its evaluation).
    void keep_evaluated(const Table& table, const CacheKey& key, std::size_t position, std::uint64_t depth) {
        // A cancelled evaluation may have stopped short of some answers.
        EvaluationReuse* reuse = EvaluationReuse::active();
        if (!reuse || !far_from_limits(depth) || cancel::requested())
            return;
        const auto& entries = table.entries();
        // Copies the entries from `position` to the end, which puts the table for `key` first in
        // the unit; `take_kept` relies on that.
        reuse->keep(key,
                    EvaluationReuse::Unit{
                        {entries.begin() + static_cast<std::ptrdiff_t>(position), entries.end()}, depth});
    }

    // The kept evaluation of `key`, appended to the table, or nothing when there is none that applies.
    CacheEntry* take_kept(Table& table, const CacheKey& key) {
        EvaluationReuse* reuse = EvaluationReuse::active();
        if (!reuse)
            return nullptr;
        const EvaluationReuse::Unit* unit = reuse->find(key);
        // The depth is checked against the present call, which may be deeper than the one the
        // evaluation was made in.
        if (!unit || !far_from_limits(unit->depth))
            return nullptr;
        // The unit is taken whole or not at all. Appending a table that is already there would
        // make a second entry for its key, which lookups would pass over in favour of the first.
        for (const auto& [k, e] : unit->entries) {
            if (table.contains(k))
                return nullptr;
        }
        if (log::enabled(log::Level::Trace, kRulesTarget))
            log::trace(kRulesTarget, "cache miss name={} id={} types={}", key.name, key.rule_id,
                       debug_types(key.types));
        // Read before appending: the unit's first entry, the one for `key`, lands here. The
        // reference to it is taken after the loop, since appending can move the entries.
        const std::size_t position = table.size();
        for (const auto& [k, e] : unit->entries)
            table.append(k, e);
        // The entry comes from this call, as an evaluation here would have.
        CacheEntry& entry = table.entries()[position].second;
        entry.source_info = source_info_;
        auto& deepest = stream::deepest_recursion_depth();
        // Raises the mark as if the evaluation had run here: at depth 20 a unit of depth 4 brings
        // it to at least 24. Otherwise an enclosing evaluation would be kept with too small a
        // depth.
        deepest = std::max(deepest, qs_.recursion_depth + unit->depth);
        return &entry;
    }

    // Turns the view into at most one pending answer, either by joining the entry's single answer
    // to the state or by adding a call to the table. Leaving `pending_` empty means that this item
    // fails.
    void answer_from(State state, CacheKey key, const EntryView& e) {
        if (e.inlined()) {
            // Inline: the one answer (renamed apart from everything the caller holds) joins the state.
            Renaming fresh;
            // Parameters and answer go through the same renaming, so unifying the parameters with
            // the arguments also ties in the variables of the answer merged below.
            std::vector<Nom> noms;
            noms.reserve(e.noms.size());
            for (const auto& n : e.noms)
                noms.push_back(fresh.rename(n));
            auto unified = unify_call_with_table(std::move(state), noms, args_);
            if (!unified)
                return;
            // An inlined entry has one answer at most.
            if (!e.results.empty_list() && unified->merge_renamed_in_place(e.results[0], fresh))
                pending_.emplace(std::move(*unified));
            return;
        }
        // A finished table without answers can satisfy no call. One in progress is still referred
        // to, because its empty list just means that the answers are not in yet.
        if (!e.in_progress && e.results.empty_list())
            return;
        // A reference to the table, with argument variables of its own, renamed from those the view gave the
        // entry. The first reference takes the entry's own: they were made just now, in the order in which
        // renaming would have made its variables, and no state holds them yet.
        const std::size_t arity = key.parameters.size();
        const std::vector<Nom>& names = *e.out_names;
        std::vector<Nom> outs;
        outs.reserve(arity);
        for (std::size_t i = 0; i < arity; ++i)
            outs.push_back(e.names_made ? names[i] : Nom::from_display(names[i]));
        auto& calls = state.table_calls.mut();
        // The key is moved into the call, which is why the arity was read from it beforehand.
        calls.push_back(TableCall{zarn_ast::SourceInfo::ffi(), stream::FactSource::tabled(), std::move(key),
                                  std::move(outs)});
        // Unification changes the substitutions only: the call just added stays where it is.
        const std::vector<Nom>& vars = calls.back().args;
        const std::size_t n = std::min(vars.size(), args_.size());
        for (std::size_t i = 0; i < n; ++i) {
            // Arguments that conflict with the table's variables drop the state together with the
            // call just added to it.
            if (!state.unify_nom_in_place(vars[i], args_[i]))
                return;
        }
        pending_.emplace(std::move(state));
    }

    // Items are moved out as they are processed, so those before `item_pos_` must not be read
    // again.
    std::vector<TypedItem> items_;
    std::size_t item_pos_ = 0;
    std::shared_ptr<const CompiledRule> rule_;
    zarn_ast::SourceInfo source_info_;
    Vals args_;
    // Held by value, since tables are evaluated on calls to `next`, after `apply_rule` has
    // returned.
    QueryState qs_;
    // Each typed item gives one answer at most: an inlined entry has at most one, a reference one.
    std::optional<Answer> pending_;
};

} // namespace

// Splitting by types happens at once, while tables are looked up and evaluated only as answers are
// asked for.
Answers apply_rule(State state, Vals args, std::shared_ptr<const CompiledRule> rule, QueryState qs,
                   const zarn_ast::SourceInfo& source_info) {
    if (log::enabled(log::Level::Trace, kRulesTarget))
        log::trace(kRulesTarget, "apply_rule query_state={} source_info={}", stream::debug(qs),
                   source_info.debug_name());
    // Uses `rule` and `args` before both are moved into the iterator below; only the state is
    // consumed here.
    auto items = split_call_by_types(*rule, args, std::move(state));
    // An argument of a type the rule does not admit leaves nothing to apply.
    if (items.empty())
        return stream::no_answers();
    return std::make_unique<RuleApplication>(std::move(items), std::move(rule), source_info, std::move(args),
                                             std::move(qs));
}

// Runs the negated goal from an empty state, so the caller's bindings do not narrow it. If it has
// no answers, the negation holds and the state comes back unchanged. Otherwise the answers are
// recorded in the state under `vars`, and no decision about the caller's bindings is made here.
std::expected<State, RecursionLimitExceeded> eval_negated_subquery(State state, const std::vector<Nom>& vars,
                                                                   const GoalPtr& goal, const QueryState& qs,
                                                                   const zarn_ast::SourceInfo& source_info) {
    std::vector<State> states;
    Answers answers = stream::run(State{}, goal, qs);
    while (auto a = answers->next()) {
        // An incomplete list of answers would make the negation look easier to satisfy than it is,
        // so the limit is reported and the state given up.
        if (!a->has_value())
            return std::unexpected(RecursionLimitExceeded{});
        states.push_back(std::move(**a));
    }
    if (states.empty())
        return state;
    for (auto& s : states)
        s.canonicalize_substitutions(vars);
    state.negated_subqueries.push_back(NegatedSubquery{source_info, vars, std::move(states)});
    return state;
}

// ---- The cache behind the solver -----------------------------------------------------------------------

Answers TableCache::apply_rule(State state, Vals args, std::shared_ptr<const CompiledRule> rule,
                               QueryState qs, const zarn_ast::SourceInfo& source_info) {
    // The qualification is needed: a bare `apply_rule` would find this member and call it without
    // end.
    return rules::apply_rule(std::move(state), std::move(args), std::move(rule), std::move(qs), source_info);
}

std::expected<std::optional<State>, RecursionLimitExceeded>
TableCache::step_table_call(State state, const std::vector<Nom>& vars, const GoalPtr& goal, QueryState qs,
                            const zarn_ast::SourceInfo& source_info) {
    auto r = eval_negated_subquery(std::move(state), vars, goal, qs, source_info);
    if (!r)
        return std::unexpected(r.error());
    // Success gives a state in every case; the empty optional that the signature allows is not
    // used here.
    return std::optional<State>(std::move(*r));
}

// Moves the table out under the lock and leaves an empty one, ready for further use. The stack of
// evaluations is cleared as well, because its positions refer to the table that has gone. No
// evaluation should be running at that point, since it would look for its own stack record and
// entry afterwards.
Table TableCache::take_table() {
    std::lock_guard lock(mutex);
    Table out = std::move(table);
    table = Table{};
    evaluations.clear();
    return out;
}

namespace {
// One pointer per thread, so an evaluation finds just the reuse scope opened on its own thread.
thread_local EvaluationReuse* active_evaluation_reuse = nullptr;
}

// Makes this object the active one for the thread and remembers the one before it, so scopes can
// nest. They must end in reverse order and on the thread that opened them, or the destructor would
// restore the wrong pointer.
EvaluationReuse::EvaluationReuse() : previous_(active_evaluation_reuse) {
    active_evaluation_reuse = this;
}

EvaluationReuse::~EvaluationReuse() {
    active_evaluation_reuse = previous_;
}

EvaluationReuse* EvaluationReuse::active() {
    return active_evaluation_reuse;
}

// A null result sends `process` on to evaluate the table as usual.
const EvaluationReuse::Unit* EvaluationReuse::find(const CacheKey& key) const {
    auto it = units_.find(key);
    return it == units_.end() ? nullptr : &it->second;
}

void EvaluationReuse::keep(const CacheKey& key, Unit unit) {
    // The first unit kept for a key stays; a later one for the same key is dropped without
    // replacing it.
    units_.try_emplace(key, std::move(unit));
}

std::shared_ptr<TableCache> new_table_cache() {
    return std::make_shared<TableCache>();
}

} // namespace zarn_core::qe::rules
