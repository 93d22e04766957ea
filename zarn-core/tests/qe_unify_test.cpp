// Unification, type tests, comparisons and merges of engine states.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qe_support.hpp"

using namespace qe_test;
using zarn_core::qe::stream::SubMap;

namespace {

const Substitution* entry(const State& s, const Nom& n) {
    return s.sub.find(n);
}

} // namespace

TEST(QeUnify, GroundValues) {
    struct Case {
        const char* name;
        Val left, right;
        bool ok;
    };
    const Case cases[] = {
        {"equal integers", num(1), num(1), true},
        {"different integers", num(1), num(2), false},
        {"integer and text", num(1), str("1"), false},
        {"equal texts", str("a"), str("a"), true},
        {"equal literals", lit("User", "a"), lit("User", "a"), true},
        {"literals of different classes", lit("User", "a"), lit("Org", "a"), false},
        {"booleans", Val::boolean(true), Val::boolean(false), false},
        {"current time with itself", Val::current_unix_time(), Val::current_unix_time(), true},
        {"current time with an integer", Val::current_unix_time(), num(5), false},
    };
    for (const auto& c : cases) {
        auto r = State::unify(State{}, c.left, c.right);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (r) {
            EXPECT_EQ(*r, State{}) << c.name << ": ground unification leaves the state unchanged";
        }
    }
}

TEST(QeUnify, VariablesJoinLeftToRightAndCarryTypes) {
    Nom a("a"), b("b");
    // Unifying a variable with itself, or with a variable it is already joined to, changes nothing.
    EXPECT_EQ(*State::unify(State{}, var(a), var(a)), State{});
    auto s = State::unify(State{}, var(a), var(b));
    ASSERT_TRUE(s);
    ASSERT_TRUE(entry(*s, a));
    EXPECT_EQ(*entry(*s, a)->val(), var(b));
    EXPECT_FALSE(entry(*s, b));
    EXPECT_EQ(*State::unify(*s, var(b), var(a)), *s);

    // A type that `a` had moves to `b` when they are joined.
    auto typed = State::matches(State{}, var(a), Sym("User"));
    auto joined = State::unify(*typed, var(a), var(b));
    ASSERT_TRUE(joined);
    EXPECT_EQ(*entry(*joined, b)->type(), Sym("User"));
    // ... and must agree with a type that `b` already had.
    auto both = State::matches(*typed, var(b), Sym("Org"));
    EXPECT_FALSE(State::unify(*both, var(a), var(b)));
}

// Two variables joined through chains: the end of the left one's chain comes to point at the end of the
// right one's, and only that end's type moves over; the types met on the way stay where they are.
TEST(QeUnify, VariablesJoinAtTheEndsOfTheirChains) {
    const Sym user("User"), org("Org");
    struct Case {
        const char* name;
        // The entries of `c` (the end of `a`'s chain) and of `b` before the join; none when missing.
        std::optional<Substitution> c, b;
        bool ok;
        // What `b` holds afterwards.
        std::optional<Substitution> b_after;
    };
    const Substitution untyped{std::nullopt, std::nullopt};
    const Substitution typed_user{std::nullopt, user};
    const Case cases[] = {
        {"neither has an entry", std::nullopt, std::nullopt, true, std::nullopt},
        {"a type, to a variable without an entry", typed_user, std::nullopt, true, typed_user},
        {"a type, to an entry without one", typed_user, untyped, true, typed_user},
        {"a type, to the same type", typed_user, typed_user, true, typed_user},
        {"a type, to another type", typed_user, Substitution{std::nullopt, org}, false, std::nullopt},
        {"no type, to a type", untyped, typed_user, true, typed_user},
    };
    for (const auto& c : cases) {
        Nom a("a"), m("m"), c_end("c"), b("b");
        State s;
        // `a` reaches `c` through `m`, which has a type of its own.
        s.sub.set(a, Substitution{var(m), std::nullopt});
        s.sub.set(m, Substitution{var(c_end), org});
        if (c.c)
            s.sub.set(c_end, *c.c);
        if (c.b)
            s.sub.set(b, *c.b);
        const State before = s;
        State joined = s;
        ASSERT_EQ(joined.unify_in_place(var(a), var(b)), c.ok) << c.name;
        EXPECT_EQ(s, before) << c.name << ": the copy that was joined shares nothing that changed";
        if (!c.ok)
            continue;
        EXPECT_EQ(*entry(joined, a), (Substitution{var(m), std::nullopt})) << c.name;
        EXPECT_EQ(*entry(joined, m), (Substitution{var(c_end), org})) << c.name;
        EXPECT_EQ(*entry(joined, c_end), (Substitution{var(b), std::nullopt})) << c.name;
        const Substitution* after = entry(joined, b);
        ASSERT_EQ(after != nullptr, c.b_after.has_value()) << c.name;
        if (after) {
            EXPECT_EQ(*after, *c.b_after) << c.name;
        }
    }
}

