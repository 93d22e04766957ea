/*
 * Checks the proposed edits to a test's setup facts: their ordering and hashing, the locations
 * they carry, and their JSON form. The order matters because a suggestion is a set of adjustments,
 * so it decides both what collapses as a duplicate and how a suggestion is written out. The JSON
 * tests read the same input in two ways, straight from text and through a parsed value tree, since
 * the two accept different forms and word some refusals differently.
 */
#include "api/setup_fact_adjustment.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using api::Location;
using api::SetupFactAdjustment;
using api::Suggestion;
using api::facts::ConcreteFact;

// Builds a fact from (type, id) pairs, whose order becomes the order of the arguments.
ConcreteFact fact(std::string predicate, std::vector<std::pair<std::string, std::string>> args) {
    ConcreteFact f{std::move(predicate), {}};
    for (auto& [type, id] : args)
        f.args.push_back({type, id});
    return f;
}

// Takes start line, start column, end line and end column, in that order.
Location loc(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return {{a, b}, {c, d}};
}

// The pairs go through the sort key from its first part to its last: additions before removals,
// then predicate, arguments and location. In the first pair the addition wins although its
// predicate and location are the larger ones. "B" sorts before "a" because the comparison is
// case-sensitive, and a list or string that is a prefix of another comes first. In the last pair
// only the end column differs.
TEST(SetupFactAdjustment, AdjustmentOrder) {
    const auto has_role = fact("has_role", {{"User", "alice"}, {"Role", "admin"}});
    // Each pair: the first sorts strictly before the second.
    const std::pair<SetupFactAdjustment, SetupFactAdjustment> ordered[] = {
        {SetupFactAdjustment::add(fact("z", {}), loc(9, 9, 9, 9)),
         SetupFactAdjustment::remove(fact("a", {}), loc(0, 0, 0, 0))},
        {SetupFactAdjustment::add(fact("f", {{"User", "a"}, {"Org", "B"}}), loc(0, 0, 0, 0)),
         SetupFactAdjustment::add(fact("f", {{"User", "a"}, {"Org", "a"}}), loc(0, 0, 0, 0))},
        {SetupFactAdjustment::remove(fact("f", {{"User", "a"}}), loc(5, 0, 5, 9)),
         SetupFactAdjustment::remove(fact("f", {{"User", "a"}, {"Org", "a"}}), loc(0, 0, 0, 0))},
        {SetupFactAdjustment::remove(fact("ab", {}), loc(0, 0, 0, 0)),
         SetupFactAdjustment::remove(fact("abc", {}), loc(0, 0, 0, 0))},
        {SetupFactAdjustment::remove(has_role, loc(1, 2, 3, 4)),
         SetupFactAdjustment::remove(has_role, loc(1, 2, 3, 5))},
    };
    for (const auto& [first, second] : ordered) {
        EXPECT_LT(first, second);
        // Unequal values may share a hash in general; the check holds for these pairs and shows
        // that the part in which they differ enters the hash.
        EXPECT_NE(std::hash<SetupFactAdjustment>{}(first), std::hash<SetupFactAdjustment>{}(second));
    }

    const Suggestion suggestion = {SetupFactAdjustment::remove(has_role, loc(1, 2, 3, 4)),
                                   SetupFactAdjustment::add(has_role, loc(0, 0, 1, 0)),
                                   SetupFactAdjustment::remove(has_role, loc(1, 2, 3, 4))};
    // The two equal removals collapse into one, leaving the addition and one removal.
    ASSERT_EQ(suggestion.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SetupFactAdjustment::Add>(suggestion.begin()->value));
    // Equal adjustments must hash alike, or hash-based containers would treat them as different.
    EXPECT_EQ(std::hash<SetupFactAdjustment>{}(SetupFactAdjustment::add(has_role, loc(0, 0, 1, 0))),
              std::hash<SetupFactAdjustment>{}(*suggestion.begin()));
}

