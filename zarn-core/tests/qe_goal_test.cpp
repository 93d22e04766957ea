// Goal combinators and deep goal trees.

#include <gtest/gtest.h>

#include "qe_support.hpp"

using namespace qe_test;

namespace {

// Only the predicate is filled in, because `shape` prints nothing else of a fact.
GoalPtr leaf(const char* name) {
    return Goal::make(goals::Fact{{}, {}, Sym(name), {}});
}
// Building the node directly skips the simplification in `Goal::or_`, so a test can pass in forms
// such as an `Or` with a single alternative.
GoalPtr or_of(std::vector<GoalPtr> alts) {
    return Goal::make(goals::Or{std::move(alts)});
}
GoalPtr and_of(GoalPtr l, GoalPtr r) {
    return Goal::make(goals::And{std::move(l), std::move(r)});
}

// Fact goals print with their predicate; everything else as its debug form.
std::string shape(const GoalPtr& g) {
    // This recurses once per nested `And` or `Or`, so use it on small trees only, not on the deep
    // ones built below.
    if (const auto* f = g->get<goals::Fact>())
        return f->predicate.text();
    if (const auto* a = g->get<goals::And>())
        return "And(" + shape(a->left) + ", " + shape(a->right) + ")";
    if (const auto* o = g->get<goals::Or>()) {
        std::string out = "Or(";
        for (std::size_t i = 0; i < o->goals.size(); ++i)
            out += (i ? ", " : "") + shape(o->goals[i]);
        return out + ")";
    }
    return goal::debug(*g);
}

} // namespace

TEST(QeGoal, AndSimplifies) {
    auto x = leaf("x");
    auto y = leaf("y");
    EXPECT_EQ(shape(Goal::and_(Goal::fail(), Goal::pass())), "Fail");
    EXPECT_EQ(shape(Goal::and_(Goal::pass(), Goal::fail())), "Fail");
    EXPECT_EQ(shape(Goal::and_(x, Goal::fail())), "Fail");
    EXPECT_EQ(shape(Goal::and_(Goal::pass(), Goal::pass())), "Pass");
    // Comparing the pointers checks that the same node comes back, not an equal copy.
    EXPECT_EQ(Goal::and_(Goal::pass(), x), x);
    EXPECT_EQ(Goal::and_(x, Goal::pass()), x);
    EXPECT_EQ(shape(Goal::and_(Goal::and_(x, y), x)), "And(And(x, y), x)") << "never flattened";
}

TEST(QeGoal, OrSimplifiesAndFlattens) {
    auto a = leaf("a"), b = leaf("b"), c = leaf("c");
    struct Case {
        GoalPtr got;
        const char* want;
    };
    // `Fail` drops out, `Pass` replaces the whole `Or`, and a nested `Or` on either side is
    // spliced in with its order kept. An `And` stays whole as one alternative.
    const Case cases[] = {
        {Goal::or_(Goal::fail(), Goal::fail()), "Fail"},
        {Goal::or_(Goal::pass(), Goal::fail()), "Pass"},
        {Goal::or_(Goal::fail(), Goal::pass()), "Pass"},
        {Goal::or_(a, Goal::pass()), "Pass"},
        {Goal::or_(Goal::fail(), a), "a"},
        {Goal::or_(or_of({a, b}), or_of({c})), "Or(a, b, c)"},
        {Goal::or_(a, or_of({b, c})), "Or(a, b, c)"},
        {Goal::or_(or_of({a}), b), "Or(a, b)"},
        {Goal::or_(a, b), "Or(a, b)"},
        {Goal::or_(and_of(a, b), c), "Or(And(a, b), c)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shape(c.got), c.want);
}

// Plain nested destructors would use stack for each of the 300,000 levels, so every kind of link
// between goals gets its own chain here.
TEST(QeGoal, DeepTreesAreDestroyedWithoutRecursion) {
    GoalPtr g = Goal::pass();
    for (int i = 0; i < 300'000; ++i)
        g = and_of(leaf("x"), g);
    g.reset(); // must not overflow the stack
    GoalPtr n = Goal::fail();
    for (int i = 0; i < 300'000; ++i)
        n = Goal::make(goals::Not{{}, {}, n});
    n.reset();
    GoalPtr o = Goal::fail();
    // Each round adds two levels, an `Or` and the `And` inside it, so the chain alternates between
    // a list of alternatives and a left operand.
    for (int i = 0; i < 300'000; ++i)
        o = Goal::make(goals::Or{{leaf("x"), and_of(o, leaf("y"))}});
    o.reset();
    // A deep tree that another holder keeps is left to it, and taken apart when it lets go.
    GoalPtr kept = Goal::pass();
    for (int i = 0; i < 300'000; ++i)
        kept = and_of(leaf("x"), kept);
    // The top node of `kept` now has two owners, the local variable and the `And` under `outer`.
    GoalPtr outer = Goal::make(goals::Not{{}, {}, and_of(leaf("y"), kept)});
    outer.reset();
    // A count of one shows that `outer` gave up its share.
    EXPECT_EQ(kept.use_count(), 1);
    kept.reset();
    SUCCEED();
}