TEST(QeUnify, TypeTests) {
    Nom x("x");
    auto s = State::matches(State{}, var(x), Sym("User"));
    ASSERT_TRUE(s);
    EXPECT_EQ(*entry(*s, x)->type(), Sym("User"));
    EXPECT_FALSE(State::matches(*s, var(x), Sym("Org")));
    EXPECT_TRUE(State::unify(*s, var(x), lit("User", "alice")));
    EXPECT_FALSE(State::unify(*s, var(x), lit("Org", "acme")));

    struct Case {
        Val value;
        const char* type;
        bool ok;
    };
    const Case cases[] = {
        {Val::current_unix_time(), "Integer", true},
        {num(3), "Integer", true},
        {num(3), "Boolean", false},
        {Val::boolean(true), "Boolean", true},
        {str("a"), "String", true},
        {str("a"), "Integer", false},
        {lit("Integer", "1"), "Integer", true}, // through the class-tag rule
        {lit("User", "1"), "User", true},
        {Val::bind_param(Sym("User"), "u"), "User", true},
        {Val::bind_param(Sym("User"), "u"), "Org", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(State::matches(State{}, c.value, Sym(c.type)).has_value(), c.ok)
            << debug(c.value) << " " << c.type;
}

TEST(QeUnify, BindParamsAreNeverBound) {
    Val p = Val::bind_param(Sym("Integer"), "limit");
    auto s = State::unify(State{}, num(5), p);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->comparisons.size(), 1u);
    EXPECT_EQ(s->comparisons[0], (Comparison{num(5), Op::EqualTo, p}));
    // The parameter is the right side whichever side it was given on.
    auto t = State::unify(State{}, p, num(5));
    EXPECT_EQ(t->comparisons[0], (Comparison{num(5), Op::EqualTo, p}));
    EXPECT_FALSE(State::unify(State{}, str("five"), p));
}

TEST(QeUnify, Comparisons) {
    Nom x("x");
    auto ne = State::compare(State{}, num(1), Op::NotEqualTo, str("1"));
    ASSERT_TRUE(ne);
    EXPECT_EQ(ne->comparisons.size(), 1u);
    EXPECT_FALSE(State::compare(State{}, num(1), Op::LessThan, str("1")));
    auto gt = State::compare(State{}, var(x), Op::GreaterThan, num(3));
    ASSERT_TRUE(gt);
    EXPECT_EQ(*entry(*gt, x)->type(), Sym("Integer"));
    // The values are recorded as given, not resolved.
    auto bound = State::unify(State{}, var(x), num(5));
    auto rec = State::compare(*bound, var(x), Op::LessThan, num(9));
    EXPECT_EQ(rec->comparisons[0].left, var(x));
}

TEST(QeUnify, Resolution) {
    Nom a("a"), b("b"), c("c");
    State s;
    s.sub.set(a, Substitution{var(b), Sym("T1")});
    s.sub.set(b, Substitution{var(c), Sym("T2")});
    s.sub.set(c, Substitution{str("v"), std::nullopt});
    auto r = stream::resolve_val(s.sub, a);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->val(), str("v"));
    EXPECT_EQ(*r->type(), Sym("T2")) << "the type nearest the terminal";
    Nom d("d"), e("e");
    s.sub.set(d, Substitution{var(e), std::nullopt});
    s.sub.set(e, Substitution{str("w"), std::nullopt});
    EXPECT_EQ(*stream::resolve_type(s.sub, var(d)), Sym("String"));
    EXPECT_FALSE(stream::resolve_type(s.sub, var(Nom("unknown"))));
}