TEST(SetupFactAdjustment, LocationsCountCharacters) {
    // "é" is two bytes but one column.
    const std::string text = "test {\n  f(\"\xC3\xA9\", x);\n}";
    // The offsets given to location_of are byte offsets, while the resulting lines and columns
    // count from 0. The end is the place just past the closing parenthesis: column 11, where
    // counting bytes would give 12.
    const std::size_t start = text.find('f');
    const std::size_t end = text.find(';');
    EXPECT_EQ(api::location_of(text, start, end), loc(1, 2, 1, 11));
}

// The message alone: where the reader stood is the reader's business.
std::string adjustment_error(const std::string& json) {
    auto decoded = api::json::from_text<SetupFactAdjustment>(json);
    return decoded ? "<decoded>" : decoded.error().message;
}

// Reads the same JSON through a value tree. The whole error text can be compared, because these
// messages hold no position.
std::string adjustment_tree_error(const std::string& json) {
    auto decoded = api::json::from_tree<SetupFactAdjustment>(api::json::Tree::parse(json));
    return decoded ? "<decoded>" : decoded.error().to_string();
}

// The JSON form of fact("f", {{"User", "1"}}), which the tests below splice into larger texts.
const std::string kFact = R"({"predicate":"f","args":[{"type":"User","id":"1"}]})";

TEST(SetupFactAdjustmentJson, WrittenExternallyTagged) {
    const auto add = SetupFactAdjustment::add(fact("f", {{"User", "1"}}), loc(4, 8, 6, 30));
    // The variant name is the single outer key, and the location's key depends on it:
    // setup_block_location for an addition, fact_location for a removal.
    const std::string compact = R"({"add":{"fact":)" + kFact + R"(,"setup_block_location":[[4,8],[6,30]]}})";
    EXPECT_EQ(api::json::to_compact(add), compact);
    // The tree must keep keys in the order they were added: "predicate" comes before "args" here,
    // which a key-sorting tree would turn round.
    EXPECT_EQ(api::json::to_tree(add).dump(), compact);
    EXPECT_EQ(api::json::from_text<SetupFactAdjustment>(compact).value(), add);
    EXPECT_EQ(api::json::from_tree<SetupFactAdjustment>(api::json::to_tree(add)).value(), add);

    const auto remove = SetupFactAdjustment::remove(fact("f", {{"User", "1"}}), loc(5, 8, 5, 42));
    EXPECT_EQ(api::json::to_compact(remove),
              R"({"remove":{"fact":)" + kFact + R"(,"fact_location":[[5,8],[5,42]]}})");

    // The array form of the fields is read from text only.
    const std::string array_form = R"({"add":[)" + kFact + R"(,[[4,8],[6,30]]]})";
    EXPECT_EQ(api::json::from_text<SetupFactAdjustment>(array_form).value(), add);
    EXPECT_EQ(adjustment_tree_error(array_form), "invalid type: sequence, expected struct variant");

    // Other keys, the other variant's location key among them, are skipped.
    EXPECT_EQ(api::json::from_text<SetupFactAdjustment>(R"({"remove":{"fact":)" + kFact +
                                                        R"(,"note":[1,{}],"fact_location":[[5,8],[5,42]]}})")
                  .value(),
              remove);
}

