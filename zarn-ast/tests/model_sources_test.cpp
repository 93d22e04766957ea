#include "zarn_ast/position.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace zarn_ast;
using zarn_ast::lexer::loc_to_pos;

TEST(LocToPos, RowsAndCharacterColumns) {
    struct Case {
        std::string text;
        std::size_t offset;
        std::size_t row;
        std::size_t column;
    };
    const std::vector<Case> cases = {
        {"", 0, 0, 0},           {"ab\ncd", 2, 0, 2},
        {"ab\ncd", 3, 1, 0},     {"ab\ncd", 5, 1, 2}, // the end of the text is a valid offset
        {"\xC3\xA9xy", 2, 0, 1},                      // a two-byte letter counts as one column
        {"\xC3\xA9xy", 1, 0, 1},                      // inside a character: that character is passed
        {"a\r\nb", 2, 0, 2},                          // a carriage return is a column
        {"a\r\nb", 3, 1, 0},     {"\xF0\x9F\x98\x80z\nq", 5, 0, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loc_to_pos(c.text, c.offset), std::pair(c.row, c.column)) << c.text << " @" << c.offset;
    }
    EXPECT_FALSE(lexer::try_loc_to_pos("ab", 3));
}

TEST(LocToPosDeathTest, OffsetPastTheEndIsAnInternalError) {
    EXPECT_DEATH(loc_to_pos("ab", 3), "loc is longer than the string.");
}

TEST(Context, SourcePosition) {
    auto named = Source::new_from("a\nbcd efg", "a.zarn");
    auto unnamed = Source::new_from("a\nbcd efg");
    EXPECT_EQ((Context{named, 0, 1}.source_position()), "at line 1, column 1 of file a.zarn");
    EXPECT_EQ((Context{unnamed, 0, 1}.source_position()), "at line 1, column 1");
    EXPECT_EQ((Context{unnamed, 6, 7}.source_position()), "at line 2, column 5");
}

TEST(Context, TextFormHasPositionExcerptAndCaret) {
    auto one_line = Source::new_from("f(x);");
    EXPECT_EQ((Context{one_line, 0, 4}.to_string()), "at line 1, column 1:\n\t001: f(x);\n\t     ^\n");

    // A span at the fifth character of line 3 of a named file.
    auto src = Source::new_from("a;\nb;\nxxx f(y);\nz;\n", "a.zarn");
    EXPECT_EQ((Context{src, 10, 14}.to_string()),
              "at line 3, column 5 of file a.zarn:\n\t003: xxx f(y);\n\t         ^\n");
}

TEST(SourceLines, Excerpts) {
    auto s = [](std::string text) { return Source::new_from(text); };
    const std::string text = "allow(actor, action) if foo(;";
    EXPECT_EQ(source_lines(*s(text), 28, 0), "001: " + text + "\n" + std::string(33, ' ') + "^");
    EXPECT_EQ(source_lines(*s("abc"), 0, 0), "001: abc\n     ^");

    const std::string five = "l1\nl2\nl3x\nl4\nl5\n";
    EXPECT_EQ(source_lines(*s(five), 8, 1), "002: l2\n003: l3x\n       ^\n004: l4");
    // A row past the last line has no caret line.
    EXPECT_EQ(source_lines(*s("ab\n"), 3, 0), "");
    EXPECT_EQ(source_lines(*s("ab\n"), 3, 1), "001: ab");
    EXPECT_EQ(source_lines(*s(""), 0, 2), "");
    // Carriage returns are dropped with their line feed and not counted on the next line.
    EXPECT_EQ(source_lines(*s("ab\r\ncd"), 5, 1), "001: ab\n002: cd\n      ^");

    std::string long_text;
    for (int i = 0; i < 1000; ++i) {
        long_text += "x\n";
    }
    long_text += "yz";
    EXPECT_EQ(source_lines(*s(long_text), long_text.size() - 1, 0), "1001: yz\n      ^");
}

TEST(Context, ExpandToLine) {
    auto src = Source::new_from("a\nf(x) = 1\nb"); // the rule is bytes 2..9, line feeds at 1 and 10
    auto expanded = Context{src, 2, 5}.expand_to_line();
    EXPECT_EQ(expanded.left, 1u);
    EXPECT_EQ(expanded.right, 10u);
    EXPECT_EQ((Context{src, 1, 3}.expand_to_line().left), 1u);
    EXPECT_EQ((Context{src, 0, 0}.expand_to_line().left), 0u);
    // On the last line the end stops at the last byte.
    EXPECT_EQ((Context{src, 11, 11}.expand_to_line().right), 11u);
    // An empty text is left alone rather than read out of range.
    auto empty = Source::new_from("");
    EXPECT_EQ((Context{empty, 0, 0}.expand_to_line().right), 0u);
}

