/*
 * Pins down how YAML manifest text is read into typed queries, down to the exact wording and
 * position of the errors. Most tests pass a small document to read_manifest and either inspect the
 * queries it returns or, through a helper, compare the error text. Two tests bound the work a
 * hostile or broken document can cause, by nesting depth and by alias expansion. The last one
 * covers the later stage, where check_names examines a manifest that has already been read and
 * message turns its findings into text.
 */
#include "policy_preview/manifest_parser.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace cli::policy_preview::manifest_parser;

// Gives the marker "<read>" when the text is accepted, so a case that wrongly succeeds fails its
// comparison visibly instead of reading an error that is not there.
std::string read_error(const std::string& yaml) {
    auto manifest = read_manifest(yaml);
    if (manifest)
        return "<read>";
    return manifest.error().text;
}

// An entry of kind list whose extra member `extra` is appended verbatim.
std::string list_entry(const std::string& extra) {
    return "queries:\n  - name: q\n    query_type: list\n" + extra;
}

// Builds balanced empty flow lists: nested(3) is "[[[]]]".
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ManifestReader, ReadsEveryKind) {
    // Mixes the accepted spellings: kinds given by name or by index, entries in block style, and
    // constraints written as a mapping or as a list in the order type, ids.
    auto manifest = read_manifest(R"(queries:
  - name: l
    query_type: list
    actor_type: User
    actor_id: "1"
    action: read
    resource_type: " Repo "
  - name: 42
    query_type: authorize
    actor_type: User
    actor_id: alice
    action: read
    resource_type: Repo
    resource_id: acme
  - name: "null"
    query_type: 2
    actor_type: User
    actor_id: alice
    resource_type: Repo
    resource_id: acme
  - name: ~
    query_type: evaluate_query
    predicate: [has_role, u, r]
    calls: [[allow, u]]
    constraints:
      u: {type: User, ids: ["1", "2"]}
      r: [Role, ~]
      r: {type: Role}
)");
    // These two checks must stop the test on failure, because the lines below dereference the
    // manifest and index its first four queries.
    ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
    ASSERT_EQ(manifest->queries.size(), 4u);

    EXPECT_EQ(manifest->queries[0].name, "l");
    EXPECT_EQ(std::get<ManifestListQuery>(manifest->queries[0].query),
              (ManifestListQuery{"User", "1", "read", " Repo "}));
    // A plain number is accepted as a name and kept as text, although the same thing in a body
    // field such as actor_type is an error.
    EXPECT_EQ(manifest->queries[1].name, "42");
    EXPECT_EQ(std::get<ManifestAuthorizeQuery>(manifest->queries[1].query),
              (ManifestAuthorizeQuery{"User", "alice", "read", "Repo", "acme"}));
    // Quoting decides here: "null" in quotes is an ordinary name, while the bare ~ of the last
    // entry means that there is no name.
    EXPECT_EQ(manifest->queries[2].name, "null");
    // The kind was written as 2; indexes count from zero through list, authorize, actions and
    // evaluate_query.
    EXPECT_EQ(query_type(manifest->queries[2].query), "actions");
    EXPECT_EQ(manifest->queries[3].name, std::nullopt);

    // std::get throws if the variant holds another kind, so this line also checks that the kind
    // was recognised.
    const auto& eval = std::get<ManifestEvaluateQuery>(manifest->queries[3].query);
    EXPECT_EQ(eval.predicate, (std::vector<std::string>{"has_role", "u", "r"}));
    EXPECT_EQ(eval.calls, (std::vector<std::vector<std::string>>{{"allow", "u"}}));
    // Three constraint entries were written, but r appears twice, which leaves two keys.
    ASSERT_EQ(eval.constraints.size(), 2u);
    EXPECT_EQ(eval.constraints.at("u"), (ConstraintEntry{"User", std::vector<std::string>{"1", "2"}}));
    // A repeated variable keeps its last entry; missing ids stay absent.
    EXPECT_EQ(eval.constraints.at("r"), (ConstraintEntry{"Role", std::nullopt}));
}

