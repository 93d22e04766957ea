/*
 * Pins how wire values and facts read and print as short text, convert to concrete facts and
 * policy values, and encode as JSON. A Value may lack its type, its id or both, which makes it a
 * pattern; TypedId and ConcreteFact need both, and the conversion tests fix which gap is reported
 * and how. The JSON tests check round trips through text and tree, then decoding rules with exact
 * positions, then the schemas. Error texts are compared word for word, so a change of wording
 * fails here.
 */
#include "api/facts.hpp"

#include <zarn_ast/facts.hpp>
#include <zarn_ast/terms.hpp>

#include <gtest/gtest.h>

namespace {

using api::Value;
using api::facts::ConcreteFact;
using api::facts::Fact;
using api::facts::TypedId;
namespace json = api::json;

// Fills the fields directly, so the tests can hold an id without a type, a state that
// Value::from_str refuses.
Value v(std::optional<std::string> type, std::optional<std::string> id) {
    return Value{std::move(type), std::move(id)};
}

TEST(WireValue, TextForms) {
    struct Case {
        std::string text;
        std::optional<Value> parsed; // nullopt: fails with "Invalid value, can't have an id without a type"
        std::string shown;
    };
    // The text splits at the first colon, so `a:b:c` has the id `b:c`, and a text without a colon
    // is a String id. `_` marks a missing part, and a missing type with any id fails, even the
    // empty one in `_:`. An empty part is not a missing one: `:x` has an empty type and is
    // accepted.
    const Case cases[] = {
        {"_", v(std::nullopt, std::nullopt), "_"},
        {"_:_", v(std::nullopt, std::nullopt), "_"},
        {"User:_", v("User", std::nullopt), "User:_"},
        {"User:alice", v("User", "alice"), "User:alice"},
        {"alice", v("String", "alice"), "String:alice"},
        {"", v("String", ""), "String:"},
        {":x", v("", "x"), ":x"},
        {"User:", v("User", ""), "User:"},
        {"a:b:c", v("a", "b:c"), "a:b:c"},
        {"_:alice", std::nullopt, ""},
        {"_:", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto r = Value::from_str(c.text);
        if (!c.parsed) {
            // ASSERT leaves the test at once, so error() is never asked of a result that holds a
            // value.
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), "Invalid value, can't have an id without a type");
            continue;
        }
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, *c.parsed) << c.text;
        // Printing gives the full form, not the input: `alice` comes back as `String:alice` and
        // `_:_` as `_`.
        EXPECT_EQ(r->to_string(), c.shown) << c.text;
    }
    // An id without a type prints as nothing, which is why a message in ConcreteConversions reads
    // `argument 0 ()`.
    EXPECT_EQ(v(std::nullopt, "1").to_string(), "");
}

TEST(WireFact, TextForms) {
    auto f = Fact::from_str("has_relation Issue:1 parent Repo:2");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->to_string(), "has_relation(Issue:1, String:parent, Repo:2)");
    // Unicode white space, leading, trailing and repeated.
    auto g = Fact::from_str("\xC2\xA0 f\xE3\x80\x80\tUser:1 \n\xE2\x80\x83 x\xC2\xA0");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->to_string(), "f(User:1, String:x)");
    EXPECT_EQ(Fact::from_str("lonely")->to_string(), "lonely()");
    EXPECT_EQ(Fact::from_str(" \xE3\x80\x80 ").error(), "expected nonempty string for fact");
    EXPECT_EQ(Fact::from_str("").error(), "expected nonempty string for fact");
    // The value's error is passed on as it is, without the argument index that
    // ConcreteFact::try_from adds.
    EXPECT_EQ(Fact::from_str("f _:x User:_ _:y").error(), "Invalid value, can't have an id without a type");
}