TEST(QeUnify, Merge) {
    Nom x("x"), y("y");
    auto a = State::unify(State{}, var(x), num(1));
    EXPECT_EQ(*State::merge(*a, State{}), *a);

    auto b = State::unify(State{}, var(x), num(2));
    EXPECT_FALSE(State::merge(*a, *b));

    auto c1 = State::compare(*a, var(x), Op::LessThan, num(9));
    auto c2 = State::compare(State{}, var(y), Op::GreaterThan, num(0));
    auto m = State::merge(*c1, *c2);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->comparisons.size(), 2u);
    EXPECT_EQ(m->comparisons[0].left, var(x));
    EXPECT_EQ(m->comparisons[1].left, var(y));
}

// A merge gives what unifying the other state's entries one by one gives, whether a variable is new to
// the state or already bound there, and leaves a fact list that it shares with another state as it was.
TEST(QeUnify, MergeAgreesWithUnifyingEachEntry) {
    Nom x("x"), y("y"), z("z");
    const Sym user("User"), org("Org");
    const Substitution typed_user{std::nullopt, user};
    struct Case {
        const char* name;
        // What the state holds of `x` before the merge (nothing when empty).
        std::optional<Substitution> before;
        // What the merged state holds of `x`.
        Substitution imposed;
    };
    const Case cases[] = {
        {"new, a value", std::nullopt, Substitution{num(1), std::nullopt}},
        {"new, a type", std::nullopt, typed_user},
        {"new, a literal of its type", std::nullopt, Substitution{lit("User", "a"), user}},
        {"new, a literal of another type", std::nullopt, Substitution{lit("Org", "a"), user}},
        {"new, another variable", std::nullopt, Substitution{var(y), std::nullopt}},
        {"new, a text", std::nullopt, Substitution{str("t"), std::nullopt}},
        {"bound, the same value", Substitution{num(1), std::nullopt}, Substitution{num(1), std::nullopt}},
        {"bound, another value", Substitution{num(1), std::nullopt}, Substitution{num(2), std::nullopt}},
        {"typed, a value of that type", typed_user, Substitution{lit("User", "a"), std::nullopt}},
        {"typed, a value of another type", typed_user, Substitution{lit("Org", "a"), std::nullopt}},
        {"typed, another type", typed_user, Substitution{std::nullopt, org}},
        {"joined, a value", Substitution{var(z), std::nullopt}, Substitution{num(3), std::nullopt}},
    };
    for (const auto& c : cases) {
        State into;
        if (c.before)
            into.sub.set(x, *c.before);
        const Nom w("w");
        into.sub.set(w, Substitution{num(0), std::nullopt});
        into.facts.push_back(PendingFact{{}, std::nullopt, {w}, Sym("q")});
        State other;
        other.sub.set(x, c.imposed);
        other.facts.push_back(PendingFact{{}, std::nullopt, {x}, Sym("p")});
        const State kept = other;

        State expected = into;
        const bool expected_ok = expected.unify_vals_in_place(c.imposed, x);
        State merged = into;
        ASSERT_EQ(merged.merge_in_place(other), expected_ok) << c.name;
        if (!expected_ok)
            continue;
        expected.facts.push_back(other.facts[0]);
        EXPECT_EQ(merged, expected) << c.name;
        EXPECT_EQ(other, kept) << c.name << ": the merged state's facts are its own";
    }
}

