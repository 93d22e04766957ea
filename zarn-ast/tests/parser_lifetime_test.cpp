// What a parse leaves behind: nodes that outlive the parse and its lines, released in any order on
// any thread, and text that the parser read ahead past before using it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"

namespace zarn_ast::parser {
namespace {

std::vector<Line> parse_ok(std::string text) {
    auto result = parse_lines(Source{std::move(text), std::nullopt});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().kind.debug());
    return result ? std::move(*result) : std::vector<Line>{};
}

// A policy of many similar lines, large enough to fill several blocks of parser memory.
std::string many_lines(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += fmt::format(
            "resource R{0} {{ roles = [\"a{0}\", \"b\"]; \"a{0}\" if \"b\" or \"b\" on \"p\"; }}\n"
            "r{0}(x, y: R{0}) if x = {0} and not g(y, \"s{0}\") and x in [1, 2];\n",
            i);
    }
    return text;
}

// A string with escapes is rebuilt by the lexer in a buffer that the next such string reuses; the
// name of a test block is used only when the block ends, many strings later.
TEST(ParserLifetime, EscapedStringsSurviveTheTokensReadAfterThem) {
    auto lines = parse_ok("test \"a\\\"b\" { setup { f(\"c\\td\"); } assert g(\"e\\nf\"); }\n"
                          "resource R { roles = [\"x\\\\y\", \"z\\\"w\"]; }");
    ASSERT_EQ(lines.size(), 2u);
    const auto* test = lines[0].get_if<TestBlock>();
    ASSERT_TRUE(test);
    EXPECT_EQ(*test->name, "a\"b");
    ASSERT_EQ(test->setup.size(), 1u);
    EXPECT_EQ((*test->setup[0].as_fact())->args, std::vector{terms::ConcreteValue::string("c\td")});
    const auto* block = lines[1].get_if<ResourceBlock>();
    ASSERT_TRUE(block);
    const auto* roles = std::get_if<rules::ListDeclaration>(&block->items.at(0).value);
    ASSERT_TRUE(roles);
    ASSERT_EQ(roles->values->size(), 2u);
    EXPECT_EQ(*(*roles->values)[0], "x\\y");
    EXPECT_EQ(*(*roles->values)[1], "z\"w");
}

// Nodes are shared: a rule body or a single term kept by a caller stays whole after the lines, and
// every other node made by the same parse, are gone.
TEST(ParserLifetime, NodesOutliveTheirLines) {
    Ast<terms::Expression> body;
    Ast<terms::Value> head;
    {
        auto lines = parse_ok(many_lines(400));
        ASSERT_EQ(lines.size(), 800u);
        body = lines[401].get_if<Rule>()->body;
        head = std::get<rules::ShorthandRule>(lines[0].get_if<ResourceBlock>()->items.at(1).value).head;
    }
    EXPECT_EQ(formatting::to_zarn(*body), "x = 200 and not g(y, \"s200\") and x in [1, 2]");
    EXPECT_EQ(formatting::to_zarn(*head), "\"a0\"");
    ASSERT_TRUE(body.context());
    EXPECT_EQ(body.context()->source->src.substr(body.context()->left, 6), "x = 20");
}

// A node's span refers to its text through the node's memory. Everything taken out of a node on
// its own (a copy or a move of its source info, its context, the span as a variant, a held reference
// to the text) keeps the text after every node and the caller's own reference are gone; each is
// tried alone, so that nothing else keeps the text.
TEST(ParserLifetime, PlacesTakenFromNodesKeepTheirText) {
    auto take = [](auto&& from_body) {
        auto lines = parse_ok(many_lines(300));
        return from_body(lines[201].get_if<Rule>()->body);
    };
    auto expect_span = [](const SourceInfo& info) {
        ASSERT_TRUE(info.span());
        EXPECT_EQ(info.span()->source->src.substr(info.span()->left, 6), "x = 10");
    };
    SourceInfo copied;
    take([&](const Ast<terms::Expression>& body) { copied = body.source_info; });
    expect_span(copied);
    expect_span(take([](const Ast<terms::Expression>& body) {
        Ast<terms::Expression> again = body;
        return SourceInfo(std::move(again.source_info));
    }));
    expect_span(
        take([](const Ast<terms::Expression>& body) { return SourceInfo(body.source_info.value()); }));
    const auto context = take([](const Ast<terms::Expression>& body) { return body.context(); });
    ASSERT_TRUE(context);
    EXPECT_EQ(context->source->src.substr(context->left, 6), "x = 10");
    const SourceRef held =
        take([](const Ast<terms::Expression>& body) { return hold(body.source_info.span()->source); });
    EXPECT_EQ(held->src.substr(0, 11), "resource R0");
}