TEST(WireFact, ConcreteConversions) {
    auto f = Fact::from_str("has_role User:1 admin Org:2").value();
    auto c = ConcreteFact::try_from(f);
    ASSERT_TRUE(c);
    EXPECT_EQ(api::facts::to_fact(*c), f);

    // A value that lacks both parts is reported for its type, not its id.
    EXPECT_EQ(TypedId::try_from(v(std::nullopt, std::nullopt)).error(), "invalid type _");
    EXPECT_EQ(TypedId::try_from(v(std::nullopt, "1")).error(), "invalid type _");
    EXPECT_EQ(TypedId::try_from(v("User", std::nullopt)).error(), "invalid id _");

    struct Case {
        Fact fact;
        std::string error;
    };
    // Arguments count from 0 and the first bad one ends the conversion: in the first row both are
    // incomplete, but the message names argument 0. The parentheses hold the value's printed form.
    const Case cases[] = {
        {Fact{"f", {v(std::nullopt, "1"), v("User", std::nullopt)}},
         "Invalid fact: argument 0 () has invalid type _"},
        {Fact{"f", {v("A", "1"), v("User", std::nullopt)}},
         "Invalid fact: argument 1 (User:_) has invalid id _"},
        {Fact{"f", {v(std::nullopt, std::nullopt)}}, "Invalid fact: argument 0 (_) has invalid type _"},
    };
    for (const auto& cs : cases)
        EXPECT_EQ(ConcreteFact::try_from(cs.fact).error(), cs.error);
}

TEST(WireFact, PolicyValueConversions) {
    using zarn_ast::terms::ConcreteValue;
    struct Case {
        ConcreteValue value;
        TypedId id;
    };
    const Case cases[] = {
        {ConcreteValue::boolean(true), {"Boolean", "true"}},
        {ConcreteValue::number(-42), {"Integer", "-42"}},
        {ConcreteValue::number(INT64_MIN), {"Integer", "-9223372036854775808"}},
        {ConcreteValue::string("x y"), {"String", "x y"}},
        {ConcreteValue::literal("User", "alice"), {"User", "alice"}},
    };
    // Each row is checked in both directions, so these pairs must survive a round trip.
    for (const auto& c : cases) {
        EXPECT_EQ(TypedId::from(c.value), c.id);
        EXPECT_EQ(api::facts::to_policy_value(c.id).value(), c.value);
    }
    EXPECT_EQ(api::facts::to_policy_value({"Integer", "+7"}).value(), ConcreteValue::number(7));
    // Type names match by exact case: `integer` is an ordinary type, so its id stays text and is
    // not read as a number.
    EXPECT_EQ(api::facts::to_policy_value({"integer", "7"}).value(), ConcreteValue::literal("integer", "7"));
    EXPECT_EQ(api::facts::to_policy_value({"String", "s"}).value(), ConcreteValue::string("s"));
    // Ids that no policy value has are refused, never thrown on.
    for (auto bad : {"", "+", "1.5", " 1", "9223372036854775808", "0x10", "12a"})
        EXPECT_FALSE(api::facts::to_policy_value({"Integer", bad})) << bad;
    // The range is that of a signed 64-bit integer, which is not symmetric. 9223372036854775808 is
    // one past the maximum and refused above, while the same digits with a minus are the minimum
    // and must be read; parsing the digits first and negating afterwards would overflow.
    EXPECT_EQ(api::facts::to_policy_value({"Integer", "-9223372036854775808"}).value(),
              ConcreteValue::number(INT64_MIN));
    // A Boolean id has to match in lower case, and a bad one is refused instead of becoming a
    // literal.
    EXPECT_FALSE(api::facts::to_policy_value({"Boolean", "True"}));

    zarn_ast::facts::Fact pf;
    pf.predicate = zarn_ast::terms::Symbol("has_role");
    pf.args = {ConcreteValue::literal("User", "1"), ConcreteValue::string("admin")};
    auto wire = ConcreteFact::from(pf);
    EXPECT_EQ(json::to_compact(wire),
              R"({"predicate":"has_role","args":[{"type":"User","id":"1"},{"type":"String","id":"admin"}]})");
    EXPECT_EQ(api::facts::to_policy_fact(wire).value(), pf);
}

TEST(WireJson, ValuesAndFacts) {
    EXPECT_EQ(json::to_compact(Value{}), R"({"type":null,"id":null})");
    auto f = Fact::from_str("has_relation Issue:1 parent Repo:2").value();
    auto compact = json::to_compact(f);
    EXPECT_EQ(compact, R"({"predicate":"has_relation","args":[{"type":"Issue","id":"1"},)"
                       R"({"type":"String","id":"parent"},{"type":"Repo","id":"2"}]})");
    // The exact length would show any white space added to the compact form.
    EXPECT_EQ(compact.size(), 120u);
    EXPECT_EQ(json::to_pretty(Fact{"p", {}}), "{\n  \"predicate\": \"p\",\n  \"args\": []\n}");
    EXPECT_EQ(json::from_text<Fact>(json::to_pretty(f)).value(), f);
    EXPECT_EQ(json::from_tree<Fact>(json::to_tree(f)).value(), f);
    // A concrete fact is written exactly like a complete pattern.
    EXPECT_EQ(json::to_compact(ConcreteFact::try_from(f).value()), compact);
    EXPECT_EQ(json::from_text<ConcreteFact>(compact).value(), ConcreteFact::try_from(f).value());
}

