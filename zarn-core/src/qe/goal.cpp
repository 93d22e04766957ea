/*
 * Builds, prints and takes down the goal trees that rule bodies are made of. The combinators and_
 * and or_ simplify as they join, with pass and fail as shared constants, so trees built through
 * them carry fewer trivial nodes. alternative and expanded turn the compact forms, RuleCalls and a
 * Fact with bound values, into the plain goals they stand for, and the printer goes through both
 * so that a compact goal reads like its expansion. Destruction works from a list, while printing
 * recurses up to a fixed depth.
 */
#include "zarn_core/qe/goal.hpp"

#include <fmt/format.h>

namespace zarn_core::qe::goal {

// Gives the operator as a symbol; debug below gives the enumerator's name, which is what a printed
// Compare goal shows.
std::string_view display(Op op) {
    switch (op) {
    case Op::GreaterThan:
        return ">";
    case Op::GreaterThanOrEqualTo:
        return ">=";
    case Op::LessThan:
        return "<";
    case Op::LessThanOrEqualTo:
        return "<=";
    case Op::EqualTo:
        return "=";
    case Op::NotEqualTo:
        return "!=";
    }
    // Reached only by a value that no case covers. The switch has no default, so compilers can
    // warn when an enumerator is added and not handled.
    return "?";
}

std::string_view debug(Op op) {
    switch (op) {
    case Op::GreaterThan:
        return "GreaterThan";
    case Op::GreaterThanOrEqualTo:
        return "GreaterThanOrEqualTo";
    case Op::LessThan:
        return "LessThan";
    case Op::LessThanOrEqualTo:
        return "LessThanOrEqualTo";
    case Op::EqualTo:
        return "EqualTo";
    case Op::NotEqualTo:
        return "NotEqualTo";
    }
    return "?";
}

namespace {

// Moves out the children with goals of their own that `v` alone holds, for the caller to take apart in
// turn. The rest are released with `v`: a goal without children ends no deeper, and one that others hold
// is taken apart by its last holder. Most trees of a rule's body then drop without filling the list.
void take_children(Goal::Variant& v, std::vector<GoalPtr>& out) {
    const auto take = [&](GoalPtr& g) {
        if (!g || g.use_count() != 1)
            return;
        const GoalKind k = g->kind();
        if (k == GoalKind::And || k == GoalKind::Or || k == GoalKind::Not)
            out.push_back(std::move(g));
    };
    if (auto* a = std::get_if<goals::And>(&v)) {
        take(a->left);
        take(a->right);
    } else if (auto* o = std::get_if<goals::Or>(&v)) {
        for (auto& g : o->goals)
            take(g);
    } else if (auto* n = std::get_if<goals::Not>(&v)) {
        take(n->goal);
    }
}

} // namespace

// Takes the tree apart in a loop, because nested destructor calls on a very deep And chain could
// exhaust the stack. Each goal popped from the list has its own branching children moved out
// first, so when it dies at the end of the iteration its destructor finds none left to take.
Goal::~Goal() {
    std::vector<GoalPtr> pending;
    take_children(v, pending);
    while (!pending.empty()) {
        // Held by the list alone: nobody else can see the goal any more, so its children may be moved out.
        GoalPtr p = std::move(pending.back());
        // Popped before take_children runs, since that call appends to the same list and a later
        // pop would remove a child instead.
        pending.pop_back();
        take_children(const_cast<Goal&>(*p).v, pending);
    }
}

// Builds the goal for the k-th rule: a Unify for each ground value, then the Call with the
// remaining arguments. With args x, y, z, ground value "a" at position 0 and passed positions 1
// and 2, it gives And(Unify("a", x), Call(y, z)). `k` and the stored positions are not
// range-checked. Without ground values the starting Pass disappears in and_ and the bare Call is
// returned.
GoalPtr goals::alternative(const RuleCalls& calls, std::size_t k) {
    const RuleAlternative& rule = (*calls.rules)[k];
    GoalPtr g = Goal::pass();
    for (const auto& [position, value] : rule.ground)
        g = Goal::and_(std::move(g), Goal::make(Unify{value, calls.args[position]}));
    Vals passed;
    passed.reserve(rule.passed.size());
    for (std::size_t position : rule.passed)
        passed.push_back(calls.args[position]);
    return Goal::and_(std::move(g), Goal::make(Call{rule.source_info, std::move(passed), rule.rule_id}));
}

// Spells out a fact's bound values as unifications. Args a, b with bound values 1, 2 give
// And(And(Fact(a, b), Unify(a, 1)), Unify(b, 2)). The inner Fact is made without bound values, so
// write_goal, which calls this for bound facts, does not expand it again.
GoalPtr goals::expanded(const Fact& fact) {
    GoalPtr g = Goal::make(Fact{fact.source_info, fact.args, fact.predicate, {}});
    if (!fact.bound)
        return g;
    const Vals& bound = *fact.bound;
    // Pairs by position and stops at the shorter list; arguments past its end get no Unify.
    for (std::size_t i = 0; i < fact.args.size() && i < bound.size(); ++i)
        g = Goal::and_(std::move(g), Goal::make(Unify{Val::var(fact.args[i]), bound[i]}));
    return g;
}

// One instance is shared by all callers and made on the first call. The combinators below
// recognise it by kind(), not by address.
GoalPtr Goal::pass() {
    static const GoalPtr p = make(goals::Pass{});
    return p;
}

GoalPtr Goal::fail() {
    static const GoalPtr f = make(goals::Fail{});
    return f;
}

// Fail on either side makes the whole Fail, and Pass gives way to the other side, so and_(Pass, g)
// is g itself with no new node. Both pointers must be non-null. Nested Ands are kept as they are,
// unlike the Ors in or_.
GoalPtr Goal::and_(GoalPtr left, GoalPtr right) {
    if (left->kind() == GoalKind::Fail || right->kind() == GoalKind::Fail)
        return fail();
    if (left->kind() == GoalKind::Pass)
        return right;
    if (right->kind() == GoalKind::Pass)
        return left;
    return make(goals::And{std::move(left), std::move(right)});
}

// The mirror of and_: Fail gives way to the other side and Pass on either side makes the whole
// Pass. Otherwise alternatives are merged in order, left before right, so or_(Or(a, b), c) gives
// Or(a, b, c) instead of a nested Or.
GoalPtr Goal::or_(GoalPtr left, GoalPtr right) {
    if (left->kind() == GoalKind::Fail)
        return right;
    if (right->kind() == GoalKind::Fail)
        return left;
    if (left->kind() == GoalKind::Pass || right->kind() == GoalKind::Pass)
        return pass();
    std::vector<GoalPtr> alts;
    // The child pointers are copied, not moved out, because the Or may be held by others too. Only
    // one level is merged, which is enough for operands that or_ itself built.
    if (const auto* l = left->get<goals::Or>())
        alts = l->goals;
    else
        alts.push_back(std::move(left));
    if (const auto* r = right->get<goals::Or>())
        alts.insert(alts.end(), r->goals.begin(), r->goals.end());
    else
        alts.push_back(std::move(right));
    return make(goals::Or{std::move(alts)});
}

namespace {

// Bounds the recursion of write_goal. Depth starts at 0, so levels 0 to 1000 are written and
// anything at 1001 becomes an ellipsis.
constexpr int kMaxDebugDepth = 1000;

void write_noms(std::string& out, const std::vector<Nom>& noms) {
    out += '[';
    for (std::size_t i = 0; i < noms.size(); ++i) {
        if (i)
            out += ", ";
        out += val::debug(noms[i]);
    }
    out += ']';
}

void write_goal(std::string& out, const Goal& g, int depth);

// The alternatives of a call, separated by ", ": they read as the Or that they stand for.
void write_alternatives(std::string& out, const goals::RuleCalls& calls, int depth) {
    for (std::size_t k = 0; k < calls.rules->size(); ++k) {
        if (k)
            out += ", ";
        // The alternative is built just for printing; the temporary lives until write_goal
        // returns.
        write_goal(out, *goals::alternative(calls, k), depth);
    }
}

void write_goal(std::string& out, const Goal& g, int depth) {
    if (depth > kMaxDebugDepth) {
        out += "…";
        return;
    }
    // The last branch prints "Fail" for whatever the earlier ones do not name, so a new goal type
    // needs a branch of its own here or it will read as Fail.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, goals::Unify>) {
                out += "Unify(";
                val::write_debug(out, x.left);
                out += ", ";
                val::write_debug(out, x.right);
                out += ')';
            } else if constexpr (std::is_same_v<T, goals::Compare>) {
                out += "Compare(";
                val::write_debug(out, x.left);
                out += ", ";
                out += debug(x.op);
                out += ", ";
                val::write_debug(out, x.right);
                out += ')';
            } else if constexpr (std::is_same_v<T, goals::Matches>) {
                out += "Matches(";
                val::write_debug(out, x.value);
                out += ", ";
                val::write_quoted(out, x.type_.view());
                out += ')';
            } else if constexpr (std::is_same_v<T, goals::In>) {
                out += "In(";
                val::write_debug(out, x.value);
                out += ", ";
                out += val::debug(x.values);
                out += ')';
            } else if constexpr (std::is_same_v<T, goals::And>) {
                out += "And(";
                write_goal(out, *x.left, depth + 1);
                out += ", ";
                write_goal(out, *x.right, depth + 1);
                out += ')';
            } else if constexpr (std::is_same_v<T, goals::Or>) {
                out += "Or";
                // An Or without alternatives prints as a bare "Or", with no parentheses.
                if (!x.goals.empty()) {
                    out += '(';
                    for (std::size_t i = 0; i < x.goals.size(); ++i) {
                        if (i)
                            out += ", ";
                        // Calls inside an Or are spliced into its list: a goal g beside a
                        // RuleCalls of two rules prints as Or(g, first, second), without a second
                        // Or inside.
                        if (const auto* calls = x.goals[i]->template get<goals::RuleCalls>())
                            write_alternatives(out, *calls, depth + 1);
                        else
                            write_goal(out, *x.goals[i], depth + 1);
                    }
                    out += ')';
                }
            } else if constexpr (std::is_same_v<T, goals::Not>) {
                out += "Not(";
                write_goal(out, *x.goal, depth + 1);
                out += ')';
            } else if constexpr (std::is_same_v<T, goals::Call>) {
                // Only the source context is written, so two calls of one rule with different
                // arguments print the same.
                if (auto ctx = x.source_info.context())
                    out += ctx->to_string();
                else
                    out += "<unknown rule>";
            } else if constexpr (std::is_same_v<T, goals::Fact>) {
                // Printed at the same depth, since the expansion takes the fact's place instead of
                // sitting below it.
                if (x.bound) {
                    write_goal(out, *goals::expanded(x), depth);
                    return;
                }
                out += "Fact(";
                val::write_quoted(out, x.predicate.view());
                out += ", ";
                write_noms(out, x.args);
                out += ')';
            } else if constexpr (std::is_same_v<T, goals::StaticFact>) {
                out += "StaticFact(";
                val::write_quoted(out, x.predicate.view());
                out += ", ";
                out += val::debug(x.args);
                // The two closing parentheses end the table id and the StaticFact itself.
                fmt::format_to(std::back_inserter(out), ", StaticFactTableId({}))", x.table.index);
            } else if constexpr (std::is_same_v<T, goals::Pass>) {
                out += "Pass";
            } else if constexpr (std::is_same_v<T, goals::RuleCalls>) {
                out += "Or(";
                write_alternatives(out, x, depth + 1);
                out += ')';
            } else {
                out += "Fail";
            }
        },
        g.v);
}

} // namespace

