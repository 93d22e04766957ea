// The types of a rule body's variables, narrowed by its type checks and matches.

#include "builders.hpp"
#include "kb/invariant.hpp"
#include "kb/narrowing.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

namespace {

using builders::overloaded;

} // namespace

// Whether a variable of type `current` narrowed to `type` keeps its type or takes `type`; unrelated
// types fail (with a warning).
Narrowing narrow_type(const KnowledgeBase& kb, const Type& current, const Type& type) {
    if (kb.is_subtype_of(current, type)) {
        return Narrowing::Kept;
    }
    if (kb.is_subtype_of(type, current)) {
        return Narrowing::Replaced;
    }
    if (log::enabled(log::Level::Warn, kTarget)) {
        log::warn(kTarget, "Could not calculate greatest lower bound for types {} and {}",
                  current.to_string(), type.to_string());
    }
    return Narrowing::Failed;
}

Type var_type(const VarTypes& map, Symbol name) {
    auto it = map.find(name);
    return it == map.end() ? Type::any() : it->second;
}

namespace {

// Narrows `name` to `type` in place; false when the two types are unrelated.
bool narrow_in_place(VarTypes& map, const KnowledgeBase& kb, Symbol name, const Type& type) {
    auto it = map.find(name);
    switch (narrow_type(kb, it == map.end() ? any_type() : it->second, type)) {
    case Narrowing::Kept:
        return true;
    case Narrowing::Replaced:
        map.insert_or_assign(name, type);
        return true;
    case Narrowing::Failed:
        break;
    }
    return false;
}

// Applies the narrowing leaves of `expr` in order.
bool narrow_in_place(VarTypes& map, const KnowledgeBase& kb, const Expression& expr) {
    std::vector<const Expression*> todo;
    return for_each_narrowing(
        expr, todo, [&](Symbol name, const Type& type) { return narrow_in_place(map, kb, name, type); });
}

} // namespace

std::optional<VarTypes> greatest_lower_bound(const VarTypes& map, const KnowledgeBase& kb, Symbol name,
                                             const Type& type) {
    VarTypes out = map;
    if (!narrow_in_place(out, kb, name, type)) {
        return std::nullopt;
    }
    return out;
}

std::optional<VarTypes> narrow_expression(const KnowledgeBase& kb, const VarTypes& map,
                                          const Expression& expr) {
    VarTypes out = map;
    if (!narrow_in_place(out, kb, expr)) {
        return std::nullopt;
    }
    return out;
}

std::vector<Type> collect_use_types(const NodeVector<Ast<Value>>& args, const VarTypes& map) {
    std::vector<Type> out;
    out.reserve(args.size());
    for (const auto& a : args) {
        out.push_back(std::visit(overloaded{
                                     [](const zarn_ast::Numeric&) { return Type::cls("Integer"); },
                                     [](const std::string& s) { return Type::string_value(s); },
                                     [](bool) { return Type::cls("Boolean"); },
                                     [](const zarn_ast::terms::CurrentUnixTime&) { return Type::any(); },
                                     [&](const Symbol& v) { return var_type(map, v); },
                                     [](const zarn_ast::LiteralValue& l) { return Type::cls(l.tag.text()); },
                                 },
                                 a->value));
    }
    return out;
}

} // namespace zarn_core::kb
