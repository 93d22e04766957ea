#include "zarn_ast/facts.hpp"

#include "zarn_ast/rules.hpp"

namespace zarn_ast::facts {

std::expected<Fact, rules::Parameter> Fact::try_from(const rules::RuleHead& head) {
    Fact fact{head.name, {}};
    fact.args.reserve(head.params.size());
    for (const auto& param : head.params) {
        auto value = ConcreteValue::try_from(*param.term);
        if (!value) {
            return std::unexpected(param);
        }
        fact.args.push_back(std::move(*value));
    }
    return fact;
}

std::strong_ordering operator<=>(const Fact& a, const Fact& b) {
    if (auto c = a.predicate <=> b.predicate; c != 0) {
        return c;
    }
    // Fewer arguments first, before any argument is looked at.
    if (auto c = a.args.size() <=> b.args.size(); c != 0) {
        return c;
    }
    for (std::size_t i = 0; i < a.args.size(); ++i) {
        if (auto c = a.args[i] <=> b.args[i]; c != 0) {
            return c;
        }
    }
    return std::strong_ordering::equal;
}

terms::Call to_call(const Fact& fact) {
    terms::Call call{fact.predicate, {}};
    call.args.reserve(fact.args.size());
    for (const auto& arg : fact.args) {
        call.args.push_back(into_ast(terms::Value::from(arg)));
    }
    return call;
}

Ast<terms::Expression> to_expression(const Ast<Fact>& fact) {
    return Ast<terms::Expression>(fact.source_info, terms::Expression::call(to_call(*fact)));
}

std::optional<std::string_view> FactPattern::arg_type(std::size_t index) const {
    if (index >= args.size()) {
        return std::nullopt;
    }
    const auto& arg = args[index].value;
    if (const auto* t = std::get_if<PatternArg::Type>(&arg)) {
        return t->name.view();
    }
    const auto* c = std::get_if<ConcreteValue>(&arg);
    if (!c) {
        return std::nullopt;
    }
    switch (c->kind()) {
    case ConcreteValue::Kind::Boolean:
        return "Boolean";
    case ConcreteValue::Kind::Literal:
        return c->as_literal()->tag.view();
    case ConcreteValue::Kind::Number:
        return "Integer";
    case ConcreteValue::Kind::String:
        return "String";
    }
    return std::nullopt;
}

} // namespace zarn_ast::facts

namespace fa = zarn_ast::facts;

std::size_t std::hash<fa::Fact>::operator()(const fa::Fact& f) const noexcept {
    std::size_t h = f.predicate.hash();
    for (const auto& arg : f.args) {
        h = zarn_ast::terms::hash_combine(h, std::hash<zarn_ast::terms::ConcreteValue>{}(arg));
    }
    return h;
}

std::size_t std::hash<fa::PatternArg>::operator()(const fa::PatternArg& a) const noexcept {
    std::size_t h = a.value.index();
    if (const auto* c = std::get_if<zarn_ast::terms::ConcreteValue>(&a.value)) {
        h = zarn_ast::terms::hash_combine(h, std::hash<zarn_ast::terms::ConcreteValue>{}(*c));
    } else if (const auto* t = std::get_if<fa::PatternArg::Type>(&a.value)) {
        h = zarn_ast::terms::hash_combine(h, t->name.hash());
    }
    return h;
}

std::size_t std::hash<fa::FactPattern>::operator()(const fa::FactPattern& p) const noexcept {
    std::size_t h = zarn_ast::terms::hash_combine(p.predicate.hash(), p.args.size());
    for (const auto& arg : p.args) {
        h = zarn_ast::terms::hash_combine(h, std::hash<fa::PatternArg>{}(arg));
    }
    return h;
}
