// Setup-block edits proposed for failed assertions of policy tests.

#include "api/policy_tests.hpp"

#include "policy_tests/deletion_order.hpp"

#include "zarn_ast/parser.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/test_block.hpp"
#include "zarn_core/zarn.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using zarn_ast::Ast;
using zarn_ast::Fact;
using zarn_core::test_block::Assertion;
using zarn_core::test_block::TestBlock;

// Each rule serves one kind of case: view has two alternatives, in_org matches any Org, admin
// needs two facts together, either is met by one of two memberships, and paid needs a role that
// the setups below do not contain.
const std::string kPolicy =
    "actor User {}\n"
    "resource Org {}\n"
    "declare member(User, Org);\n"
    "declare has_role(User, String, Org);\n"
    "declare has_permission(User, String, Org);\n"
    "view(u: User) if has_permission(u, \"view\", Org{\"a\"}) or has_role(u, \"viewer\", Org{\"a\"});\n"
    "in_org(u: User) if member(u, o) and o matches Org;\n"
    "admin(u: User) if member(u, Org{\"a\"}) and has_role(u, \"admin\", Org{\"a\"});\n"
    "either(u: User) if member(u, Org{\"a\"}) or member(u, Org{\"b\"});\n"
    "paid(u: User) if member(u, Org{\"a\"}) and has_role(u, \"payer\", Org{\"a\"});\n";

// Holds the loaded policy and the fact base that suggest passes on. A problem while loading is
// recorded as a test failure without stopping the constructor, so later failures in the same test
// may only be a consequence of it.
struct Fixture {
    zarn_core::Zarn zarn;
    zarn_core::KnowledgeBase kb;

    Fixture() {
        for (const auto& d : zarn.diagnostic_load({zarn_ast::Source{kPolicy, "policy.zarn"}}))
            ADD_FAILURE() << d.message();
        auto copy = zarn.copy_of_kb_with_all_facts_except_rules();
        EXPECT_TRUE(copy.has_value());
        // If the copy fails, kb stays default-built and the expectation above has already marked
        // the test as failed.
        if (copy)
            kb = std::move(*copy);
    }

    // The facts of `text`, a fixture block in a file of its own.
    static std::vector<Ast<Fact>> parse(const std::string& text) {
        // Only the first parsed item is used, and it must be a fixture block; for another kind
        // std::get throws. The empty result on a parse failure is needed because the fatal ASSERT
        // macros cannot be used in a function that returns a value.
        auto lines = zarn_ast::parser::parse_lines(zarn_ast::Source{text, "test.zarn"});
        EXPECT_TRUE(lines.has_value());
        if (!lines)
            return {};
        return std::get<zarn_ast::rules::Fixture>(lines->at(0).value).facts;
    }
    // Puts all facts on one line, which fixes the columns the tests expect. The opening "test
    // fixture f {" takes 16 characters and a space follows, so the first fact starts at column 17;
    // with 27 characters it ends at 44. The semicolon and a space then put the next fact at 46.
    static std::vector<Ast<Fact>> facts(const std::vector<std::string>& list) {
        std::string text = "test fixture f {";
        for (const auto& f : list)
            text += " " + f + ";";
        return parse(text + " }");
    }
    // Parses a single fact by wrapping it in a fixture block of its own. The at(0) throws if
    // parsing gave nothing.
    static Ast<Fact> goal(const std::string& fact) { return facts(std::vector<std::string>{fact}).at(0); }