TEST(WireJson, DecodeRules) {
    struct Case {
        std::string text;
        std::string result; // compact re-encoding, or the error
    };
    auto fact = [](std::string_view text) {
        auto r = json::from_text<Fact>(text);
        return r ? json::to_compact(*r) : r.error().to_string();
    };
    auto value = [](std::string_view text) {
        auto r = json::from_text<Value>(text);
        return r ? json::to_compact(*r) : r.error().to_string();
    };
    auto concrete = [](std::string_view text) {
        auto r = json::from_text<ConcreteFact>(text);
        return r ? json::to_compact(*r) : r.error().to_string();
    };
    EXPECT_EQ(value("{}"), R"({"type":null,"id":null})");
    EXPECT_EQ(value("[null,null]"), R"({"type":null,"id":null})");
    EXPECT_EQ(value(R"(["User",null])"), R"({"type":"User","id":null})");
    EXPECT_EQ(value(R"({"id":"1"})"), R"({"type":null,"id":"1"})");
    EXPECT_EQ(value(R"({"type":"User","id":"1","label":{"x":[1]}})"), R"({"type":"User","id":"1"})");
    // The array form needs both elements, although an object may leave out both, as `{}` does
    // above.
    EXPECT_EQ(value("[]"), "invalid length 0, expected struct Value with 2 elements at line 1 column 2");
    EXPECT_EQ(value(R"({"type":"User","id":1})"),
              "invalid type: integer `1`, expected a string at line 1 column 21");
    // A repeated key is refused as soon as it is read: column 18 is the end of the second
    // `"type"`, before its value.
    EXPECT_EQ(value(R"({"type":"A","type":"B"})"), "duplicate field `type` at line 1 column 18");
    EXPECT_EQ(fact(R"({"predicate":"p"})"), "missing field `args` at line 1 column 17");
    EXPECT_EQ(fact(R"({"args":[]})"), "missing field `predicate` at line 1 column 11");
    EXPECT_EQ(fact(R"(["has_role", []])"), R"({"predicate":"has_role","args":[]})");
    EXPECT_EQ(fact(R"(["has_role"])"),
              "invalid length 1, expected struct Fact with 2 elements at line 1 column 12");
    EXPECT_EQ(fact(R"({"predicate":"p","args":[{"type":"U","id":null}]})"),
              R"({"predicate":"p","args":[{"type":"U","id":null}]})");
    // The same text was accepted as a Fact just above. A concrete argument takes no null, and the
    // error points at the end of that null, column 46; with the key left out it points at the
    // argument's closing brace.
    EXPECT_EQ(concrete(R"({"predicate":"p","args":[{"type":"U","id":null}]})"),
              "invalid type: null, expected a string at line 1 column 46");
    EXPECT_EQ(concrete(R"({"predicate":"p","args":[{"type":"U"}]})"),
              "missing field `id` at line 1 column 37");
    // JSON lets an id stand without a type, which the text form refuses.
    auto tree =
        json::from_tree<std::vector<Fact>>(json::Tree::parse(R"([{"predicate":"p","args":[{"id":"1"}]}])"));
    ASSERT_TRUE(tree);
    EXPECT_EQ((*tree)[0].args[0], v(std::nullopt, "1"));
}

TEST(WireJson, Schemas) {
    auto fact = api::facts::fact_json_schema();
    EXPECT_EQ(fact["description"], "A pattern object for matching authorization-relevant data, ie: facts.");
    // Arrays compare in order, so `args` has to come before `predicate`.
    EXPECT_EQ(fact["required"], json::Tree::parse(R"(["args","predicate"])"));
    EXPECT_EQ(fact["properties"]["args"]["items"].dump(), R"({"$ref":"#/definitions/Value"})");
    EXPECT_FALSE(fact.contains("title"));
    // Both fields are nullable and no `required` list is given, in line with `{}` decoding to an
    // empty Value. The dump is compared as text, so the key order counts too.
    EXPECT_EQ(api::facts::value_json_schema().dump(),
              R"({"type":"object","properties":{"id":{"type":"string","nullable":true},)"
              R"("type":{"type":"string","nullable":true}}})");
}

} // namespace
