// The walk from syntax terms to goals, shared by queries, rule bodies and load-time evaluation. The three
// uses differ only in what they check (cancellation and nesting for queries), in what they report (the
// first error for queries, the `unsupported` flag for load-time evaluation) and in how a call of a
// compiled rule is treated.

#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "compile_cache.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/compiler.hpp"
#include "zarn_core/qe/static_facts.hpp"

namespace zarn_core::qe::compiler {

using zarn_ast::Ast;
using zarn_ast::Expression;
using zarn_ast::Value;

Nom NameTable::intern(std::string_view name, bool in_negation) {
    auto it = interned.find(name);
    if (it == interned.end())
        it = interned.emplace(std::string(name), Nom(name)).first;
    if (!in_negation)
        positive.insert(it->second);
    return it->second;
}

Val ground_value(const Value& value) {
    NameTable none;
    return value_to_val(none, value, false);
}

Val value_to_val(NameTable& names, const Value& value, bool in_negation) {
    switch (value.kind()) {
    case Value::Kind::Number:
        return Val::num(value.as_number()->value);
    case Value::Kind::String:
        return Val::str(*value.as_string());
    case Value::Kind::Boolean:
        return Val::boolean(*value.as_boolean());
    case Value::Kind::CurrentUnixTime:
        return Val::current_unix_time();
    case Value::Kind::Variable:
        return Val::var(names.intern(value.as_variable()->view(), in_negation));
    case Value::Kind::Literal:
        return Val::literal(value.as_literal()->tag, value.as_literal()->id);
    }
    return Val::boolean(false);
}

bool args_match_types(const zarn_ast::Call& call, const std::vector<std::string>& types) {
    if (call.args.size() != types.size())
        return false;
    for (std::size_t i = 0; i < types.size(); ++i) {
        const Value& v = *call.args[i];
        std::string_view t;
        switch (v.kind()) {
        case Value::Kind::Number:
            t = "Integer";
            break;
        case Value::Kind::String:
            t = "String";
            break;
        case Value::Kind::Boolean:
            t = "Boolean";
            break;
        case Value::Kind::Literal:
            t = v.as_literal()->tag.view();
            break;
        default:
            continue;
        }
        if (t != types[i])
            return false;
    }
    return true;
}

namespace {

enum class Mode { Query, Rule, RuleBody };

// Rule walks have no nesting limit of their own (load-time validation refuses deep bodies first); this
// only keeps a body that slipped through from exhausting the stack.
constexpr std::size_t kRuleWalkGuard = 1000;

struct Result {
    GoalPtr goal;
    std::optional<ZarnError> error;
    bool unsupported = false;
};

// Whether `term` nests `and`, `or` and `not` more than `limit` levels deep; walks with its own stack.
bool nests_deeper_than(const Ast<Expression>& term, std::size_t limit) {
    std::vector<std::pair<const Expression*, std::size_t>> todo{{&*term, 0}};
    while (!todo.empty()) {
        auto [e, depth] = todo.back();
        todo.pop_back();
        if (depth > limit)
            return true;
        if (const auto* a = std::get_if<Expression::And>(&e->value)) {
            todo.emplace_back(&*a->left, depth + 1);
            todo.emplace_back(&*a->right, depth + 1);
        } else if (const auto* o = std::get_if<Expression::Or>(&e->value)) {
            todo.emplace_back(&*o->left, depth + 1);
            todo.emplace_back(&*o->right, depth + 1);
        } else if (const auto* n = std::get_if<Expression::Not>(&e->value)) {
            todo.emplace_back(&*n->operand, depth + 1);
        }
    }
    return false;
}

Result fail_result(bool unsupported = false) {
    return Result{Goal::fail(), std::nullopt, unsupported};
}

// The left error wins; the flags add up.
Result combine(Result left, Result right, bool conjunction) {
    Result out;
    out.goal = conjunction ? Goal::and_(std::move(left.goal), std::move(right.goal))
                           : Goal::or_(std::move(left.goal), std::move(right.goal));
    out.error = left.error ? std::move(left.error) : std::move(right.error);
    out.unsupported = left.unsupported || right.unsupported;
    return out;
}

// The disjunction of `goals` in order: the same goal as folding them with `Goal::or_` from the left, built
// in one pass. Folding copies the growing alternative list at every step, which costs the square of the
// count when a call reaches thousands of definitions.
GoalPtr or_all(std::vector<GoalPtr> goals) {
    std::size_t live = 0;
    const GoalPtr* only = nullptr;
    std::size_t flat = 0;
    for (const auto& g : goals) {
        if (g->kind() == GoalKind::Fail)
            continue;
        if (g->kind() == GoalKind::Pass)
            return Goal::pass();
        ++live;
        only = &g;
        const auto* o = g->get<goals::Or>();
        flat += o ? o->goals.size() : 1;
    }
    if (live == 0)
        return Goal::fail();
    if (live == 1)
        return *only;
    std::vector<GoalPtr> alts;
    alts.reserve(flat);
    for (auto& g : goals) {
        if (g->kind() == GoalKind::Fail)
            continue;
        if (const auto* o = g->get<goals::Or>())
            alts.insert(alts.end(), o->goals.begin(), o->goals.end());
        else
            alts.push_back(std::move(g));
    }
    return Goal::make(goals::Or{std::move(alts)});
}

// The alternatives of one call, in order; the first error met and whether any is unsupported.
struct Alternatives {
    std::vector<GoalPtr> goals;
    std::optional<ZarnError> error;
    bool unsupported = false;

