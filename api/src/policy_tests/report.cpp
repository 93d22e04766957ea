// The plain-text report of a policy test run.

#include "api/policy_tests.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <string_view>

namespace api::policy_tests {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The text without the white space at its end. Walks forward so that malformed UTF-8 never splits a
// character: a byte that does not start a well-formed character counts as text.
std::string_view trim_end(std::string_view s) {
    std::size_t keep = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = base::text::decode_utf8(s, i);
        i += c.length;
        if (!c.valid || !is_white_space(c.code_point))
            keep = i;
    }
    return s.substr(0, keep);
}

void append_count(std::string& out, std::size_t n, std::string_view one, std::string_view many) {
    if (n == 1)
        fmt::format_to(std::back_inserter(out), "1 {}", one);
    else
        fmt::format_to(std::back_inserter(out), "{} {}", n, many);
}

// "Ran N tests:\n", a line break, then one line per test (none after the last).
void append_test_lines(std::string& out, const PolicyTestResult& result) {
    out += "Ran ";
    append_count(out, result.tests.size(), "test", "tests");
    out += ":\n\n";
    bool first = true;
    for (const auto& t : result.tests) {
        if (!first)
            out.push_back('\n');
        first = false;
        fmt::format_to(std::back_inserter(out), "{}: {}/{} {}", t.name, t.passed, t.total,
                       t.passed == t.total ? "PASS" : "FAIL");
    }
}

// Assertion failures grouped by adjacent equal test names, numbered from 1; continuation lines of a
// message stand under its first character.
void append_failures(std::string& out, const std::vector<PolicyError>& errors) {
    std::size_t group = 0;
    const std::optional<std::string>* current = nullptr;
    for (const auto& e : errors) {
        if (e.error_type != PolicyErrorType::AssertionFailed)
            continue;
        if (current == nullptr || *current != e.test_name) {
            if (current != nullptr)
                out.push_back('\n');
            current = &e.test_name;
            fmt::format_to(std::back_inserter(out), "{}) {}:\n\n", ++group,
                           e.test_name ? std::string_view(*e.test_name) : std::string_view("Unknown test"));
        } else {
            out.push_back('\n');
        }
        out += "    - ";
        for (char c : e.message) {
            out.push_back(c);
            if (c == '\n')
                out += "      ";
        }
    }
}

} // namespace

TestOutcome TestOutcome::from(const PolicyTestResult& result) {
    for (const auto& e : result.errors)
        if (e.error_type != PolicyErrorType::AssertionFailed)
            return TestOutcome(Kind::ExecutionError, result);
    return TestOutcome(result.success ? Kind::Passed : Kind::Failed, result);
}

void TestOutcome::write(std::string& out) const {
    const PolicyTestResult& r = *result_;
    switch (kind_) {
    case Kind::Passed:
        append_test_lines(out, r);
        out += "\nPASS";
        return;
    case Kind::Failed:
        append_test_lines(out, r);
        out += "\n\nTests failed:\n\n";
        append_failures(out, r.errors);
        out += "\nFAIL";
        return;
    case Kind::ExecutionError:
        out += "Policy test execution failed. Encountered ";
        append_count(out, r.errors.size(), "error", "errors");
        out.push_back(':');
        for (const auto& e : r.errors)
            fmt::format_to(std::back_inserter(out), "\nerror[{}]: {}", api::to_string(e.error_type),
                           trim_end(e.message));
        out += "\nERROR";
        return;
    }
}

std::string TestOutcome::to_string() const {
    std::string out;
    write(out);
    return out;
}

std::string test_report(const PolicyTestResult& result) {
    return TestOutcome::from(result).to_string();
}

} // namespace api::policy_tests
