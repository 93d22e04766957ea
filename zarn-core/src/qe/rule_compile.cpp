// Rule compilation for the solver, and the load-time evaluation of rules that need no stored facts.

#include <algorithm>

#include "compile_cache.hpp"
#include "zarn_core/cancel.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/compiler.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/qe/table.hpp"

namespace zarn_core::qe::compiler {

namespace {

const TypeNames& expand_type(const CompileContext& ctx, zarn_ast::Symbol written, TypeNames& scratch) {
    if (ctx.cache)
        return ctx.cache->types_of(written);
    scratch = type_names(ctx.resource_blocks, written.view());
    return scratch;
}

// Every state of the sequence, or nothing when evaluation was cut off or gave more than `budget` states:
// a rule with that many answers is left to be evaluated when it is queried.
std::optional<std::vector<State>> collect_states(Answers answers, std::size_t budget) {
    std::vector<State> out;
    while (auto a = answers->next()) {
        if (!a->has_value() || out.size() == budget)
            return std::nullopt;
        out.push_back(std::move(**a));
    }
    return out;
}

// Whether the body holds a comparison, a negation, a call of a predicate whose facts are stored or a call
// that reaches a compiled rule: any of them anywhere makes the load-time walk give up, so finding one first
// spares building goals that would be thrown away (most rules of a large policy read stored facts or call
// other rules). The ordering of the rules has walked every body already: its notes answer without walking
// again.
bool surely_unsupported(const CompileContext& ctx, RuleId id,
                        const zarn_ast::Ast<zarn_ast::Expression>& body) {
    using zarn_ast::Expression;
    if (ctx.cache && ctx.cache->shapes().walked(id)) {
        const CallShapes& shapes = ctx.cache->shapes();
        if (shapes.has_negation_or_comparison(id))
            return true;
        for (const auto& k : shapes.calls_of(id)) {
            if (ctx.cache->reads_stored_facts(*k.shape, *k.call, ctx.kb.include_facts) ||
                ctx.cache->reaches_compiled_rule(*k.shape))
                return true;
        }
        return false;
    }
    std::vector<const Expression*> todo{&*body};
    while (!todo.empty()) {
        const Expression* e = todo.back();
        todo.pop_back();
        if (const auto* a = std::get_if<Expression::And>(&e->value)) {
            todo.push_back(&*a->right);
            todo.push_back(&*a->left);
        } else if (const auto* o = std::get_if<Expression::Or>(&e->value)) {
            todo.push_back(&*o->right);
            todo.push_back(&*o->left);
        } else if (std::holds_alternative<Expression::Not>(e->value) ||
                   std::holds_alternative<Expression::Comparison>(e->value)) {
            return true;
        } else if (const auto* c = e->as_call()) {
            if (ctx.cache) {
                CallShape& s = ctx.cache->shape(*c);
                if (ctx.cache->reads_stored_facts(s, *c, ctx.kb.include_facts) ||
                    ctx.cache->reaches_compiled_rule(s))
                    return true;
            } else if (ctx.kb.include_facts.contains(c->name.view())) {
                return true;
            }
        }
    }
    return false;
}

// Whether the body, once `surely_unsupported` has let it through, compiles to `Fail` for the load-time walk:
// it fails whenever its calls do, and none of its calls reaches anything (no built-in default rule to copy
// in, no table of load-time results under its name). Most of the rules of a large policy whose callees all
// came out empty end here: their answers are known to be none without building or running a goal.
bool surely_fails(const CompileContext& ctx, RuleId id) {
    if (!ctx.cache || !ctx.cache->shapes().walked(id) || !ctx.cache->shapes().fails_with_its_calls(id))
        return false;
    for (const auto& k : ctx.cache->shapes().calls_of(id)) {
        if (!k.shape->copied_in.empty())
            return false;
        if (ctx.static_facts && ctx.static_facts->tables.contains(k.call->name.text()))
            return false;
    }
    return true;
}

// A fact: a body of `true` and a ground value without a type at every parameter.
bool is_fact(CompileCache* cache, RuleId id, const zarn_ast::Rule& rule) {
    if (cache && cache->shapes().walked(id)) {
        if (!cache->shapes().has_true_body(id))
            return false;
    } else if (const auto* b = std::get_if<zarn_ast::Expression::Boolean>(&rule.body->value);
               !b || !b->value) {
        return false;
    }
    for (const auto& p : rule.params) {
        if (p.specializer || p.term->is_variable())
            return false;
    }
    return true;
}

// The stored form of a ground value, as `to_concrete` gives it for the value's engine form.
std::optional<zarn_ast::terms::ConcreteValue> concrete(const zarn_ast::Value& value) {
    using zarn_ast::Value;
    using zarn_ast::terms::ConcreteValue;
    switch (value.kind()) {
    case Value::Kind::Number:
        return ConcreteValue::number(value.as_number()->value);
    case Value::Kind::String:
        return ConcreteValue::string(*value.as_string());
    case Value::Kind::Boolean:
        return ConcreteValue::boolean(*value.as_boolean());
    case Value::Kind::Literal:
        return ConcreteValue::literal(
            zarn_ast::terms::LiteralValue{value.as_literal()->tag, value.as_literal()->id});
    case Value::Kind::CurrentUnixTime:
    case Value::Kind::Variable:
        break;
    }
    return std::nullopt;
}

// A fact's one row: its parameters' values, what evaluating `true` with them bound would give.
std::optional<FactRow> row_of_fact(const zarn_ast::Rule& rule) {
    FactRow row;
    row.reserve(rule.params.size());
    for (const auto& param : rule.params) {
        auto c = concrete(*param.term);
        if (!c)
            return std::nullopt;
        row.push_back(std::move(*c));
    }
    return row;
}

} // namespace

bool fact_values(CompileCache& cache, RuleId id, const zarn_ast::Rule& rule,
                 std::vector<const zarn_ast::Value*>& values) {
    values.clear();
    if (!is_fact(&cache, id, rule))
        return false;
    for (const auto& param : rule.params) {
        const zarn_ast::Value& v = *param.term;
        // What `concrete` gives no stored form.
        if (v.kind() == zarn_ast::Value::Kind::CurrentUnixTime || v.kind() == zarn_ast::Value::Kind::Variable)
            return false;
        values.push_back(&v);
    }
    return true;
}

CompiledRule compile_rule(const CompileContext& ctx, RuleId id, const zarn_ast::Rule& rule) {
    NameTable names;
    CompiledRule out;
    out.body = term_to_goal_for_rule(ctx, rule.body, names, false, id);
    TypeNames scratch;
    for (const auto& param : rule.params) {
        if (!param.term->is_variable())
            continue;
        out.parameters.push_back(names.intern(param.term->as_variable()->view(), false));
        out.parameter_types.push_back(
            param.specializer ? expand_type(ctx, **param.specializer, scratch).symbols : std::vector<Sym>{});
    }
    out.id = id;
    out.name = rule.name.text();
    out.source_info = rule.source_info;
    return out;
}

std::optional<std::set<FactRow>> compile_rule_definitions(CompileContext ctx, RuleId id,
                                                          const zarn_ast::Rule& rule) {
    // The caller may store the rows only while it holds the sole reference to the store, so every
    // reference taken here is gone when this returns.
    auto result = [&]() -> std::optional<std::set<FactRow>> {
        if (is_fact(ctx.cache, id, rule)) {
            auto row = row_of_fact(rule);
            if (!row || cancel::requested())
                return std::nullopt;
            std::set<FactRow> rows;
            rows.insert(std::move(*row));
            return rows;
        }
        if (surely_unsupported(ctx, id, rule.body))
            return std::nullopt;
        if (surely_fails(ctx, id)) {
            TypeNames scratch;
            for (const auto& param : rule.params) {
                if (param.specializer && expand_type(ctx, **param.specializer, scratch).symbols.empty())
                    return std::nullopt;
            }
            if (cancel::requested())
                return std::nullopt;
            return std::set<FactRow>{};
        }
        NameTable names;
        RuleBodyCompilation body = term_to_goal_for_rule_body(ctx, id, rule.body, names, false);
        if (body.unsupported)
            return std::nullopt;

        Vals values;
        GoalPtr params = Goal::pass();
        TypeNames scratch;
        for (const auto& param : rule.params) {
            Val v = value_to_val(names, *param.term, false);
            if (param.specializer) {
                const auto& types = expand_type(ctx, **param.specializer, scratch).symbols;
                if (types.empty())
                    return std::nullopt;
                GoalPtr check = Goal::make(goals::Matches{v, types.front()});
                for (std::size_t i = 1; i < types.size(); ++i)
                    check = Goal::or_(std::move(check), Goal::make(goals::Matches{v, types[i]}));
                params = Goal::and_(std::move(params), std::move(check));
            }
            values.push_back(std::move(v));
        }
        GoalPtr goal = Goal::and_(std::move(params), std::move(body.goal));

        QueryState qs{std::make_shared<const CompiledRules>(), ctx.static_facts, rules::new_table_cache(), 0};
        auto states = collect_states(stream::run(State{}, goal, qs), kLoadTimeRowBudget);
        if (!states)
            return std::nullopt;

        std::vector<FactRow> rows;
        rows.reserve(states->size());
        for (const auto& s : *states) {
            if (!s.facts.empty_list() || !s.negated_subqueries.empty_list() || !s.table_calls.empty_list() ||
                !s.comparisons.empty_list())
                return std::nullopt;
            FactRow row;
            row.reserve(values.size());
            for (const auto& v : values) {
                std::optional<zarn_ast::ConcreteValue> c;
                if (const Nom* n = v.as_var()) {
                    if (auto r = stream::resolve_val(s.sub, *n))
                        c = to_concrete(*r->val());
                } else {
                    c = to_concrete(v);
                }
                if (!c)
                    return std::nullopt;
                row.push_back(std::move(*c));
            }
            rows.push_back(std::move(row));
        }
        std::stable_sort(rows.begin(), rows.end());
        if (cancel::requested())
            return std::nullopt;
        return std::set<FactRow>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }();
    ctx.static_facts.reset();
    return result;
}

} // namespace zarn_core::qe::compiler