// Merging an answer through a renaming gives the state that merging its renamed copy gives, contradictions
// included, and makes the new variables in the same order, even past a contradiction (the renaming goes on
// to the entry's other answers). In the first answer two variables share the text `v`, and the one that `p`
// is bound to is met (and made) first, though it was created second. In the second every text differs, so
// it is merged entry by entry as it is renamed, and it fails at its last entry, before its fact's `w`.
TEST(QeUnify, MergeRenamedAgreesWithMergingTheRenamedCopy) {
    Nom p("p"), v1("v"), v2("v"), b("b"), u("u"), w("w");
    State shared_text;
    shared_text.sub.set(p, Substitution{var(v2), std::nullopt});
    shared_text.sub.set(v1, Substitution{num(1), std::nullopt});
    shared_text.sub.set(v2, Substitution{std::nullopt, Sym("User")});
    shared_text.sub.set(b, Substitution{num(1), std::nullopt});
    shared_text.facts.push_back(PendingFact{{}, std::nullopt, {p, v1, v2, b}, Sym("f")});
    shared_text.comparisons.push_back(Comparison{var(b), Op::LessThan, num(5)});
    State own_texts;
    own_texts.sub.set(p, Substitution{var(u), std::nullopt});
    own_texts.sub.set(u, Substitution{std::nullopt, Sym("User")});
    own_texts.facts.push_back(PendingFact{{}, std::nullopt, {p, u, w}, Sym("f")});

    // The ranks by creation of the answer's new variables and of one made after them.
    const std::vector<Nom> vars{v2, v1, b, u, w};
    const auto creation_ranks = [&](Renaming& r) {
        std::vector<std::uint64_t> serials{r.rename(Nom("later")).serial()};
        for (const auto& x : vars)
            serials.push_back(r.rename(x).serial());
        std::vector<std::size_t> ranks(serials.size());
        for (std::size_t i = 0; i < serials.size(); ++i)
            ranks[i] = static_cast<std::size_t>(std::count_if(
                serials.begin(), serials.end(), [&](std::uint64_t s) { return s < serials[i]; }));
        return ranks;
    };

    State bound;
    // `v` and `u` then hold an Org and cannot be a User.
    bound.sub.set(p, Substitution{lit("Org", "o"), std::nullopt});
    const State targets[] = {State{}, bound};
    for (const State* answer : {&shared_text, &own_texts}) {
        for (const auto& target : targets) {
            Renaming fused, copied;
            fused.keep(p);
            copied.keep(p);
            State a = target;
            State c = target;
            const bool fused_ok = a.merge_renamed_in_place(*answer, fused);
            ASSERT_EQ(fused_ok, c.merge_in_place(answer->rename_vars(copied))) << display(target);
            EXPECT_EQ(fused_ok, target.sub.empty());
            if (fused_ok) {
                EXPECT_EQ(display(a), display(c));
            }
            EXPECT_EQ(creation_ranks(fused), creation_ranks(copied)) << display(*answer) << display(target);
            EXPECT_LT(fused.rename(v2), fused.rename(v1));
            EXPECT_LT(copied.rename(v2), copied.rename(v1));
        }
    }
}

TEST(QeUnify, EqualityIgnoresSourcesAndHashAgrees) {
    Nom x("x");
    State a, b;
    a.facts.push_back(PendingFact{zarn_ast::SourceInfo::test(), std::nullopt, {x}, Sym("p")});
    b.facts.push_back(
        PendingFact{zarn_ast::SourceInfo::ffi(), zarn_core::bindings::FactSource::tabled(), {x}, Sym("p")});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // Same name, another variable: a different state.
    State c;
    c.facts.push_back(PendingFact{{}, std::nullopt, {Nom("x")}, Sym("p")});
    EXPECT_FALSE(a == c);
    EXPECT_NE(a.hash(), c.hash());
}