TEST(ManifestReader, EmptyValuesAndDefaults) {
    // A document with nothing after its start is an empty mapping.
    EXPECT_TRUE(read_error("---\n").starts_with("missing field `queries`"));

    // A key with nothing after it reads as an empty list, whereas an explicit ~ in the same place
    // is refused, as the error table shows.
    auto empty = read_manifest("queries:\n");
    ASSERT_TRUE(empty.has_value()) << empty.error().text;
    EXPECT_TRUE(empty->queries.empty());

    // Only the predicate is required for this kind. Calls and constraints may be left out, though
    // writing null for them is not the same: the error table has null constraints refused.
    auto eval =
        read_manifest("queries:\n  - name: e\n    query_type: evaluate_query\n    predicate: [allow]\n");
    ASSERT_TRUE(eval.has_value()) << eval.error().text;
    const auto& query = std::get<ManifestEvaluateQuery>(eval->queries[0].query);
    EXPECT_EQ(query.predicate, std::vector<std::string>{"allow"});
    EXPECT_TRUE(query.calls.empty());
    EXPECT_TRUE(query.constraints.empty());

    // An anchored entry may be repeated through an alias.
    auto aliased = read_manifest("queries:\n  - &q {name: a, query_type: 3, predicate: [p]}\n  - *q\n");
    ASSERT_TRUE(aliased.has_value()) << aliased.error().text;
    // Both entries are called a, and reading lets that pass; repeated names are found later by
    // check_names.
    EXPECT_EQ(aliased->queries.size(), 2u);
}

