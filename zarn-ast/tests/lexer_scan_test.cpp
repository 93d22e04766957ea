// `Lexer::scan` and `Lexer::feed`, the ways of reading tokens without copies: the same tokens,
// spans and errors as `next`, with text borrowed rather than copied.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "name_hash.hpp"
#include "zarn_ast/lexer.hpp"

namespace zarn_ast::lexer {
namespace {

bool inside(std::string_view part, std::string_view text) {
    return std::less_equal<>{}(text.data(), part.data()) &&
           std::less_equal<>{}(part.data() + part.size(), text.data() + text.size());
}

// Records what a lexer tells it, as the parser's watcher would act on it.
struct RecordingWatcher : FeedWatcher {
    std::vector<Fed> told;
    void rebuilt(TokenView&) override { told.push_back(Fed::Rebuilt); }
    void ended(TokenView&) override { told.push_back(Fed::End); }
    void failed() override { told.push_back(Fed::Error); }
};

// A watcher is told of every outcome but a plain token, once, before `feed` yields it.
TEST(LexerScan, AgreesWithNext) {
    const std::string texts[] = {
        "allow(actor, \"read\", r: Repo) if r.x;",
        "f(Org::Team{\"a\\\"b\"}, -12, true, @current_unix_time) # comment\n  matches! x",
        "\"caf\xC3\xA9\" na\xC3\xAFve\xC3\xA9 >= <= != < > ; is_admin? a?b",
        "x \"unterminated",
        "9223372036854775808",
        "a \xFF b",
        "Org:: x",
        "@now",
        "!x",
        "\"line\nbreak\"",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Lexer copying(text);
        Lexer borrowing(text);
        Lexer feeding(text);
        RecordingWatcher watcher;
        Lexer watched(text, 0, &watcher);
        while (true) {
            auto item = copying.next();
            TokenView view;
            auto scanned = borrowing.scan(view);
            TokenView fed_view;
            const Fed fed = feeding.feed(fed_view);
            TokenView watched_view;
            ASSERT_EQ(watched.feed(watched_view), fed);
            EXPECT_EQ(watcher.told, fed == Fed::Token ? std::vector<Fed>{} : std::vector<Fed>{fed});
            watcher.told.clear();
            ASSERT_EQ(item.has_value(), scanned.has_value());
            ASSERT_EQ(fed == Fed::Error, !scanned.has_value());
            if (!item) {
                EXPECT_EQ(item.error(), scanned.error());
                EXPECT_EQ(item.error(), feeding.take_error());
                EXPECT_EQ(item.error(), watched.take_error());
                break;
            }
            const bool yielded = fed == Fed::Token || fed == Fed::Rebuilt;
            ASSERT_EQ(yielded, *scanned);
            if (yielded) {
                EXPECT_EQ(fed_view.kind, view.kind);
                EXPECT_EQ(fed_view.start, view.start);
                EXPECT_EQ(fed_view.end, view.end);
                EXPECT_EQ(fed_view.text, view.text);
            }
            ASSERT_EQ(item->has_value(), *scanned);
            if (!*item) {
                break;
            }
            const SpannedToken& token = **item;
            EXPECT_EQ(token.start, view.start);
            EXPECT_EQ(token.end, view.end);
            EXPECT_EQ(token.token.kind, view.kind);
            switch (view.kind) {
            case TokenKind::Integer:
                EXPECT_EQ(token.token.integer, view.integer);
                break;
            case TokenKind::Boolean:
                EXPECT_EQ(token.token.boolean, view.boolean);
                break;
            case TokenKind::Symbol:
                EXPECT_EQ(token.token.text, view.text);
                EXPECT_TRUE(inside(view.text, text)) << "a symbol is a view of the text";
                break;
            case TokenKind::String:
                EXPECT_EQ(token.token.text, view.text);
                break;
            default:
                break;
            }
        }
    }
}

// A string without escapes is a view of the text; one with escapes is rebuilt apart from it.
TEST(LexerScan, StringsBorrowTheTextUnlessEscaped) {
    const std::string text = "\"plain\" \"esc\\taped\"";
    Lexer lexer(text);
    TokenView token;
    ASSERT_TRUE(lexer.scan(token).value());
    EXPECT_EQ(token.text, "plain");
    EXPECT_TRUE(inside(token.text, text));
    ASSERT_TRUE(lexer.scan(token).value());
    EXPECT_EQ(token.text, "esc\taped");
    EXPECT_FALSE(inside(token.text, text));
    EXPECT_FALSE(lexer.scan(token).value());
}

// `feed` tells a reader which strings it must copy: exactly those rebuilt from escapes, wherever
// the first escape stands in a run of plain bytes.
TEST(LexerScan, FeedMarksRebuiltStrings) {
    const std::string run(40, 'a');
    const std::tuple<std::string, Fed, std::string> cases[] = {
        {"\"plain\"", Fed::Token, "plain"},
        {"\"\"", Fed::Token, ""},
        {"\"" + run + "\"", Fed::Token, run},
        {"\"\\n\"", Fed::Rebuilt, "\n"},
        {"\"" + run + "\\\"\"", Fed::Rebuilt, run + "\""},
        {"\"caf\xC3\xA9\\t" + run + "\"", Fed::Rebuilt, "caf\xC3\xA9\t" + run},
    };
    for (const auto& [text, fed, content] : cases) {
        SCOPED_TRACE(text);
        Lexer lexer(text);
        TokenView token;
        ASSERT_EQ(lexer.feed(token), fed);
        EXPECT_EQ(token.kind, TokenKind::String);
        EXPECT_EQ(token.text, content);
        EXPECT_EQ(inside(token.text, text), fed == Fed::Token);
        EXPECT_EQ(lexer.feed(token), Fed::End);
    }
}

// At the end of the text `feed` leaves the token as the last one left it, whatever stands after
// that one: a reader takes from it where a premature end is reported.
TEST(LexerScan, FeedLeavesTheLastTokenAtTheEnd) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"f(x)", 4}, {"f(x)  \n", 4}, {"f(x) # the end", 4}, {"\"a\\tb\" \r\n", 6}, {"x\n# one\n# two\n", 1},
    };
    for (const auto& [text, end] : cases) {
        SCOPED_TRACE(text);
        Lexer lexer(text);
        TokenView token;
        TokenView last;
        Fed fed = Fed::Token;
        while ((fed = lexer.feed(token)) == Fed::Token || fed == Fed::Rebuilt) {
            last = token;
        }
        ASSERT_EQ(fed, Fed::End);
        EXPECT_EQ(token.kind, last.kind);
        EXPECT_EQ(token.start, last.start);
        EXPECT_EQ(token.end, end);
    }
}

