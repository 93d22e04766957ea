/*
 * Checks the conversions between wire values and facts, their typed variable forms and the
 * knowledge base's types. A wire value may lack its type, its id or both, and only an id without a
 * type is refused. Most cases convert there and back, so a change to one direction must keep the
 * other in step.
 */
#include "api/types.hpp"

#include <zarn_core/kb.hpp>

#include <gtest/gtest.h>

namespace {

using api::Value;
using api::types::Variable;
using api::types::VariableFact;

TEST(TypedVariables, FromValuesAndBack) {
    struct Case {
        Value value;
        Variable variable;
        std::string shown;
    };
    const Case cases[] = {
        {Value{}, Variable::untyped(), "_"},
        {Value{"User", std::nullopt}, Variable::typed("User"), "User:_"},
        {Value{"String", "admin"}, Variable::concrete("String", "admin"), "String:admin"},
    };
    for (const auto& c : cases) {
        // The three accepted shapes are neither part, a type alone, and a type with an id; a
        // missing part is shown as `_`.
        auto var = Variable::try_from(c.value);
        ASSERT_TRUE(var);
        EXPECT_EQ(*var, c.variable);
        EXPECT_EQ(var->to_string(), c.shown);
        EXPECT_EQ(api::types::to_value(*var), c.value);
    }
    EXPECT_EQ(Variable::try_from(Value{std::nullopt, "alice"}).error(), "Can not have an id without a type.");
}

TEST(TypedVariables, KnowledgeBaseTypes) {
    EXPECT_TRUE(api::types::to_kb_type(Variable::untyped()).is_any());
    EXPECT_EQ(api::types::to_kb_type(Variable::typed("User")).as_class()->name, "User");
    EXPECT_EQ(api::types::to_kb_type(Variable::concrete("String", "admin")).as_string_value()->value,
              "admin");
    // Only exact "String" keeps the value; other fixed values give their type.
    EXPECT_EQ(api::types::to_kb_type(Variable::concrete("string", "admin")).as_class()->name, "string");
    EXPECT_EQ(api::types::to_kb_type(Variable::concrete("Integer", "1")).as_class()->name, "Integer");
}

TEST(VariableFacts, ConversionsAndDisplay) {
    // The bare word `admin` is read as a String value, while `User:_` has a type and no id.
    auto wire = api::facts::Fact::from_str("has_role User:_ admin Tenant:_").value();
    auto vf = VariableFact::try_from(wire);
    ASSERT_TRUE(vf);
    EXPECT_EQ(vf->to_string(), "has_role(User:_, String:admin, Tenant:_)");
    EXPECT_EQ(vf->to_string(), wire.to_string());
    EXPECT_EQ(api::types::to_fact(*vf), wire);
    EXPECT_EQ(VariableFact::try_from(api::types::to_fact(*vf)).value(), *vf);

    // The first argument is valid, so the conversion has to look past it; two bad arguments still
    // give one error.
    api::facts::Fact bad{"f", {Value{"User", "1"}, Value{std::nullopt, "alice"}, Value{std::nullopt, "x"}}};
    EXPECT_EQ(VariableFact::try_from(bad).error(), "Can not have an id without a type.");
    // A fact without arguments is valid and keeps its empty parentheses when shown.
    auto empty = VariableFact::try_from(api::facts::Fact{"p", {}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->to_string(), "p()");
}

} // namespace
