// Reification: one plan per evaluated state, one reified table per memo-table entry.
//
// A reifier walks its state once, in a fixed order: pending facts, table calls, query variables, the
// variables it inherits from an enclosing plan, negated subqueries, comparisons. Each engine variable is
// remembered by identity with the first fact argument it meets (its home); later meetings become joins.

#include "zarn_core/qe/reify.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "../plans_log.hpp"

namespace zarn_core::qe::reify {

namespace {

using bindings::Bindings;
using bindings::Constraint;
using bindings::Constraints;
using bindings::FactArg;
using bindings::FactMetadata;
using bindings::FactOrigin;
using bindings::FactReification;
using bindings::Operand;
using ComparisonOperator = bindings::ComparisonOperator;

[[noreturn]] void invariant_broken(const char* message) {
    std::fprintf(stderr, "internal error: %s\n", message);
    std::abort();
}

// What an engine variable stands for in the plan: the value of a fact argument, or nothing (it was
// recorded under `name` by a query variable or as local to a negated subquery).
struct VarBinding {
    std::optional<FactArg> fact_arg;
    std::string name;

    static VarBinding at(FactArg fa) { return VarBinding{fa, {}}; }
    static VarBinding unbound(std::string name) { return VarBinding{std::nullopt, std::move(name)}; }
};

using VarBindings = std::unordered_map<Nom, VarBinding>;

// A variable of a negated subquery that the enclosing plan binds to one of its fact arguments.
struct ParentVar {
    Nom nom;
    FactArg fact_arg;
    // True when the enclosing plan's substitution gives this variable no type; only then does
    // reify_parent_var turn a type found inside the subquery into a constraint on the argument.
    bool is_not_type_constrained = false;
};

std::string debug(const ParentVar& p) {
    return fmt::format("ParentVar {{ nom: {}, fact_arg: {}, is_not_type_constrained: {} }}",
                       val::debug(p.nom), bindings::debug(p.fact_arg), p.is_not_type_constrained);
}

struct Resolved {
    std::optional<Sym> type;
    Val value;
};

// Follows the chain of n to its end. A variable without an entry comes back as itself, untyped; an
// unbound chain comes back as its last variable, so variables unified with each other share one
// key in var_bindings_. With x bound to y and y unbound, both resolve to y.
Resolved resolve(const stream::SubMap& sub, const Nom& n) {
    auto r = stream::resolve_val(sub, n);
    if (!r) {
        return Resolved{std::nullopt, Val::var(n)};
    }
    if (!r->val()) {
        invariant_broken("peek_sub guaranteed to return non-None val");
    }
    return Resolved{r->optional_type(), std::move(*r->val())};
}

ComparisonOperator to_operator(Op op) {
    // Casts by number, so Op and ComparisonOperator must give the same operators the same values;
    // adding or moving one in either enum alone changes what the plans say.
    return static_cast<ComparisonOperator>(static_cast<int>(op));
}

// The operator for swapped sides, used when the variable or parameter stands on the right: 10 < x
// is stored on x as x > 10. Equality and inequality read the same both ways and take the default.
ComparisonOperator flipped(Op op) {
    switch (op) {
    case Op::GreaterThan:
        return ComparisonOperator::LessThan;
    case Op::GreaterThanOrEqualTo:
        return ComparisonOperator::LessThanOrEqualTo;
    case Op::LessThan:
        return ComparisonOperator::GreaterThan;
    case Op::LessThanOrEqualTo:
        return ComparisonOperator::GreaterThanOrEqualTo;
    default:
        return to_operator(op);
    }
}

// The integer an ordering comparison reads from a known value; the current time is read from the clock
// now. Nothing for other kinds, and for a clock before the epoch.
std::optional<std::int64_t> ordered_value(const Val& v) {
    if (const auto* n = v.as_num()) {
        return *n;
    }
    if (v.kind() == ValKind::CurrentUnixTime) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        if (secs < 0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(secs);
    }
    return std::nullopt;
}

std::unexpected<ReificationError> fail(ReificationError::Kind kind) {
    return std::unexpected(ReificationError{std::move(kind)});
}

using PlanResult = std::expected<std::optional<Bindings>, ReificationError>;

// Turns one state into one plan, or into nothing when its known values contradict a comparison. It
// owns the state and takes it apart, so an instance serves one reify call. Each state of a negated
// subquery gets a Reifier of its own, seeded with the variables whose homes lie in the enclosing
// plan.
class Reifier {
public:
    Reifier(State state, VarBindings var_bindings, std::atomic<std::uint64_t>& next_index)
        : state_(std::move(state)), bindings_(Bindings::unconstrained()),
          var_bindings_(std::move(var_bindings)), next_index_(next_index) {}