    void add(Result r) {
        goals.push_back(std::move(r.goal));
        if (!error && r.error)
            error = std::move(r.error);
        unsupported = unsupported || r.unsupported;
    }
};

const TypeNames& expand_type(const CompileContext& ctx, zarn_ast::Symbol written, TypeNames& scratch) {
    if (ctx.cache)
        return ctx.cache->types_of(written);
    scratch = type_names(ctx.resource_blocks, written.view());
    return scratch;
}

// The Or of one type match per type name, from Fail.
GoalPtr type_alternatives(const Val& value, const TypeNames& types) {
    std::vector<GoalPtr> alts;
    alts.reserve(types.symbols.size());
    for (const auto& t : types.symbols)
        alts.push_back(Goal::make(goals::Matches{value, t}));
    return or_all(std::move(alts));
}

class Walker {
public:
    Walker(const CompileContext& ctx, Mode mode, RuleId current_rule)
        : ctx_(ctx), mode_(mode), current_rule_(current_rule) {}

    Result walk(std::size_t depth, const Ast<Expression>& term, NameTable& names, bool in_negation) {
        if (mode_ == Mode::Query) {
            if (cancel::requested())
                return Result{Goal::fail(), ZarnError(error::RuntimeError{error::RuntimeError::Cancelled{}}),
                              false};
            if (depth >= kQueryNestingLimit)
                return Result{Goal::fail(),
                              ZarnError(error::ValidationError{
                                  error::ValidationError::ExpressionLimit{kQueryNestingLimit}}),
                              false};
        } else if (depth >= kRuleWalkGuard) {
            return fail_result(true);
        }
        const Expression& e = *term;
        const std::size_t next = depth + 1;
        return std::visit(
            [&](const auto& form) -> Result {
                using F = std::decay_t<decltype(form)>;
                if constexpr (std::is_same_v<F, Expression::Unify>) {
                    return goal_only(Goal::make(goals::Unify{value_to_val(names, *form.left, in_negation),
                                                             value_to_val(names, *form.right, in_negation)}));
                } else if constexpr (std::is_same_v<F, Expression::Comparison>) {
                    if (mode_ == Mode::RuleBody)
                        return fail_result(true);
                    return goal_only(Goal::make(
                        goals::Compare{value_to_val(names, *form.left, in_negation), to_op(*form.op),
                                       value_to_val(names, *form.right, in_negation)}));
                } else if constexpr (std::is_same_v<F, Expression::And>) {
                    Result l = walk(next, form.left, names, in_negation);
                    if (gives_up(l))
                        return fail_result(true);
                    Result r = walk(next, form.right, names, in_negation);
                    return combine(std::move(l), std::move(r), true);
                } else if constexpr (std::is_same_v<F, Expression::Or>) {
                    Result l = walk(next, form.left, names, in_negation);
                    if (gives_up(l))
                        return fail_result(true);
                    Result r = walk(next, form.right, names, in_negation);
                    return combine(std::move(l), std::move(r), false);
                } else if constexpr (std::is_same_v<F, Expression::Not>) {
                    if (mode_ == Mode::RuleBody)
                        return fail_result(true);
                    std::vector<Nom> vars;
                    for (const auto& v : zarn_ast::rules::deduped_vars(form.operand))
                        vars.push_back(names.intern(v->view(), true));
                    Result inner = walk(next, form.operand, names, true);
                    inner.goal = Goal::make(
                        goals::Not{form.operand.source_info, std::move(vars), std::move(inner.goal)});
                    return inner;
                } else if constexpr (std::is_same_v<F, Expression::Boolean>) {
                    return goal_only(form.value ? Goal::pass() : Goal::fail());
                } else if constexpr (std::is_same_v<F, Expression::In>) {
                    Vals items;
                    items.reserve(form.list->size());
                    for (const auto& item : *form.list)
                        items.push_back(to_val(*item));
                    return goal_only(Goal::make(
                        goals::In{value_to_val(names, *form.item, in_negation), std::move(items)}));
                } else if constexpr (std::is_same_v<F, Expression::MatchesBang>) {
                    return goal_only(Goal::make(
                        goals::Matches{Val::var(names.intern(form.left->view(), in_negation)), *form.right}));
                } else if constexpr (std::is_same_v<F, Expression::Matches>) {
                    Val v = Val::var(names.intern(form.left->view(), in_negation));
                    TypeNames scratch;
                    return goal_only(type_alternatives(v, expand_type(ctx_, *form.right, scratch)));
                } else {
                    static_assert(std::is_same_v<F, zarn_ast::Call>);
                    return call(next, form, term.source_info, names, in_negation);
                }
            },
            e.value);
    }

private:
    // The load-time walk drops every goal that cannot be evaluated statically, so once a part of it
    // cannot, building the rest (in a large policy, thousands of alternatives per call) is wasted.
    bool gives_up(const Result& r) const { return mode_ == Mode::RuleBody && r.unsupported; }

