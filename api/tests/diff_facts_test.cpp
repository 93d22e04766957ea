/*
 * Pins the text, JSON and error wording of the fact-diff types and of the small request and
 * response records around them. diff_response and status_response decode a body and return either
 * its compact re-encoding or the error text, so the tables can compare plain strings for success
 * and failure alike. The first decodes a DiffResponse from buffered content, the second goes
 * through the status decoder, which accepts both a status record and a bare diff. The records at
 * the end are read straight from bytes, and their errors carry a line and column.
 */
#include "api/diff_facts.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = api::json;
using namespace api::types::diff_facts;
using api::types::VariableFact;

Fact fact(std::string_view text) {
    return Fact::from_str(text).value();
}
// Each argument needs a type and an id here, which a bare word meets: `admin` reads as
// `String:admin`. A text such as `f _` would make value() throw and fail the test.
ConcreteFact concrete(std::string_view text) {
    return ConcreteFact::try_from(fact(text)).value();
}

// Decodes a DiffResponse the way the status decoder sees it: from buffered content.
std::string diff_response(std::string_view text) {
    // Text that is not JSON returns here with the parser's message; later errors come from
    // decoding the buffered content and have no position.
    auto c = json::parse(text, false);
    if (!c)
        return c.error().to_string();
    auto r = json::from_content<DiffResponse>(*c);
    return r ? json::to_compact(*r) : r.error().to_string();
}

std::string status_response(std::string_view text) {
    auto r = decode_status_response(text);
    return r ? json::to_compact(*r) : r.error().to_string();
}

// The display prints additions before removals, one per line with a closing newline, and leaves
// the fact type out: `has_role User:_ admin` appears nowhere in the expected text.
TEST(FactsDiff, ConversionsAndDisplay) {
    FactsDiff d{VariableFact::try_from(fact("has_role User:_ admin")).value(),
                {concrete("has_role User:1 admin"), concrete("has_role User:2 admin")},
                {fact("has_role _")}};
    EXPECT_EQ(d.to_string(),
              "+ has_role(User:1, String:admin)\n+ has_role(User:2, String:admin)\n- has_role(_)\n");
    EXPECT_EQ(FactsDiff{}.to_string(), "");
    auto wire = FactsDiffSerde::from(d);
    EXPECT_EQ(to_facts_diff(wire).value(), d);

    // The wire form holds plain patterns, so `f _` can stand in `add` until to_facts_diff refuses
    // it. `User:_` is fine as a fact type, since a type without an id is a valid pattern.
    FactsDiffSerde bad_add{fact("f User:_"), {fact("f _")}, {}};
    EXPECT_EQ(to_facts_diff(bad_add).error(), "Invalid fact: argument 0 (_) has invalid type _");
    // Both parts are bad here, an id without a type in the fact type and `f _` in `add`. The
    // expected message is the one for the fact type, which pins which fault is reported first.
    FactsDiffSerde bad_type{Fact{"f", {api::Value{std::nullopt, "1"}}}, {fact("f _")}, {}};
    EXPECT_EQ(to_facts_diff(bad_type).error(), "Can not have an id without a type.");

    EXPECT_EQ((FactsDiffStats{fact("f"), 3, 0}.to_string()), "+3 -0");
}

// The facts form is counted from its list sizes: `a` with one addition gives 1 and 0, `b` with two
// removals gives 0 and 2, and the flag comes out false. The counts form passes its numbers and its
// flag through unchanged.
TEST(FactsDiff, IntoCounts) {
    DiffResponse facts{DiffResponse::Facts{{FactsDiff{VariableFact{"a", {}}, {concrete("a")}, {}},
                                            FactsDiff{VariableFact{"b", {}}, {}, {fact("b"), fact("b _")}}}}};
    auto [stats, background] = std::move(facts).into_counts();
    EXPECT_EQ(stats, (std::vector<FactsDiffStats>{{fact("a"), 1, 0}, {fact("b"), 0, 2}}));
    EXPECT_FALSE(background);
    DiffResponse counts{DiffResponse::Counts{{{fact("c"), 5, 6}}, true}};
    auto [stats2, background2] = std::move(counts).into_counts();
    EXPECT_EQ(stats2, (std::vector<FactsDiffStats>{{fact("c"), 5, 6}}));
    EXPECT_TRUE(background2);
}