    // Facts and table calls go first because they give variables their homes. Were query variables
    // read before them, one without a value would be recorded as unbound, and the fact argument
    // that met it later would fail. Negated subqueries and comparisons look those homes up, so
    // they follow.
    PlanResult reify(const std::vector<Nom>& noms, const std::vector<ParentVar>& parent_vars) && {
        if (auto ok = reify_facts(); !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = reify_table_calls(); !ok) {
            return std::unexpected(ok.error());
        }
        if (auto ok = reify_query_vars(noms); !ok) {
            return std::unexpected(ok.error());
        }
        for (const auto& p : parent_vars) {
            if (auto ok = reify_parent_var(p); !ok) {
                return std::unexpected(ok.error());
            }
        }
        if (auto ok = reify_negated_subqueries(); !ok) {
            return std::unexpected(ok.error());
        }
        auto satisfiable = reify_comparisons();
        if (!satisfiable) {
            return std::unexpected(satisfiable.error());
        }
        if (!*satisfiable) {
            return std::optional<Bindings>();
        }
        return std::optional<Bindings>(std::move(bindings_));
    }

private:
    using Step = std::expected<void, ReificationError>;

    State state_;
    Bindings bindings_;
    VarBindings var_bindings_;
    // Shared with the Reifiers of nested subqueries, so a fact index is unique across a plan and
    // the plans nested in it; add_arg_comparison tells own facts from inherited ones by this. Two
    // facts and a table call take 0, 1 and 2, and the first nested fact takes 3.
    std::atomic<std::uint64_t>& next_index_;

    std::uint64_t next() { return next_index_.fetch_add(1, std::memory_order_relaxed); }

    Resolved resolve(const Nom& n) const { return reify::resolve(state_.sub, n); }

    // Ties one argument to what its variable resolves to. In p(x, x) with x unbound, argument 0
    // becomes x's home and gets no value, and argument 1 gets a join to argument 0. If x resolves
    // to 5, both get the constant instead. In a nested plan a seeded variable already has its home
    // outside, so even its first argument here becomes a join.
    Step reify_fact_arg(const Nom& var, const FactArg& fa) {
        Resolved r = resolve(var);
        if (const Nom* u = r.value.as_var()) {
            auto it = var_bindings_.find(*u);
            if (it == var_bindings_.end()) {
                var_bindings_.emplace(*u, VarBinding::at(fa));
            } else if (it->second.fact_arg) {
                bindings_.set_arg_value(fa, Operand::fact_arg(*it->second.fact_arg));
            } else {
                return fail(ReificationError::UnboundNegatedVariable{it->second.name});
            }
        } else {
            bindings_.set_arg_value(fa, concrete_val_to_operand(r.value));
        }
        if (r.type) {
            bindings_.set_arg_type(fa, r.type->view());
        }
        return {};
    }

    Step reify_facts() {
        for (const auto& f : state_.facts) {
            const FactReification ref{false, next()};
            bindings_.facts[ref] = FactMetadata{
                f.source_info, f.predicate.text(), f.args.size(),
                f.source ? std::optional<FactOrigin>(FactOrigin{nullptr, *f.source}) : std::nullopt};
            for (std::size_t i = 0; i < f.args.size(); ++i) {
                if (auto ok = reify_fact_arg(f.args[i], FactArg{ref, i}); !ok) {
                    return ok;
                }
            }
        }
        return {};
    }