    static Result goal_only(GoalPtr g) { return Result{std::move(g), std::nullopt, false}; }

    static Op to_op(zarn_ast::ComparisonOperator op) { return static_cast<Op>(static_cast<int>(op)); }

    // Each variable is new, but its text is that of every other lookup of the same predicate: a large
    // policy compiles tens of thousands of lookups of a few predicates, and the texts stay as long as the
    // compiled rules. The first variable of each text made on this thread lends it to the later ones, found
    // by the predicate's interned name and the position, so that the text is formatted once.
    static std::vector<Nom> fresh_args(Sym predicate, std::size_t n) {
        thread_local std::unordered_map<Sym, std::vector<Nom>> texts;
        std::vector<Nom>& lenders = texts[predicate];
        std::vector<Nom> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (i < lenders.size()) {
                out.push_back(Nom::from_display(lenders[i]));
                continue;
            }
            Nom fresh(fmt::format("{}.arg{}", predicate.view(), i));
            lenders.push_back(fresh);
            out.push_back(std::move(fresh));
        }
        return out;
    }

    Result call(std::size_t next, const zarn_ast::Call& c, const zarn_ast::SourceInfo& si, NameTable& names,
                bool in_negation) {
        Vals args;
        args.reserve(c.args.size());
        for (const auto& a : c.args)
            args.push_back(value_to_val(names, *a, in_negation));

        Alternatives alternatives;
        CallShape* shape = ctx_.cache ? &ctx_.cache->shapes().of(c, current_rule_) : nullptr;

        // Stored facts.
        if (shape ? ctx_.cache->reads_stored_facts(*shape, c, ctx_.kb.include_facts)
                  : ctx_.kb.include_facts.contains(c.name.view())) {
            if (mode_ == Mode::RuleBody)
                return fail_result(true);
            // Fresh argument variables "{predicate}.arg{i}", never interned, bound to the call's values.
            auto fresh = fresh_args(c.name, args.size());
            Rc<Vals> bound = args.empty() ? Rc<Vals>() : Rc<Vals>::make(args);
            alternatives.goals.push_back(
                Goal::make(goals::Fact{si, std::move(fresh), c.name, std::move(bound)}));
        }

        // Rules of that name: the compiled ones as alternatives sharing one list per call shape, the
        // built-in default rules copied in. Load time gives up on the first call of a compiled rule,
        // recursive calls included.
        std::vector<std::pair<RuleId, const zarn_ast::Rule*>> copied_in;
        goals::RuleAlternatives compiled;
        if (shape) {
            if (mode_ == Mode::RuleBody && ctx_.cache->reaches_compiled_rule(*shape))
                return fail_result(true);
            auto reached = ctx_.cache->call_rules(*shape, c);
            compiled = std::move(reached.compiled);
            for (RuleId id : *reached.copied_in)
                copied_in.emplace_back(id, &ctx_.rules.get(id));
        } else {
            compiled = uncached_alternatives(c, copied_in);
        }
        if (!compiled->empty()) {
            if (mode_ == Mode::RuleBody)
                return fail_result(true);
            goals::RuleCalls calls{std::move(compiled), args};
            alternatives.goals.push_back(calls.rules->size() == 1 ? goals::alternative(calls, 0)
                                                                  : Goal::make(std::move(calls)));
        }
        for (const auto& [id, rule] : copied_in) {
            Result body = copy_in(next, id, *rule, args, in_negation);
            if (gives_up(body))
                return fail_result(true);
            alternatives.add(std::move(body));
        }

        // Load-time results.
        if (ctx_.static_facts) {
            if (auto it = ctx_.static_facts->tables.find(c.name.text());
                it != ctx_.static_facts->tables.end()) {
                std::vector<GoalPtr> lookups;
                for (const auto& [types, table] : it->second) {
                    if (!args_match_types(c, types))
                        continue;
                    // The rows are unified with the call's own arguments: a row is ground, so variables
                    // standing in for the arguments would be dead once it is bound.
                    lookups.push_back(Goal::make(goals::StaticFact{si, args, c.name, table}));
                }
                if (!lookups.empty())
                    alternatives.goals.push_back(or_all(std::move(lookups)));
            }
        }

        if (alternatives.goals.empty())
            return fail_result();
        return Result{or_all(std::move(alternatives.goals)), std::move(alternatives.error),
                      alternatives.unsupported};
    }

