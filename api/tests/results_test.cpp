/*
 * Pins down how the API's results and errors are read from JSON and written back, including the
 * exact wording and position of refusals. Decoding goes through json::from_bytes for text, or
 * json::parse and json::from_content for already parsed content; encoding goes through
 * json::to_compact. The tables run their inputs through decode, which folds success and failure
 * into one string, so accepted and refused inputs can share a table. The last test leaves JSON
 * aside and checks the readable text made from a save error.
 */
#include "api/results.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = api::json;
using api::PolicyError;
using api::PolicyErrorType;
using api::SavePolicyError;
using api::policy_tests::PolicyTestResult;

// Drops the decoded value and keeps only the outcome. Use it where the message matters; tests that
// look at fields call from_bytes themselves.
template <class T> std::string decode(std::string_view text) {
    auto r = json::from_bytes<T>(text);
    return r ? std::string("<ok>") : r.error().to_string();
}

// The smallest accepted PolicyError: the three required fields, with the optional ones left out.
const std::string kError = R"({"error_type":"AssertionFailed","message":"m","message_for_editors":"e"})";

TEST(ResultsJson, Answers) {
    auto allowed = json::from_bytes<api::AuthorizeResult>(R"({"allowed":true})");
    ASSERT_TRUE(allowed);
    EXPECT_TRUE(allowed->allowed);
    EXPECT_FALSE(allowed->explanation);
    // An explicit null reads the same as a missing explanation.
    EXPECT_FALSE(
        json::from_bytes<api::AuthorizeResult>(R"({"allowed":false,"explanation":null})")->explanation);
    auto explained =
        json::from_bytes<api::AuthorizeResult>(R"({"allowed":false,"explanation":{"b":[1,-2,1.5],"a":"x"}})");
    ASSERT_TRUE(explained);
    // The explanation is free-form JSON, and its keys keep their input order: "b" is written
    // before "a", so a container that sorts keys would fail here.
    EXPECT_EQ(json::dump(*explained->explanation), R"({"b":[1,-2,1.5],"a":"x"})");
    // Columns count from 1, and a wrongly typed string is reported at its closing quote: the value
    // "true" fills columns 12 to 17.
    EXPECT_EQ(decode<api::AuthorizeResult>(R"({"allowed":"true"})"),
              "invalid type: string \"true\", expected a boolean at line 1 column 17");

    auto list = json::from_bytes<api::ListResult>(R"({"results":["1","2"],"next_page_token":null})");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->results, (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(list->next_page_token);
    // A missing field can only be known once the object ends, so the position is that of the
    // closing brace, column 23.
    EXPECT_EQ(decode<api::ListResult>(R"({"next_page_token":"t"})"),
              "missing field `results` at line 1 column 23");
    EXPECT_EQ(decode<api::ActionsResult>(R"({"results":"read"})"),
              "invalid type: string \"read\", expected a sequence at line 1 column 17");
    EXPECT_EQ(
        json::from_bytes<api::AuthorizeResourcesResult>(R"({"results":[{"type":"Repo","id":"1"}]})")->results,
        (std::vector<api::Value>{{"Repo", "1"}}));
    EXPECT_EQ(json::from_bytes<api::QueryResultDeprecated>(R"({"results":[["f",[]]]})")->results[0].predicate,
              "f");

    EXPECT_FALSE(json::from_bytes<api::GetPolicyResult>("{}")->policy);
    EXPECT_FALSE(json::from_bytes<api::GetPolicyResult>(R"({"policy":null})")->policy);
    EXPECT_EQ(json::from_bytes<api::GetPolicyResult>(R"({"policy":{"filename":null,"src":"s"}})")->policy,
              (api::Policy{std::nullopt, "s"}));
    // The position is the closing brace of the inner policy object, column 26, not that of the
    // outer one at 27.
    EXPECT_EQ(decode<api::GetPolicyResult>(R"({"policy":{"filename":"f"}})"),
              "missing field `src` at line 1 column 26");
    EXPECT_EQ(json::from_bytes<api::LocalAuthResult>(R"({"sql":"select 1"})")->sql, "select 1");
    // A struct may also be given as an array, with its fields in order instead of by name.
    EXPECT_EQ(json::from_bytes<api::LocalListResult>(R"(["select 2"])")->sql, "select 2");
    // The unknown key "code" is skipped rather than refused.
    EXPECT_EQ(json::from_bytes<api::ApiError>(R"({"message":"nope","code":7})")->message, "nope");
    // The "n" starts out like null, so the mismatch shows at the "o" in column 2.
    EXPECT_EQ(decode<api::ApiError>("not json"), "expected ident at line 1 column 2");
}

TEST(ResultsJson, QueryRowsKeepTheLastValueOfARepeatedName) {
    auto content = json::parse(R"({"results":[{"a":"1","b":null,"a":"2"},{}]})", false);
    ASSERT_TRUE(content);
    auto rows = json::from_content<api::query::QueryResult>(*content);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->results.size(), 2u);
    EXPECT_EQ(rows->results[0].at("a"), "2");
    // A null keeps its name in the row with an empty value; the name is not dropped.
    EXPECT_EQ(rows->results[0].at("b"), std::nullopt);
    EXPECT_TRUE(rows->results[1].empty());
    // Errors from from_content carry no line or column, unlike those from from_bytes.
    EXPECT_EQ(json::from_content<api::query::QueryResult>(*json::parse(R"({"results":[["a"]]})"))
                  .error()
                  .to_string(),
              "invalid type: sequence, expected a map");
}

