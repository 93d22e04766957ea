/*
 * Turns facts into rules, lists the variables a rule mentions and hashes parameters and rule
 * heads. Facts pass through `FactParameters`, which places their argument values in an arena that
 * the finished parameters go on sharing. The variable lists all come from `walk_vars`, which
 * visits an expression and hands each operand it finds to a callback; `collect_vars` keeps the
 * variables among them, `Rule::all_vars` puts those of the parameters first, and `deduped_vars`
 * drops repeats.
 */
#include "zarn_ast/rules.hpp"

#include "zarn_ast/formatting.hpp"

#include "node_arena.hpp"
#include "node_memory.hpp"

#include <unordered_set>

namespace zarn_ast::rules {

const NodeRef<Expression>& Rule::true_body() {
    return sources::static_node<Expression>(Expression::boolean(true));
}

namespace {

// The parameters of rules made from facts. Their values live in one arena that each parameter's
// node shares: a test's setup adds thousands of these rules and drops them with the run.
class FactParameters {
public:
    // `values` sizes the arena up front, as one node header and one `Value` for each argument.
    explicit FactParameters(std::size_t values)
        : arena_(sources::NodeArena::make({}, values * (sizeof(sources::NodeHeader) + sizeof(Value)))) {}
    // The destructor releases the raw arena pointer, so a copy would release the same hold twice.
    FactParameters(const FactParameters&) = delete;
    FactParameters& operator=(const FactParameters&) = delete;
    ~FactParameters() { arena_->release(); }

    // Makes one parameter for each argument, in order and without a specializer. The results may
    // outlive this object: `from_fact` calls this on a temporary that is gone by the end of the
    // statement.
    std::vector<Parameter> of(const Fact& fact) {
        std::vector<Parameter> params;
        params.reserve(fact.args.size());
        for (const auto& arg : fact.args) {
            Value* value = arena_->construct<Value>(Value::from(arg));
            // A value with memory of its own needs its destructor run when the arena ends; the
            // others need no such entry.
            if (sources::owns_memory(*value)) {
                arena_->destroy_later(value);
            }
            params.push_back(Parameter{
                Ast<Value>(SourceInfo::temporary_variable(), arena_->share<Value>(value)), std::nullopt});
        }
        return params;
    }

private:
    sources::NodeArena* arena_;
};

} // namespace

// Sets name, parameters and location only, leaving the other fields at their defaults. A fact
// without arguments makes no arena.
Rule Rule::from_fact(const Ast<Fact>& fact) {
    Rule rule;
    rule.name = fact->predicate;
    if (!fact->args.empty()) {
        rule.params = FactParameters(fact->args.size()).of(*fact);
    }
    rule.source_info = fact.source_info;
    return rule;
}

// Gives one rule per fact, in the same order. Arguments are counted first so that a single arena
// serves all the facts: facts with 2, 0 and 3 arguments ask for room for 5 values.
std::vector<std::shared_ptr<const Rule>> Rule::from_facts(const std::vector<Ast<Fact>>& facts) {
    std::size_t nvalues = 0;
    for (const auto& fact : facts) {
        nvalues += fact->args.size();
    }
    FactParameters params(nvalues);
    // Sized once and not grown afterwards, since the pointers handed out below point at its
    // elements.
    const auto rules = std::make_shared<std::vector<Rule>>(facts.size());
    for (std::size_t r = 0; r < facts.size(); ++r) {
        const Ast<Fact>& fact = facts[r];
        Rule& rule = (*rules)[r];
        rule.name = fact->predicate;
        rule.params = params.of(*fact);
        rule.source_info = fact.source_info;
    }
    std::vector<std::shared_ptr<const Rule>> out;
    out.reserve(rules->size());
    for (const Rule& rule : *rules) {
        // Each pointer aims at one rule but shares ownership of the whole vector, so holding a
        // single rule keeps all of them alive.
        out.emplace_back(rules, &rule);
    }
    return out;
}

namespace {

// Terms that aren't variables are dropped; a variable's name keeps the location of the term it
// came from.
void push_if_variable(const Ast<Value>& term, std::vector<Ast<Symbol>>& out) {
    if (const auto* name = term->as_variable()) {
        out.emplace_back(term.source_info, *name);
    }
}

// Depth-first and left to right, with an explicit stack: bodies may nest very deeply.
template <class F> void walk_vars(const Ast<Expression>& root, F&& emit) {
    std::vector<const Ast<Expression>*> pending{&root};
    while (!pending.empty()) {
        const Ast<Expression>& expr = *pending.back();
        pending.pop_back();
        std::visit(
            [&](const auto& node) {
                using K = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<K, Expression::In>) {
                    emit(node.item);
                } else if constexpr (std::is_same_v<K, Expression::Unify> ||
                                     std::is_same_v<K, Expression::Comparison>) {
                    emit(node.left);
                    emit(node.right);
                } else if constexpr (std::is_same_v<K, Expression::Or> ||
                                     std::is_same_v<K, Expression::And>) {
                    // The right side goes on first because the last pushed is the first popped.
                    // For `(a or b) and c`, the `or` comes off before `c`, and then `a` before
                    // `b`, which gives a, b, c.
                    pending.push_back(&node.right);
                    pending.push_back(&node.left);
                } else if constexpr (std::is_same_v<K, Expression::Not>) {
                    pending.push_back(&node.operand);
                } else if constexpr (std::is_same_v<K, terms::Call>) {
                    for (const auto& arg : node.args) {
                        emit(arg);
                    }
                } else if constexpr (std::is_same_v<K, Expression::Matches> ||
                                     std::is_same_v<K, Expression::MatchesBang>) {
                    emit(node.left);
                }
            },
            expr->value);
    }
}

} // namespace

