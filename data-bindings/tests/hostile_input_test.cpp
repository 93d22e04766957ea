// Input meant to break the reader: deep nesting, alias bombs, long keys, binary bytes, huge numbers.
// Each ends with the reader's error (or a reading), never a crash, a hang or unbounded memory.

#include <gtest/gtest.h>

#include <string>

#include "data_bindings/config.hpp"
#include "data_bindings/data_bindings.hpp"

namespace {

using data_bindings::config::ConfigFile;

std::string read(const std::string& text) {
    auto r = ConfigFile::from_yaml(text);
    return r ? std::string("ok") : r.error().to_string();
}

std::string docuql_with_query(const std::string& query) {
    return "source: docuql\nversion: 1\nfacts:\n  f(User:_):\n    collection: c\n    query: " + query + "\n";
}

TEST(HostileInput, DeepNestingStopsAtTheRecursionLimit) {
    // 126 levels inside the three mappings around the query: within the limit.
    const std::string fits = std::string(125, '[') + "x" + std::string(125, ']');
    EXPECT_EQ(read(docuql_with_query(fits)), "ok");
    const std::string deep = std::string(200, '[') + "x" + std::string(200, ']');
    EXPECT_EQ(read(docuql_with_query(deep)),
              "Config could not be deserialized: recursion limit exceeded at line 6 column 137");
    // Far deeper than any stack would allow, in a skipped value and in a read one.
    const std::string abyss = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(read("facts: {}\nskipped: " + abyss + "\n"),
              "Config could not be deserialized: recursion limit exceeded at line 2 column 1033");
    EXPECT_EQ(read(docuql_with_query(abyss)).substr(0, 57),
              "Config could not be deserialized: recursion limit exceede");
}

TEST(HostileInput, AliasBombsAreBounded) {
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c, ++prev) {
        bomb += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i)
            bomb += std::string(i ? ", " : "") + "*" + prev;
        bomb += "]\n";
    }
    std::string text = "source: docuql\nversion: 1\nfacts:\n  f(User:_):\n    collection: c\n    query:\n";
    for (std::size_t start = 0; start < bomb.size();) {
        const std::size_t end = bomb.find('\n', start);
        text += "      " + bomb.substr(start, end - start) + "\n";
        start = end + 1;
    }
    EXPECT_EQ(read(text), "Config could not be deserialized: repetition limit exceeded");
    // A shared query through an alias is kept as a copy.
    EXPECT_EQ(
        read("source: docuql\nversion: 1\nfacts:\n  f(User:_):\n    collection: c\n    query: &q {a: $1}\n"
             "  g(Org:_):\n    collection: c\n    query: *q\n"),
        "ok");
    EXPECT_EQ(read("facts: *nothing\n"),
              "Config could not be deserialized: unknown anchor at line 1 column 8");
}

TEST(HostileInput, LongKeysBinaryBytesAndHugeNumbers) {
    const std::string key(100 * 1024, 'k');
    // A plain key is at most 1024 characters long; a longer one needs the explicit form.
    EXPECT_EQ(read("source: csv\nversion: 1\nfacts: {}\n" + key + ": 1\n"),
              "Config could not be deserialized: could not find expected ':' at line 4 column 102401, while "
              "scanning a "
              "simple key at line 4 column 1");
    const std::string long_key = read("source: csv\nversion: 1\nfacts: {}\n? " + key + "\n: 1\n");
    EXPECT_TRUE(long_key.starts_with("Config could not be deserialized: unknown field `kkk"))
        << long_key.substr(0, 80);
    EXPECT_TRUE(long_key.ends_with("`, expected one of `source`, `version`, `facts` at line 4 column 3"))
        << long_key.substr(long_key.size() - 100);

    auto filter = data_bindings::DataBindingConfig::from_yaml_for_filter("facts:\n  ? " + key +
                                                                         "\n  : {query: SELECT 1}\n");
    ASSERT_FALSE(filter);
    EXPECT_TRUE(filter.error().to_string().ends_with(": no parenthesis in fact: " + key + "\n"));

    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 7919) % 256);
    const std::string binary = read(garbage);
    EXPECT_TRUE(binary.starts_with("Config could not be deserialized: ")) << binary;
    EXPECT_EQ(read(std::string("facts: {}\n\0\0\0", 13)).substr(0, 34), "Config could not be deserialized: ");

    EXPECT_EQ(
        read("source: csv\nversion: 123456789012345678901234567890123456789012345678901234567890\nfacts: "
             "{}\n"),
        "invalid value for field `version`: 123456789012345678901234567890123456789012345678901234567890");
    EXPECT_EQ(read("source: mongodb\nversion: 1\nfacts:\n  f(User:_):\n    db: a\n    collection: c\n    "
                   "fields: []\n"
                   "    query: {find: {n: -170141183460469231731687303715884105729}}\n"),
              "ok");
}

} // namespace