    // Each suggestion as "+fact@location" / "-fact@location" items separated by spaces.
    std::vector<std::string> suggest(const std::vector<Ast<Fact>>& setup, Assertion assertion) const {
        // The setup is passed as the test's facts, with their places in the text, because the
        // suggested locations are taken from there.
        TestBlock test{zarn_ast::into_ast(std::string("t")), setup, {}};
        std::vector<std::string> out;
        for (const auto& s : api::policy_tests::get_test_suggestions(zarn, test, assertion, kb)) {
            std::string line;
            for (const auto& a : s) {
                const bool add = std::holds_alternative<api::SetupFactAdjustment::Add>(a.value);
                std::string args;
                // Arguments are joined by commas without spaces, so a space in the line only ever
                // separates two adjustments. A later test counts on this.
                for (const auto& arg : a.fact().args)
                    args += (args.empty() ? "" : ",") + arg.type + ":" + arg.id;
                const auto& l = a.location();
                line += fmt::format("{}{}{}({})@{}:{}-{}:{}", line.empty() ? "" : " ", add ? "+" : "-",
                                    a.fact().predicate, args, l.start.line, l.start.column, l.end.line,
                                    l.end.column);
            }
            // A suggestion without adjustments gives an empty string, which is not the same as
            // there being no suggestion at all.
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> assert_(const std::vector<Ast<Fact>>& setup, const std::string& fact) const {
        return suggest(setup, Assertion{Assertion::Assert{goal(fact)}});
    }
    std::vector<std::string> assert_not(const std::vector<Ast<Fact>>& setup, const std::string& fact) const {
        return suggest(setup, Assertion{Assertion::AssertNot{goal(fact)}});
    }
};

using Lines = std::vector<std::string>;

TEST(TestFactSuggestions, AddModeNeedsASetupBlockAndSpansIt) {
    Fixture fx;
    // The assertion could be met by adding a membership, but without setup facts there is no block
    // to place it in.
    EXPECT_EQ(fx.assert_({}, R"(in_org(User{"u"}))"), Lines{});
    // A query assertion gets no suggestions even though the setup is not empty.
    EXPECT_EQ(fx.suggest(Fixture::facts({R"(member(User{"x"}, Org{"a"}))"}),
                         Assertion{zarn_core::test_block::QueryAssertion{}}),
              Lines{});

    // The block spans from the first fact's start to the last one's end; columns count characters.
    const auto setup = Fixture::parse("test fixture f {\n\n    member(User{\"x\"}, Org{\"b\"});\n"
                                      "    member(User{\"\u00fc\u00fc\"}, Org{\"a\"});\n}");
    ASSERT_EQ(setup.size(), 2u);
    // Both additions carry the span of the whole block. The second fact starts at column 4 and has
    // 28 characters, so the block ends at column 32; counted in bytes it would be 34. The role
    // comes before the membership because adjustments sort by predicate.
    EXPECT_EQ(fx.assert_(setup, R"(admin(User{"u"}))"),
              Lines{"+has_role(User:u,String:admin,Org:a)@2:4-3:32 +member(User:u,Org:a)@2:4-3:32"});
}

TEST(TestFactSuggestions, AddModeOrderAndDuplicates) {
    Fixture fx;
    // With a single fact the block's span is that of the fact itself, 0:17 to 0:44, and the
    // additions below carry it.
    const auto setup = Fixture::facts({R"(member(User{"u"}, Org{"a"}))"});
    // With or without the setup's member fact, the same role is missing: one suggestion.
    EXPECT_EQ(fx.assert_(setup, R"(admin(User{"u"}))"),
              Lines{"+has_role(User:u,String:admin,Org:a)@0:17-0:44"});
    // Granting a permission outright comes last.
    EXPECT_EQ(fx.assert_(setup, R"(view(User{"u"}))"),
              (Lines{"+has_role(User:u,String:viewer,Org:a)@0:17-0:44",
                     "+has_permission(User:u,String:view,Org:a)@0:17-0:44"}));
}

TEST(TestFactSuggestions, RemoveModeSubsetsInPreferenceOrder) {
    Fixture fx;
    // The facts start at columns 17, 46 and 86, which tells them apart in the results. The
    // membership in "b" plays no part in admin, so it must not show up in the first list.
    const auto setup =
        Fixture::facts({R"(member(User{"u"}, Org{"a"}))", R"(has_role(User{"u"}, "admin", Org{"a"}))",
                        R"(member(User{"u"}, Org{"b"}))"});
    // Fewest deletions first, 3-argument roles before other facts.
    EXPECT_EQ(fx.assert_not(setup, R"(admin(User{"u"}))"),
              (Lines{"", "-has_role(User:u,String:admin,Org:a)@0:46-0:84", "-member(User:u,Org:a)@0:17-0:44",
                     "-has_role(User:u,String:admin,Org:a)@0:46-0:84 -member(User:u,Org:a)@0:17-0:44"}));
    // Two solutions {a} and {b}: each deletion set once.
    const Lines either{"", "-member(User:u,Org:a)@0:17-0:44", "-member(User:u,Org:b)@0:86-0:113",
                       "-member(User:u,Org:a)@0:17-0:44 -member(User:u,Org:b)@0:86-0:113"};
    // The two facts used by the solutions give four deletion sets, starting with the empty one.
    // Without a preferred role among them, equal sizes fall back to the adjustment order, so "a"
    // comes before "b".
    EXPECT_EQ(fx.assert_not(setup, R"(either(User{"u"}))"), either);

    // A setup fact without a place in the text is never proposed for deletion.
    auto unplaced = setup;
    unplaced[2].source_info = zarn_ast::SourceInfo::test();
    // With the membership in "b" out of consideration, only the sets over "a" remain: the empty
    // one and the single deletion.
    EXPECT_EQ(fx.assert_not(unplaced, R"(either(User{"u"}))"), (Lines{either[0], either[1]}));
    // Nothing in the setup makes it hold: every solution needs more facts.
    EXPECT_EQ(fx.assert_not(setup, R"(paid(User{"u"}))"), Lines{});
}

TEST(TestFactSuggestions, ManySetupFactsAnswerAtOnceWithTheMostPreferredDeletions) {
    Fixture fx;
    // Each of the 24 memberships alone makes the assertion hold: 2^24 deletion sets in all.
    std::vector<std::string> list;
    // The two-digit padding makes text order match number order; without it "o10" would sort
    // before "o2" and the indexes checked below would shift.
    for (int i = 0; i < 24; ++i)
        list.push_back(fmt::format(R"(member(User{{"u"}}, Org{{"o{:02}"}}))", i));
    const auto setup = Fixture::facts(list);
    // Enumerating the deletion sets would not finish within the test's time limit.
    const auto out = fx.assert_not(setup, R"(in_org(User{"u"}))");
    ASSERT_EQ(out.size(), api::policy_tests::kMaxDeletionSuggestions);
    // The empty set, the 24 single deletions, then pairs in adjustment order.
    EXPECT_EQ(out[0], "");
    EXPECT_EQ(out[1], "-member(User:u,Org:o00)@0:17-0:46");
    // Index 0 is the empty set, so the single deletions take 1 to 24 and the last of them is o23.
    EXPECT_TRUE(out[24].starts_with("-member(User:u,Org:o23)@")) << out[24];
    EXPECT_EQ(out[25], "-member(User:u,Org:o00)@0:17-0:46 -member(User:u,Org:o01)@0:48-0:77");
    EXPECT_EQ(std::count(out[25].begin(), out[25].end(), ' '), 1);
    // Two spaces mean three deletions. There are 1 + 24 + 276 = 301 sets of up to two facts, so
    // the limit must lie above 301 for the last entry to be a triple.
    EXPECT_EQ(std::count(out.back().begin(), out.back().end(), ' '), 2);
}

// The preference order written out plainly: every subset, sorted by the full key.
std::vector<api::Suggestion> all_deletions_sorted(const std::vector<api::SetupFactAdjustment>& items) {
    std::vector<api::Suggestion> all;
    // Each bit of mask says whether the item at that index is in the set, so n items give 2^n
    // rounds. This is only workable for short lists.
    for (std::size_t mask = 0; mask < (std::size_t{1} << items.size()); ++mask) {
        api::Suggestion s;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (mask & (std::size_t{1} << i))
                s.insert(items[i]);
        all.push_back(std::move(s));
    }
    // Only facts with exactly three arguments count as a preferred kind; "allow" with two
    // arguments is ranked like any other fact.
    auto count = [](const api::Suggestion& s, std::string_view predicate) {
        return std::count_if(s.begin(), s.end(), [&](const api::SetupFactAdjustment& a) {
            return a.fact().predicate == predicate && a.fact().args.size() == 3;
        });
    };
    // Smaller sets come first; the counts are negated so that, at equal size, more "allow" facts
    // sort earlier, then more "has_permission" and so on. A single three-argument "allow" gives
    // (1, -1, 0, 0, 0) and a single "has_role" (1, 0, 0, -1, 0), so "allow" wins.
    auto key = [&](const api::Suggestion& s) {
        return std::make_tuple(s.size(), -count(s, "allow"), -count(s, "has_permission"),
                               -count(s, "has_role"), -count(s, "has_relation"));
    };
    std::stable_sort(all.begin(), all.end(), [&](const api::Suggestion& a, const api::Suggestion& b) {
        if (key(a) != key(b))
            return key(a) < key(b);
        return a < b;
    });
    // unique only drops neighbours. The sort has already put equal suggestions side by side,
    // because its last tie-break compares the suggestions themselves.
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

TEST(TestFactSuggestions, DeletionOrderIsThePreferenceOrderCutShort) {
    using api::facts::ConcreteFact;
    using api::facts::TypedId;
    // The line number goes into both the ids and the location, so two calls with the same
    // predicate still give different facts unless the line is the same too.
    auto removal = [](std::string predicate, std::size_t args, std::uint64_t line) {
        ConcreteFact f{std::move(predicate), {}};
        for (std::size_t i = 0; i < args; ++i)
            f.args.push_back(TypedId{"User", std::to_string(line)});
        return api::SetupFactAdjustment::remove(std::move(f), api::Location{{line, 0}, {line, 5}});
    };
    // Every preferred kind, the same predicates with other arities, and plain facts.
    std::vector<api::SetupFactAdjustment> items{removal("has_role", 3, 0),
                                                removal("allow", 3, 1),
                                                removal("zeta", 1, 2),
                                                removal("has_relation", 3, 3),
                                                removal("has_permission", 3, 4),
                                                removal("allow", 2, 5),
                                                removal("has_role", 3, 6),
                                                removal("alpha", 3, 7),
                                                removal("allow", 3, 8),
                                                removal("has_permission", 4, 9),
                                                removal("has_role", 3, 0) /* the first one again */,
                                                removal("alpha", 0, 11)};
    const auto expected = all_deletions_sorted(items);
    // Twelve items give 4096 masks, but one item is a repeat, so eleven different ones leave 2^11
    // = 2048 sets.
    ASSERT_EQ(expected.size(), 2048u);
    // The limits cover a single result, cuts part way through and, with 5000, more than the 2048
    // sets there are; min keeps the expected range within the list in that case.
    for (std::size_t limit : {std::size_t{1}, std::size_t{40}, std::size_t{1024}, std::size_t{5000}}) {
        const auto got = api::policy_tests::ordered_deletions(items, limit);
        const std::vector<api::Suggestion> want(expected.begin(),
                                                expected.begin() + std::min(limit, expected.size()));
        EXPECT_EQ(got, want) << limit;
    }
    // With nothing to delete there is still one result, the empty suggestion, rather than an empty
    // list.
    EXPECT_EQ(api::policy_tests::ordered_deletions({}, 10), std::vector<api::Suggestion>{api::Suggestion{}});
}

} // namespace