TEST(PolicyErrorJson, DecodeAndEncode) {
    auto e = json::from_bytes<PolicyError>(kError);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error_type, PolicyErrorType::AssertionFailed);
    // One expectation covers all four optional fields: it fails if a single one of them is set.
    EXPECT_FALSE(e->location || e->position || e->test_name || e->suggestions);
    // Unset optional fields are written as null, not left out, so the output is longer than the
    // input kError.
    EXPECT_EQ(json::to_compact(*e),
              R"({"error_type":"AssertionFailed","message":"m","message_for_editors":"e","location":null,)"
              R"("position":null,"test_name":null,"suggestions":null})");

    struct Case {
        std::string text;
        std::string result;
    };
    // The accepted rows show that an error type may also be written as an object with a null
    // value, and that an empty suggestion list is allowed. A location is read as exactly two
    // unsigned numbers: in [1,2,3] the reader is done after the 2 and reports the extra 3, at
    // column 85, as trailing characters.
    const Case cases[] = {
        {R"({"error_type":"ServerError","message":"m"})",
         "missing field `message_for_editors` at line 1 column 42"},
        {R"({"error_type":"Warning","message":"m","message_for_editors":"e"})",
         "unknown variant `Warning`, expected one of `ValidationFailed`, `AssertionFailed`, `ServerError` at "
         "line 1 "
         "column 23"},
        {R"({"error_type":{"ServerError":null},"message":"m","message_for_editors":"e","location":[1,2]})",
         "<ok>"},
        {R"({"error_type":"ServerError","message":"m","message_for_editors":"e","location":[1,2,3]})",
         "trailing characters at line 1 column 85"},
        {R"({"error_type":"ServerError","message":"m","message_for_editors":"e","location":[1,-2]})",
         "invalid value: integer `-2`, expected u64 at line 1 column 84"},
        {R"({"error_type":"ServerError","message":"m","message_for_editors":"e","position":[[1,2],[3,4]],)"
         R"("test_name":"t","suggestions":[]})",
         "<ok>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode<PolicyError>(c.text), c.result) << c.text;

    // Every optional field is set here, so the round trip below covers what kError leaves out. The
    // suggestion list holds one empty suggestion, which is written as [[]] and must not shrink to
    // [].
    PolicyError full{PolicyErrorType::ValidationFailed,
                     "m",
                     "e",
                     api::LineColumn{1, 2},
                     std::pair{api::LineColumn{3, 4}, api::LineColumn{5, 6}},
                     "t",
                     std::vector<api::Suggestion>{{}}};
    auto text = json::to_compact(full);
    EXPECT_EQ(text,
              R"({"error_type":"ValidationFailed","message":"m","message_for_editors":"e","location":[1,2],)"
              R"("position":[[3,4],[5,6]],"test_name":"t","suggestions":[[]]})");
    EXPECT_EQ(json::from_bytes<PolicyError>(text).value(), full);
}

TEST(PolicyErrorJson, SuggestionsBecomeOrderedSets) {
    const std::string remove =
        R"({"remove":{"fact":{"predicate":"f","args":[]},"fact_location":[[5,8],[5,42]]}})";
    const std::string add =
        R"({"add":{"fact":{"predicate":"f","args":[]},"setup_block_location":[[4,8],[6,30]]}})";
    // One suggestion listing the removal first and then the same addition twice, to show that
    // neither input order nor duplicates survive decoding.
    auto e = json::from_bytes<PolicyError>(
        R"({"error_type":"AssertionFailed","message":"m","message_for_editors":"e",)"
        R"("suggestions":[[)" +
        remove + "," + add + "," + add + "]]}");
    ASSERT_TRUE(e) << e.error().to_string();
    ASSERT_EQ(e->suggestions->size(), 1u);
    const auto& s = (*e->suggestions)[0];
    // Three entries become two because the equal additions collapse, and the addition comes first
    // although the removal was read first.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<api::SetupFactAdjustment::Add>(s.begin()->value));
}

TEST(PolicyTestResultJson, Forms) {
    EXPECT_EQ(json::to_compact(PolicyTestResult{true, {}, {}}), R"({"success":true,"errors":[],"tests":[]})");
    // The summary has one passed assertion out of two, with a single location from 1:2 to 3:4 and
    // no failed ones, so the nested types take part in the round trip too.
    PolicyTestResult r{false,
                       {*json::from_bytes<PolicyError>(kError)},
                       {api::TestSummary{"a", 1, 2, {{{1, 2}, {3, 4}}}, {}}}};
    auto text = json::to_compact(r);
    EXPECT_EQ(json::from_bytes<PolicyTestResult>(text).value(), r);
    struct Case {
        std::string text;
        std::string result;
    };
    // Both the object and the array form are accepted, and unknown keys are skipped whatever their
    // value. A repeated key is refused at the end of its second occurrence, column 25. A map in
    // place of a list is reported just before its opening brace, at column 25 with the brace at
    // 26, whereas a string is reported at its last character. Too few array elements show up at
    // the closing bracket, too many at the first extra element.
    const Case cases[] = {
        {R"({"success":true,"errors":[],"tests":[],"duration":{"ms":[1]}})", "<ok>"},
        {R"([true,[],[]])", "<ok>"},
        {R"({"success":true})", "missing field `errors` at line 1 column 16"},
        {R"({"success":true,"success":true})", "duplicate field `success` at line 1 column 25"},
        {R"([true,[]])",
         "invalid length 2, expected struct PolicyTestResult with 3 elements at line 1 column 9"},
        {R"([true,[],[],1])", "trailing characters at line 1 column 13"},
        {R"({"success":true,"errors":{},"tests":[]})",
         "invalid type: map, expected a sequence at line 1 column 25"},
        {R"([true,[],[{"name":"a","passed":-1,"total":1,"passed_assertions":[],"failed_assertions":[]}]])",
         "invalid value: integer `-1`, expected u64 at line 1 column 33"},
        {R"([true,[],[{"name":"a","passed":1.5,"total":1,"passed_assertions":[],"failed_assertions":[]}]])",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 34"},
        {R"([true,[],[["a",1,1,[[[1,2,3],[4,5]]],[]]]])", "trailing characters at line 1 column 27"},
        {R"([true,[],[["a",1,1,[]]]])",
         "invalid length 4, expected struct TestSummary with 5 elements at line 1 column 22"},
        {R"("yes")", "invalid type: string \"yes\", expected struct PolicyTestResult at line 1 column 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode<PolicyTestResult>(c.text), c.result) << c.text;
}

TEST(SavePolicyErrorJson, InternallyTagged) {
    struct Case {
        std::string text;
        std::string result;
    };
    // The tag error_type sits beside the variant's own fields and may come last, so the fields
    // before it must be kept until the variant is known. Problems met while looking for the tag
    // have a position; those found later, when the variant's fields are decoded, have none. In the
    // array form the tag is not counted: ["Validation","m"] is reported as length 1 of 2. Text
    // after the closing brace is still refused with a position, here column 40.
    const Case cases[] = {
        {R"({"error_type":"Generic","message":"boom"})", "<ok>"},
        {R"(["Generic","boom"])", "<ok>"},
        {R"({"message":"m","errors":[],"error_type":"Validation","extra":true})", "<ok>"},
        {R"({"error_type":"TestsFailed","message":"m","test_results":{"success":false,"errors":[],"tests":[]}})",
         "<ok>"},
        {R"({"error_type":"Generic"})", "missing field `message`"},
        {R"(["Generic"])", "invalid length 0, expected struct ApiError with 1 element"},
        {R"({"error_type":"Other","message":"m"})", "unknown variant `Other`, expected one of `Generic`, "
                                                    "`Validation`, `TestsFailed` at line 1 column 21"},
        {R"({"message":"m","errors":[]})", "missing field `error_type` at line 1 column 27"},
        {R"([])", "missing field `error_type` at line 1 column 2"},
        {R"("Generic")",
         "invalid type: string \"Generic\", expected internally tagged enum SavePolicyError at line 1 "
         "column 9"},
        {R"({"error_type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 15"},
        {R"({"error_type":"Generic","error_type":"Generic","message":"m"})",
         "duplicate field `error_type` at line 1 column 36"},
        {R"({"error_type":"Validation","message":"m","message":"n","errors":[]})",
         "duplicate field `message`"},
        {R"(["Validation","m"])",
         "invalid length 1, expected struct variant SavePolicyError::Validation with 2 elements"},
        {R"(["TestsFailed"])",
         "invalid length 0, expected struct variant SavePolicyError::TestsFailed with 2 elements"},
        {R"({"error_type":"Validation","message":"m","errors":[{"error_type":"AssertionFailed"}]})",
         "missing field `message`"},
        {R"({"error_type":"Generic","message":"m"} x)", "trailing characters at line 1 column 40"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode<SavePolicyError>(c.text), c.result) << c.text;
}

TEST(SavePolicyErrorText, Forms) {
    // Stands in for the real test report, so the test can tell that the text for failed tests
    // comes from this callback.
    auto report = [](const PolicyTestResult& r) {
        return r.success ? std::string("REPORT PASS") : "REPORT FAIL";
    };
    EXPECT_EQ(api::to_string(SavePolicyError{api::ApiError{"X"}}, report), "Failed to save policy: X");
    PolicyError a{PolicyErrorType::ValidationFailed, "A", "editor A", {}, {}, {}, {}};
    PolicyError b{PolicyErrorType::ValidationFailed, "B", "editor B", {}, {}, {}, {}};
    // Only the message of each error is printed, one per line. The variant's own message "hidden"
    // and the editor messages must not appear.
    EXPECT_EQ(api::to_string(SavePolicyError{SavePolicyError::Validation{"hidden", {a, b}}}, report),
              "Policy validation failed:\nA\nB\n");
    EXPECT_EQ(api::to_string(SavePolicyError{SavePolicyError::Validation{"hidden", {}}}, report),
              "Policy validation failed:\n");
    // The text is the callback's output alone, with no heading and no "hidden".
    EXPECT_EQ(
        api::to_string(SavePolicyError{SavePolicyError::TestsFailed{"hidden", {false, {}, {}}}}, report),
        "REPORT FAIL");
}

} // namespace
