// The document-query language: reading YAML values into query trees, the tables of variable and
// constraint paths, and the checks against the fact's number of variables.

#include <gtest/gtest.h>

#include <string>

#include "data_bindings/yaml.hpp"
#include "docuql/docuql.hpp"

namespace {

using namespace docuql;

// Reads the text as one YAML document. A failed read is recorded with the text but does not stop
// the test: a fatal assertion needs a void function, so the caller goes on with a default value.
YamlValue yaml(const std::string& text) {
    auto v = data_bindings::yaml::read_document<YamlValue>(
        text, [](data_bindings::yaml::Reader& r, std::size_t root) { return r.value(root, {}); });
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : YamlValue{};
}

// Folds both outcomes into one string, so a query that unexpectedly parses shows up as "parsed"
// against the expected message.
std::string parse_error(const std::string& text) {
    auto node = parse_node(yaml(text));
    return node ? std::string("parsed") : node.error();
}

struct Refusal {
    const char* query;
    const char* message;
};

TEST(DocuQLParse, RefusesWithTheLanguagesMessages) {
    // 18446744073709551616 is 2^64, one more than a 64-bit index can hold. For {b: 5, $in: [a]}
    // the expected message is that of the number, not of the operator's extra key.
    const Refusal cases[] = {
        {"$-5", "expected positive integer for variable name"},
        {"$5x", "expected positive integer for variable name"},
        {"$", "expected positive integer for variable name"},
        {"'$ 5'", "expected positive integer for variable name"},
        {"$18446744073709551616", "expected positive integer for variable name"},
        {"{a: 5}", "numeric values are not supported"},
        {"{a: true}", "boolean values are not supported"},
        {"{a: null}", "null values are not supported"},
        {"{a: {$in: [$1]}}", "expected scalar but found variable"},
        {"{a: {$in: a}}", "invalid type: string \"a\", expected a sequence"},
        {"{a: {$in: 5}}", "invalid type: integer `5`, expected a sequence"},
        {"{a: {$exists: false}}", "$exists operator must equal `true`"},
        {"{a: {$exists: 'true'}}", "$exists operator must equal `true`"},
        {"{$in: [a], b: c}", "$in operator must be the only key in its object"},
        {"{b: 5, $in: [a]}", "numeric values are not supported"},
        {"{$exists: true, b: c}", "$exists operator must be the only key in its object"},
        {"{$x: a}", "object keys may not start with $"},
        {"{5: a}", "object keys must be strings"},
        {"!tag a", "tags are unsupported"},
        {"{a: !tag b}", "tags are unsupported"},
        {"{a: [x, {b: [1]}]}", "numeric values are not supported"},
    };
    for (const Refusal& c : cases)
        EXPECT_EQ(parse_error(c.query), c.message) << c.query;
}

TEST(DocuQLParse, AcceptsVariablesScalarsOperatorsAndIgnoredTags) {
    // A plus sign and leading zeros are allowed in a variable's number, and quotes make '5' a
    // string. A null after $in passes although {a: null} does not, and tags pass on a key or on
    // the list of $in.
    for (const char* query : {"$+5", "$007", "$0", "{a: '5'}", "{!k a: b}", "{a: {$in: !t [x]}}",
                              "{a: {$in: ~}}", "{a: {$exists: true}}", "[]", "{}", "''"})
        EXPECT_EQ(parse_error(query), "parsed") << query;
    auto five = parse_node(yaml("$+5"));
    ASSERT_TRUE(five);
    EXPECT_EQ(five->kind, Node::Kind::Variable);
    EXPECT_EQ(five->index, 5u);
}

TEST(DocuQLWrapper, RecordsVariableAndConstraintPaths) {
    auto w = DocuQLWrapper::make(*parse_node(yaml("{owner: $1, kind: repo, members: [$2], a: {b: $3}}")));
    ASSERT_TRUE(w);
    // A path joins its steps with dots, and an element of a list adds the step []: $2 inside
    // members gives members.[]. The fixed scalar repo goes to the constraints instead.
    const std::map<std::uint64_t, std::string> variables = {{1, "owner"}, {2, "members.[]"}, {3, "a.b"}};
    EXPECT_EQ(w->variables(), variables);
    ASSERT_EQ(w->constraints().size(), 1u);
    EXPECT_EQ(w->constraints().at("kind").scalar, "repo");

    // A list at the root has an empty path before it, yet the dot is still expected. A root key
    // gets no such dot, and the key 'a.b' gives the same path as b nested in a.
    auto root = DocuQLWrapper::make(*parse_node(yaml("[$1]")));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->variables().at(1), ".[]");
    auto dotted = DocuQLWrapper::make(*parse_node(yaml("{'a.b': $1}")));
    EXPECT_EQ(dotted->variables().at(1), "a.b");

    // Stored as a set, so the second b falls away.
    auto in = parse_node(yaml("{$in: [b, a, b]}"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->constraint.in, (std::set<std::string>{"a", "b"}));
}

TEST(DocuQLWrapper, ChecksVariablesAndSingletonLists) {
    struct Check {
        const char* query;
        std::uint64_t expected;
        const char* error; // empty when the query passes both checks
    };
    // A wrong count is reported ahead of a wrong range: $2 alone against 2 gives the count error,
    // while $1 and $3 pass the count and fail on the 3. An expected 0 is refused even without
    // variables. [x, x] passes because duplicates collapse to one element. In the last row the
    // list under a is reported, although b is written first.
    const Check cases[] = {
        {"{a: $1, b: $1}", 2, "Duplicate variable: 1"},
        {"{a: $1, b: $3}", 2, "Invalid variable indices, variables should span the range 1..=2"},
        {"{a: $2}", 2, "Incorrect number of variables: expected 2, found 1"},
        {"{a: $2, b: $1}", 2, ""},
        {"{a: x}", 0, "Invalid variable indices, variables should span the range 1..=0"},
        {"{a: $0}", 1, "Invalid variable indices, variables should span the range 1..=1"},
        {"{a: [x, x], b: $1}", 1, ""},
        {"{a: [x, y], b: $1}", 1,
         "List in input must contain exactly one element. Found list with 2 elements"},
        {"{a: [], b: $1}", 1, "List in input must contain exactly one element. Found list with 0 elements"},
        {"{b: [x, y, z], a: [x, y], c: $1}", 1,
         "List in input must contain exactly one element. Found list with 2 elements"},
    };
    for (const Check& c : cases) {
        auto w = DocuQLWrapper::make(*parse_node(yaml(c.query)));
        std::string error;
        // Keeps the first failure only; a row that fails here never reaches the two validations.
        if (!w) {
            error = w.error().to_string();
        } else if (auto v = w->validate_variables(c.expected); !v) {
            error = v.error().to_string();
        } else if (auto s = w->validate_singleton_lists(); !s) {
            error = s.error().to_string();
        }
        EXPECT_EQ(error, c.error) << c.query;
    }
}

TEST(DocuQLNode, ListsAreSetsInNodeOrder) {
    // Elements sort by kind first, and variables then by index. Six are written, x twice, so five
    // remain.
    auto list = parse_node(yaml("[{a: x}, [y], x, $2, x, $1]"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->elements.size(), 5u);
    EXPECT_EQ(list->elements[0].index, 1u);
    EXPECT_EQ(list->elements[1].index, 2u);
    EXPECT_EQ(list->elements[2].kind, Node::Kind::Fixed);
    EXPECT_EQ(list->elements[3].kind, Node::Kind::List);
    EXPECT_EQ(list->elements[4].kind, Node::Kind::Document);
}

} // namespace
