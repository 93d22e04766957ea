#include "model_builders.hpp"
#include "name_table.hpp"

#include "zarn_ast/facts.hpp"
#include "zarn_ast/terms.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

using namespace zarn_ast;
using namespace zarn_ast::test;

TEST(Symbol, TemporaryVariables) {
    EXPECT_TRUE(Symbol("_").is_temporary_var());
    EXPECT_TRUE(Symbol("_user").is_temporary_var());
    EXPECT_FALSE(Symbol("user_").is_temporary_var());
    EXPECT_FALSE(Symbol("").is_temporary_var());
    EXPECT_EQ(Symbol::actor().text(), "Actor");
    EXPECT_EQ(Symbol::resource().text(), "Resource");
}

// Threads intern the same new names in different orders while the table grows under them many
// times: every thread gets the same symbol for a name, and each symbol keeps its own text.
TEST(Symbol, InterningIsSharedAcrossThreads) {
    constexpr int names = 20000;
    constexpr std::size_t threads_count = 8;
    std::vector<std::vector<Symbol>> seen(threads_count, std::vector<Symbol>(names));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threads_count; ++t) {
        threads.emplace_back([&seen, t] {
            // Each thread takes the names in an order of its own: steps prime to the count of names.
            constexpr std::array<int, threads_count> steps = {1, 3, 7, 9, 11, 13, 17, 19};
            for (int k = 0; k < names; ++k) {
                const int name = (k * steps[t] + static_cast<int>(t) * 977) % names;
                seen[t][name] = Symbol(fmt::format("shared-name-{}", name));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int k = 0; k < names; ++k) {
        ASSERT_EQ(seen[0][k].view(), fmt::format("shared-name-{}", k));
        for (std::size_t t = 1; t < threads_count; ++t) {
            ASSERT_EQ(seen[t][k], seen[0][k]) << k;
        }
    }
    // Ordering is by bytes, not by interning order.
    EXPECT_LT(Symbol("b"), Symbol("ba"));
    EXPECT_LT(Symbol("B"), Symbol("a"));
    EXPECT_LT(Symbol("a"), Symbol("\xC3\xA9"));
}

// Room made in the name table, while other threads intern names, replaces the array under them: every
// name stays found, in the array that replaced the one it went in.
TEST(Symbol, ReservingRoomKeepsEveryName) {
    constexpr int names = 4000;
    std::vector<Symbol> first(names);
    std::vector<Symbol> second(names);
    std::thread reserver([] {
        for (std::size_t count = 1 << 10; count <= std::size_t{1} << 17; count *= 2) {
            terms::detail::reserve_names(count);
        }
    });
    std::thread interner([&first] {
        for (int k = 0; k < names; ++k) {
            first[k] = Symbol(fmt::format("reserved-name-{}", k));
        }
    });
    for (int k = names; k-- > 0;) {
        second[k] = Symbol(fmt::format("reserved-name-{}", k));
    }
    reserver.join();
    interner.join();
    for (int k = 0; k < names; ++k) {
        const std::string text = fmt::format("reserved-name-{}", k);
        ASSERT_EQ(first[k], second[k]) << k;
        ASSERT_EQ(first[k].view(), text);
        ASSERT_EQ(Symbol(text), first[k]);
    }
}

// Names that meet in one slot of the name table are told apart by their bytes, which are compared
// several at a time: a difference at any place of a name of any length must count.
TEST(Symbol, NamesDifferingInOneByteAreTold) {
    const std::string letters = "abcdefghijklmnopqrstu";
    for (std::size_t n = 0; n <= 20; ++n) {
        const std::string name = letters.substr(0, n);
        EXPECT_TRUE(terms::detail::same_text(name, std::string(name))) << n;
        EXPECT_FALSE(terms::detail::same_text(name, letters.substr(0, n + 1))) << n;
        for (std::size_t i = 0; i < n; ++i) {
            std::string other = name;
            other[i] = 'X';
            EXPECT_FALSE(terms::detail::same_text(name, other)) << n << " " << i;
        }
    }
}

// A name's hash is the standard library's hash of its text, on which the order of unordered
// containers of names depends: for every length of the last bytes, and bytes past ASCII.
TEST(Symbol, HashIsTheStandardHashOfTheText) {
    const std::string bytes = "abcdefghijklmnopqrstuvwxyz0123456789_\xC3\xA9\xFF\x80:";
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        for (const std::string& text : {bytes.substr(0, n), bytes.substr(bytes.size() - n)}) {
            EXPECT_EQ(Symbol(text).hash(), std::hash<std::string_view>{}(text)) << text;
        }
    }
}

TEST(LiteralValue, OrderByTagThenIdBytewise) {
    const std::vector<LiteralValue> ascending = {
        {Symbol("A"), "z"},    {Symbol("Ab"), "a"},  {Symbol("B"), "a"},
        {Symbol("Foo"), "ab"}, {Symbol("Foo"), "b"},
    };
    EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(ascending[i], ascending[i + 1]);
    }
}

