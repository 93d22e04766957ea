// Trees nested hundreds of thousands of levels deep: nothing may recurse per level on the native stack.
#include "model_builders.hpp"

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/visitor.hpp"

#include <gtest/gtest.h>

using namespace zarn_ast;
using namespace zarn_ast::test;

namespace {

constexpr std::size_t depth = 200'000;

// not (not (... g(x) ...)), built bottom-up.
Ast<Expression> deep_not(std::size_t levels) {
    auto e = call("g", {var("x")});
    for (std::size_t i = 0; i < levels; ++i) {
        e = not_(std::move(e));
    }
    return e;
}

// g(x) and (g(x) and (...)): every level needs parentheses when printed.
Ast<Expression> deep_and_of_or(std::size_t levels) {
    auto e = call("g", {var("x")});
    for (std::size_t i = 0; i < levels; ++i) {
        e = and_(call("h"), or_(std::move(e), boolean(false)));
    }
    return e;
}

struct CountingVisitor : Visitor<CountingVisitor> {
    std::size_t expressions = 0;
    std::size_t variables = 0;
    void visit_expression(const Ast<Expression>& e) {
        ++expressions;
        visitor::walk_expression(*this, e);
    }
    void visit_variable(const Ast<Symbol>&) { ++variables; }
};

} // namespace

TEST(DeepTree, DestroysWithoutRecursion) {
    auto e = deep_not(depth);
    e = boolean(true); // drops the whole chain
    // A shared subtree survives the release of one of its owners.
    auto shared = deep_not(depth);
    { auto other = and_(shared, shared); }
    EXPECT_EQ(shared->kind(), Expression::Kind::Not);
}

TEST(DeepTree, PrintsComparesHashesAndCollects) {
    auto e = deep_not(depth);
    std::string text = formatting::display(*e);
    EXPECT_EQ(text.size(), depth * 4 + 4);
    EXPECT_EQ(text.substr(text.size() - 12), "not not g(x)");

    auto nested = deep_and_of_or(depth / 4);
    std::string printed = formatting::display(*nested);
    EXPECT_EQ(printed.substr(0, 14), "h() and (h() a");
    Rule r = rule("f", {param(var("x"))}, nested);
    // The multi-line form stops indenting at 32 levels, so its size stays linear in the depth.
    std::string multiline = r.to_string_multiline();
    std::size_t widest = 0;
    for (std::size_t at = 0; (at = multiline.find('\n', at)) != std::string::npos; ++at) {
        widest = std::max(widest, multiline.find_first_not_of(' ', at + 1) - at - 1);
    }
    EXPECT_EQ(widest, 32u * 4);
    EXPECT_LT(multiline.size(), printed.size() * 80);

    auto twin = deep_not(depth);
    EXPECT_EQ(*e, *twin);
    EXPECT_EQ(std::hash<Expression>{}(*e), std::hash<Expression>{}(*twin));
    EXPECT_NE(*e, *deep_not(depth - 1));

    EXPECT_EQ(rules::deduped_vars(e).size(), 1u);
    EXPECT_EQ(r.all_vars().size(), 2u);
}

TEST(DeepTree, VisitorDefaultWalk) {
    CountingVisitor v;
    v.visit_rule(rule("f", {param(var("x"))}, deep_not(depth)));
    EXPECT_EQ(v.expressions, depth + 1);
    EXPECT_EQ(v.variables, 2u);
}