// Appends to `out` without clearing it, which lets the rule printer below put a body in the middle
// of its own text.
void write_debug(std::string& out, const Goal& g) {
    write_goal(out, g, 0);
}

std::string debug(const Goal& g) {
    std::string out;
    write_goal(out, g, 0);
    return out;
}

} // namespace zarn_core::qe::goal

namespace zarn_core::qe {

// Writes the rule on one line as a struct literal; the doubled brace in the format string prints
// as a single one. parameter_types is a list of lists, with one inner bracket per parameter type
// list.
std::string debug(const CompiledRule& r) {
    std::string out = fmt::format("CompiledRule {{ id: RuleId({}), name: ", r.id);
    val::write_quoted(out, r.name);
    out += ", parameter_types: [";
    for (std::size_t i = 0; i < r.parameter_types.size(); ++i) {
        if (i)
            out += ", ";
        out += '[';
        for (std::size_t j = 0; j < r.parameter_types[i].size(); ++j) {
            if (j)
                out += ", ";
            val::write_quoted(out, r.parameter_types[i][j].view());
        }
        out += ']';
    }
    out += "], parameters: [";
    for (std::size_t i = 0; i < r.parameters.size(); ++i) {
        if (i)
            out += ", ";
        out += val::debug(r.parameters[i]);
    }
    out += "], body: ";
    // A rule without a body leaves the text after "body: " empty.
    if (r.body)
        goal::write_debug(out, *r.body);
    out += ", source_info: ";
    out += r.source_info.debug_name();
    out += " }";
    return out;
}

} // namespace zarn_core::qe