    Step reify_table_calls() {
        for (const auto& c : state_.table_calls) {
            const FactReification ref{true, next()};
            FactMetadata meta{
                c.source_info, c.key.table_name(), c.args.size(),
                c.source ? std::optional<FactOrigin>(FactOrigin{rules::table_pattern(c.key), *c.source})
                         : std::nullopt};
            if (!bindings_.facts.emplace(ref, std::move(meta)).second) {
                const std::string call = rules::format_call(c.key);
                if (log::enabled(log::Level::Debug, plans_log::kReifyTarget)) {
                    log::debug(plans_log::kReifyTarget, "state={}", plans_log::field(stream::debug(state_)));
                }
                if (log::enabled(log::Level::Warn, plans_log::kReifyTarget)) {
                    log::warn(plans_log::kReifyTarget, "Mutually recursive table calls for {} / {}",
                              bindings::display(ref), plans_log::field(call));
                }
                return fail(ReificationError::MutuallyRecursive{call});
            }
            for (std::size_t i = 0; i < c.args.size(); ++i) {
                if (auto ok = reify_fact_arg(c.args[i], FactArg{ref, i}); !ok) {
                    return ok;
                }
            }
        }
        return {};
    }

    // Fills the plan's outputs: a constant or parameter, the variable's home, or an empty operand
    // when nothing binds it. Two names that end at the same unbound variable are an error, as
    // there is no fact argument to express their equality; the same name met twice is accepted.
    Step reify_query_vars(const std::vector<Nom>& noms) {
        for (const auto& n : noms) {
            const std::string& name = n.name();
            Resolved r = resolve(n);
            std::optional<Operand> operand;
            if (const Nom* u = r.value.as_var()) {
                auto it = var_bindings_.find(*u);
                if (it == var_bindings_.end()) {
                    var_bindings_.emplace(*u, VarBinding::unbound(name));
                } else if (it->second.fact_arg) {
                    operand = Operand::fact_arg(*it->second.fact_arg);
                } else if (it->second.name != name) {
                    return fail(ReificationError::UnifiedOutputVariables{name, it->second.name});
                }
            } else {
                operand = concrete_val_to_operand(r.value);
            }
            bindings_.vars[name] = std::move(operand);
            if (r.type) {
                bindings_.var_types[name] = r.type->text();
            }
        }
        return {};
    }

    // Records what the subquery demands of an argument in the enclosing plan: a known value,
    // equality with another argument, or a type the enclosing plan lacks.
    Step reify_parent_var(const ParentVar& p) {
        if (log::enabled(log::Level::Trace, plans_log::kReifyTarget)) {
            log::trace(plans_log::kReifyTarget, "reify_parent_var parent_var={}", plans_log::field(debug(p)));
        }
        Resolved r = resolve(p.nom);
        auto& set = bindings_.parent_fact_constraints;
        if (const Nom* u = r.value.as_var()) {
            auto it = var_bindings_.find(*u);
            if (it != var_bindings_.end()) {
                if (!it->second.fact_arg) {
                    return fail(ReificationError::UnboundNegatedVariable{it->second.name});
                }
                // When the home is this same argument, as seeded by the enclosing plan, there is
                // nothing to add. If the subquery unifies x (fact 0, argument 0) with y (fact 1,
                // argument 2), the later seed wins and y's argument is the home: x's argument then
                // gets an equality with y's, and y's gets none.
                if (*it->second.fact_arg != p.fact_arg) {
                    set[p.fact_arg].insert(Constraint::equals(Operand::fact_arg(*it->second.fact_arg)));
                }
            }
        } else {
            set[p.fact_arg].insert(Constraint::equals(concrete_val_to_operand(r.value)));
        }
        if (r.type && p.is_not_type_constrained) {
            set[p.fact_arg].insert(Constraint::has_type(r.type->text()));
        }
        return {};
    }