TEST(Context, LeadingWhitespace) {
    auto src = Source::new_from("x;\n    f(y);");
    EXPECT_EQ((Context{src, 7, 11}.leading_whitespace()), "\n    ");
    EXPECT_EQ((Context{src, 1, 2}.leading_whitespace()), "");
    auto unicode = Source::new_from("a\xC2\xA0\xE3\x80\x80 b\xC3\xA9\tc");
    EXPECT_EQ((Context{unicode, 7, 8}.leading_whitespace()), "\xC2\xA0\xE3\x80\x80 ");
    EXPECT_EQ((Context{unicode, 11, 12}.leading_whitespace()), "\t");
}

TEST(Ast, EqualityAndHashIgnoreThePlace) {
    auto src = Source::new_from("x = x");
    auto a = Ast<Symbol>::from_parser(src, 0, 1, Symbol("x"));
    auto b = Ast<Symbol>::from_parser(src, 4, 5, Symbol("x"));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Ast<Symbol>>{}(a), std::hash<Ast<Symbol>>{}(b));
    std::unordered_set<Ast<Symbol>> set{a, b, into_ast(Symbol("y"))};
    EXPECT_EQ(set.size(), 2u);

    EXPECT_TRUE(a.context().has_value());
    EXPECT_FALSE(into_ast(Symbol("x")).context().has_value());

    // Map keeps the place; copies share the node (a name is held in place, a text is not).
    auto text = b.map([](const Symbol& s) { return s.text() + "!"; });
    EXPECT_EQ(*text, "x!");
    auto copy = text;
    EXPECT_EQ(copy.node.get(), text.node.get());
    EXPECT_EQ(text.source_info, b.source_info);
    EXPECT_EQ(text.context()->left, 4u);
}

TEST(SourceInfo, DebugNamesAndOrdering) {
    EXPECT_EQ(SourceInfo::parser(Source::new_from("x"), 0, 1).debug_name(), "SourceInfo::Parser");
    EXPECT_EQ(SourceInfo::temporary_variable().debug_name(), "SourceInfo::TemporaryVariable");
    EXPECT_EQ(SourceInfo::ffi().debug_name(), "SourceInfo::Ffi");
    EXPECT_EQ(SourceInfo::test().debug_name(), "SourceInfo::Test");

    // By source (no file name first, then file name, then text), then start, then end.
    auto unnamed_z = Source::new_from("z");
    auto named_a = Source::new_from("zzz", "a.zarn");
    auto named_a_other = Source::new_from("aaa", "a.zarn");
    auto named_b = Source::new_from("aaa", "b.zarn");
    const std::vector<SourceInfo> ascending = {
        SourceInfo::parser(unnamed_z, 0, 1), SourceInfo::parser(named_a_other, 0, 1),
        SourceInfo::parser(named_a, 0, 1),   SourceInfo::parser(named_a, 0, 2),
        SourceInfo::parser(named_a, 1, 1),   SourceInfo::parser(named_b, 0, 0),
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    }
    // Equal content in distinct holders is the same place.
    EXPECT_EQ(SourceInfo::parser(Source::new_from("q", "f"), 1, 2),
              SourceInfo::parser(Source::new_from("q", "f"), 1, 2));
}

// Each kind goes to its variant alternative and back without losing its kind or, for the parser
// kind, its span; kinds without a place are equal to themselves only.
TEST(SourceInfo, KindsThroughTheirVariant) {
    auto src = Source::new_from("abc", "f.zarn");
    const std::vector<SourceInfo> infos = {SourceInfo::parser(src, 1, 3), SourceInfo::temporary_variable(),
                                           SourceInfo::ffi(), SourceInfo::test(), SourceInfo()};
    for (const auto& info : infos) {
        const SourceInfo::Variant variant = info.value();
        EXPECT_EQ(static_cast<std::size_t>(info.kind()), variant.index()) << info.debug_name();
        const SourceInfo back(variant);
        EXPECT_EQ(back.kind(), info.kind()) << info.debug_name();
        EXPECT_EQ(back, info) << info.debug_name();
        EXPECT_EQ(back.span() != nullptr, info.is_parser()) << info.debug_name();
    }
    const SourceInfo back(infos[0].value());
    ASSERT_TRUE(back.span());
    EXPECT_EQ(back.span()->source, src);
    EXPECT_EQ(back.span()->left, 1u);
    EXPECT_EQ(back.span()->right, 3u);
    EXPECT_EQ(SourceInfo(), SourceInfo::temporary_variable());
    EXPECT_NE(SourceInfo::ffi(), SourceInfo::test());
    EXPECT_NE(SourceInfo::ffi(), SourceInfo::temporary_variable());
    EXPECT_LT(SourceInfo::parser(src, 2, 2), SourceInfo::ffi());
}