// A lexer started where a token starts or ends yields the tokens of the rest of the text, placed in
// the whole text, and then the end, whether the text ends in a token, white space or a byte 0 of its
// own.
TEST(LexerScan, StartsAtAnOffset) {
    const std::string texts[] = {
        "f(x) \"s\\n\" 12 y",
        std::string("a\0b [c]", 7),
        std::string("in \"t\" z\0", 9),
        "  g(true) # note\n \t ",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::vector<SpannedToken> all;
        Lexer whole(text);
        while (auto item = whole.next().value()) {
            all.push_back(*item);
        }
        std::vector<std::size_t> offsets = {0, text.size()};
        for (const SpannedToken& token : all) {
            offsets.push_back(token.start);
            offsets.push_back(token.end);
        }
        for (const std::size_t from : offsets) {
            Lexer rest(text, from);
            for (const SpannedToken& expected : all) {
                if (expected.start >= from) {
                    const auto item = rest.next();
                    ASSERT_TRUE(item && *item) << from;
                    EXPECT_EQ((*item)->start, expected.start) << from;
                    EXPECT_EQ((*item)->end, expected.end) << from;
                    EXPECT_EQ((*item)->token, expected.token) << from;
                }
            }
            EXPECT_FALSE(rest.next().value()) << from;
        }
    }
}

// The lexer hashes a name reading whole words of the text past its end where it may; the hash
// must not depend on what follows the name, nor on where in the text it stands.
TEST(LexerScan, SymbolHashDependsOnTheNameAlone) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t length = 1; length <= 20; ++length) {
        const std::string name = alphabet.substr(0, length);
        SCOPED_TRACE(name);
        for (const std::string& text : {name, name + " x", name + "(\"long tail after it\")", "y " + name}) {
            Lexer lexer(text);
            TokenView token;
            while (lexer.feed(token) == Fed::Token && token.text != name) {
            }
            ASSERT_EQ(token.text, name) << text;
            EXPECT_EQ(token.hash, zarn_ast::detail::name_hash(name)) << text;
            EXPECT_NE(token.hash, 0u);
        }
    }
    // Names with `::`, `?` or characters beyond ASCII take another path through the lexer.
    for (const std::string name : {"Org::Team", "is_admin?", "caf\xC3\xA9", "\xC3\xA9t\xC3\xA9::x"}) {
        SCOPED_TRACE(name);
        const std::string text = name + " y";
        Lexer lexer(text);
        TokenView token;
        ASSERT_EQ(lexer.feed(token), Fed::Token);
        EXPECT_EQ(token.text, name);
        EXPECT_EQ(token.hash, zarn_ast::detail::name_hash(name));
    }
}

// Long words and strings are read many bytes at a time, short ones byte by byte. Every byte value,
// at every place in the first run of sixteen, must end the token (or the text) alike: the token
// read up to that byte is the same whether a long or a short tail follows it.
TEST(LexerScan, LongRunsEndWhereShortOnesDo) {
    for (const std::string quote : {"", "\""}) {
        for (std::size_t before = 1; before <= 17; ++before) {
            for (int byte = 0; byte < 256; ++byte) {
                // Up to the byte: the token's kind and end if it ends there, else only that it goes on.
                const auto first = [&](std::size_t tail) {
                    const std::string text = quote + std::string(before, 'a') + static_cast<char>(byte) +
                                             std::string(tail, 'a') + quote;
                    Lexer lexer(text);
                    TokenView token;
                    const Fed fed = lexer.feed(token);
                    const std::size_t at = quote.size() + before;
                    if (fed == Fed::Error) {
                        const error::ParseErrorKind error = lexer.take_error();
                        return std::make_tuple(fed, static_cast<int>(error.value.index()), error.loc());
                    }
                    return std::make_tuple(fed, static_cast<int>(token.kind), std::min(token.end, at + 2));
                };
                SCOPED_TRACE(testing::Message() << quote << " " << before << " " << byte);
                EXPECT_EQ(first(3), first(40));
            }
        }
    }
}

} // namespace
} // namespace zarn_ast::lexer