// Every reference a line keeps, moved out on its own while the lines and every other node of the
// parse go: each keeps its node and its text (the sanitizer build reports a read of either after it
// is freed). Names and block kinds are held in their references rather than in nodes of their own.
TEST(ParserLifetime, EachPartOfALineKeepsItsNodeAndText) {
    const std::string text = "resource Repo extends Org, Base {\n"
                             "    roles = [\"reader\", \"writer\"];\n"
                             "    relations = { parent: Org };\n"
                             "    \"reader\" if \"writer\" on \"parent\";\n"
                             "}\n"
                             "allow(actor: User, \"read\", repo) if has_role(actor, \"reader\", repo);\n"
                             "declare f(String);\n"
                             "test \"t\" {\n"
                             "    setup { fixture base; has_role(User{\"a\"}, \"reader\", Repo{\"r\"}); }\n"
                             "    assert allow(User{\"a\"}, \"read\", Repo{\"r\"});\n"
                             "    assert f(x: Integer) iff x = 1;\n"
                             "    assert_not g(1);\n"
                             "}\n"
                             "test fixture base { g(2); }\n";
    // What a kept part shows once everything else is gone: the text under its span, then its node.
    using Kept = std::function<std::string()>;
    auto shown = [](auto&& part) -> Kept {
        return [ast = std::move(part)] {
            const auto context = ast.context();
            std::string out = context->source->src.substr(context->left, context->right - context->left);
            using T = std::decay_t<decltype(*ast)>;
            if constexpr (std::is_same_v<T, rules::BlockType>) {
                return out + " | " + std::to_string(static_cast<int>(*ast));
            } else if constexpr (std::is_same_v<T, NodeVector<Ast<std::string>>>) {
                return out + " | " + *(*ast)[1];
            } else {
                return out + " | " + formatting::to_zarn(ast);
            }
        };
    };
    auto place = [](SourceInfo&& part) -> Kept {
        return [info = std::move(part)] {
            const auto context = info.context();
            return context->source->src.substr(context->left, context->right - context->left);
        };
    };
    auto block = [](std::vector<Line>& lines) -> ResourceBlock& {
        return std::get<ResourceBlock>(lines[0].value);
    };
    auto rule = [](std::vector<Line>& lines) -> Rule& { return std::get<Rule>(lines[1].value); };
    auto test = [](std::vector<Line>& lines) -> TestBlock& { return std::get<TestBlock>(lines[3].value); };
    auto fixture = [](std::vector<Line>& lines) -> Fixture& { return std::get<Fixture>(lines[4].value); };
    auto item = [&](std::vector<Line> & lines, std::size_t i) -> auto& {
        return block(lines).items.at(i).value;
    };
    auto assertion = [&](std::vector<Line> & lines, std::size_t i) -> auto& {
        return test(lines).assertions.at(i).value;
    };
    struct Case {
        std::string part;
        std::function<Kept(std::vector<Line>&)> take;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"block kind", [&](auto& l) { return shown(std::move(block(l).block_type)); }, "resource | 1"},
        {"block name", [&](auto& l) { return shown(std::move(block(l).name)); },
         text.substr(0, text.find("}\n") + 1) + " | Repo"},
        {"parent", [&](auto& l) { return shown(std::move(block(l).extends.at(1))); }, "Base | Base"},
        {"list name", [&](auto& l) { return shown(std::move(std::get<ListDeclaration>(item(l, 0)).name)); },
         "roles | roles"},
        {"list", [&](auto& l) { return shown(std::move(std::get<ListDeclaration>(item(l, 0)).values)); },
         "[\"reader\", \"writer\"] | writer"},
        {"dictionary name",
         [&](auto& l) { return shown(std::move(std::get<DictDeclaration>(item(l, 1)).name)); },
         "relations | relations"},
        {"dictionary", [&](auto& l) { return shown(std::move(std::get<DictDeclaration>(item(l, 1)).value)); },
         "{ parent: Org } | {parent: Org}"},
        {"shorthand head",
         [&](auto& l) { return shown(std::move(std::get<ShorthandRule>(item(l, 2)).head)); },
         "\"reader\" | \"reader\""},
        {"shorthand body",
         [&](auto& l) { return shown(std::move(std::get<ShorthandRule>(item(l, 2)).body)); },
         "\"writer\" on \"parent\" | on(\"writer\", \"parent\")"},
        {"rule body", [&](auto& l) { return shown(std::move(rule(l).body)); },
         "has_role(actor, \"reader\", repo) | has_role(actor, \"reader\", repo)"},
        {"parameter", [&](auto& l) { return shown(std::move(rule(l).params.at(1).term)); },
         "\"read\" | \"read\""},
        {"specializer", [&](auto& l) { return shown(std::move(*rule(l).params.at(0).specializer)); },
         "User | User"},
        {"rule place", [&](auto& l) { return place(std::move(rule(l).source_info)); },
         "allow(actor: User, \"read\", repo)"},
        {"declaration place",
         [&](auto& l) { return place(std::move(std::get<Declaration>(l[2].value).source_info)); },
         "f(String)"},
        {"test name", [&](auto& l) { return shown(std::move(test(l).name)); }, "\"t\" | t"},
        {"setup fixture",
         [&](auto& l) { return shown(std::move(std::get<Ast<Symbol>>(test(l).setup.at(0).value))); },
         "base | base"},
        {"setup fact",
         [&](auto& l) { return shown(std::move(std::get<Ast<Fact>>(test(l).setup.at(1).value))); },
         "has_role(User{\"a\"}, \"reader\", Repo{\"r\"}) | has_role(User{\"a\"}, \"reader\", Repo{\"r\"});"},
        {"assertion", [&](auto& l) { return shown(std::move(std::get<Assert>(assertion(l, 0)).head)); },
         "allow(User{\"a\"}, \"read\", Repo{\"r\"}) | allow(User{\"a\"}, \"read\", Repo{\"r\"})"},
        {"iff head", [&](auto& l) { return shown(std::move(std::get<AssertIff>(assertion(l, 1)).head)); },
         "f(x: Integer) | f(x: Integer)"},
        {"iff body", [&](auto& l) { return shown(std::move(std::get<AssertIff>(assertion(l, 1)).body)); },
         "x = 1 | x = 1"},
        {"iff place",
         [&](auto& l) { return place(std::move(std::get<AssertIff>(assertion(l, 1)).source_info)); },
         "f(x: Integer) iff x = 1"},
        {"negative assertion",
         [&](auto& l) { return shown(std::move(std::get<AssertNot>(assertion(l, 2)).head)); }, "g(1) | g(1)"},
        {"fixture name", [&](auto& l) { return shown(std::move(fixture(l).name)); }, "base | base"},
        {"fixture fact", [&](auto& l) { return shown(std::move(fixture(l).facts.at(0))); }, "g(2) | g(2);"},
    };
    for (const auto& c : cases) {
        Kept kept;
        {
            auto lines = parse_ok(text);
            ASSERT_EQ(lines.size(), 5u);
            kept = c.take(lines);
        }
        EXPECT_EQ(kept(), c.expected) << c.part;
    }
}

