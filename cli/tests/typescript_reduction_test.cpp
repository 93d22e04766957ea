// The reduction of signature sets to their most general members, checked against the plain reading: each
// signature, in order, compared with every one retained so far.

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "typescript/generate.hpp"

namespace {

using zarn_ast::ConcreteValue;
using zarn_core::qe::Parameter;
using zarn_core::qe::Signature;

enum class Relation { Equal, NewMore, OldMore, Incomparable };

std::string type_of(const ConcreteValue& v) {
    switch (v.kind()) {
    case ConcreteValue::Kind::Boolean:
        return "Boolean";
    case ConcreteValue::Kind::Number:
        return "Integer";
    case ConcreteValue::Kind::String:
        return "String";
    case ConcreteValue::Kind::Literal:
        return v.as_literal()->tag.text();
    }
    return "";
}

Relation relation(const Signature& n, const Signature& e) {
    bool new_more = false, old_more = false;
    for (std::size_t i = 0; i < std::min(n.parameters.size(), e.parameters.size()); ++i) {
        const Parameter& a = n.parameters[i];
        const Parameter& b = e.parameters[i];
        if (a == b)
            continue;
        const auto* at = std::get_if<Parameter::Type>(&a.value);
        const auto* bt = std::get_if<Parameter::Type>(&b.value);
        const auto* av = std::get_if<ConcreteValue>(&a.value);
        const auto* bv = std::get_if<ConcreteValue>(&b.value);
        if (at && bv && at->name == type_of(*bv))
            new_more = true;
        else if (bt && av && bt->name == type_of(*av))
            old_more = true;
        else
            return Relation::Incomparable;
    }
    if (new_more && old_more)
        return Relation::Incomparable;
    return new_more ? Relation::NewMore : old_more ? Relation::OldMore : Relation::Equal;
}

std::vector<std::string> reference(const std::set<Signature>& signatures) {
    std::vector<Signature> kept;
    for (const Signature& n : signatures) {
        bool dropped = false;
        for (const Signature& e : kept) {
            if (e.name != n.name)
                continue;
            const Relation r = relation(n, e);
            dropped = dropped || r == Relation::Equal || r == Relation::OldMore;
        }
        if (dropped)
            continue;
        std::erase_if(kept, [&](const Signature& e) {
            return e.name == n.name && relation(n, e) == Relation::NewMore;
        });
        kept.push_back(n);
    }
    std::set<Signature> sorted(kept.begin(), kept.end());
    std::vector<std::string> out;
    for (const Signature& s : sorted)
        out.push_back(zarn_core::qe::signatures::display(s));
    return out;
}

TEST(TypescriptReduction, MostGeneralAgreesWithPairwiseComparison) {
    // A small alphabet so that many pairs are comparable: values next to the types they belong to, a type
    // that no value here has, and mixed arities of one name, which compare over their common positions.
    const std::vector<Parameter> alphabet = {
        Parameter::free(),
        Parameter::type("User"),
        Parameter::type("String"),
        Parameter::type("Integer"),
        Parameter::type("Org"),
        Parameter::concrete(ConcreteValue::string("admin")),
        Parameter::concrete(ConcreteValue::string("member")),
        Parameter::concrete(ConcreteValue::number(1)),
        Parameter::concrete(ConcreteValue::literal("User", "alice")),
        Parameter::concrete(ConcreteValue::literal("User", "bob")),
        Parameter::concrete(ConcreteValue::boolean(true)),
    };
    // Types and values of other types only: no signature drawn from these is more general than another.
    const std::vector<Parameter> apart = {
        Parameter::free(),
        Parameter::type("User"),
        Parameter::type("Org"),
        Parameter::concrete(ConcreteValue::string("admin")),
        Parameter::concrete(ConcreteValue::number(1)),
        Parameter::concrete(ConcreteValue::boolean(true)),
    };
    std::mt19937 rng(20261217);
    for (int round = 0; round < 400; ++round) {
        std::set<Signature> set;
        const int size = 1 + static_cast<int>(rng() % 60);
        // Half the rounds give every signature one arity, a quarter also drawing from `apart` alone.
        const bool one_arity = round % 4 >= 2;
        const std::size_t fixed = 1 + rng() % 3;
        for (int i = 0; i < size; ++i) {
            Signature s{rng() % 3 == 0 ? "b" : "a", {}};
            const std::size_t arity = one_arity ? fixed : rng() % 4;
            for (std::size_t k = 0; k < arity; ++k) {
                if (round % 4 == 3)
                    s.parameters.push_back(apart[rng() % apart.size()]);
                else
                    s.parameters.push_back(alphabet[rng() % (round % 2 ? alphabet.size() : 6)]);
            }
            set.insert(std::move(s));
        }
        std::vector<std::string> got;
        for (const Signature& s :
             cli::typescript::most_general(std::vector<Signature>(set.begin(), set.end())))
            got.push_back(zarn_core::qe::signatures::display(s));
        ASSERT_EQ(got, reference(set)) << "round " << round;
    }
}

} // namespace