TEST(QeUnify, EntriesTellMissingValuesAndTypesFromEveryOther) {
    Nom x("x"), n("n");
    struct Case {
        const char* name;
        Substitution a, b;
        bool equal;
    };
    const Case cases[] = {
        {"both empty", Substitution{}, Substitution{std::nullopt, std::nullopt}, true},
        {"no value and zero", Substitution{}, Substitution{num(0), std::nullopt}, false},
        {"no value and false", Substitution{}, Substitution{Val::boolean(false), std::nullopt}, false},
        {"no type and the empty name", Substitution{}, Substitution{std::nullopt, Sym("")}, false},
        {"same value and type", Substitution{var(x), Sym("User")}, Substitution{var(x), Sym("User")}, true},
        {"a type only on one side", Substitution{var(x), Sym("User")}, Substitution{var(x), std::nullopt},
         false},
        {"a value only on one side", Substitution{str("a"), Sym("String")},
         Substitution{std::nullopt, Sym("String")}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        State sa, sb;
        sa.sub.set(n, c.a);
        sb.sub.set(n, c.b);
        EXPECT_EQ(sa == sb, c.equal) << c.name;
        EXPECT_EQ(sa.hash() == sb.hash(), c.equal) << c.name;
    }

    // Taking the value out leaves the entry without one and keeps its type.
    Substitution e{lit("User", "a"), Sym("User")};
    EXPECT_EQ(e.take_val(), lit("User", "a"));
    EXPECT_FALSE(e.val());
    EXPECT_FALSE(e.take_val());
    EXPECT_EQ(e, (Substitution{std::nullopt, Sym("User")}));
}

TEST(QeUnify, CopiesAreIndependent) {
    Nom x("x");
    auto base = State::matches(State{}, var(x), Sym("User"));
    State copy = *base;
    ASSERT_TRUE(copy.unify_in_place(var(x), lit("User", "a")));
    EXPECT_FALSE(entry(*base, x)->val()) << "changing a copy must not change the original";
}

TEST(QeUnify, RenameGivesFreshVariablesConsistently) {
    Nom x("x"), y("y");
    auto s = State::unify(State{}, var(x), var(y));
    s->facts.push_back(PendingFact{{}, std::nullopt, {x, y, x}, Sym("p")});
    Renaming table;
    State r = s->rename_vars(table);
    const auto& args = r.facts[0].args;
    EXPECT_EQ(args[0], args[2]);
    EXPECT_FALSE(args[0] == x);
    EXPECT_EQ(args[0].name(), "x");
    EXPECT_EQ(*r.sub.find(args[0])->val(), var(args[1]));
}

TEST(QeUnify, LargeSubstitutionMapsStaySortedAndIndependent) {
    std::vector<Nom> vars;
    for (int i = 0; i < 500; ++i)
        vars.emplace_back(fmt::format("v{:03}", (i * 37) % 500));
    State s;
    for (std::size_t i = 0; i < vars.size(); ++i)
        s.sub.set(vars[i], Substitution{num(static_cast<std::int64_t>(i)), std::nullopt});
    State copy = s;
    ASSERT_TRUE(copy.unify_in_place(var(vars[7]), num(7)));
    copy.sub.set(Nom("extra"), Substitution{std::nullopt, Sym("User")});
    EXPECT_FALSE(copy.unify_in_place(var(vars[9]), num(10)));

    EXPECT_EQ(s.sub.size(), 500u);
    EXPECT_FALSE(s.sub.find(Nom("extra")));
    EXPECT_TRUE(std::is_sorted(s.sub.begin(), s.sub.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    for (std::size_t i = 0; i < vars.size(); ++i)
        ASSERT_EQ(*s.sub.find(vars[i])->val(), num(static_cast<std::int64_t>(i)));

    for (std::size_t i = 0; i < vars.size(); i += 2)
        ASSERT_TRUE(s.sub.erase(vars[i]));
    EXPECT_EQ(s.sub.size(), 250u);
    EXPECT_FALSE(s.sub.find(vars[0]));
    s.sub.retain([](const SubMap::Entry& e) { return *e.second.val()->as_num() % 3 == 1; });
    std::size_t n = 0;
    for (const auto& [k, v] : s.sub) {
        EXPECT_EQ(*v.val()->as_num() % 3, 1);
        ++n;
    }
    EXPECT_EQ(n, s.sub.size());
    EXPECT_EQ(copy.sub.size(), 501u) << "the copy kept its own entries";
}

// Maps that grow one entry at a time, in an order that inserts at the front, middle and end of their chunks,
// against a model: copies taken along the way keep their entries while the original grows past a chunk's
// room and past a split, and erasing or thinning either side leaves the other as it was.
TEST(QeUnify, GrowingMapsMatchAModelAcrossCopies) {
    using Model = std::map<std::string, std::int64_t>;
    auto check = [](const State& s, const Model& model, const std::vector<Nom>& vars) {
        ASSERT_EQ(s.sub.size(), model.size());
        ASSERT_TRUE(std::is_sorted(s.sub.begin(), s.sub.end(),
                                   [](const auto& a, const auto& b) { return a.first < b.first; }));
        for (const auto& n : vars) {
            const auto it = model.find(n.name());
            const Substitution* e = s.sub.find(n);
            if (it == model.end()) {
                ASSERT_FALSE(e) << n.name();
            } else {
                ASSERT_TRUE(e) << n.name();
                ASSERT_EQ(*e->val(), num(it->second)) << n.name();
            }
        }
    };
    std::vector<Nom> vars;
    for (int i = 0; i < 150; ++i)
        vars.emplace_back(fmt::format("v{:03}", (i * 61) % 150));
    State s;
    Model model;
    std::vector<std::pair<State, Model>> copies;
    for (std::size_t i = 0; i < vars.size(); ++i) {
        ASSERT_TRUE(s.unify_in_place(var(vars[i]), num(static_cast<std::int64_t>(i))));
        model[vars[i].name()] = static_cast<std::int64_t>(i);
        if (i == 3 || i == 15 || i == 16 || i == 40 || i == 64 || i == 65 || i == 120)
            copies.emplace_back(s, model);
    }
    check(s, model, vars);
    for (const auto& [copy, at] : copies)
        check(copy, at, vars);

    // Changes to a copy of a one-chunk map, then to the original it shares the chunk with.
    auto& [small, small_model] = copies[1];
    State other = small;
    const Model other_model = small_model;
    for (std::size_t i = 0; i < vars.size(); i += 3) {
        if (small.sub.erase(vars[i]))
            small_model.erase(vars[i].name());
    }
    check(small, small_model, vars);
    check(other, other_model, vars);
    State thinned = other;
    thinned.sub.retain([](const SubMap::Entry& e) { return *e.second.val()->as_num() % 2 == 0; });
    Model thinned_model;
    for (const auto& [k, v] : other_model) {
        if (v % 2 == 0)
            thinned_model[k] = v;
    }
    check(thinned, thinned_model, vars);
    check(other, other_model, vars);
    other.sub.retain([](const SubMap::Entry&) { return false; });
    EXPECT_TRUE(other.sub.empty());
    check(thinned, thinned_model, vars);
}

// A lookup in a chunk of every size up to three scan steps and a rest: each entry is found where it stands,
// and a variable of the same text without an entry is not.
TEST(QeUnify, LookupsFindEveryPositionOfAChunk) {
    for (std::size_t size = 0; size <= 13; ++size) {
        State s;
        std::vector<Nom> vars;
        for (std::size_t i = 0; i < size; ++i) {
            vars.emplace_back(fmt::format("v{:02}", i));
            s.sub.set(vars.back(), Substitution{num(static_cast<std::int64_t>(i)), std::nullopt});
        }
        for (std::size_t i = 0; i < size; ++i) {
            const Substitution* e = s.sub.find(vars[i]);
            ASSERT_TRUE(e && e->val()) << "size " << size << ", entry " << i;
            EXPECT_EQ(*e->val(), num(static_cast<std::int64_t>(i))) << "size " << size << ", entry " << i;
        }
        EXPECT_FALSE(s.sub.find(Nom("v00"))) << "size " << size;
    }
}

// Variables whose texts tell them apart late or not at all (one text for all, a long common prefix, a
// common prefix of exactly eight bytes) are ordered by their identity past the text: each is found again by
// the search that also places new entries, so adding it a second time changes nothing, and writes through
// the found entry of a map that shares its chunks leave the other map as it was. Past 64 entries the map
// splits into several chunks.
TEST(QeUnify, EntriesOfVariablesWithCommonTextsAreFoundAgain) {
    const std::vector<std::string> patterns = {"x", "resource_{:03}", "resource{:03}", "v{:03}"};
    for (const std::size_t count : {std::size_t{40}, std::size_t{150}}) {
        for (const auto& pattern : patterns) {
            const std::string what = fmt::format("{} variables of \"{}\"", count, pattern);
            std::vector<Nom> vars;
            for (std::size_t i = 0; i < count; ++i)
                vars.emplace_back(fmt::format(fmt::runtime(pattern), i));
            State s;
            State half;
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t i = (k * 37) % count;
                Substitution* added = s.sub.add(vars[i]);
                ASSERT_TRUE(added) << what << ", variable " << i;
                *added = Substitution{num(static_cast<std::int64_t>(i)), std::nullopt};
                if (k == count / 2)
                    half = s;
            }
            State copy = s;
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_FALSE(copy.sub.add(vars[i])) << what << ", variable " << i;
                const Substitution* e = copy.sub.find(vars[i]);
                ASSERT_TRUE(e) << what << ", variable " << i;
                copy.sub.found_entry(vars[i], e).set_type(Sym("T"));
                ASSERT_EQ(*copy.sub.entry(vars[i]).val(), num(static_cast<std::int64_t>(i))) << what;
            }
            ASSERT_EQ(copy.sub.size(), count) << what;
            EXPECT_TRUE(std::is_sorted(copy.sub.begin(), copy.sub.end(), [](const auto& a, const auto& b) {
                return a.first < b.first;
            })) << what;
            for (const auto& [n, e] : s.sub)
                ASSERT_FALSE(e.type()) << what << ": the original saw the copy's write";
            for (const auto& [n, e] : copy.sub)
                ASSERT_TRUE(e.type()) << what;
            EXPECT_EQ(half.sub.size(), count / 2 + 1) << what;
        }
    }
}

// Many states branched from one another, each changed in a few entries by every kind of write (an entry
// set, added or erased, a type filled in through the terminal entry, thinning, compacting), with originals
// dropped before and after their branches, against a model per state. The values are counted texts, so
// an entry that a branch writes or drops without holding it shows up as a wrong value here, or as a
// double free or a leak under the sanitizers.
TEST(QeUnify, BranchesChangingFewEntriesMatchAModel) {
    using Model = std::map<std::string, Substitution>;
    auto check = [](const State& s, const Model& model, const std::vector<Nom>& vars, std::size_t step) {
        ASSERT_EQ(s.sub.size(), model.size()) << "step " << step;
        auto it = model.begin();
        for (const auto& [n, e] : s.sub) {
            ASSERT_EQ(n.name(), it->first) << "step " << step;
            ASSERT_EQ(e, it->second) << "step " << step << ", " << n.name();
            ++it;
        }
        for (const auto& n : vars) {
            const auto m = model.find(n.name());
            const Substitution* e = s.sub.find(n);
            ASSERT_EQ(e != nullptr, m != model.end()) << "step " << step << ", " << n.name();
            if (e) {
                ASSERT_EQ(*e, m->second) << "step " << step << ", " << n.name();
            }
        }
    };
    std::vector<Nom> vars;
    for (int i = 0; i < 90; ++i)
        vars.emplace_back(fmt::format("v{:02}", i));
    const Sym type("T");
    std::vector<std::pair<State, Model>> states(1);
    std::uint64_t rng = 12345;
    auto next = [&](std::uint64_t bound) {
        rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
        return (rng >> 33) % bound;
    };
    for (std::size_t step = 0; step < 6000; ++step) {
        // Small states mostly, so that branches borrow; now and then one grows past a chunk's room.
        const std::uint64_t spread = step % 1000 < 900 ? 12 : vars.size();
        auto& [s, model] = states[next(states.size())];
        const Nom& n = vars[next(spread)];
        switch (next(8)) {
        case 0:
        case 1: {
            Substitution e{str(fmt::format("s{}", step)), std::nullopt};
            model[n.name()] = e;
            s.sub.set(n, e);
            break;
        }
        case 2:
            EXPECT_EQ(s.sub.erase(n), model.erase(n.name()) == 1) << "step " << step;
            break;
        case 3: {
            // A variable without a value takes the type where its entry stands, or in a new one.
            const auto m = model.find(n.name());
            if (m != model.end() && m->second.val())
                break;
            ASSERT_TRUE(s.matches_in_place(var(n), type)) << "step " << step;
            model[n.name()].set_type(type);
            break;
        }
        case 4:
            if (next(4) == 0) {
                const int keep = static_cast<int>(next(3));
                s.sub.retain([&](const SubMap::Entry& e) { return e.first.name().back() % 3 != keep; });
                std::erase_if(model, [&](const auto& kv) { return kv.first.back() % 3 == keep; });
            } else {
                s.sub.compact();
            }
            break;
        case 5:
        case 6:
            if (states.size() < 12)
                states.push_back(std::pair(State(s), Model(model)));
            break;
        case 7:
            if (states.size() > 1)
                states.erase(states.begin() + static_cast<std::ptrdiff_t>(next(states.size())));
            break;
        }
        for (const auto& [t, m] : states)
            check(t, m, vars, step);
        if (HasFatalFailure())
            return;
    }
}
