#pragma once
// What narrowing a variable's type means, shared by the narrowing of rule bodies and the recording of
// use types.

#include <vector>

#include "kb/invariant.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

inline const Type& any_type() {
    static const Type any = Type::any();
    return any;
}

enum class Narrowing { Kept, Replaced, Failed };

// Whether a variable of type `current` narrowed to `type` keeps its type or takes `type`; unrelated
// types fail (with a warning).
Narrowing narrow_type(const KnowledgeBase& kb, const Type& current, const Type& type);

// Hands each narrowing leaf of `expr` (reached through `and` only) to `narrow` as (variable, type), in
// order and without recursion, until one fails. `todo` is scratch space.
template <class Narrow>
bool for_each_narrowing(const Expression& expr, std::vector<const Expression*>& todo, Narrow&& narrow) {
    static const Type integer = Type::cls("Integer");
    todo.clear();
    todo.push_back(&expr);
    while (!todo.empty()) {
        const Expression* e = todo.back();
        todo.pop_back();
        if (const auto* a = std::get_if<Expression::And>(&e->value)) {
            todo.push_back(&*a->right);
            todo.push_back(&*a->left);
        } else if (const auto* c = std::get_if<Expression::Comparison>(&e->value)) {
            if (*c->op == zarn_ast::ComparisonOperator::NotEqualTo) {
                continue;
            }
            for (const auto* side : {&c->left, &c->right}) {
                if (const auto* v = (*side)->as_variable()) {
                    if (!narrow(*v, integer)) {
                        return false;
                    }
                }
            }
        } else if (const auto* m = std::get_if<Expression::Matches>(&e->value)) {
            if (!narrow(*m->left, Type::cls(m->right->text()))) {
                return false;
            }
        } else if (std::holds_alternative<Expression::MatchesBang>(e->value)) {
            invariant_broken("internal error: entered unreachable code: ExactlyMatches can not be "
                             "constructed in a policy");
        }
    }
    return true;
}

} // namespace zarn_core::kb
