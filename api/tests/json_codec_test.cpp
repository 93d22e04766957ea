/*
 * Checks a JSON layer in both directions: text, value trees and buffered content are decoded into
 * small sample records and an enum, and values are written back as compact text, pretty text or
 * trees. The sample types get their JSON form from Codec specializations, which stand ahead of the
 * tests because a template must be specialized before its first implicit use. Three helpers turn a
 * decoding outcome into one string, so a table can put inputs beside expected texts. Decoding from
 * text adds a line and column to an error, while decoding from a tree or buffered content gives
 * the message alone.
 */
#include "api/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace sample {

struct Inner {
    bool c = false;
};
struct Outer {
    std::string a;
    std::vector<Inner> b;
};
// The members cover a plain string, an optional one, a 32-bit range and a float. The zero
// initializer does not make count optional on input: an object without it fails with missing field
// `count`, while a missing note is accepted.
struct Opt {
    std::string name;
    std::optional<std::string> note;
    std::uint32_t count = 0;
    double ratio = 0;
};
struct Empty {};
enum class Color { Red, Green };

} // namespace sample

namespace api::json {
template <> struct Codec<sample::Inner> : RecordCodec<sample::Inner> {
    static constexpr auto descriptor = record<sample::Inner>("struct Inner", field("c", &sample::Inner::c));
};
template <> struct Codec<sample::Outer> : RecordCodec<sample::Outer> {
    static constexpr auto descriptor =
        record<sample::Outer>("struct Outer", field("a", &sample::Outer::a), field("b", &sample::Outer::b));
};
template <> struct Codec<sample::Opt> : RecordCodec<sample::Opt> {
    // The order listed here is part of the format. It sets the order of written members and the
    // meaning of the array form, so ["x",null,1,2.5] fills name, note, count and ratio in turn.
    // The quoted name appears in error texts such as "expected struct Opt with 4 elements".
    static constexpr auto descriptor = record<sample::Opt>(
        "struct Opt", field("name", &sample::Opt::name), field("note", &sample::Opt::note),
        field("count", &sample::Opt::count), field("ratio", &sample::Opt::ratio));
};
template <> struct Codec<sample::Empty> {
    // There is no member to fill, so the record is decoded into a local value that is then
    // dropped, and the caller gets just the status. The empty field list makes the shared record
    // decoder do the checking.
    static Status decode(Source& s, sample::Empty&) {
        static constexpr Record<sample::Empty> r{"struct Empty", {}};
        sample::Empty e;
        return decode_record(s, e, r);
    }
    static void encode(Writer& w, const sample::Empty&) {
        w.begin_object();
        w.end_object();
    }
};
template <> struct Codec<sample::Color> : UnitEnumCodec<sample::Color> {
    // Names and values are paired by position, so both lists must keep the same order and match
    // the size 2. The names also make up the "expected `Red` or `Green`" part of an unknown
    // variant error.
    static constexpr UnitEnum<sample::Color, 2> descriptor{{"Red", "Green"},
                                                           {sample::Color::Red, sample::Color::Green}};
};
} // namespace api::json

