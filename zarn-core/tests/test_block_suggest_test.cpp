// Fact suggestions: the setup facts a failing fact assertion can use and the facts still missing.

#include <gtest/gtest.h>

#include "load_helpers.hpp"
#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"

namespace {

using zarn_ast::Ast;
using zarn_ast::Fact;
using zarn_core::test_block::generate_solutions;
using zarn_core::test_block::Solution;

const std::string kPolicy =
    "actor User {}\n"
    "resource Org {}\n"
    "declare member(User, Org);\n"
    "declare label(User, String);\n"
    "declare banned(User);\n"
    "in_org(u: User) if member(u, o) and o matches Org;\n"
    "three_orgs(u: User) if member(u, a) and a matches Org and member(u, b) and b matches Org\n"
    "    and member(u, c) and c matches Org;\n"
    "named(u: User) if label(u, s) and s matches String;\n"
    "clean(u: User) if member(u, o) and o matches Org and not banned(u);\n"
    "either(u: User) if member(u, Org{\"x\"}) or member(u, Org{\"x\"});\n"
    "eight(u: User) if member(u, a) and a matches Org and member(u, b) and b matches Org\n"
    "    and member(u, c) and c matches Org and member(u, d) and d matches Org\n"
    "    and member(u, e) and e matches Org and member(u, f) and f matches Org\n"
    "    and member(u, g) and g matches Org and member(u, h) and h matches Org;\n";

struct Fixture {
    zarn_core::Zarn zarn;
    zarn_core::KnowledgeBase kb;

    explicit Fixture(const std::string& policy = kPolicy) {
        EXPECT_EQ(load_test::load(zarn, {policy}), std::vector<std::string>{});
        // Only the predicates no rule defines are fetched: the plans are made of their facts.
        auto copy = zarn.copy_of_kb_with_all_facts_except_rules();
        EXPECT_TRUE(copy.has_value());
        if (copy) {
            kb = std::move(*copy);
        }
    }

    // The solutions for the call `term` with the setup facts `facts` (policy text, one fact each), as
    // "used -> missing" lines.
    std::vector<std::string> suggest(const std::string& term, const std::vector<std::string>& facts) {
        auto result = generate_solutions(zarn, expression(term), parse_facts(facts), &kb);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
        std::vector<std::string> out;
        if (!result) {
            return out;
        }
        for (const auto& s : *result) {
            out.push_back(text(s));
        }
        return out;
    }

    static Ast<zarn_ast::Expression> expression(const std::string& term) {
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{"q() if " + term + ";", std::nullopt});
        EXPECT_TRUE(lines.has_value());
        return std::get<zarn_ast::Rule>(lines->at(0).value).body;
    }

    static std::vector<Ast<Fact>> parse_facts(const std::vector<std::string>& facts) {
        std::string text = "test fixture f {";
        for (const auto& f : facts) {
            text += " " + f + ";";
        }
        text += " }";
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{text, std::nullopt});
        EXPECT_TRUE(lines.has_value());
        return std::get<zarn_ast::rules::Fixture>(lines->at(0).value).facts;
    }

    static std::string text(const Solution& s) {
        std::string out = "[";
        for (const auto& f : s.used) {
            out += (out.size() > 1 ? " " : "") + zarn_ast::formatting::display(*f);
        }
        out += "] ->";
        for (const auto& f : s.missing) {
            out += " " + zarn_ast::formatting::display(f);
        }
        return out;
    }
};

TEST(FactSuggestions, PlainQueryWithoutSetup) {
    Fixture fx;
    EXPECT_EQ(fx.suggest(R"(member(User{"u"}, Org{"o"}))", {}),
              std::vector<std::string>{R"([] -> member(User{"u"}, Org{"o"});)"});
}

TEST(FactSuggestions, SetupFactsThatAlreadyHoldAreNotMissing) {
    Fixture fx;
    EXPECT_EQ(fx.suggest(R"(member(User{"u"}, Org{"o"}))", {R"(member(User{"u"}, Org{"o"}))"}),
              (std::vector<std::string>{"[] ->", R"([member(User{"u"}, Org{"o"});] ->)"}));
}

TEST(FactSuggestions, OpenIdsComeFromTheSetupThenFromTheTypeName) {
    Fixture fx;
    // The setup mentions the orgs b and a (and nothing the plan already fixes): the smallest goes first,
    // and the third position gets an invented id.
    EXPECT_EQ(
        fx.suggest(R"(three_orgs(User{"u"}))",
                   {R"(member(User{"z"}, Org{"b"}))", R"(member(User{"z"}, Org{"a"}))"}),
        std::vector<std::string>{
            R"([] -> member(User{"u"}, Org{"a"}); member(User{"u"}, Org{"b"}); member(User{"u"}, Org{"my_org"});)"});
}

TEST(FactSuggestions, PrimitivePositionsKeepAPlaceholder) {
    Fixture fx;
    EXPECT_EQ(fx.suggest(R"(named(User{"u"}))", {}),
              std::vector<std::string>{R"([] -> label(User{"u"}, "f0.f0.arg1");)"});
}

TEST(FactSuggestions, NegationsGiveNothingAndDuplicatesCollapse) {
    Fixture fx;
    EXPECT_EQ(fx.suggest(R"(clean(User{"u"}))", {}), std::vector<std::string>{});
    EXPECT_EQ(fx.suggest(R"(either(User{"u"}))", {}),
              std::vector<std::string>{R"([] -> member(User{"u"}, Org{"x"});)"});
}

TEST(FactSuggestions, SetupFactsCombine) {
    Fixture fx;
    const auto got = fx.suggest(R"(in_org(User{"u"}))",
                                {R"(member(User{"u"}, Org{"a"}))", R"(member(User{"v"}, Org{"b"}))"});
    // Without setup facts the open org takes the smallest setup id, which completes a setup fact: nothing
    // is missing. Applying the first fact satisfies the query; the second never applies.
    EXPECT_EQ(got, (std::vector<std::string>{"[] ->", R"([member(User{"u"}, Org{"a"});] ->)"}));
}

TEST(FactSuggestions, ManySetupFactsStayBounded) {
    Fixture fx;
    std::vector<std::string> facts;
    for (int i = 0; i < 30; ++i) {
        facts.push_back(R"(member(User{"u"}, Org{"o)" + std::to_string(i) + R"("}))");
    }
    // A search whose work list grew with the setup would not finish within the test's time limit.
    const auto first = fx.suggest(R"(eight(User{"u"}))", facts);
    EXPECT_FALSE(first.empty());
    // The same input gives the same suggestions, in the same order.
    EXPECT_EQ(fx.suggest(R"(eight(User{"u"}))", facts), first);
}

} // namespace