// The tag goes in `type` and the payload in `fact_types`. The counts payload is a two-element
// array of list and flag, while the facts payload is the list itself.
TEST(DiffResponseJson, Forms) {
    DiffResponse counts{DiffResponse::Counts{{{fact("f User:_"), 3, 0}}, true}};
    EXPECT_EQ(json::to_compact(counts),
              R"({"type":"counts","fact_types":[[{"fact_type":{"predicate":"f","args":)"
              R"([{"type":"User","id":null}]},"add_count":3,"remove_count":0}],true]})");
    EXPECT_TRUE(json::to_pretty(counts).ends_with("    ],\n    true\n  ]\n}"));
    // An absent result is written as null, not left out.
    DiffFactsStatusResponse v2{DiffFactsStatusV2{DiffFactsStatus::Pending, "k", std::nullopt}};
    EXPECT_EQ(json::to_pretty(v2), "{\n  \"status\": \"pending\",\n  \"key\": \"k\",\n  \"result\": null\n}");
    DiffResponse facts{
        DiffResponse::Facts{{FactsDiff{VariableFact{"a", {}}, {concrete("a U:1")}, {fact("a _")}}}}};
    auto text = json::to_compact(facts);
    EXPECT_EQ(
        text,
        R"({"type":"facts","fact_types":[{"fact_type":{"predicate":"a","args":[]},"add":[{"predicate":"a",)"
        R"("args":[{"type":"U","id":"1"}]}],"remove":[{"predicate":"a","args":[{"type":null,"id":null}]}]}]})");
    // A diff without any `status` key decodes through the status decoder and comes back unchanged,
    // and the indented text of the counts form comes back compact.
    EXPECT_EQ(status_response(text), text);
    EXPECT_EQ(status_response(json::to_pretty(counts)), json::to_compact(counts));
}