    Step reify_negated_subqueries() {
        if (state_.negated_subqueries.empty_list()) {
            return {};
        }
        std::vector<NegatedSubquery> subqueries = std::move(state_.negated_subqueries.mut());
        for (auto& sub : subqueries) {
            std::vector<ParentVar> parent_vars;
            std::vector<Nom> local;
            // Sorts the subquery's variables by what this plan knows: one resolved to a value is
            // passed over, one with a home is handed down, one not met so far is local to the
            // subquery, and one recorded as unbound is an error, since a negation can't give it a
            // value.
            for (const auto& n : sub.vars) {
                Resolved r = resolve(n);
                const Nom* u = r.value.as_var();
                if (u == nullptr) {
                    continue;
                }
                auto it = var_bindings_.find(*u);
                if (it == var_bindings_.end()) {
                    local.push_back(*u);
                } else if (it->second.fact_arg) {
                    parent_vars.push_back(ParentVar{n, *it->second.fact_arg, !r.type.has_value()});
                } else {
                    return fail(ReificationError::UnboundNegatedVariable{n.name()});
                }
            }
            std::vector<Bindings> plans;
            for (auto& s : sub.states) {
                VarBindings seeded;
                for (const auto& p : parent_vars) {
                    // Resolved in the subquery's own substitution, where the same variable may end
                    // elsewhere than in this plan. When it ends in a value nothing is seeded, and
                    // reify_parent_var makes that value an equality on the parent argument.
                    Resolved r = reify::resolve(s.sub, p.nom);
                    if (const Nom* w = r.value.as_var()) {
                        seeded.insert_or_assign(*w, VarBinding::at(p.fact_arg));
                    }
                }
                auto plan = Reifier(std::move(s), std::move(seeded), next_index_).reify({}, parent_vars);
                if (!plan) {
                    return std::unexpected(plan.error());
                }
                if (*plan) {
                    plans.push_back(std::move(**plan));
                }
            }
            // Recorded once the nested plans are built, so that a later subquery sharing one of
            // these variables fails with UnboundNegatedVariable instead of treating it as a local
            // of its own.
            for (const auto& u : local) {
                var_bindings_.insert_or_assign(u, VarBinding::unbound(u.name()));
            }
            // A negated subquery whose states all turned out unsatisfiable holds trivially, so it
            // leaves no entry in the plan.
            if (!plans.empty()) {
                bindings_.negated_subqueries.push_back(std::move(plans));
            }
        }
        return {};
    }

    // Without a value this gives the chain's last variable, which is the form var_bindings_ is
    // keyed by; looking up the side as written could miss its home.
    Val resolve_side(const Val& v) const {
        if (const Nom* n = v.as_var()) {
            return resolve(*n).value;
        }
        return v;
    }

    // Empty both for a variable not met so far and for one recorded without a fact argument;
    // reify_comparisons reports either as UnboundVariable.
    std::optional<FactArg> home_of(const Nom& n) const {
        auto it = var_bindings_.find(n);
        if (it == var_bindings_.end()) {
            return std::nullopt;
        }
        return it->second.fact_arg;
    }

    // Arguments of this plan's own facts take the constraint directly; an argument of the enclosing plan,
    // reached through an inherited variable, takes it as a parent constraint.
    void add_arg_comparison(const FactArg& fa, ComparisonOperator op, Operand operand) {
        auto& target = bindings_.facts.contains(fa.fact) ? bindings_.fact_constraints
                                                         : bindings_.parent_fact_constraints;
        target[fa].insert(Constraint::compare(op, std::move(operand)));
    }

