// Printing in the policy mode and parsing again gives back the same tree.
#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"

#include <gtest/gtest.h>

using namespace zarn_ast;

namespace {

// Returns just the rules among the parsed lines, in order. A failed parse is recorded and gives an
// empty vector, so callers assert the size before they index.
std::vector<Rule> parse_rules(std::string_view text) {
    auto lines = parser::parse_lines(Source::new_from(text));
    // GoogleTest's ASSERT macros return from the function without a value, so a helper that
    // returns something has to use EXPECT and carry on.
    EXPECT_TRUE(lines.has_value()) << text;
    std::vector<Rule> rules;
    if (lines) {
        for (const auto& line : *lines) {
            if (const auto* r = line.get_if<Rule>()) {
                rules.push_back(*r);
            }
        }
    }
    return rules;
}

} // namespace

TEST(RoundTrip, PolicyTextParsesBackToTheSameRules) {
    // Raw literals pass the backslashes through, so \n reaches the lexer as two characters and its
    // escape handling is exercised. The last policy has no if part and must still come back as a
    // Rule.
    const std::vector<std::string> policies = {
        R"(f(x) if x = "a\"b\\c\nd\re\tf\0g";)",
        R"(f(x) if x = User{"id \"quoted\" \\ back"};)",
        R"(f(x: User, "s", -5, true, @current_unix_time) if g(x) and (h(x) or not k(x));)",
        R"(f(x) if not (a(x) and b(x)) or not x = 1 and x in [1, "two", false, Org{"o"}];)",
        R"(f(x, y) if x matches User and y != 3 and y >= -2 and y < 10 and y <= x and y > 0;)",
        R"(f() if (a() or b()) and (c() or (d() and e()));)",
        R"(f() if false;)",
        R"(p(1, "x\n", Repo{"r"});)",
    };
    for (const auto& text : policies) {
        auto first = parse_rules(text);
        ASSERT_EQ(first.size(), 1u) << text;
        const std::string printed = formatting::to_policy_text(first[0]);
        const std::string multiline = formatting::to_string_multiline(first[0], formatting::Mode::Policy);
        // The one-line and multi-line layouts must both parse to the original tree. Trees are
        // compared rather than text because redundant parentheses vanish: c() or (d() and e())
        // prints as c() or d() and e().
        for (const auto& again_text : {printed, multiline}) {
            auto again = parse_rules(again_text);
            ASSERT_EQ(again.size(), 1u) << again_text;
            EXPECT_EQ(again[0].head(), first[0].head()) << again_text;
            EXPECT_EQ(*again[0].body, *first[0].body) << again_text;
        }
        // Printing is stable.
        EXPECT_EQ(formatting::to_policy_text(parse_rules(printed).at(0)), printed);
    }
}

TEST(RoundTrip, DeeplyNestedPolicy) {
    constexpr std::size_t depth = 150'000;
    std::string text = "f() if ";
    for (std::size_t i = 0; i < depth; ++i) {
        text += "not (";
    }
    text += "g()";
    text.append(depth, ')');
    text += ";";
    auto rules = parse_rules(text);
    ASSERT_EQ(rules.size(), 1u);
    const std::string printed = formatting::to_policy_text(rules[0]);
    // The outermost not needs no parentheses, while each not inside another gets a pair, hence
    // depth - 1 of them. For a depth of 3 the text is f() if not (not (not g())); the source's
    // parentheses around g() are dropped.
    std::string expected = "f() if not ";
    for (std::size_t i = 1; i < depth; ++i) {
        expected += "(not ";
    }
    expected += "g()";
    expected.append(depth - 1, ')');
    expected += ";";
    EXPECT_EQ(printed, expected);
    auto again = parse_rules(printed);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(*again[0].body, *rules[0].body);
}

TEST(RoundTrip, FactsAndDictionaries) {
    auto parse_one = [](const std::string& text) {
        auto lines = parser::parse_lines(Source::new_from(text));
        EXPECT_TRUE(lines.has_value()) << text;
        return lines ? lines->at(0) : parser::Line{};
    };

    // A fixture's facts print with a final semicolon, as a fixture writes them.
    auto fixture = parse_one(R"(test fixture f { p(1, "x\n\"", true, Repo{"r\\"}); q(); })");
    // A reference into fixture, which therefore has to stay alive until the final comparison.
    const auto& facts = std::get<rules::Fixture>(fixture.value).facts;
    ASSERT_EQ(facts.size(), 2u);
    std::string body;
    for (const auto& f : facts) {
        // The printed fact brings its own semicolon, so a space is enough to separate it from the
        // next.
        body += formatting::to_policy_text(f) + " ";
    }
    auto again = parse_one("test fixture f { " + body + "}");
    EXPECT_EQ(std::get<rules::Fixture>(again.value).facts, facts);

    auto block = parse_one("resource R { relations = { b: Y, a: X, Org }; }");
    const auto& item = std::get<rules::ResourceBlock>(block.value).items.at(0);
    const auto& dict = *std::get<rules::DictDeclaration>(item.value).value;
    // The bare Org is stored as a field whose key and value are both Org. Keys print in byte
    // order, which puts the capital O ahead of a and b whatever order the source used.
    EXPECT_EQ(formatting::to_policy_text(dict), "{Org: Org, a: X, b: Y}");
    auto block_again = parse_one("resource R { relations = " + formatting::to_policy_text(dict) + "; }");
    const auto& item_again = std::get<rules::ResourceBlock>(block_again.value).items.at(0);
    // The second parse reads the written-out Org: Org, so equality also shows that the short and
    // long spellings give the same dictionary.
    EXPECT_EQ(*std::get<rules::DictDeclaration>(item_again.value).value, dict);
}
