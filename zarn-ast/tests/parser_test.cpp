/*
 * Checks what a parse of policy text yields: which lines come out, how bodies group, which part of
 * the text a node spans, and what it prints back to. A test usually sends text through parse_ok,
 * picks the rule or block with only_rule or only_block, and compares it by shape, span_of or the
 * formatter. The two pickers return references into the vector of lines, so that vector has to
 * stay alive while the result is read. A helper that finds something wrong records a failure and
 * returns an empty value, and the test goes on. The DeepNesting tests call parse_lines themselves
 * and build trees 150,000 levels deep.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"

namespace zarn_ast::parser {
namespace {

using formatting::to_zarn;
using terms::Expression;
using terms::Value;

// A failed parse gives an empty vector after a non-fatal failure, so callers that index the lines
// check their number first. The conditional in the message keeps error() from being read on a
// result that holds lines.
std::vector<Line> parse_ok(std::string_view text) {
    auto result = parse_lines(Source{std::string(text), std::nullopt});
    EXPECT_TRUE(result.has_value()) << text << "\n" << (result ? "" : result.error().kind.debug());
    return result ? std::move(*result) : std::vector<Line>{};
}

// The reference points into `lines`, so the caller keeps the vector in a variable, or finishes
// with the rule inside the same full expression. On failure it refers to a static empty rule,
// which stays valid after the return.
const Rule& only_rule(const std::vector<Line>& lines) {
    static const Rule none;
    if (lines.size() != 1 || !lines[0].get_if<Rule>()) {
        ADD_FAILURE() << "expected one rule line";
        return none;
    }
    return *lines[0].get_if<Rule>();
}

// Works like only_rule: the block belongs to `lines`, and a wrong number or kind of line gives a
// static empty block.
const ResourceBlock& only_block(const std::vector<Line>& lines) {
    static const ResourceBlock none;
    if (lines.size() != 1 || !lines[0].get_if<ResourceBlock>()) {
        ADD_FAILURE() << "expected one resource block";
        return none;
    }
    return *lines[0].get_if<ResourceBlock>();
}

// The body with every `and`, `or` and `not` in parentheses, to show how it groups.
std::string shape(const Expression& e) {
    // Calls itself for the operands, one stack frame per level, so it suits the short bodies
    // compared here and not the trees of the DeepNesting tests.
    if (const auto* x = std::get_if<Expression::Or>(&e.value)) {
        return "(" + shape(*x->left) + " or " + shape(*x->right) + ")";
    }
    if (const auto* x = std::get_if<Expression::And>(&e.value)) {
        return "(" + shape(*x->left) + " and " + shape(*x->right) + ")";
    }
    if (const auto* x = std::get_if<Expression::Not>(&e.value)) {
        return "(not " + shape(*x->operand) + ")";
    }
    // Calls, comparisons, `in`, `matches` and plain terms go to the formatter and gain no
    // parentheses, so `not x = 1` shows as `(not x = 1)`.
    return to_zarn(e);
}

// Offsets into the parsed text, with the end exclusive: the head of `f(x);` is {0, 4}, which
// leaves out the semicolon. A missing span is recorded as a failure and gives {0, 0}.
std::pair<std::size_t, std::size_t> span_of(const SourceInfo& info) {
    const auto* span = info.span();
    if (!span) {
        ADD_FAILURE() << "no parser span";
        return {0, 0};
    }
    return {span->left, span->right};
}
using Span = std::pair<std::size_t, std::size_t>;

// Uses parse_lines directly because parse_ok returns an empty vector for a failure too, and here
// an empty result has to come from a successful parse.
TEST(Parser, EmptyAndCommentOnlyTextsHaveNoLines) {
    for (const char* text : {"", "   \n\t", "# nothing here\n  # still nothing"}) {
        auto result = parse_lines(Source{text, std::nullopt});
        ASSERT_TRUE(result.has_value()) << text;
        EXPECT_TRUE(result->empty()) << text;
    }
}

// `and` binds tighter than `or`, and `not` tighter than `and`, while a comparison stays whole
// under `not`. Chains differ in direction: `a and b and c` groups to the right, `a or b or c` to
// the left.
TEST(Parser, BodiesGroupByLevel) {
    struct Case {
        std::string text;
        std::string shape;
    };
    // Some texts print differently from how they were written: a trailing or doubled comma in a
    // list adds no element, so `[1,, 2]` prints as `[1, 2]`, and `+1` prints as `1`.
    const std::vector<Case> cases = {
        {"f(x) if a(x) or b(x) and c(x);", "(a(x) or (b(x) and c(x)))"},
        {"f(x) if a(x) and b(x) and c(x);", "(a(x) and (b(x) and c(x)))"},
        {"f(x) if a(x) or b(x) or c(x);", "((a(x) or b(x)) or c(x))"},
        {"f(x) if (a(x) or b(x)) and c(x);", "((a(x) or b(x)) and c(x))"},
        {"f(x) if not x = 1;", "(not x = 1)"},
        {"f(x) if not f(x) and g(x);", "((not f(x)) and g(x))"},
        {"f(x) if not (not g(x));", "(not (not g(x)))"},
        {"f(x) if x in [1, 2,];", "x in [1, 2]"},
        {"f(x) if x in [1,, 2];", "x in [1, 2]"},
        {"f(x) if x in [];", "x in []"},
        {"f(x) if x matches User;", "x matches User"},
        {"f(x) if x matches _;", "x matches _"},
        {"f(x, y) if x >= y and x < 3 and x != \"a\" and x <= -2 and x > +1;",
         "(x >= y and (x < 3 and (x != \"a\" and (x <= -2 and x > 1))))"},
        {"f() if true;", "true"},
        {"f() if false or g();", "(false or g())"},
        {"f(x) if g(x, 1, \"s\", true, @current_unix_time, User{\"u\"});",
         "g(x, 1, \"s\", true, @current_unix_time, User{\"u\"})"},
        {"f(x) if true = x;", "true = x"},
    };
    for (const auto& c : cases) {
        // Held in a variable because `rule` below refers into it.
        const auto lines = parse_ok(c.text);
        const Rule& rule = only_rule(lines);
        EXPECT_EQ(shape(*rule.body), c.shape) << c.text;
    }
}

TEST(Parser, RuleHeads) {
    auto lines = parse_ok("allow(actor, action, resource) if has_permission(actor, action, resource);");
    EXPECT_EQ(only_rule(lines).name, std::string_view("allow"));
    EXPECT_EQ(only_rule(lines).params.size(), 3u);

    // Attributes may repeat and come in either order; each one sets its own flag, and the second
    // `@nonrec` changes nothing.
    lines = parse_ok("@nonrec @noinline @nonrec f(u: User, 1, \"s\") ;");
    const Rule& rule = only_rule(lines);
    EXPECT_TRUE(rule.nonrec);
    EXPECT_TRUE(rule.noinline);
    ASSERT_EQ(rule.params.size(), 3u);
    ASSERT_TRUE(rule.params[0].specializer);
    // The first star opens the optional, the second reads the node inside it.
    EXPECT_EQ(**rule.params[0].specializer, Symbol("User"));
    EXPECT_EQ(*rule.params[1].term, Value::number(1));
    EXPECT_FALSE(rule.params[1].specializer);
    // The head starts at the first attribute, not at the name, and ends after the closing
    // parenthesis at 44, before the space and the semicolon.
    EXPECT_EQ(span_of(rule.source_info), (Span{0, 44}));

    lines = parse_ok("@noinline g();");
    EXPECT_TRUE(only_rule(lines).noinline);
    EXPECT_FALSE(only_rule(lines).nonrec);
}

// A rule is located by its head; a rule without a body gets `true` at the end of its head.
TEST(Parser, RuleSpans) {
    auto lines = parse_ok("f(x);");
    const Rule& fact = only_rule(lines);
    EXPECT_EQ(span_of(fact.source_info), (Span{0, 4}));
    EXPECT_TRUE(fact.body->is_true());
    EXPECT_EQ(span_of(fact.body.source_info), (Span{4, 4}));
    EXPECT_EQ(span_of(fact.params[0].term.source_info), (Span{2, 3}));

    // Assigning to `lines` destroys the rules of the previous parse, so `fact` must not be read
    // from here on.
    lines = parse_ok("  f(x) if x = -5 and (g(x));");
    const Rule& rule = only_rule(lines);
    EXPECT_EQ(span_of(rule.source_info), (Span{2, 6}));
    // The body ends at 27 because it takes in the closing parenthesis of `(g(x))`, although its
    // right operand ends at 26.
    EXPECT_EQ(span_of(rule.body.source_info), (Span{10, 27}));
    const auto& conj = std::get<Expression::And>(rule.body->value);
    EXPECT_EQ(span_of(conj.left.source_info), (Span{10, 16}));
    const auto& unify = std::get<Expression::Unify>(conj.left->value);
    EXPECT_EQ(*unify.right, Value::number(-5));
    // The minus sign belongs to the number: `-5` covers 14 to 16 and is one value, not a negation
    // of 5.
    EXPECT_EQ(span_of(unify.right.source_info), (Span{14, 16}));
    // Parentheses add no node: the call keeps its own span.
    EXPECT_EQ(span_of(conj.right.source_info), (Span{22, 26}));

    lines = parse_ok("f(User{\"a\"}) if x in [1, 2];");
    // A typed literal spans its type name through its closing brace, here the nine characters of
    // `User{"a"}`.
    EXPECT_EQ(span_of(only_rule(lines).params[0].term.source_info), (Span{2, 11}));
    const auto& in = std::get<Expression::In>(only_rule(lines).body->value);
    EXPECT_EQ(span_of(in.list.source_info), (Span{21, 27}));
    EXPECT_EQ(span_of((*in.list)[1].source_info), (Span{25, 26}));
}

// String, Boolean and Integer in front of braces give the same value as the bare literal. Other
// type names, including one with `::` in it, are kept together with the quoted id.
TEST(Parser, TypedLiterals) {
    struct Case {
        std::string text;
        Value value;
    };
    const std::vector<Case> cases = {
        {"f(User{\"alice\"});", Value::literal("User", "alice")},
        {"f(String{\"a\"});", Value::string("a")},
        {"f(Boolean{true});", Value::boolean(true)},
        {"f(Integer{5});", Value::number(5)},
        {"f(Integer{-5});", Value::number(-5)},
        {"f(Org::Team{\"t\"});", Value::literal("Org::Team", "t")},
    };
    for (const auto& c : cases) {
        const auto lines = parse_ok(c.text);
        ASSERT_EQ(only_rule(lines).params.size(), 1u) << c.text;
        EXPECT_EQ(*only_rule(lines).params[0].term, c.value) << c.text;
    }
}

// Each `_` becomes `_var_N`, with N counted from 1 across the lines of one parse: two in f take 1
// and 2, the head of g takes 3 and its body 4. A name such as `_x` is left alone and uses no
// number.
TEST(Parser, AnonymousVariablesCountPerParse) {
    const std::string text = "f(_, _);\ng(_) if h(_x, _);";
    const auto first = parse_ok(text);
    ASSERT_EQ(first.size(), 2u);
    const Rule& f = *first[0].get_if<Rule>();
    const Rule& g = *first[1].get_if<Rule>();
    EXPECT_EQ(*f.params[0].term, Value::variable("_var_1"));
    EXPECT_EQ(*f.params[1].term, Value::variable("_var_2"));
    EXPECT_EQ(*g.params[0].term, Value::variable("_var_3"));
    EXPECT_EQ(to_zarn(*g.body), "h(_x, _var_4)");
    // Numbering starts again with the next parse. A counter shared between parses would name the
    // first variable `_var_5` here.
    EXPECT_EQ(parse_ok(text), first);
}

// The flag depends on the whole text and not on the single rule: the two rules carry it when they
// are parsed by themselves and lose it when anything is added around them.
TEST(Parser, DefaultAllowRulesAreRecognisedOnlyAlone) {
    // Pins the length of the text, so an edit that changes it has to be made here as well.
    ASSERT_EQ(default_allow_rules.size(), 129u);
    auto lines = parse_ok(default_allow_rules);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].get_if<Rule>()->is_default_allow);
    EXPECT_TRUE(lines[1].get_if<Rule>()->is_default_allow);

    // One extra newline at the end, or one rule in front, is enough to clear the flag on both
    // default rules.
    for (const std::string& text :
         {std::string(default_allow_rules) + "\n", "f(x);\n" + std::string(default_allow_rules)}) {
        lines = parse_ok(text);
        for (const auto& line : lines) {
            EXPECT_FALSE(line.get_if<Rule>()->is_default_allow) << text;
        }
    }
    EXPECT_FALSE(only_rule(parse_ok("allow(x) if g(x);")).is_default_allow);
}

// Covers the forms an item can take in one block, with trailing commas after the parent list and
// after the role list, neither of which adds an entry.
TEST(Parser, ResourceBlocks) {
    const std::string text = "resource Repo extends Org, Base, {\n"
                             "  roles = [\"reader\", \"writer\",];\n"
                             "  relations = { parent: Org, Team, type: Kind };\n"
                             "  \"reader\" if \"writer\";\n"
                             "  @nonrec \"read\" if \"write\" or \"admin\" on \"parent\";\n"
                             "  \"x\" if global \"g\" and (can(_) or y);\n"
                             "}";
    const auto lines = parse_ok(text);
    const ResourceBlock& block = only_block(lines);
    EXPECT_EQ(*block.block_type, BlockType::Resource);
    EXPECT_EQ(span_of(block.block_type.source_info), (Span{0, 8}));
    EXPECT_EQ(*block.name, Symbol("Repo"));
    // The name's span covers the whole block, from the keyword to the closing brace, whereas the
    // span of the block kind covers just the word `resource`.
    EXPECT_EQ(span_of(block.name.source_info), (Span{0, text.size()}));
    ASSERT_EQ(block.extends.size(), 2u);
    EXPECT_EQ(*block.extends[1], Symbol("Base"));
    ASSERT_EQ(block.items.size(), 5u);

    const auto& roles = std::get<ListDeclaration>(block.items[0].value);
    EXPECT_EQ(*roles.name, Symbol("roles"));
    ASSERT_EQ(roles.values->size(), 2u);
    EXPECT_EQ(*(*roles.values)[1], "writer");

    const auto& relations = std::get<DictDeclaration>(block.items[1].value);
    // `Team` without a key becomes its own key. The fields print in key order rather than in
    // written order, with the capital T ahead of the small letters.
    EXPECT_EQ(to_zarn(*relations.value), "{Team: Team, parent: Org, type: Kind}");

    const auto& simple = std::get<ShorthandRule>(block.items[2].value);
    EXPECT_EQ(*simple.head, Value::string("reader"));
    // A bare operand, with neither `on` nor `global`, is wrapped in a call to `expand`.
    EXPECT_EQ(to_zarn(*simple.body), "expand(\"writer\")");
    EXPECT_FALSE(simple.nonrec);

    const auto& on = std::get<ShorthandRule>(block.items[3].value);
    EXPECT_TRUE(on.nonrec);
    // `on "parent"` applies to the operand right before it, so `"write"` still becomes an `expand`
    // call while `"admin"` becomes `on("admin", "parent")`.
    EXPECT_EQ(shape(*on.body), "(expand(\"write\") or on(\"admin\", \"parent\"))");

    const auto& global = std::get<ShorthandRule>(block.items[4].value);
    // A call written out in a shorthand body stays as it is, apart from its `_` being numbered;
    // the bare `y` beside it is expanded.
    EXPECT_EQ(shape(*global.body), "(global(\"g\") and (can(_var_1) or expand(y)))");

    const auto actor = parse_ok("actor User {}");
    EXPECT_EQ(*only_block(actor).block_type, BlockType::Actor);
    EXPECT_TRUE(only_block(actor).items.empty());
}

// Shorthand `or` chains group to the right, the reverse of `or` in a full rule body. `and` still
// comes first in `"a" and "b" or "c"`.
TEST(Parser, ShorthandBodiesGroupToTheRight) {
    struct Case {
        std::string body;
        std::string shape;
        // The text the body's node spans: a group's node spans what is inside its parentheses.
        std::string spanned;
    };
    const std::vector<Case> cases = {
        {"\"a\" or \"b\" or \"c\"", "(expand(\"a\") or (expand(\"b\") or expand(\"c\")))",
         "\"a\" or \"b\" or \"c\""},
        {"\"a\" and \"b\" or \"c\"", "((expand(\"a\") and expand(\"b\")) or expand(\"c\"))",
         "\"a\" and \"b\" or \"c\""},
        {"\"a\"", "expand(\"a\")", "\"a\""},
        {"x on \"p\"", "on(x, \"p\")", "x on \"p\""},
        {"((\"a\"))", "expand(\"a\")", "\"a\""},
        {"(\"a\") and \"b\"", "(expand(\"a\") and expand(\"b\"))", "(\"a\") and \"b\""},
        {"(\"a\" or \"b\") and (\"c\")", "((expand(\"a\") or expand(\"b\")) and expand(\"c\"))",
         "(\"a\" or \"b\") and (\"c\")"},
        {"global \"g\" or (\"a\" and \"b\")", "(global(\"g\") or (expand(\"a\") and expand(\"b\")))",
         "global \"g\" or (\"a\" and \"b\")"},
    };
    for (const auto& c : cases) {
        const std::string text = "resource R { \"r\" if " + c.body + "; }";
        const auto lines = parse_ok(text);
        const auto& rule = std::get<ShorthandRule>(only_block(lines).items.at(0).value);
        EXPECT_EQ(shape(*rule.body), c.shape) << c.body;
        const auto [begin, end] = span_of(rule.body.source_info);
        // The end is exclusive, so `end - begin` is the length. `(("a"))` spans just `"a"`, while
        // `("a") and "b"` starts at its parenthesis, because there the parenthesis lies inside the
        // larger expression.
        EXPECT_EQ(text.substr(begin, end - begin), c.spanned) << c.body;
    }
}

// A global block is an ordinary resource block named `global`. Its kind and its name both span
// from 5, just after `x(); `, to the end of the text, unlike a named block, whose kind spans only
// its keyword.
TEST(Parser, GlobalBlockSpansTheWholeBlock) {
    const std::string text = "x(); global { \"admin\" if \"owner\"; }";
    const auto lines = parse_ok(text);
    ASSERT_EQ(lines.size(), 2u);
    const auto& block = *lines[1].get_if<ResourceBlock>();
    EXPECT_EQ(*block.block_type, BlockType::Resource);
    EXPECT_EQ(*block.name, Symbol("global"));
    EXPECT_EQ(span_of(block.name.source_info), (Span{5, text.size()}));
    EXPECT_EQ(span_of(block.block_type.source_info), (Span{5, text.size()}));
    EXPECT_EQ(block.items.size(), 1u);
}

TEST(Parser, Declarations) {
    const auto lines = parse_ok("declare has_role(User, String, Repo);\ndeclare f();");
    ASSERT_EQ(lines.size(), 2u);
    const auto& has_role = *lines[0].get_if<Declaration>();
    EXPECT_EQ(has_role.name, Symbol("has_role"));
    EXPECT_EQ(has_role.arg_types, (std::vector<Symbol>{Symbol("User"), Symbol("String"), Symbol("Repo")}));
    // A declaration is located by its signature: it starts after `declare ` at 8 and stops before
    // the semicolon at 36.
    EXPECT_EQ(span_of(has_role.source_info), (Span{8, 36}));
    EXPECT_TRUE(lines[1].get_if<Declaration>()->arg_types.empty());
}

TEST(Parser, TestBlocksAndFixtures) {
    const std::string text = "test \"t\" {\n"
                             "  setup { fixture users; member(User{\"a\"}, -1); }\n"
                             "  assert f(1);\n"
                             "  assert_not g(x);\n"
                             "  assert h(x) iff k(x) and m(x);\n"
                             "}\n"
                             "test fixture users { user(User{\"alice\"}, true, \"s\"); }\n"
                             "test fixture none { }\n"
                             "test \"u\" { setup { } assert f(1); }";
    const auto lines = parse_ok(text);
    ASSERT_EQ(lines.size(), 4u);
    const auto& test = *lines[0].get_if<TestBlock>();
    EXPECT_EQ(*test.name, "t");
    // The span includes the quotes, though the value does not.
    EXPECT_EQ(span_of(test.name.source_info), (Span{5, 8}));
    ASSERT_EQ(test.setup.size(), 2u);
    EXPECT_EQ(**test.setup[0].as_fixture(), Symbol("users"));
    const auto& member = *test.setup[1].as_fact();
    // The formatter ends a fact with a semicolon, which the fact's own span leaves out.
    EXPECT_EQ(to_zarn(*member), "member(User{\"a\"}, -1);");
    const std::size_t member_at = text.find("member");
    // The search for the semicolon starts at the fact, since `fixture users;` puts another one
    // earlier in the text.
    EXPECT_EQ(span_of(member.source_info), (Span{member_at, text.find(";", member_at)}));

    ASSERT_EQ(test.assertions.size(), 3u);
    EXPECT_EQ(test.assertions[0].kind(), Assertion::Kind::Assert);
    EXPECT_EQ(to_zarn(*std::get<Assert>(test.assertions[0].value).head), "f(1)");
    EXPECT_EQ(test.assertions[1].kind(), Assertion::Kind::AssertNot);
    const auto& iff = std::get<AssertIff>(test.assertions[2].value);
    EXPECT_EQ(to_zarn(*iff.body), "k(x) and m(x)");
    const std::size_t head_at = text.find("h(x)");
    // Runs from the head to the end of the body, without the word `assert` and without the
    // semicolon.
    EXPECT_EQ(span_of(iff.source_info), (Span{head_at, text.find(";", head_at)}));

    const auto& users = *lines[1].get_if<Fixture>();
    EXPECT_EQ(*users.name, Symbol("users"));
    ASSERT_EQ(users.facts.size(), 1u);
    EXPECT_EQ(to_zarn(*users.facts[0]), "user(User{\"alice\"}, true, \"s\");");
    EXPECT_TRUE(lines[2].get_if<Fixture>()->facts.empty());
    // An empty `setup { }` is accepted and leaves the list empty.
    EXPECT_TRUE(lines[3].get_if<TestBlock>()->setup.empty());
}

// Neighbouring facts have 3, 0, 1, 5 and 2 arguments, so an argument left over from one fact or
// taken from the next shows up in the printed text. The facts are written just as the formatter
// prints them.
TEST(Parser, FixtureFactsOfDifferentLengths) {
    const std::vector<std::string> facts = {"a(1, 2, 3);", "b();", "c(\"x\");", "d(1, 2, 3, 4, 5);",
                                            "e(true, User{\"u\"});"};
    std::string text = "test fixture f {";
    for (const auto& fact : facts) {
        text += " " + fact;
    }
    const auto lines = parse_ok(text + " }");
    const auto& fixture = *lines.at(0).get_if<Fixture>();
    ASSERT_EQ(fixture.facts.size(), facts.size());
    for (std::size_t i = 0; i < facts.size(); ++i) {
        EXPECT_EQ(to_zarn(*fixture.facts[i]), facts[i]);
    }
}

// Short literals are copied in overlapping pieces whose width follows the length, longer ones as a
// whole: every length up to past the longest short one, in each place a literal is kept.
TEST(Parser, StringLiteralsKeepTheirBytesAtEveryLength) {
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // Starts at the empty literal; the upper bound has to stay within the 26 letters, or substr
    // would return fewer than n.
    for (std::size_t n = 0; n <= 20; ++n) {
        const std::string s = "\"" + letters.substr(0, n) + "\"";
        const std::string rule = "f(x) if g(" + s + ") and x in [" + s + "];";
        // This is the expected print, not the parsed text: the fixture below writes `String{...}`
        // for the second argument, which comes back as a plain string.
        const std::string fact = "h(Foo{" + s + "}, " + s + ", " + s + ");";
        const auto lines =
            parse_ok(rule + "\nresource R { roles = [" + s + "]; " + s + " if " + s +
                     "; }\ntest fixture t { h(Foo{" + s + "}, String{" + s + "}, " + s + "); }");
        ASSERT_EQ(lines.size(), 3u) << n;
        EXPECT_EQ(to_zarn(*lines[0].get_if<Rule>()), rule) << n;
        const auto& block = *lines[1].get_if<ResourceBlock>();
        const auto& roles = std::get<ListDeclaration>(block.items[0].value);
        EXPECT_EQ(*roles.values->at(0), letters.substr(0, n)) << n;
        EXPECT_EQ(to_zarn(*std::get<ShorthandRule>(block.items[1].value).head), s) << n;
        EXPECT_EQ(to_zarn(*lines[2].get_if<Fixture>()->facts.at(0)), fact) << n;
    }
}

// These words have a meaning of their own elsewhere in the language but name fields here. The ten
// keys differ, so a count below ten means that one was lost.
TEST(Parser, KeywordsServeAsDictionaryKeys) {
    const auto lines =
        parse_ok("resource R { relations = { type: A, debug: B, print: C, in: D, forall: E, if: F, and: G, "
                 "or: H, not: I, matches: J }; }");
    const auto& dict = std::get<DictDeclaration>(only_block(lines).items[0].value);
    EXPECT_EQ(dict.value->fields.size(), 10u);
    EXPECT_EQ(*dict.value->fields.at(Symbol("matches")), Symbol("J"));
}

// Printing every kind of line and parsing the text again gives the same text.
TEST(Parser, PrintedRulesParseBackToThemselves) {
    const std::vector<std::string> texts = {
        "f(x, y) if g(x) and (h(y) or not k(x, y));",
        "f(x: User, 1, -7, \"s\", true, User{\"a\"}, @current_unix_time);",
        "f(x, y) if x = y and x != 1 and x < 2 and x <= 3 and x > 4 and x >= 5;",
        "f(x) if x in [1, \"a\", false, Org{\"o\"}] and x matches User;",
        "f(x) if not (g(x) and h(x)) or not x = 1;",
        "f() if false;",
        "f(x) if x = \"quote \\\" backslash \\\\ line \\n tab \\t\";",
    };
    for (const auto& text : texts) {
        const auto first = parse_ok(text);
        const std::string printed = formatting::to_policy_text(only_rule(first));
        const auto second = parse_ok(printed);
        // Compares two printed texts rather than the print with the source, so the source need not
        // be written in the formatter's own layout.
        EXPECT_EQ(formatting::to_policy_text(only_rule(second)), printed) << text;
        // Equal prints are not enough. If the formatter dropped the parentheses of `not (g(x) and
        // h(x))`, the text would parse as `(not g(x)) and h(x)` and print the same again, but the
        // trees would differ.
        EXPECT_EQ(only_rule(second).body, only_rule(first).body) << text;
    }
}

// Nesting is parsed without recursion: 150,000 levels of `not (...)` fit in 1 MB of text.
constexpr std::size_t deep = 150000;

// Each level costs six characters, five in `not (` and one for its closing parenthesis, which
// makes 900,010 in all with the start and `g()`. The semicolon is left to the caller, since one
// test needs the text without it.
std::string deeply_negated_body() {
    std::string text = "f() if ";
    for (std::size_t i = 0; i < deep; ++i) {
        text += "not (";
    }
    text += "g()";
    text += std::string(deep, ')');
    return text;
}

TEST(DeepNesting, Parses) {
    const std::string text = deeply_negated_body() + ";";
    ASSERT_LE(text.size(), 1000000u);
    auto ok = parse_lines(Source{text, std::nullopt});
    ASSERT_TRUE(ok.has_value());
    const Rule& rule = only_rule(*ok);
    std::size_t levels = 0;
    // Walks down with a pointer instead of calling shape, which would use a stack frame for each
    // of the 150,000 levels. The tree is released when `ok` goes out of scope, so this test also
    // exercises a deep release.
    const Expression* e = &*rule.body;
    while (const auto* n = std::get_if<Expression::Not>(&e->value)) {
        e = &*n->operand;
        ++levels;
    }
    EXPECT_EQ(levels, deep);
}

// A failure at the far end releases every half-built level.
TEST(DeepNesting, FailsAtTheEnd) {
    const std::string text = deeply_negated_body();
    auto failed = parse_lines(Source{text, std::nullopt});
    ASSERT_FALSE(failed.has_value());
    // With no semicolon the text simply ends, and the error reports the position just past its
    // last character.
    EXPECT_EQ(failed.error().kind,
              error::ParseErrorKind(error::ParseErrorKind::UnrecognizedEOF{text.size()}));
}

// `and` groups to the right, so a long chain nests as deeply as it is long.
TEST(DeepNesting, LongAndChain) {
    std::string chain = "f() if g()";
    for (std::size_t i = 0; i < deep; ++i) {
        chain += " and g()";
    }
    EXPECT_TRUE(parse_lines(Source{chain + ";", std::nullopt}).has_value());
}

// Groups in shorthand bodies nest without recursion too.
TEST(DeepNesting, ShorthandGroups) {
    const std::string text =
        "resource R { a if " + std::string(deep, '(') + "b" + std::string(deep, ')') + "; }";
    auto ok = parse_lines(Source{text, std::nullopt});
    ASSERT_TRUE(ok.has_value());
    const auto* block = (*ok).at(0).get_if<ResourceBlock>();
    ASSERT_NE(block, nullptr);
    const auto& rule = std::get<ShorthandRule>(block->items.at(0).value);
    // `resource R { a if ` is 18 characters long and the opening parentheses follow it, so the
    // body starts at `b`, at 150,018: the groups add nothing to its span.
    EXPECT_EQ(rule.body.source_info.span()->left, 18 + deep);
}

} // namespace
} // namespace zarn_ast::parser