// Lines are handed to other threads, which drop them at the same time, interleaved with copies
// kept and dropped here.
TEST(ParserLifetime, NodesAreReleasedOnAnyThread) {
    auto lines = parse_ok(many_lines(2000));
    ASSERT_EQ(lines.size(), 4000u);
    std::vector<Ast<terms::Expression>> kept;
    for (std::size_t i = 1; i < lines.size(); i += 2) {
        kept.push_back(lines[i].get_if<Rule>()->body);
    }
    constexpr std::size_t threads = 4;
    std::vector<std::vector<Line>> shares(threads);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        shares[i % threads].push_back(std::move(lines[i]));
    }
    lines.clear();
    std::vector<std::thread> workers;
    for (auto& share : shares) {
        workers.emplace_back([share = std::move(share)]() mutable { share.clear(); });
    }
    for (std::size_t i = 0; i < kept.size(); i += 3) {
        kept[i] = {};
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(formatting::to_zarn(*kept[1]), "x = 1 and not g(y, \"s1\") and x in [1, 2]");
}

// Parses running at the same time on several threads each build their nodes in memory of their own:
// every thread gets the lines a parse on this thread gets, and drops them while the others still parse.
TEST(ParserLifetime, ParsesOnSeveralThreadsAtOnce) {
    const std::string text = many_lines(300);
    std::vector<std::string> expected;
    for (const auto& line : parse_ok(text)) {
        if (const auto* rule = line.get_if<Rule>()) {
            expected.push_back(formatting::to_zarn(*rule->body) + " @" +
                               std::to_string(rule->body.context()->left));
        }
    }
    ASSERT_EQ(expected.size(), 300u);
    constexpr std::size_t threads = 4;
    std::vector<std::vector<std::string>> seen(threads);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&text, &out = seen[t]] {
            for (int round = 0; round < 3; ++round) {
                out.clear();
                for (const auto& line : parse_ok(text)) {
                    if (const auto* rule = line.get_if<Rule>()) {
                        out.push_back(formatting::to_zarn(*rule->body) + " @" +
                                      std::to_string(rule->body.context()->left));
                    }
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (const auto& out : seen) {
        EXPECT_EQ(out, expected);
    }
}

// A parse that fails after building many nodes leaves none of them behind (the sanitizer build
// reports any that leak) and none of its partial results.
TEST(ParserLifetime, FailureReleasesEverythingBuilt) {
    auto result = parse_lines(Source{many_lines(500) + "r(x) if x = ;", std::nullopt});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().kind.get_if<error::ParseErrorKind::UnrecognizedToken>());
}

} // namespace
} // namespace zarn_ast::parser