TEST(SetupFactAdjustmentJson, RefusedForms) {
    // A row has one expected message for each way of reading. They differ where the text reader
    // stops at the first unexpected character while the tree already knows the whole value: for a
    // second tag or a bare number the text reader only says "expected value", and for a third
    // location element it says "trailing characters" where the tree gives the length 3.
    const struct {
        const char* label;
        std::string json;
        std::string text_error;
        std::string tree_error;
    } cases[] = {
        {"capitalised tag", R"({"Add":{}})", "unknown variant `Add`, expected `add` or `remove`",
         "unknown variant `Add`, expected `add` or `remove`"},
        {"bare name", R"("add")", "invalid type: unit variant, expected struct variant",
         "invalid type: unit variant, expected struct variant"},
        {"two tags", R"({"add":{"fact":)" + kFact + R"(,"setup_block_location":[[0,0],[0,0]]},"remove":{}})",
         "expected value", "invalid value: map, expected map with a single key"},
        {"number", "5", "expected value", "invalid type: integer `5`, expected string or map"},
        {"wrong location key", R"({"remove":{"fact":)" + kFact + R"(,"setup_block_location":[[0,0],[0,0]]}})",
         "missing field `fact_location`", "missing field `fact_location`"},
        {"both fields missing", R"({"remove":{}})", "missing field `fact`", "missing field `fact`"},
        {"repeated fact", R"({"remove":{"fact":)" + kFact + R"(,"fact":1}})", "duplicate field `fact`",
         // A value tree keeps the last of two equal keys.
         "invalid type: integer `1`, expected struct ConcreteFact"},
        {"short array", R"({"remove":[)" + kFact + "]}",
         "invalid length 1, expected struct variant SetupFactAdjustment::Remove with 2 elements",
         "invalid type: sequence, expected struct variant"},
        {"short location", R"({"add":{"fact":)" + kFact + R"(,"setup_block_location":[[4,8]]}})",
         "invalid length 1, expected a tuple of size 2", "invalid length 1, expected a tuple of size 2"},
        {"long location", R"({"add":{"fact":)" + kFact + R"(,"setup_block_location":[[4,8],[6,30],[7,0]]}})",
         "trailing characters", "invalid length 3, expected fewer elements in array"},
        {"negative column", R"({"add":{"fact":)" + kFact + R"(,"setup_block_location":[[4,-1],[6,30]]}})",
         "invalid value: integer `-1`, expected usize", "invalid value: integer `-1`, expected usize"},
        {"fractional column", R"({"add":{"fact":)" + kFact + R"(,"setup_block_location":[[4,1.5],[6,30]]}})",
         "invalid type: floating point `1.5`, expected usize",
         "invalid type: floating point `1.5`, expected usize"},
    };
    for (const auto& c : cases) {
        // Adds the label to a failure, as both checks below share one line for all the rows.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(adjustment_error(c.json), c.text_error);
        EXPECT_EQ(adjustment_tree_error(c.json), c.tree_error);
    }
}

TEST(SetupFactAdjustmentJson, SuggestionLists) {
    const std::string add = R"({"add":{"fact":)" + kFact + R"(,"setup_block_location":[[4,8],[6,30]]}})";
    const std::string remove = R"({"remove":{"fact":)" + kFact + R"(,"fact_location":[[5,8],[5,42]]}})";
    using Optional = std::optional<std::vector<Suggestion>>;

    // Within a suggestion: sorted and collapsed. The outer list keeps order and duplicates.
    const std::string json = "[[" + remove + "," + add + "," + remove + "],[" + add + "],[" + add + "]]";
    auto decoded = api::json::from_text<std::vector<Suggestion>>(json);
    // Stops the test here on a decoding error, since the lines below dereference the result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    ASSERT_EQ(decoded->size(), 3u);
    EXPECT_EQ((*decoded)[0].size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SetupFactAdjustment::Add>((*decoded)[0].begin()->value));
    // Writing follows the set order, so the first suggestion comes back as addition then removal,
    // not as it was read.
    EXPECT_EQ(api::json::to_compact(*decoded), "[[" + add + "," + remove + "],[" + add + "],[" + add + "]]");

    // Null is accepted only when the list is optional; the plain list below refuses it.
    EXPECT_EQ(api::json::from_text<Optional>("null").value(), std::nullopt);
    EXPECT_EQ(api::json::from_tree<std::vector<Suggestion>>(api::json::Tree(nullptr)).error().to_string(),
              "invalid type: null, expected a sequence");
}

} // namespace