TEST(ConcreteValue, KindOrderThenPayload) {
    const std::vector<ConcreteValue> ascending = {
        cbool(false), cbool(true), clit("A", "x"), clit("A", "y"), cnum(-5),  cnum(0),
        cnum(3),      cstr(""),    cstr("a"),      cstr("ab"),     cstr("b"), cstr("\xC3\xA9"),
    };
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    }
    EXPECT_EQ(cnum(3), cnum(3));
    EXPECT_NE(cstr("1"), cnum(1));
    EXPECT_NE(clit("String", "a"), cstr("a"));
}

TEST(ConcreteValue, ConversionsWithValue) {
    for (const auto& v :
         {Value::number(5), Value::string("s"), Value::boolean(true), Value::literal("T", "i")}) {
        auto c = ConcreteValue::try_from(v);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(Value::from(*c), v);
    }
    EXPECT_EQ(*ConcreteValue::try_from(Value::number(5)), cnum(5));
    for (const auto& v : {Value::variable("x"), Value::current_unix_time()}) {
        auto c = ConcreteValue::try_from(v);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error(), v); // handed back unchanged
    }
}

TEST(ConcreteValue, StableHashLayout) {
    struct Bytes {
        std::string data;
        void write(const void* p, std::size_t n) { data.append(static_cast<const char*>(p), n); }
    };
    auto bytes = [](const auto& v) {
        Bytes b;
        hash_append(b, v);
        return b.data;
    };
    using namespace std::string_literals;
    EXPECT_EQ(bytes(cbool(true)), "\0\0\0\0\0\0\0\0\x01"s);
    EXPECT_EQ(bytes(clit("T", "i")), "\x01\0\0\0\0\0\0\0T\xFFi\xFF"s);
    EXPECT_EQ(bytes(cnum(-2)), "\x02\0\0\0\0\0\0\0\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s);
    EXPECT_EQ(bytes(cstr("ab")), "\x03\0\0\0\0\0\0\0ab\xFF"s);

    FactPattern p{Symbol("p"),
                  {PatternArg::concrete(cnum(1)), PatternArg::type(Symbol("Org")), PatternArg::free()}};
    EXPECT_EQ(bytes(p), "p\xFF\x03\0\0\0\0\0\0\0"s                              // predicate, count
                        "\0\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0"s // Concrete, Number 1
                        "\x01\0\0\0\0\0\0\0Org\xFF"s                            // Type
                        "\x02\0\0\0\0\0\0\0"s);                                 // Free
}

TEST(Dictionary, FieldsInKeyOrder) {
    Dictionary d;
    d.fields.emplace(Symbol("b"), into_ast(Symbol("Y")));
    d.fields.emplace(Symbol("a"), into_ast(Symbol("X")));
    ASSERT_EQ(d.fields.size(), 2u);
    EXPECT_EQ(d.fields.begin()->first, Symbol("a"));
}

TEST(Expression, StructuralEqualityAndHash) {
    auto a = and_(call("f", {var("x")}), not_(unify(var("x"), num(1))));
    auto b = and_(call("f", {var("x")}), not_(unify(var("x"), num(1))));
    auto c = and_(call("f", {var("x")}), not_(unify(var("x"), num(2))));
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<Expression>{}(*a), std::hash<Expression>{}(*b));
    EXPECT_NE(a, c);
    EXPECT_NE(*and_(boolean(true), boolean(false)), *or_(boolean(true), boolean(false)));
    EXPECT_NE(*matches("x", "T"), *matches("x", "T", true));
    EXPECT_EQ(*in(var("x"), {cnum(1), cnum(2)}), *in(var("x"), {cnum(1), cnum(2)}));
    EXPECT_NE(*in(var("x"), {cnum(1), cnum(2)}), *in(var("x"), {cnum(1)}));
}
