/*
 * Converts between general values, whose type and ID are both optional, and variables, which are
 * untyped, typed or concrete. This rules out an ID without a type, the one combination that has no
 * variable form. Facts are converted argument by argument through the same functions, and only the
 * direction towards variables can fail.
 */
#include "api/types.hpp"

namespace api::types {

std::expected<Variable, api::Error> Variable::try_from(api::Value v) {
    if (!v.type) {
        if (v.id)
            return api::fail(api::Error::Kind::InvalidValue,
                             std::string("Can not have an id without a type."));
        return untyped();
    }
    if (!v.id)
        return typed(std::move(*v.type));
    return concrete(std::move(*v.type), std::move(*v.id));
}

// Prints `User:alice` for a concrete variable, `User:_` for a typed one and `_` for an untyped
// one.
std::string Variable::to_string() const {
    if (const auto* t = std::get_if<Typed>(&value))
        return t->type + ":_";
    if (const auto* c = std::get_if<Concrete>(&value))
        return c->type + ":" + c->id;
    return "_";
}

api::Value to_value(Variable v) {
    if (auto* t = std::get_if<Variable::Typed>(&v.value))
        return api::Value{std::move(t->type), std::nullopt};
    if (auto* c = std::get_if<Variable::Concrete>(&v.value))
        return api::Value{std::move(c->type), std::move(c->id)};
    return api::Value{};
}

// Keeps the order of the arguments and stops at the first one that cannot be converted, so no
// partial fact is returned.
std::expected<VariableFact, api::Error> VariableFact::try_from(api::facts::Fact f) {
    VariableFact out;
    out.args.reserve(f.args.size());
    for (auto& a : f.args) {
        auto v = Variable::try_from(std::move(a));
        if (!v)
            return std::unexpected(std::move(v.error()));
        out.args.push_back(std::move(*v));
    }
    out.predicate = std::move(f.predicate);
    return out;
}

std::string VariableFact::to_string() const {
    std::string out = predicate;
    out.push_back('(');
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (k)
            out += ", ";
        out += args[k].to_string();
    }
    out.push_back(')');
    return out;
}

api::facts::Fact to_fact(VariableFact f) {
    api::facts::Fact out;
    out.predicate = std::move(f.predicate);
    out.args.reserve(f.args.size());
    for (auto& a : f.args)
        out.args.push_back(to_value(std::move(a)));
    return out;
}

} // namespace api::types