TEST(DiffResponseJson, DecodeRules) {
    struct Case {
        std::string text;
        std::string result;
    };
    const std::string empty_counts = R"({"type":"counts","fact_types":[[],false]})";
    // An object may have its keys in any order and unknown ones are skipped; an array gives tag
    // and payload by position. A number can stand for the variant in the array form, where 1 means
    // `counts`, but not under `type`. Too few elements are reported against the expected type, too
    // many as a count `in sequence`. The fact in `add` that lacks an id fails with the
    // conversion's message, not with a missing field, because it is decoded as a pattern first.
    const Case cases[] = {
        {R"({"fact_types":[[],false],"x":1,"type":"counts"})", empty_counts},
        {R"(["counts",[[],false]])", empty_counts},
        {R"([1,[[],false]])", empty_counts},
        {R"({"type":{"counts":null},"fact_types":[[],false]})", empty_counts},
        {R"({"type":1,"fact_types":[[],false]})", "invalid type: integer `1`, expected string or map"},
        {R"({"type":"counts","fact_types":[[]]})",
         "invalid length 1, expected tuple variant DiffResponse::Counts with 2 elements"},
        {R"({"type":"counts","fact_types":[[],true,1]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"type":"counts","fact_types":{}})",
         "invalid type: map, expected tuple variant DiffResponse::Counts"},
        {R"({"type":"counts","fact_types":[[],"no"]})", "invalid type: string \"no\", expected a boolean"},
        {R"({"type":"facts","fact_types":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"other","fact_types":[]})", "unknown variant `other`, expected `facts` or `counts`"},
        {R"({"fact_types":[]})", "missing field `type`"},
        {R"({"type":"facts"})", "missing field `fact_types`"},
        {R"({"type":"facts","type":"facts","fact_types":[]})", "duplicate field `type`"},
        {R"({"type":"facts","fact_types":[],"fact_types":[]})", "duplicate field `fact_types`"},
        {R"([])", "invalid length 0, expected adjacently tagged enum DiffResponse"},
        {R"(["facts"])", "invalid length 1, expected adjacently tagged enum DiffResponse"},
        {R"(["facts",[],1])", "invalid length 3, expected 2 elements in sequence"},
        {R"([5,[]])", "invalid value: integer `5`, expected variant index 0 <= i < 2"},
        {R"([true,[]])", "invalid type: boolean `true`, expected variant identifier"},
        {R"("facts")", "invalid type: string \"facts\", expected adjacently tagged enum DiffResponse"},
        {R"({"type":"facts","fact_types":[{"fact_type":{"predicate":"f","args":[]},"add":[{"predicate":"f",)"
         R"("args":[{"type":"User"}]}],"remove":[]}]})",
         "Invalid fact: argument 0 (User:_) has invalid id _"},
        {R"({"type":"facts","fact_types":[["f",[],[],[]]]})",
         "invalid type: string \"f\", expected struct Fact"},
        {R"({"type":"facts","fact_types":[[{"predicate":"f","args":[]},[]]]})",
         "invalid length 2, expected struct FactsDiffSerde with 3 elements"},
        {R"({"type":"facts","fact_types":[[{"predicate":"f","args":[]},[],[],[]]]})",
         "invalid length 4, expected 3 elements in sequence"},
        {R"({"type":"counts","fact_types":[[[{"predicate":"f","args":[]},-1,0]],false]})",
         "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(diff_response(c.text), c.result) << c.text;
}

TEST(DiffFactsStatusResponseJson, Cases) {
    struct Case {
        std::string text;
        std::string result;
    };
    const std::string pending = R"({"status":"pending","key":"k","result":null})";
    const std::string untagged = "data did not match any variant of untagged enum DiffFactsStatusResponse";
    // Once the text parses, a body that fits no variant gets the one general message, whatever the
    // cause: a missing key, an unknown status, or an incomplete fact that diff_response describes
    // in detail. Broken JSON fails earlier and keeps its position: in the second line `"key":}`
    // the brace is column 7. A missing result counts as null.
    const Case cases[] = {
        {R"({"status":"pending","key":"k"})", pending},
        {R"({"status":"pending","key":"k","result":null})", pending},
        {R"({"status":{"pending":null},"key":"k","extra":[1]})", pending},
        {R"({"status":"complete","key":"k","result":{"type":"counts","fact_types":[[],false]}})",
         R"({"status":"complete","key":"k","result":{"type":"counts","fact_types":[[],false]}})"},
        {R"({"status":"pending"})", untagged},
        {R"({"status":"done","key":"k"})", untagged},
        {R"({"type":"facts","fact_types":[]})", R"({"type":"facts","fact_types":[]})"},
        {R"({"type":"facts","fact_types":[{"fact_type":{"predicate":"f","args":[]},"add":[{"predicate":"f",)"
         R"("args":[{"type":"User"}]}],"remove":[]}]})",
         untagged},
        // The body is a value tree: a repeated key keeps its last value.
        {R"({"status":"pending","key":"a","key":"b"})", R"({"status":"pending","key":"b","result":null})"},
        {"{\"status\":\"pending\",\n\"key\":}", "expected value at line 2 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_response(c.text), c.result) << c.text;
}

TEST(SyncBodiesJson, SmallRecords) {
    EXPECT_EQ(json::to_compact(DiffFactsStatusRequest{"k1"}), R"({"key":"k1"})");
    EXPECT_EQ(json::to_pretty(DiffFactsReadyRequest{"k1"}), "{\n  \"key\": \"k1\"\n}");
    auto prep = json::from_bytes<PrepareDiffResponse>(R"({"upload_url":"https://u","key":"k"})");
    ASSERT_TRUE(prep);
    EXPECT_EQ(prep->upload_url, "https://u");
    // Length errors point at the closing bracket, the fifth character of `["u"]`. A missing field
    // is likewise known at the closing brace, column 11 in the next case.
    EXPECT_EQ(json::from_bytes<PrepareDiffResponse>(R"(["u"])").error().to_string(),
              "invalid length 1, expected struct PrepareDiffResponse with 2 elements at line 1 column 5");
    EXPECT_EQ(json::from_bytes<PrepareDiffResponse>(R"({"key":"k"})").error().to_string(),
              "missing field `upload_url` at line 1 column 11");
    auto valid =
        json::from_bytes<DiffFactsValidateResponse>(R"({"status":"complete","key":"k","valid":null})");
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->status, DiffFactsStatus::Complete);
    // `valid` is given as null and `error` is left out, and both end up empty.
    EXPECT_FALSE(valid->valid);
    EXPECT_FALSE(valid->error);
    // The array form has to give all four elements, even those that an object may leave out, so
    // two are too few.
    EXPECT_EQ(
        json::from_bytes<DiffFactsValidateResponse>(R"(["complete","k"])").error().to_string(),
        "invalid length 2, expected struct DiffFactsValidateResponse with 4 elements at line 1 column 16");
    // The position is the end of the refused string: the closing quote of `"finished"` is the
    // twentieth character.
    EXPECT_EQ(
        json::from_bytes<DiffFactsValidateResponse>(R"({"status":"finished","key":"k"})").error().to_string(),
        "unknown variant `finished`, expected `pending` or `complete` at line 1 column 20");
    EXPECT_EQ(json::from_bytes<DiffFactsValidateResponse>("5").error().to_string(),
              "invalid type: integer `5`, expected struct DiffFactsValidateResponse at line 1 column 1");
}

} // namespace