void collect_vars(const Ast<Expression>& expr, std::vector<Ast<Symbol>>& out) {
    walk_vars(expr, [&out](const auto& term) {
        // Some operands are names already and are taken as they are; the rest are terms and still
        // have to be tested.
        if constexpr (std::is_same_v<std::decay_t<decltype(term)>, Ast<Symbol>>) {
            out.push_back(term);
        } else {
            push_if_variable(term, out);
        }
    });
}

// Repeats stay in, so a variable found in both the parameters and the body is listed for each
// place. Specializers are not searched.
std::vector<Ast<Symbol>> Rule::all_vars() const {
    std::vector<Ast<Symbol>> out;
    for (const auto& param : params) {
        push_if_variable(param.term, out);
    }
    collect_vars(body, out);
    return out;
}

// The first occurrence wins and keeps its location: x, y, x gives x, y.
std::vector<Ast<Symbol>> deduped_vars(const Ast<Expression>& expr) {
    std::vector<Ast<Symbol>> all;
    collect_vars(expr, all);
    std::unordered_set<Symbol> seen;
    std::vector<Ast<Symbol>> out;
    for (auto& var : all) {
        // The set holds its own copy of the symbol, so moving `var` out afterwards is fine.
        if (seen.insert(*var).second) {
            out.push_back(std::move(var));
        }
    }
    return out;
}

std::string Rule::to_string_multiline() const {
    return formatting::to_string_multiline(*this);
}

} // namespace zarn_ast::rules

namespace ra = zarn_ast::rules;

// Hashes the term's value without its location. A parameter with no specializer hashes the same as
// its term alone.
std::size_t std::hash<ra::Parameter>::operator()(const ra::Parameter& p) const noexcept {
    std::size_t h = std::hash<zarn_ast::terms::Value>{}(*p.term);
    if (p.specializer) {
        h = zarn_ast::terms::hash_combine(h, (*p.specializer)->hash());
    }
    return h;
}

std::size_t std::hash<ra::RuleHead>::operator()(const ra::RuleHead& head) const noexcept {
    std::size_t h = head.name.hash();
    for (const auto& p : head.params) {
        h = zarn_ast::terms::hash_combine(h, std::hash<ra::Parameter>{}(p));
    }
    // The flags get a bit each, so the four combinations give 0, 1, 2 and 3 and none is mistaken
    // for another.
    h = zarn_ast::terms::hash_combine(h, (head.nonrec ? 1U : 0U) | (head.noinline ? 2U : 0U));
    return h;
}
