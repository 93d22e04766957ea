// The test report of a policy test run: its three outcomes as exact text, and the JSON form of the
// result it is made from.

#include "api/policy_tests.hpp"

#include <gtest/gtest.h>

namespace {

namespace json = api::json;
using api::PolicyError;
using api::PolicyErrorType;
using api::TestSummary;
using api::policy_tests::PolicyTestResult;
using api::policy_tests::TestOutcome;

// Fills PolicyError by position, so the order of the values must follow the order of its members.
// A test name left out gives an error that belongs to no test.
PolicyError error(PolicyErrorType type, std::string message, std::optional<std::string> test = std::nullopt) {
    return PolicyError{type, std::move(message), "", {}, {}, std::move(test), {}};
}
// Takes the test name first and the message second, the reverse of error(). Passing {} as the name
// gives an empty optional, which is reported as "Unknown test", not a test with an empty name.
PolicyError failed(std::optional<std::string> test, std::string message) {
    return error(PolicyErrorType::AssertionFailed, std::move(message), std::move(test));
}
// The last two lists stay empty because the text report is expected to show the name and the two
// counts alone.
TestSummary summary(std::string name, std::uint64_t passed, std::uint64_t total) {
    return TestSummary{std::move(name), passed, total, {}, {}};
}

TEST(TestReport, OutcomesAsText) {
    struct Case {
        const char* what;
        PolicyTestResult result;
        TestOutcome::Kind kind;
        std::string report;
    };
    // The outcome is chosen by the errors first. One error other than a failed assertion, here
    // ValidationFailed or ServerError, makes it an execution error even when success is true;
    // otherwise the success flag decides between passed and failed. The line of a single test
    // depends on its own counts, so 1/2 reads FAIL under an overall PASS. Failures are grouped
    // while neighbours share a name: a, b, a gives three groups, and two unnamed errors in a row
    // give one. Later lines of a failure message are indented by six spaces, in an execution error
    // they are not.
    const Case cases[] = {
        {"passed",
         {true, {}, {summary("a", 2, 2), summary("b", 1, 1)}},
         TestOutcome::Kind::Passed,
         "Ran 2 tests:\n\na: 2/2 PASS\nb: 1/1 PASS\nPASS"},
        {"no tests", {true, {}, {}}, TestOutcome::Kind::Passed, "Ran 0 tests:\n\n\nPASS"},
        {"one test, assertion errors hidden, a partial test still shown as failing",
         {true, {failed("a", "hidden")}, {summary("a", 1, 2)}},
         TestOutcome::Kind::Passed,
         "Ran 1 test:\n\na: 1/2 FAIL\nPASS"},
        {"failed",
         {false,
          {failed("b", "first"), failed("b", "second\nline two")},
          {summary("a", 1, 1), summary("b", 0, 2)}},
         TestOutcome::Kind::Failed,
         "Ran 2 tests:\n\na: 1/1 PASS\nb: 0/2 FAIL\n\nTests failed:\n\n1) b:\n\n    - first\n    - second\n"
         "      line two\nFAIL"},
        {"failed without errors",
         {false, {}, {summary("a", 3, 3)}},
         TestOutcome::Kind::Failed,
         "Ran 1 test:\n\na: 3/3 PASS\n\nTests failed:\n\n\nFAIL"},
        {"groups of adjacent names, unnamed errors, messages kept whole",
         {false,
          {failed("a", "x"), failed("b", "y  \n"), failed("a", "z"), failed({}, "u"), failed({}, "v")},
          {}},
         TestOutcome::Kind::Failed,
         "Ran 0 tests:\n\n\n\nTests failed:\n\n1) a:\n\n    - x\n2) b:\n\n    - y  \n      \n3) a:\n\n    - "
         "z\n"
         "4) Unknown test:\n\n    - u\n    - v\nFAIL"},
        {"one execution error",
         {false, {error(PolicyErrorType::ValidationFailed, "the message")}, {}},
         TestOutcome::Kind::ExecutionError,
         "Policy test execution failed. Encountered 1 error:\nerror[ValidationFailed]: the message\nERROR"},
        {"a server error among assertion failures lists and counts them all; only trailing white space goes",
         {true,
          {failed("a", "  one  \n"), error(PolicyErrorType::ServerError, "down\u00a0\u3000\t"),
           failed("a", "two\nlines")},
          {summary("a", 1, 1)}},
         TestOutcome::Kind::ExecutionError,
         "Policy test execution failed. Encountered 3 errors:\nerror[AssertionFailed]:   one\n"
         "error[ServerError]: down\nerror[AssertionFailed]: two\nlines\nERROR"},
    };
    for (const auto& c : cases) {
        // The outcome is built once and checked for kind and text, and then test_report must give
        // the same text straight from the result. The label tells which case failed.
        const auto outcome = TestOutcome::from(c.result);
        EXPECT_EQ(outcome.kind(), c.kind) << c.what;
        EXPECT_EQ(outcome.to_string(), c.report) << c.what;
        EXPECT_EQ(api::policy_tests::test_report(c.result), c.report) << c.what;
    }
}

TEST(TestReport, TrimsOnlyWhiteSpaceAndKeepsMalformedBytes) {
    // A character that merely ends in a white-space-like byte is text; a stray byte is text too.
    const PolicyTestResult r{false,
                             {error(PolicyErrorType::ServerError, "a\xe3\x80"),
                              error(PolicyErrorType::ServerError, "\xc2\xa0 b \xff \r\n")},
                             {}};
    // Trimming works from the end and stops at the first character that is not white space. In the
    // second message it drops the space, carriage return and newline after 0xff; the no-break
    // space at the front stays, since leading white space is kept. The first message ends in two
    // of the three bytes of U+3000, which do not count as that character.
    EXPECT_EQ(TestOutcome::from(r).to_string(), "Policy test execution failed. Encountered 2 errors:\n"
                                                "error[ServerError]: a\xe3\x80\n"
                                                "error[ServerError]: \xc2\xa0 b \xff\nERROR");
}

TEST(TestReport, RefusedUploadShowsTheReport) {
    const PolicyTestResult results{false, {failed("t", "no")}, {summary("t", 0, 1)}};
    const api::SavePolicyError refused{api::SavePolicyError::TestsFailed{"hidden", results}};
    // The error's own message, "hidden", must not appear: the text of a refused upload is the
    // report built from its results.
    EXPECT_EQ(api::to_string(refused), api::policy_tests::test_report(results));
    EXPECT_EQ(api::to_string(refused),
              "Ran 1 test:\n\nt: 0/1 FAIL\n\nTests failed:\n\n1) t:\n\n    - no\nFAIL");
}

TEST(TestResultJson, BufferedValueAndRoundTrip) {
    // The total is the largest unsigned 64-bit value, which a detour through a double would
    // change. The two lists hold one entry each, a pair of number pairs, and the eight different
    // numbers would reveal swapped lists or positions.
    const PolicyTestResult r{
        false,
        {failed("t", "m")},
        {TestSummary{"t", 0, 18446744073709551615ull, {{{0, 1}, {2, 3}}}, {{{4, 5}, {6, 7}}}}}};
    // The result's own output is pasted into the enclosing error below, so the round trip covers
    // both directions with the same text.
    const auto text = json::to_compact(r);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // Nested in a refused upload the result is decoded from buffered content.
    auto refused = json::from_bytes<api::SavePolicyError>(R"({"error_type":"TestsFailed","message":"m",)"
                                                          R"("test_results":)" +
                                                          text + "}");
    ASSERT_TRUE(refused) << refused.error().to_string();
    // std::get throws if error_type selected another alternative, so this line checks the choice
    // of variant as well as the contents.
    EXPECT_EQ(std::get<api::SavePolicyError::TestsFailed>(refused->value).test_results, r);

    struct Case {
        std::string text;
        std::string error;
    };
    // The messages carry no position because the result is decoded from buffered content. Each
    // test is given in array form: name, two counts, two lists. In the second case a pair has
    // three numbers, in the third an entry has one pair where two are needed. In the last,
    // 18446744073709551616 is one past the unsigned 64-bit range, so it was read as a float and is
    // refused by type, not by range.
    const Case cases[] = {
        {R"({"tests":[],"success":true})", "missing field `errors`"},
        {R"({"success":true,"errors":[],"tests":[["t",1,1,[[[1,2,3],[4,5]]],[]]]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"success":true,"errors":[],"tests":[["t",1,1,[],[[[1,2]]]]]})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"success":true,"errors":[],"tests":[["t",18446744073709551616,1,[],[]]]})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    };
    for (const auto& c : cases) {
        // The bodies under test are wrapped in an otherwise valid error, so a failure can come
        // from the test results alone.
        auto decoded = json::from_bytes<api::SavePolicyError>(
            R"({"error_type":"TestsFailed","message":"m","test_results":)" + c.text + "}");
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().to_string(), c.error) << c.text;
    }
}

} // namespace
