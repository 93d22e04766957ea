/*
 * Pins the exact wording of errors and warnings, along with their kinds, source contexts and
 * suggested edits. Values are built by hand, without loading a policy, and most are wrapped as
 * ZarnError or ZarnWarning before they are asked for their text. The positioned terms share one
 * two-line source: `at` ties a term to a range of it, while `nowhere` makes a term with no
 * position, which is how the tests reach the paths that print no context.
 */
#include "zarn_core/diagnostic.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/warning.hpp"

#include <gtest/gtest.h>

namespace {

using zarn_ast::Ast;
using zarn_ast::Source;
using zarn_ast::SourceInfo;
using zarn_core::ZarnError;
using zarn_core::ZarnWarning;
using zarn_core::bindings::ReificationError;
using zarn_core::error::QueryError;
using zarn_core::error::RuntimeError;
using zarn_core::error::ValidationError;
using zarn_core::warning::ValidationWarning;

// The ranges used below lie in the first line: `f` is [0, 1), `x` is [2, 3), `g(y)` is [8, 12) and
// `y` is [10, 11). A change to this line shifts them and the column and caret expected in
// TextFormAppendsTheContext.
const auto src = Source::new_from("f(x) if g(y);\nallow(a) if b(a);", "a.zarn");

// A term spanning [left, right) of the test source.
Ast<std::string> at(std::size_t left, std::size_t right, std::string text) {
    // The text need not match the range, so a case can put the name "A" or "Foo" on the position
    // of `f`. Messages quote the text; the range matters for contexts and edits.
    return Ast<std::string>(SourceInfo::parser(src, left, right), std::move(text));
}
Ast<std::string> nowhere(std::string text) {
    return zarn_ast::into_ast(std::move(text));
}

TEST(ErrorTexts, KindsMessagesAndContexts) {
    // `has_context` states whether get_context() must yield a value. Where it is false, the full
    // text form is checked as well.
    struct Case {
        ZarnError error;
        const char* kind;
        const char* message;
        bool has_context;
    };
    // Comparison is exact, so the leading space in " Unbound variable: x" belongs to the expected
    // text. For errors that hold a list of terms, an empty list gives no context, while a list
    // whose first term has a position gives one even though the second has none.
    const Case cases[] = {
        {RuntimeError{RuntimeError::MultipleLoadError{}}, "RuntimeError::MultipleLoadError",
         "Cannot load additional Zarn code -- all Zarn code must be loaded at the same time.", false},
        {RuntimeError{
             RuntimeError::ReificationError{ReificationError{ReificationError::UnboundVariable{"x"}}}},
         "RuntimeError::ReificationError", " Unbound variable: x", false},
        {RuntimeError{RuntimeError::InvalidQuery{"bad query"}}, "RuntimeError::InvalidQuery", "bad query",
         false},
        {RuntimeError{RuntimeError::TooManyResults{1001, 1000}}, "RuntimeError::TooManyResults",
         "Exceeded results limit: 1001 >= 1000", false},
        {RuntimeError{RuntimeError::Cancelled{}}, "RuntimeError::Cancelled", "Query was cancelled", false},
        {QueryError{QueryError::RecursionLimit{}}, "QueryError::RecursionLimit",
         "Query recursion limit reached", false},
        {ValidationError{ValidationError::ResourceBlock{at(0, 1, "f"), "block msg", std::nullopt}},
         "ValidationError::ResourceBlock", "block msg", true},
        {ValidationError{ValidationError::TestBlock{at(0, 1, "f"), "test msg"}}, "ValidationError::TestBlock",
         "test msg", true},
        {ValidationError{ValidationError::SingletonVariable{at(2, 3, "x"), std::nullopt}},
         "ValidationError::SingletonVariable",
         "Singleton variable x is unused or undefined; try renaming to _x or _", true},
        {ValidationError{ValidationError::SingletonVariable{at(2, 3, "x"), "y"}},
         "ValidationError::SingletonVariable", "Singleton variable x is unused or undefined; did you mean y?",
         true},
        {ValidationError{ValidationError::CyclicExtends{{at(0, 1, "A"), at(2, 3, "B")}}},
         "ValidationError::CyclicExtends", "Cyclic extends in resources A, B", true},
        {ValidationError{ValidationError::CyclicExtends{{}}}, "ValidationError::CyclicExtends",
         "Cyclic extends in resources ", false},
        {ValidationError{ValidationError::ExtendsDepthLimitExceeded{{at(0, 1, "A"), nowhere("B")}}},
         "ValidationError::ExtendsDepthLimitExceeded", "Extends chain exceeds limit of 10 in resources A, B",
         true},
        {ValidationError{ValidationError::NonFactNegation{at(8, 12, "g(y)")}},
         "ValidationError::NonFactNegation",
         "Negation is only supported on facts, but g(y) could refer to a rule.", true},
        {ValidationError{ValidationError::VariableUsedNegativelyButNotPositively{nowhere("x")}},
         "ValidationError::VariableUsedNegativelyButNotPositively",
         "Any variable that is used in a negated fact must also be used in a (not negated) fact, but x only "
         "appears "
         "in a negated fact.",
         false},
        {ValidationError{ValidationError::InvalidDeclareStatement{at(0, 3, "f()"), "Cannot store"}},
         "ValidationError::InvalidDeclareStatement", "Cannot store: f()", true},
        {ValidationError{ValidationError::ExpressionLimit{128}}, "ValidationError::ExpressionLimit",
         "Exceeded limit of 128 expressions when compiling rules", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.message(), c.message) << c.kind;
        EXPECT_EQ(c.error.get_context().has_value(), c.has_context) << c.kind;
        // With no context to append, the text form must be the bare message, without a trailing "
        // at line".
        if (!c.has_context) {
            EXPECT_EQ(c.error.to_string(), c.message);
        }
    }
}

TEST(ErrorTexts, TextFormAppendsTheContext) {
    // Offset 10 counts from zero and prints as column 11. The caret line has 15 spaces after the
    // tab: 5 for the width of "001: " and 10 for the characters before `y`.
    const ZarnError e = ValidationError{ValidationError::SingletonVariable{at(10, 11, "y"), std::nullopt}};
    EXPECT_EQ(e.to_string(),
              "Singleton variable y is unused or undefined; try renaming to _y or _ at line 1, column "
              "11 of file a.zarn:\n\t001: f(x) if g(y);\n\t               ^\n");
}

TEST(ErrorTexts, ReificationMessages) {
    using R = ReificationError;
    EXPECT_EQ((R{R::InvalidState{}}.message()), " Unexpected internal state -- this is a bug");
    EXPECT_EQ(
        (R{R::UnboundNegatedVariable{"x"}}.message()),
        " Any variable that is used in a negated expression must also be used in a (not negated) fact, but "
        "`x` does not appear in any facts.");
    EXPECT_EQ((R{R::InvalidComparison{"x > y"}}.message()), "Invalid comparison x > y");
    EXPECT_EQ((R{R::MutuallyRecursive{"a, b"}}.message()), "Mutually recursive rules a, b");
    // The parentheses around the whole expression are needed: the preprocessor splits macro
    // arguments at commas inside braces, such as the one between "a" and "b", but not at commas
    // inside parentheses.
    EXPECT_EQ((R{R::UnifiedOutputVariables{"a", "b"}}.message()),
              " Evaluating the query requires handling the constraint: a = b which is not possible");
}

TEST(ErrorTexts, Suggestions) {
    const ZarnError wildcard =
        ValidationError{ValidationError::SingletonVariable{at(2, 3, "x"), std::nullopt}};
    auto s = wildcard.suggestion();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Replace with wildcard");
    EXPECT_EQ(*s->edit, "_");
    // The edit carries the position of the term it replaces, here `x` at offset 2, so it can be
    // applied to the source in place.
    EXPECT_EQ(s->edit.source_info.span()->left, 2U);

    // A term without a position still gets its suggestion, and the error prints without context.
    const ZarnError named = ValidationError{ValidationError::SingletonVariable{nowhere("x"), "y"}};
    s = named.suggestion();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Replace with y");
    EXPECT_EQ(*s->edit, "y");
    EXPECT_FALSE(s->edit.source_info.is_parser());
    EXPECT_EQ(named.to_string(), "Singleton variable x is unused or undefined; did you mean y?");

    // Neither of these errors holds a term that could be replaced, so there is no edit to offer.
    EXPECT_FALSE(ZarnError(ValidationError{ValidationError::ExpressionLimit{128}}).suggestion());
    EXPECT_FALSE(ZarnError(RuntimeError{RuntimeError::Cancelled{}}).suggestion());
}

TEST(WarningTexts, MessagesAndSuggestions) {
    // Without a similar known name the message proposes a declaration, but no edit comes with it.
    // The next case supplies "String" and gets a replacement.
    const ZarnWarning undeclared =
        ValidationWarning{ValidationWarning::UndeclaredType{at(0, 1, "Foo"), std::nullopt}};
    EXPECT_EQ(undeclared.message(), "Undeclared type Foo, did you mean to declare it? `resource Foo {}`");
    EXPECT_FALSE(undeclared.suggestion());

    const ZarnWarning close =
        ValidationWarning{ValidationWarning::UndeclaredType{at(0, 1, "Strng"), "String"}};
    EXPECT_EQ(close.message(), "Undeclared type Strng, did you mean String?");
    ASSERT_TRUE(close.suggestion());
    EXPECT_EQ(close.suggestion()->title, "Replace with String");

    EXPECT_EQ(ZarnWarning(ValidationWarning{ValidationWarning::UntypedVariable{at(2, 3, "x"), std::nullopt}})
                  .message(),
              "No type found for `x`. Try adding a type annotation.");
    EXPECT_EQ(ZarnWarning(ValidationWarning{ValidationWarning::DuplicateTestFixtureReference{nowhere("f")}})
                  .message(),
              "Multiple references to idempotent fixture `f` in this setup block.");
    // The fixture name has no position, so even the full text form ends after the message.
    EXPECT_EQ(ZarnWarning(ValidationWarning{ValidationWarning::UnusedTestFixture{nowhere("f")}}).to_string(),
              "Fixture `f` is unused.");
    EXPECT_EQ(ZarnWarning(ValidationWarning{ValidationWarning::EmptyTestFixture{nowhere("f")}}).message(),
              "Fixture `f` is empty.");
}

} // namespace