    // Turns a comparison into a constraint when a variable or parameter is involved, and decides
    // it at once when both sides are known. The result is false when a decided comparison fails.
    // The loop goes on after that, so an unbound variable or an invalid comparison further on is
    // still returned as an error rather than hidden by an unsatisfiable state.
    std::expected<bool, ReificationError> reify_comparisons() {
        bool satisfiable = true;
        for (const auto& c : state_.comparisons) {
            const Val left = resolve_side(c.left);
            const Val right = resolve_side(c.right);
            if (const Nom* l = left.as_var()) {
                auto fa = home_of(*l);
                if (!fa) {
                    return fail(ReificationError::UnboundVariable{val::display(left)});
                }
                // A starting value only; both branches below replace it.
                Operand operand = Operand::current_unix_time();
                if (const Nom* r = right.as_var()) {
                    auto fb = home_of(*r);
                    if (!fb) {
                        return fail(ReificationError::UnboundVariable{val::display(right)});
                    }
                    // With two variables the constraint is kept on the left one's home alone: x <
                    // y is stored on x's argument as less than y's argument.
                    operand = Operand::fact_arg(*fb);
                } else {
                    operand = concrete_val_to_operand(right);
                }
                add_arg_comparison(*fa, to_operator(c.op), std::move(operand));
            } else if (const Nom* r = right.as_var()) {
                auto fb = home_of(*r);
                if (!fb) {
                    return fail(ReificationError::UnboundVariable{val::display(right)});
                }
                add_arg_comparison(*fb, flipped(c.op), concrete_val_to_operand(left));
            } else if (const auto* p = left.as_bind_param()) {
                bindings_.parameter_constraints[p->name].insert(
                    Constraint::compare(to_operator(c.op), concrete_val_to_operand(right)));
            } else if (const auto* p = right.as_bind_param()) {
                bindings_.parameter_constraints[p->name].insert(
                    Constraint::compare(flipped(c.op), concrete_val_to_operand(left)));
            } else if (c.op == Op::EqualTo || c.op == Op::NotEqualTo) {
                // Equality never reads the clock: the current time equals only itself.
                const bool equal = left == right;
                satisfiable = satisfiable && (c.op == Op::EqualTo ? equal : !equal);
            } else {
                // Ordering is decided for integers and the current time: 3 < 5 keeps the state, 5
                // < 3 makes it unsatisfiable, and a string on either side is an InvalidComparison.
                auto a = ordered_value(left);
                auto b = ordered_value(right);
                if (!a || !b) {
                    return fail(ReificationError::InvalidComparison{fmt::format(
                        "{} {} {}", val::display(left), goal::display(c.op), val::display(right))});
                }
                satisfiable = satisfiable && goal::compare_ints(*a, c.op, *b);
            }
        }
        return satisfiable;
    }
};

bindings::FactMetadata table_metadata(const rules::CacheKey& key, const rules::CacheEntry& entry) {
    return FactMetadata{entry.source_info, key.table_name(), entry.noms.size(),
                        FactOrigin{rules::table_pattern(key), bindings::FactSource::tabled()}};
}

// Looks at the state's direct table calls; a state that gets back to this table through another
// one counts as a base case in reify_table.
bool calls_key(const State& s, const rules::CacheKey& key) {
    for (const auto& c : s.table_calls) {
        if (c.key == key) {
            return true;
        }
    }
    return false;
}

ZarnError runtime(ReificationError e) {
    return ZarnError(error::RuntimeError{error::RuntimeError::ReificationError{std::move(e)}});
}

// Plans in first-seen order without repeats.
class DistinctPlans {
public:
    void insert(Bindings plan) {
        const std::uint64_t h = plan.hash();
        // The hash only narrows the search: plans with equal hashes are still compared in full, so
        // a collision can't drop a distinct plan.
        auto [first, last] = index_.equal_range(h);
        for (auto it = first; it != last; ++it) {
            if (plans_[it->second] == plan) {
                return;
            }
        }
        // Stores a position, not a pointer, because plans_ may move its elements as it grows. The
        // size has to be read before push_back to be the new plan's index.
        index_.emplace(h, plans_.size());
        plans_.push_back(std::move(plan));
    }
    std::vector<Bindings> take() { return std::move(plans_); }

private:
    std::vector<Bindings> plans_;
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
};

// Reifies the tables, then the states. Without SkipErrors the first failure is returned. With it,
// one failing table empties the whole table list, while a failing state is left out and the others
// go on.
template <bool SkipErrors> std::expected<Reified, ZarnError> reify_all(query::QueryResult result) {
    Reified out;
    for (const auto& [key, entry] : result.table) {
        auto t = reify_table(key, entry);
        if (!t) {
            if constexpr (SkipErrors) {
                out.tables.clear();
                break;
            } else {
                return std::unexpected(std::move(t.error()));
            }
        }
        out.tables.push_back(std::move(*t));
    }
    DistinctPlans plans;
    for (auto& state : result.states) {
        auto plan = reify_state(result.noms, std::move(state));
        if (!plan) {
            if constexpr (SkipErrors) {
                continue;
            } else {
                return std::unexpected(runtime(std::move(plan.error())));
            }
        }
        if (*plan) {
            plans.insert(std::move(**plan));
        }
    }
    out.plans = plans.take();
    return out;
}

} // namespace

Operand concrete_val_to_operand(const Val& v) {
    switch (v.kind()) {
    case ValKind::Num:
        // Constants travel as a type name and text: 42 becomes "Integer" with "42".
        return Operand::constant("Integer", fmt::format("{}", *v.as_num()));
    case ValKind::Bool:
        return Operand::constant("Boolean", *v.as_bool() ? "true" : "false");
    case ValKind::Str:
        return Operand::constant("String", *v.as_str());
    case ValKind::Literal:
        return Operand::constant(v.as_literal()->tag.text(), v.as_literal()->id);
    case ValKind::BindParam:
        return Operand::parameter(v.as_bind_param()->name);
    case ValKind::CurrentUnixTime:
        return Operand::current_unix_time();
    case ValKind::Var:
        break;
    }
    invariant_broken("concrete_val_to_operand should only be called with concrete values");
}

std::expected<std::optional<Bindings>, ReificationError> reify_state(const std::vector<Nom>& noms,
                                                                     State state) {
    if (log::enabled(log::Level::Debug, plans_log::kReifyTarget)) {
        std::string list;
        for (const auto& n : noms) {
            list += list.empty() ? "" : ", ";
            list += val::debug(n);
        }
        log::debug(plans_log::kReifyTarget, "reify_state noms=[{}]", plans_log::field(list));
    }
    stream::canonicalize_calls(state, noms);
    if (log::enabled(log::Level::Trace, plans_log::kReifyTarget)) {
        std::string list;
        for (const auto& n : noms) {
            list += fmt::format("    {},\n", val::debug(n));
        }
        log::trace(plans_log::kReifyTarget, "{}",
                   plans_log::field(fmt::format("Noms: [\n{}],\nState: {}", list, stream::debug(state))));
    }
    // Starts at 0 for each top-level plan, so fact numbers don't depend on plans made earlier.
    std::atomic<std::uint64_t> next_index{0};
    return Reifier(std::move(state), {}, next_index).reify(noms, {});
}

std::expected<bindings::Table, ZarnError> reify_table(const rules::CacheKey& key,
                                                      const rules::CacheEntry& entry) {
    bindings::Table table{table_metadata(key, entry), {}, {}};
    // Base cases first, then the cases that call the table again, each in answer order.
    for (const bool recursive : {false, true}) {
        auto& cases = recursive ? table.recursive_cases : table.base_cases;
        for (const State& s : entry.results) {
            // The first pass keeps the states for which calls_key is false and the second those
            // for which it is true, so each state is reified in exactly one of them.
            if (calls_key(s, key) != recursive) {
                continue;
            }
            auto plan = reify_state(entry.noms, s);
            if (!plan) {
                return std::unexpected(runtime(std::move(plan.error())));
            }
            if (*plan) {
                cases.push_back(std::move(**plan));
            }
        }
    }
    return table;
}

std::expected<Reified, ZarnError> reify_tables(query::QueryResult result) {
    auto out = reify_all<false>(std::move(result));
    if (out) {
        if (log::enabled(log::Level::Trace, plans_log::kReifyTarget)) {
            log::trace(plans_log::kReifyTarget, "reified tables: {}",
                       plans_log::field(bindings::display(out->tables)));
        }
    }
    return out;
}

Reified reify_tables_skipping_errors(query::QueryResult result) {
    // The dereference needs no check: with SkipErrors both places that would return an error clear
    // or skip instead, so a Reified is there.
    return *reify_all<true>(std::move(result));
}

} // namespace zarn_core::qe::reify