TEST(ManifestReader, ErrorTexts) {
    const struct {
        const char* label;
        std::string yaml;
        std::string error;
    } cases[] = {
        {"no document", "", "EOF while parsing a value"},
        {"only a comment", "# nothing\n", "EOF while parsing a value"},
        {"two documents", "queries: []\n---\nqueries: []\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"a list", "- a\n", "invalid type: sequence, expected struct QueryManifest"},
        {"misspelt key", "querys: []\n", "unknown field `querys`, expected `queries`"},
        {"extra key", "queries: []\nname: x\n",
         "unknown field `name`, expected `queries` at line 2 column 1"},
        {"repeated queries", "queries: []\nqueries: []\n", "duplicate field `queries`"},
        {"explicit null list", "queries: ~\n",
         "queries: invalid type: unit value, expected a sequence at line 1 column 10"},
        {"quoted list", "queries: 'x'\n",
         "queries: invalid type: string \"x\", expected a sequence at line 1 column 10"},
        {"entry not a mapping", "queries:\n  - 5\n",
         "queries[0]: invalid type: integer `5`, expected struct QueryEntry at line 2 column 5"},
        {"repeated name", "queries:\n  - name: a\n    name: b\n",
         "queries[0]: duplicate field `name` at line 2 column 5"},
        {"name is a list", "queries:\n  - name: [a]\n",
         "queries[0].name: invalid type: sequence, expected a string at line 2 column 11"},
        {"name only", "queries:\n  - name: a\n", "queries[0]: missing field `query_type` at line 2 column 5"},
        {"repeated tag", list_entry("    query_type: list\n"),
         "queries[0]: duplicate field `query_type` at line 2 column 5"},
        {"unknown kind", "queries:\n  - query_type: lists\n",
         "queries[0]: unknown variant `lists`, expected one of `list`, `authorize`, `actions`, "
         "`evaluate_query` "
         "at line 2 column 5"},
        {"kind index too large", "queries:\n  - query_type: 4\n",
         "queries[0]: invalid value: integer `4`, expected variant index 0 <= i < 4 at line 2 column 5"},
        {"kind as boolean", "queries:\n  - query_type: true\n",
         "queries[0]: invalid type: boolean `true`, expected variant identifier at line 2 column 5"},
        {"kind as negative number", "queries:\n  - query_type: -1\n",
         "queries[0]: invalid type: integer `-1`, expected variant identifier at line 2 column 5"},
        {"extra body key", list_entry("    comment: hi\n"),
         "queries[0]: unknown field `comment`, expected one of `actor_type`, `actor_id`, `action`, "
         "`resource_type` at line 2 column 5"},
        {"key by position", list_entry("    0: User\n    1: a\n    2: read\n    9: x\n"),
         "queries[0]: invalid value: integer `9`, expected field index 0 <= i < 4 at line 2 column 5"},
        {"key of another kind", list_entry("    true: x\n"),
         "queries[0]: invalid type: boolean `true`, expected field identifier at line 2 column 5"},
        {"missing body key", list_entry("    actor_type: User\n"),
         "queries[0]: missing field `actor_id` at line 2 column 5"},
        {"plain number as text", list_entry("    actor_type: 123\n"),
         "queries[0]: invalid type: integer `123`, expected a string at line 2 column 5"},
        {"leading zero stays text", list_entry("    actor_type: 0123\n"),
         "queries[0]: missing field `actor_id` at line 2 column 5"},
        {"float as text", list_entry("    actor_type: 1.5\n"),
         "queries[0]: invalid type: floating point `1.5`, expected a string at line 2 column 5"},
        {"eval without predicate", "queries:\n  - query_type: evaluate_query\n    calls: []\n",
         "queries[0]: missing field `predicate` at line 2 column 5"},
        {"null predicate", "queries:\n  - query_type: evaluate_query\n    predicate: ~\n",
         "queries[0]: invalid type: unit value, expected a sequence at line 2 column 5"},
        {"null constraints",
         "queries:\n  - query_type: evaluate_query\n    predicate: [p]\n    constraints: null\n",
         "queries[0]: invalid type: unit value, expected a map at line 2 column 5"},
        {"eval extra key", "queries:\n  - query_type: evaluate_query\n    predicate: [p]\n    x: 1\n",
         "queries[0]: unknown field `x`, expected one of `predicate`, `calls`, `constraints` at line 2 "
         "column 5"},
        {"constraint without type",
         "queries:\n  - query_type: 3\n    predicate: [p]\n    constraints: {u: {ids: []}}\n",
         "queries[0]: missing field `type` at line 2 column 5"},
        {"constraint extra key",
         "queries:\n  - query_type: 3\n    predicate: [p]\n    constraints: {u: {kind: x}}\n",
         "queries[0]: unknown field `kind`, expected `type` or `ids` at line 2 column 5"},
        {"constraint index key",
         "queries:\n  - query_type: 3\n    predicate: [p]\n    constraints: {u: {2: x}}\n",
         "queries[0]: invalid value: integer `2`, expected field index 0 <= i < 2 at line 2 column 5"},
        {"constraint short list",
         "queries:\n  - query_type: 3\n    predicate: [p]\n    constraints: {u: [User]}\n",
         "queries[0]: invalid length 1, expected struct ConstraintEntry with 2 elements at line 2 column 5"},
        {"constraint scalar", "queries:\n  - query_type: 3\n    predicate: [p]\n    constraints: {u: User}\n",
         "queries[0]: invalid type: string \"User\", expected struct ConstraintEntry at line 2 column 5"},
        {"local tag", list_entry("    actor_type: !x User\n"),
         "queries[0].actor_type: untagged and internally tagged enums do not support enum input at line 4 "
         "column 17"},
        {"core tag that does not fit", list_entry("    actor_type: !!int abc\n"),
         "queries[0].actor_type: invalid value: string \"abc\", expected an integer at line 4 column 17"},
        {"core str tag", list_entry("    actor_type: !!str 12\n"),
         "queries[0]: missing field `actor_id` at line 2 column 5"},
    };
    for (const auto& c : cases) {
        // Adds the row's label to a failure message, since every row fails at the same line.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(read_error(c.yaml), c.error);
    }
}

// At 125 levels the expected error is about the unknown key, which shows that the depth itself was
// accepted. One level more and the depth error comes first.
TEST(ManifestReader, NestingLimitIs128Levels) {
    // The manifest, the list and the entry take three levels; the body value
    // may nest 125 more.
    EXPECT_EQ(read_error(list_entry("    comment: " + nested(125) + "\n")),
              "queries[0]: unknown field `comment`, expected one of `actor_type`, `actor_id`, `action`, "
              "`resource_type` at line 2 column 5");
    // Column of the 126th bracket: 13 characters of indentation and key first.
    EXPECT_EQ(read_error(list_entry("    comment: " + nested(126) + "\n")),
              "recursion limit exceeded at line 4 column 139");
    // Far deeper than the limit, and unterminated: still a clean error.
    EXPECT_TRUE(read_error(list_entry("    comment: " + std::string(200000, '[')))
                    .starts_with("recursion limit exceeded at line 4 column "));
}

TEST(ManifestReader, AliasExpansionIsBounded) {
    // Nine levels of ten aliases each would expand to 10^9 scalars.
    std::string nested_aliases = list_entry("    a: &a [x, x, x, x, x, x, x, x, x, x]\n");
    // Each letter's list holds ten aliases to the letter before it, so the text grows by one line
    // per level while its expansion grows tenfold.
    for (char level = 'b'; level <= 'j'; ++level) {
        const std::string name(1, level);
        const std::string prev(1, static_cast<char>(level - 1));
        nested_aliases += "    " + name + ": &" + name + " [";
        // The separator goes before every alias but the first, giving "*a, *a" and so on.
        for (int i = 0; i < 10; ++i)
            nested_aliases += (i ? ", *" : "*") + prev;
        nested_aliases += "]\n";
    }
    EXPECT_EQ(read_error(nested_aliases), "repetition limit exceeded");

    // One large node repeated through many plain aliases grows memory just as
    // fast, without nesting.
    std::string wide = list_entry("    a: &a [");
    // The list has 20,000 scalars and is then referred to 20,000 times: 400 million scalars from a
    // text of about 140 KB.
    for (int i = 0; i < 20000; ++i)
        wide += i ? ", x" : "x";
    wide += "]\n    b: [";
    for (int i = 0; i < 20000; ++i)
        wide += i ? ", *a" : "*a";
    wide += "]\n";
    EXPECT_EQ(read_error(wide), "repetition limit exceeded");
}

TEST(ManifestReader, ParserErrorsCarryThePosition) {
    const std::string error = read_error("queries: [\n");
    EXPECT_NE(error.find(" at line 2 column 1"), std::string::npos) << error;
    // An alias without a matching anchor must fail; the test leaves the message open.
    EXPECT_NE(read_error("queries: *nowhere\n"), "<read>");
}

TEST(ManifestErrors, NamesAndMessages) {
    // The document has two faults, a name used twice and an entry with no name. One call of
    // check_names gives one error, here the duplicate.
    auto manifest = read_manifest(R"(queries:
  - {name: a, query_type: 3, predicate: [p]}
  - {name: b, query_type: 3, predicate: [p]}
  - {name: a, query_type: 3, predicate: [p]}
  - {query_type: 3, predicate: [p]}
)");
    ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
    auto error = check_names(*manifest);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(message(*error), "Duplicate query name 'a' - found in query #1 and query #3");

    // Erasing the second a leaves a, b and the unnamed entry, which moves from fourth place to
    // third. The number in the message follows the current position.
    manifest->queries.erase(manifest->queries.begin() + 2);
    error = check_names(*manifest);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(message(*error), "Query #3 is missing a required 'name' field");

    // The stored index counts from zero and the message from one, so 1 prints as #2.
    EXPECT_EQ(message(InvalidQuery{1, "q", "predicate must have at least one element (the predicate name)"}),
              "Query #2 ('q'): predicate must have at least one element (the predicate name)");
    // Without a name, the bracketed part is left out altogether.
    EXPECT_EQ(message(InvalidQuery{0, std::nullopt, "actor_id cannot be empty"}),
              "Query #1: actor_id cannot be empty");
}

} // namespace