namespace {

using namespace api::json;
using sample::Opt;

// Success becomes "<ok>", which lets accepted and refused inputs sit in the same table and be
// compared as strings.
template <class T> std::string text_error(std::string_view text) {
    auto r = from_text<T>(text);
    return r ? std::string("<ok>") : r.error().to_string();
}
template <class T> std::string tree_error(const Tree& t) {
    auto r = from_tree<T>(t);
    return r ? std::string("<ok>") : r.error().to_string();
}
// Works in two steps, buffering the text first and decoding from the buffer second. A syntax error
// gets its own prefix, so it cannot be mistaken for the decoding error a test is about.
template <class T> std::string content_error(std::string_view text) {
    auto c = parse(text, false);
    if (!c)
        return "<parse error> " + c.error().to_string();
    auto r = from_content<T>(*c);
    return r ? std::string("<ok>") : r.error().to_string();
}

TEST(JsonReader, SyntaxErrorsCarryTheirPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {std::string("\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        // An ASSERT, so that error() is not asked of a successful result. It leaves the whole
        // test, and the remaining cases do not run.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
}

TEST(JsonReader, ValuesAndNumberKinds) {
    auto t =
        parse_tree(" {\"u\":18446744073709551615,\"i\":-9223372036854775808,\"f\":1e400000000000,\n"
                   "\"g\":18446744073709551616,\"z\":-0,\"s\":\"\\ud83d\\ude00\\u00e9\",\"tiny\":1e-400} \n");
    ASSERT_FALSE(t);
    // Column 70 is the last digit of 1e400000000000: the number starts at column 57 and is 14
    // characters long. An exponent this large must give a range error, not overflow while it is
    // being read.
    EXPECT_EQ(t.error().to_string(), "number out of range at line 1 column 70");

    auto v = parse_tree("{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"g\":18446744073709551616,"
                        "\"z\":-0,\"s\":\"\\ud83d\\ude00\\u00e9\",\"tiny\":1e-400}\n");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_TRUE((*v)["u"].is_number_unsigned());
    EXPECT_EQ((*v)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ((*v)["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    // 18446744073709551616 is one more than the largest unsigned 64-bit value, so it falls back to
    // floating point instead of failing.
    EXPECT_TRUE((*v)["g"].is_number_float());
    // Minus zero has to be a float, as an integer zero would lose the sign checked next.
    EXPECT_TRUE((*v)["z"].is_number_float());
    EXPECT_TRUE(std::signbit((*v)["z"].get<double>()));
    // The pair d83d, de00 joins into one code point: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600,
    // which takes four bytes in UTF-8. The last escape, 00e9, takes two.
    EXPECT_EQ((*v)["s"].get<std::string>(), "\xF0\x9F\x98\x80\xC3\xA9");
    // Too small a number is rounded to zero, whereas one that is too large is an error.
    EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
}

TEST(JsonReader, NestingLimit) {
    // 127 levels are the most that pass; the 128th opening bracket is refused, at column 128. The
    // limit is the same for buffering and for decoding straight into a tree.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok));
    EXPECT_TRUE(from_text<Tree>(ok));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(parse(deep).error().to_string(), "recursion limit exceeded at line 1 column 128");
    // Skipped values count too.
    std::string skipped = "{\"zzz\":" + std::string(127, '[') + std::string(127, ']') +
                          ",\"name\":\"x\",\"count\":1,\"ratio\":1}";
    // The surrounding object is one level, so 127 arrays inside it reach 128. The key and colon
    // end at column 7, and 7 + 127 gives column 134.
    EXPECT_EQ(text_error<Opt>(skipped), "recursion limit exceeded at line 1 column 134");
    // Very deep input fails cleanly instead of exhausting the stack.
    std::string huge(500000, '[');
    EXPECT_EQ(parse(huge).error().message, "recursion limit exceeded");
}

TEST(JsonReader, DuplicateKeysInTreesKeepTheFirstPositionAndTheLastValue) {
    auto t = parse_tree("{\"a\":1,\"b\":2,\"a\":3}");
    ASSERT_TRUE(t);
    // The second "a" overwrites the value in place, so the member stays ahead of "b".
    EXPECT_EQ(dump(*t), "{\"a\":3,\"b\":2}");
    // Buffered content keeps both.
    auto c = parse("{\"a\":1,\"a\":3}", false);
    ASSERT_TRUE(c);
    // Keeping both members is what allows a record decoded from buffered content to report a
    // duplicate field.
    EXPECT_EQ(c->node(c->root()).count, 2u);
}

TEST(JsonRecords, DecodeErrorsFromText) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Decoding stops at the first problem, so {"name":5} complains about the name and not about
    // the missing count. A wrong scalar is reported at its last character: 4294967296 fills
    // columns 21 to 30, giving column 30. A wrong list is reported before its bracket is read,
    // hence column 8 for "name":[]. A missing field is noticed at the closing brace. Unknown keys
    // such as zzz are skipped with their whole value.
    const Case cases[] = {
        {R"({"name":"x","note":null,"count":1,"ratio":0.5})", "<ok>"},
        {R"({"name":"x","count":1,"ratio":1})", "<ok>"},
        {R"({"zzz":[1,{"q":2}],"name":"x","count":1,"ratio":2})", "<ok>"},
        {R"(["x",null,1,2.5])", "<ok>"},
        {R"({"name":null,"count":1,"ratio":1})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name":"x","name":"y"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"x"})", "missing field `count` at line 1 column 12"},
        {R"({"name":"x","count":4294967296,"ratio":1})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"x","count":-1,"ratio":1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"x","count":1.5,"ratio":1})",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 23"},
        {R"({"name":"x","count":1,"ratio":"1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 33"},
        {R"(["x"])", "invalid length 1, expected struct Opt with 4 elements at line 1 column 5"},
        {R"(["x",null,1,2.5,3])", "trailing characters at line 1 column 17"},
        {R"("x")", "invalid type: string \"x\", expected struct Opt at line 1 column 3"},
        {R"(true)", "invalid type: boolean `true`, expected struct Opt at line 1 column 4"},
        {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
        {R"({"name":"x","count":1,"ratio":1} x)", "trailing characters at line 1 column 34"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_error<Opt>(c.text), c.error) << c.text;
}

TEST(JsonRecords, DecodeErrorsFromTreesAndBufferedContentHaveNoPosition) {
    EXPECT_EQ(tree_error<Opt>(Tree::parse(R"({"name":"x","count":-1,"ratio":1})")),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(tree_error<Opt>(Tree::parse(R"({"name":"x","ratio":1})")), "missing field `count`");
    // A tree knows its length, so five elements for four members are reported as a length. From
    // text the same surplus shows up as trailing characters when the fifth element is met.
    EXPECT_EQ(tree_error<Opt>(Tree::parse(R"(["x",null,1,2,3])")),
              "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(tree_error<Opt>(Tree::parse(R"(["x"])")),
              "invalid length 1, expected struct Opt with 4 elements");
    // Buffered content words the surplus differently from a tree and names the expected count,
    // with "element" in the singular for one member.
    EXPECT_EQ(content_error<Opt>(R"(["x",null,1,2,3])"), "invalid length 5, expected 4 elements in sequence");
    EXPECT_EQ(content_error<sample::Inner>(R"([true,false])"),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(content_error<Opt>(R"({"name":"x","name":"y"})"), "duplicate field `name`");
    EXPECT_EQ(tree_error<Opt>(Tree::parse(R"({"name":"x","count":1.5,"ratio":1})")),
              "invalid type: floating point `1.5`, expected u32");
    // An integer where a float is wanted is accepted.
    auto ok = from_tree<Opt>(Tree::parse(R"({"name":"x","count":4294967295,"ratio":7})"));
    ASSERT_TRUE(ok);
    // 4294967295 is the largest value a u32 holds; one more is refused in the text cases.
    EXPECT_EQ(ok->count, 4294967295u);
    EXPECT_EQ(ok->ratio, 7.0);
}

TEST(JsonRecords, PairsAndLists) {
    using P = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(text_error<P>("[1]"), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
    EXPECT_EQ(text_error<P>("[1,2,3]"), "trailing characters at line 1 column 6");
    EXPECT_EQ(tree_error<P>(Tree::parse("[1,2,3]")), "invalid length 3, expected fewer elements in array");
    // Column 0 means the opening brace was looked at but not consumed when the type was refused.
    EXPECT_EQ(text_error<std::vector<P>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(to_compact(std::vector<P>{{1, 2}}), "[[1,2]]");
}

TEST(JsonEnums, UnitVariants) {
    using sample::Color;
    EXPECT_EQ(from_text<Color>("\"Green\"").value(), Color::Green);
    // A variant without data may also be written as an object with one key whose value is null.
    EXPECT_EQ(from_text<Color>("{\"Green\":null}").value(), Color::Green);
    EXPECT_EQ(from_tree<Color>(Tree::parse("{\"Red\":null}")).value(), Color::Red);
    EXPECT_EQ(text_error<Color>("\"Blue\""),
              "unknown variant `Blue`, expected `Red` or `Green` at line 1 column 6");
    EXPECT_EQ(text_error<Color>("5"), "expected value at line 1 column 1");
    // After the first null, at column 11, the object has to close; a second key is an error even
    // though both names are known.
    EXPECT_EQ(text_error<Color>("{\"Red\":null,\"Green\":null}"), "expected value at line 1 column 11");
    EXPECT_EQ(tree_error<Color>(Tree(5)), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(tree_error<Color>(Tree::parse("{\"Red\":null,\"Green\":null}")),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(to_compact(Color::Green), "\"Green\"");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
    sample::Outer v{"x", {{true}}};
    EXPECT_EQ(to_compact(v), R"({"a":"x","b":[{"c":true}]})");
    EXPECT_EQ(to_pretty(v), "{\n  \"a\": \"x\",\n  \"b\": [\n    {\n      \"c\": true\n    }\n  ]\n}");
    // An empty list stays on one line as [], with no line break or indentation between the
    // brackets.
    EXPECT_EQ(to_pretty(sample::Outer{"x", {}}), "{\n  \"a\": \"x\",\n  \"b\": []\n}");
    EXPECT_EQ(to_compact(sample::Empty{}), "{}");
    EXPECT_EQ(to_pretty(sample::Empty{}), "{}");
    // Building a tree directly must give the same value as writing text and parsing it.
    EXPECT_EQ(to_tree(v), Tree::parse(to_pretty(v)));
}

TEST(JsonWriter, StringsAndNumbers) {
    // Control characters without a short escape use four lower-case hex digits. The slash, 0x7f
    // and UTF-8 bytes pass through unchanged.
    EXPECT_EQ(to_compact(std::string("q\"b\\\b\f\n\r\t/\x1f\x7f\xC3\xA9")),
              "\"q\\\"b\\\\\\b\\f\\n\\r\\t/\\u001f\x7f\xC3\xA9\"");
    Opt o{"n", std::nullopt, 0, std::nan("")};
    // JSON has no NaN or infinity, so both are written as null, in text and in trees alike.
    EXPECT_EQ(to_compact(o), R"({"name":"n","note":null,"count":0,"ratio":null})");
    EXPECT_TRUE(to_tree(o)["ratio"].is_null());
    o.ratio = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_compact(o), R"({"name":"n","note":null,"count":0,"ratio":null})");
    struct F {
        double v;
        const char* text;
    };
    // Whole numbers keep ".0" so that they read back as floats. Between 1e15 and 1e16 the layout
    // changes from plain digits to an exponent; on the small side 0.00001 is still plain and
    // 1.5e-7 is not. The last two values are the smallest and largest positive doubles.
    for (auto [v, text] :
         {F{1.0, "1.0"}, F{0.1, "0.1"}, F{-2.5, "-2.5"}, F{1e20, "1e20"}, F{1e15, "1000000000000000.0"},
          F{1e16, "1e16"}, F{1.5e-7, "1.5e-7"}, F{0.00001, "0.00001"}, F{123456.789, "123456.789"},
          F{-0.0, "-0.0"}, F{5e-324, "5e-324"}, F{1.7976931348623157e308, "1.7976931348623157e308"}})
        EXPECT_EQ(format_float(v), text);
}

TEST(JsonReader, StreamOfDeclaredLength) {
    std::istringstream in("{\"name\":\"x\",\"count\":1,\"ratio\":2}{\"next\":1}");
    // The first object is exactly 32 bytes long, so the reader stops before the second one.
    // Reading on would make its brace a trailing character.
    auto first = from_stream<Opt>(in, 32);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->name, "x");
    std::istringstream short_in("{\"name\":\"x\"");
    // The stream ends after 11 bytes although 100 were declared, which is reported as ordinary end
    // of input.
    EXPECT_EQ(from_stream<Opt>(short_in, 100).error().to_string(),
              "EOF while parsing an object at line 1 column 11");
}

TEST(JsonTrees, DeepTreesAreHandledWithoutRecursion) {
    // Value trees built in memory have no nesting limit; copying, reading and writing them must not
    // use the call stack per level.
    Tree deep = Tree::array();
    Tree* cur = &deep;
    // Each step adds an empty array and moves into it. The pointer stays valid because nothing
    // more is added to the array that holds its target.
    for (int i = 0; i < 200000; ++i) {
        cur->push_back(Tree::array());
        cur = &cur->back();
    }
    auto copy = from_tree<Tree>(deep);
    ASSERT_TRUE(copy);
    const std::string text = dump(*copy);
    // The outer array plus 200000 inner ones make 200001 pairs of brackets, or 400002 characters.
    EXPECT_EQ(text.size(), 400002u);
    EXPECT_EQ(text.substr(0, 3), "[[[");
    // Text of the same depth is refused at the limit.
    EXPECT_EQ(parse(text).error().message, "recursion limit exceeded");
    // The outer array is taken as the array form of Opt, so its first element, another array, is
    // tried as the name and fails at once.
    EXPECT_EQ(from_tree<Opt>(deep).error().to_string(), "invalid type: sequence, expected a string");
}

} // namespace