    // The compiled rules a call reaches, without the compile cache (queries): every definition whose
    // parameters fit the call and that is not held as static facts; default rules go to `copied_in`.
    goals::RuleAlternatives
    uncached_alternatives(const zarn_ast::Call& c,
                          std::vector<std::pair<RuleId, const zarn_ast::Rule*>>& copied_in) const {
        auto out = std::make_shared<std::vector<goals::RuleAlternative>>();
        auto it = ctx_.rules.by_name.find(c.name);
        if (it == ctx_.rules.by_name.end())
            return out;
        for (RuleId id : it->second) {
            const zarn_ast::Rule& rule = ctx_.rules.get(id);
            if (!kb::call_args_fit_rule_params(c, rule))
                continue;
            if (rule.is_default_allow) {
                copied_in.emplace_back(id, &rule);
                continue;
            }
            if (ctx_.static_rule_ids.contains(id))
                continue;
            goals::RuleAlternative alt{id, rule.source_info, {}, {}};
            for (std::size_t i = 0; i < rule.params.size() && i < c.args.size(); ++i) {
                const Value& p = *rule.params[i].term;
                if (p.is_variable())
                    alt.passed.push_back(i);
                else
                    alt.ground.emplace_back(i, ground_value(p));
            }
            out->push_back(std::move(alt));
        }
        return out;
    }

    // The body of a built-in default rule, compiled in place with variables of its own.
    Result copy_in(std::size_t next, RuleId id, const zarn_ast::Rule& rule, const Vals& args,
                   bool in_negation) {
        NameTable own;
        const RuleId caller = std::exchange(current_rule_, id);
        Result body = walk(next, rule.body, own, in_negation);
        current_rule_ = caller;
        GoalPtr binding = Goal::pass();
        TypeNames scratch;
        for (std::size_t i = 0; i < args.size() && i < rule.params.size(); ++i) {
            const auto& param = rule.params[i];
            if (param.specializer)
                binding =
                    Goal::and_(std::move(binding),
                               type_alternatives(args[i], expand_type(ctx_, **param.specializer, scratch)));
            binding =
                Goal::and_(std::move(binding),
                           Goal::make(goals::Unify{args[i], value_to_val(own, *param.term, in_negation)}));
        }
        body.goal = Goal::and_(std::move(binding), std::move(body.goal));
        return body;
    }

    const CompileContext& ctx_;
    Mode mode_;
    // The rule whose body is being walked: its calls' shapes were kept when the rules were ordered.
    RuleId current_rule_;
};

} // namespace

QueryCompilation term_to_goal_for_query(const CompileContext& ctx, std::size_t depth,
                                        const Ast<Expression>& term, NameTable& names, bool in_negation) {
    Walker w(ctx, Mode::Query, 0);
    Result r = w.walk(depth, term, names, in_negation);
    return QueryCompilation{std::move(r.error), std::move(r.goal)};
}

// The ordering of the rules has refused every body nested deeper than its own limit, far below the guard.
bool walked_already(const CompileContext& ctx, RuleId rule) {
    return ctx.cache && ctx.cache->shapes().walked(rule);
}

GoalPtr term_to_goal_for_rule(const CompileContext& ctx, const Ast<Expression>& term, NameTable& names,
                              bool in_negation, RuleId current_rule) {
    if (!walked_already(ctx, current_rule) && nests_deeper_than(term, kRuleWalkGuard))
        return Goal::fail();
    Walker w(ctx, Mode::Rule, current_rule);
    return w.walk(0, term, names, in_negation).goal;
}

RuleBodyCompilation term_to_goal_for_rule_body(const CompileContext& ctx, RuleId current_rule,
                                               const Ast<Expression>& term, NameTable& names,
                                               bool in_negation) {
    if (!walked_already(ctx, current_rule) && nests_deeper_than(term, kRuleWalkGuard))
        return RuleBodyCompilation{Goal::fail(), true};
    Walker w(ctx, Mode::RuleBody, current_rule);
    Result r = w.walk(0, term, names, in_negation);
    if (r.unsupported)
        return RuleBodyCompilation{Goal::fail(), true};
    return RuleBodyCompilation{std::move(r.goal), false};
}

} // namespace zarn_core::qe::compiler
