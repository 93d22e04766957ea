/*
 * Checks policy validation from source text to loaded rules. Most tests pass policies through
 * validate_sources, which applies the size limit first, then parses and checks each file, then
 * loads the rules, and gives back either the loaded engine with its warnings or a list of errors.
 * Others call the resource block check, the rule visitor or the source setup directly, to reach
 * input that the grammar cannot write or results that a failed validation would hide. The order of
 * errors matters in several tests, because they look at the first or last entry.
 */
#include "api/validation.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "validation/checks.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/kb.hpp"

namespace {

using api::Policy;
using api::validation::ValidationError;
using feature_flags::FeatureFlag;
using feature_flags::FlagDecisions;

Policy policy(std::string name, std::string src) {
    return Policy{std::move(name), std::move(src)};
}

FlagDecisions defaults() {
    return FlagDecisions{};
}

// Overrides the negation flag alone; the second source of decisions is null.
FlagDecisions negation_off() {
    return FlagDecisions{std::make_shared<const feature_flags::FlagOverrides>(
                             feature_flags::FlagOverrides{{FeatureFlag::Negation, false}}),
                         nullptr};
}

// Success comes back as an empty list, and any warnings are dropped. Callers that expect a failure
// must therefore check the size before they index the result.
std::vector<ValidationError> errors_of(std::vector<Policy> policies,
                                       const FlagDecisions& flags = defaults()) {
    auto result = api::validation::validate_sources(std::move(policies), flags);
    if (result)
        return {};
    return std::move(result.error());
}

// The display texts, checked against the printer's form of the same errors.
std::vector<std::string> texts(const std::vector<ValidationError>& errors) {
    // One printer serves the whole list, so the comparison also covers a printer that has already
    // been used for earlier errors.
    std::vector<std::string> out;
    zarn_core::DiagnosticPrinter printer;
    for (const auto& e : errors) {
        out.push_back(e.to_string());
        EXPECT_EQ(e.to_string(printer), out.back());
    }
    return out;
}

std::string all_text(const std::vector<ValidationError>& errors) {
    std::string out;
    for (const auto& e : errors)
        out += e.to_string() + "\n---\n";
    return out;
}

// Counts the loaded rules named `allow`, whatever their arity. A name without an entry counts as
// zero, so a missing default rule shows up as a wrong number instead of a bad dereference.
std::size_t allow_rules(const zarn_core::Zarn& zarn) {
    return zarn.with_kb([](const zarn_core::kb::KnowledgeBase& kb) {
        auto it = kb.rules.by_name.find(zarn_ast::Symbol("allow"));
        return it == kb.rules.by_name.end() ? std::size_t{0} : it->second.size();
    });
}

// `x > 0 and x > 1 and ...` with `count` comparisons.
std::string comparisons(int count) {
    std::string body;
    for (int i = 0; i < count; ++i)
        body += (i == 0 ? "" : " and ") + std::string("x > ") + std::to_string(i);
    return body;
}

std::vector<std::string> first_lines(const std::vector<ValidationError>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) {
        const std::string text = e.to_string();
        // For a text without a line break, find gives npos and substr keeps the whole text.
        out.push_back(text.substr(0, text.find('\n')));
    }
    return out;
}

constexpr std::string_view kSmallPolicy = "actor User {}\n"
                                          "resource Repo {\n"
                                          "    roles = [\"reader\"];\n"
                                          "    permissions = [\"read\"];\n"
                                          "    \"read\" if \"reader\";\n"
                                          "}\n";

TEST(ValidateSources, EmptyListLoadsTheDefaultRulesAlone) {
    auto result = api::validation::validate_sources({}, defaults());
    ASSERT_TRUE(result) << all_text(result.error());
    EXPECT_TRUE(result->warnings.empty());
    // Two is the number of `allow` rules that the default source brings; later tests use it to
    // tell whether that source was added.
    EXPECT_EQ(allow_rules(result->zarn), 2u);
}

TEST(ValidateSources, SizeLimitCountsPolicyTextOnly) {
    // Two files holding exactly the limit go through the checks (and fail one of them); one more byte
    // gives the single size error whatever the text holds. File names do not count.
    const std::string head = "resource Integer {}\n";
    // The head takes 20 bytes, then `#` fills up to one byte short of half the limit and the line
    // break takes the last one. The second file fills the other half in the same way.
    std::string first = head;
    first.append(api::validation::kPolicySizeLimit / 2 - first.size() - 1, '#').push_back('\n');
    std::string second(api::validation::kPolicySizeLimit / 2 - 1, '#');
    second.push_back('\n');
    // If names counted, these 5000 bytes would push the first call over the limit and change its
    // error kind.
    const std::string long_name(5000, 'n');
    ASSERT_EQ(first.size() + second.size(), api::validation::kPolicySizeLimit);

    auto at_limit = errors_of({policy(long_name, first), policy("b.zarn", second)});
    ASSERT_EQ(at_limit.size(), 1u);
    EXPECT_EQ(at_limit[0].kind(), "InvalidSyntax");

    // The first file still holds the reserved name, so a lone size error shows that the limit is
    // tested before the other checks and ends the validation.
    auto over = errors_of({policy("a.zarn", first), policy("b.zarn", second + "@")});
    ASSERT_EQ(over.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ValidationError::PolicyTooLarge>(over[0].value()));
    EXPECT_EQ(over[0].to_string(), "Policy failed validation because it is larger than 1MB.");
    EXPECT_EQ(over[0].kind(), "PolicyTooLarge");
    EXPECT_FALSE(over[0].get_context());
    EXPECT_FALSE(over[0].suggestion());
}

TEST(ValidateSources, ParseErrorDoesNotStopTheOtherFilesChecks) {
    // The broken file comes first, so the second error can only appear if checking goes on after a
    // failed parse. Errors keep the order of the files.
    auto errors = errors_of({policy("a.zarn", "f(x) if ;"), policy("b.zarn", "resource Actor {}\n")});
    ASSERT_EQ(errors.size(), 2u) << all_text(errors);
    EXPECT_TRUE(std::holds_alternative<ValidationError::ParserError>(errors[0].value()));
    EXPECT_TRUE(errors[0].to_string().starts_with("Policy failed validation due to parser error: "))
        << errors[0].to_string();
    EXPECT_TRUE(errors[0].kind().starts_with("ParseError::")) << errors[0].kind();
    ASSERT_TRUE(errors[0].get_context());
    EXPECT_EQ(errors[0].get_context()->source->filename, "a.zarn");

    EXPECT_EQ(errors[1].kind(), "InvalidSyntax");
    EXPECT_TRUE(
        errors[1].to_string().starts_with("`Actor` is a reserved resource name\nat line 1, column 1 of "
                                          "file b.zarn"))
        << errors[1].to_string();
}

TEST(ValidateSources, ReservedNamesAreExactAndCaseSensitive) {
    struct Case {
        std::string src;
        std::vector<std::string> messages; // first line of each error
    };
    // The last case breaks both rules at once and fixes their order: the block's own name is
    // reported before the type it extends.
    const std::vector<Case> cases = {
        {"resource actor {}\n", {}},
        {"resource Actor {}\n", {"`Actor` is a reserved resource name"}},
        {"resource Integer {}\n", {"`Integer` is a reserved resource name"}},
        {"resource Repo extends String {}\n",
         {"`String` is a builtin type and cannot currently be extended"}},
        {"resource Boolean extends Resource {}\n",
         {"`Boolean` is a reserved resource name",
          "`Resource` is a builtin type and cannot currently be extended"}},
    };
    for (const auto& c : cases) {
        std::vector<ValidationError> errors;
        auto parsed = zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(c.src));
        ASSERT_TRUE(parsed) << c.src;
        // The check is called directly on parsed blocks, so no loader error can mix with its
        // messages.
        for (const auto& line : *parsed)
            if (const auto* block = line.get_if<zarn_ast::rules::ResourceBlock>())
                api::validation::check_resource_block(*block, errors);
        EXPECT_EQ(first_lines(errors), c.messages) << c.src;
    }
}

TEST(ValidateSources, ShorthandHeads) {
    struct Case {
        std::string item;
        std::vector<std::string> messages;
    };
    // A quoted string or a bare name can be a head. Numbers, booleans and the `Repo{...}` form
    // parse as well, so they have to be refused by this check and not by the parser.
    const std::vector<Case> cases = {
        {"\"read\" if \"reader\";", {}},
        {"read if \"reader\";", {}},
        {"\"read\" if \"reader\" on \"parent\" and \"writer\" or \"admin\";", {}},
        {"1 if \"reader\";", {"`1` is not a valid shorthand rule head"}},
        {"true if \"reader\";", {"`true` is not a valid shorthand rule head"}},
        {"Repo{\"a\"} if \"reader\";", {"`Repo{\"a\"}` is not a valid shorthand rule head"}},
    };
    for (const auto& c : cases) {
        const std::string src = "resource Repo {\n" + c.item + "\n}\n";
        auto parsed = zarn_ast::parser::parse_lines(zarn_ast::Source::new_from(src));
        ASSERT_TRUE(parsed) << src;
        std::vector<ValidationError> errors;
        api::validation::check_resource_block(*(*parsed)[0].get_if<zarn_ast::rules::ResourceBlock>(), errors);
        EXPECT_EQ(first_lines(errors), c.messages) << src;
        for (const auto& e : errors)
            EXPECT_EQ(e.get_context()->source_position(), "at line 2, column 1") << src;
    }
}

TEST(ValidateSources, ShorthandBodies) {
    // Bodies the grammar cannot write (`on` with the wrong arity, a negation) are built directly.
    using zarn_ast::Expression;
    using zarn_ast::into_ast;
    // Builds a call with `args` string arguments: call("on", 2) is `on("r0", "r1")`. The nodes do
    // not come from a source, so their errors have no context.
    auto call = [](std::string_view name, int args) {
        zarn_ast::Call c{zarn_ast::Symbol(name), {}};
        for (int i = 0; i < args; ++i)
            c.args.push_back(into_ast(zarn_ast::Value::string("r" + std::to_string(i))));
        return into_ast(Expression::call(std::move(c)));
    };
    struct Case {
        zarn_ast::Ast<Expression> body;
        std::string message; // empty when the body passes
    };
    // The accepted arities are two for `on` and one for `expand` and `global`. The `and` case
    // passes although both of its calls have a wrong arity, because only the outermost expression
    // is examined.
    const std::vector<Case> cases = {
        {call("on", 2), ""},
        {call("expand", 1), ""},
        {call("global", 1), ""},
        {into_ast(Expression::and_(call("on", 1), call("on", 3))), ""}, // not looked into
        {call("on", 1), "`on(\"r0\")` is not a valid shorthand rule body\n"},
        {call("on", 3), "`on(\"r0\", \"r1\", \"r2\")` is not a valid shorthand rule body\n"},
        {call("expand", 2), "`expand(\"r0\", \"r1\")` is not a valid shorthand rule body\n"},
        {into_ast(Expression::not_(call("expand", 1))),
         "`not expand(\"r0\")` is not a valid shorthand rule body\n"},
        {into_ast(Expression::boolean(true)), "`true` is not a valid shorthand rule body\n"},
    };
    for (const auto& c : cases) {
        zarn_ast::rules::ResourceBlock block;
        block.name = into_ast(zarn_ast::Symbol("Repo"));
        block.items.push_back(zarn_ast::rules::BlockItem{
            zarn_ast::rules::ShorthandRule{into_ast(zarn_ast::Value::string("read")), c.body}});
        std::vector<ValidationError> errors;
        api::validation::check_resource_block(block, errors);
        if (c.message.empty()) {
            // The streamed text is evaluated only when the expectation fails, so errors[0] is not
            // read from an empty list.
            EXPECT_TRUE(errors.empty()) << errors[0].to_string();
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.message;
            // Without a place in a source the text ends with the line break.
            EXPECT_EQ(errors[0].to_string(), c.message);
            EXPECT_FALSE(errors[0].get_context());
            EXPECT_FALSE(errors[0].suggestion());
        }
    }
}

TEST(ValidateSources, AllowRulesDecideTheDefaultSource) {
    struct Case {
        std::string src;
        std::size_t allow_rules;
    };
    // The default source is added only when the parsed policies define no `allow` rule. A count of
    // 1 is therefore the policy's own rule alone, and 2 means the defaults were loaded.
    const std::vector<Case> cases = {
        {"allow(x) if x = 1;\n", 1},                                 // any arity counts
        {"f(x) if allow(x, \"read\", x);\n", 2},                     // a call in a body does not
        {"f(x) if ;\n", 2},                                          // unparsable policies have no rules
        {"resource Repo {}\nallow(a, b, c) if a = b and b = c;", 1}, // not only the first line
    };
    for (const auto& c : cases) {
        // The result is dropped because some of these policies fail; the test reads what reached
        // the engine instead.
        zarn_core::Zarn zarn;
        (void)api::validation::setup_zarn_sources(zarn, {policy("p.zarn", c.src)});
        EXPECT_EQ(allow_rules(zarn), c.allow_rules) << c.src;
    }
}

TEST(ValidateSources, ExpressionLimitPerRule) {
    // `and` nodes, `not` nodes and an operand negated directly do not count.
    const std::string at_limit_src =
        "f(x: Integer) if is_ok(x) and not is_blocked(x) and not (x > 0 and x < 0) and " + comparisons(125) +
        ";\n";
    // The count is exactly 128: 1 for `is_ok(x)`, 0 for the directly negated `is_blocked(x)`, 2
    // for the comparisons inside the negated `and`, and 125 from the helper. One more would fail.
    auto at_limit = api::validation::validate_sources({policy("p.zarn", at_limit_src)}, defaults());
    ASSERT_TRUE(at_limit) << all_text(at_limit.error());

    // The rules hold 128 and 129 expressions. A single error shows that the count starts again for
    // each rule, as a shared one would already fail at their sum of 257, and that the limit itself
    // is allowed.
    auto over = errors_of({policy("p.zarn", "f(x: Integer) if " + comparisons(128) + ";\n" +
                                                "g(x: Integer) if " + comparisons(129) + ";\n")});
    ASSERT_EQ(over.size(), 1u) << all_text(over);
    EXPECT_EQ(
        over[0].to_string(),
        "Policy failed validation due to error: Exceeded limit of 128 expressions when compiling rules");
    EXPECT_EQ(over[0].kind(), "ValidationError::ExpressionLimit");
    EXPECT_FALSE(over[0].get_context());
}

TEST(ValidateSources, DeepNegationDoesNotOverflowTheStack) {
    using zarn_ast::Expression;
    auto expr = zarn_ast::into_ast(Expression::unify(zarn_ast::into_ast(zarn_ast::Value::variable("x")),
                                                     zarn_ast::into_ast(zarn_ast::Value::number(1))));
    // Each step wraps the previous expression, so the tree is 300000 levels deep. A walk that used
    // one stack frame per level could exhaust the stack.
    for (int i = 0; i < 300000; ++i)
        expr = zarn_ast::into_ast(Expression::not_(std::move(expr)));
    const FlagDecisions flags = negation_off();
    api::validation::RuleValidationVisitor visitor(flags);
    visitor.visit_expression(expr);
    // Every other `not` is examined (the walk skips the negated operand itself) and finds a `not`; the
    // unification at the bottom is reached as the operand of an operand, so it counts.
    ASSERT_EQ(visitor.errors.size(), 150000u);
    EXPECT_EQ(visitor.expression_count, 1u);
    // Each error keeps a short text of its node, so the errors together stay linear in the depth.
    auto text_of = [](const ValidationError& e) {
        return *std::get<ValidationError::InvalidSyntax>(e.value()).term;
    };
    // The errors run from the outermost `not` inwards, and each names the negated operand. The
    // first operand still has deep nesting below it and is cut short; the last is the innermost
    // `not`, short enough to show whole.
    EXPECT_EQ(text_of(visitor.errors.front()), "not …");
    EXPECT_EQ(text_of(visitor.errors.back()), "not x = 1");
}

TEST(ValidateSources, NegationChecksOnlyWithTheFlagOff) {
    const std::string unification = "g(x: Integer) if x > 1 and not x = 1;\n";
    const std::string calls = "f(x: Integer) if x > 0;\n"
                              "h(x: Integer) if x > 1 and not f(x);\n"
                              "k(x: Integer) if x > 2 and not f(x);\n"
                              "m(y: Integer) if y > 1 and not unknown(y);\n";
    // With the defaults flag 3 is on and neither check runs.
    for (const auto& src : {unification, calls})
        for (const auto& e : errors_of({policy("p.zarn", src)}))
            EXPECT_NE(e.kind(), "InvalidSyntax") << e.to_string();

    // A std::string is needed here because the message is joined to other text below.
    const std::string message(api::validation::kNegationMessage);
    // A negated unification fails the checks, before anything is loaded.
    auto at_once = errors_of({policy("p.zarn", unification)}, negation_off());
    ASSERT_EQ(at_once.size(), 1u);
    EXPECT_TRUE(at_once[0].to_string().starts_with(message + "\nat line 1, column 32 of file p.zarn:"))
        << at_once[0].to_string();

    // A negated call of a rule is found after the load: once, at its first place, after the loader's errors.
    auto after_load = errors_of({policy("p.zarn", calls)}, negation_off());
    ASSERT_FALSE(after_load.empty());
    (void)texts(after_load); // the printer's form agrees
    EXPECT_EQ(after_load.back().kind(), "InvalidSyntax");
    EXPECT_TRUE(after_load.back().to_string().starts_with(message + "\nat line 2, column 32 of file p.zarn:"))
        << after_load.back().to_string();
    // The bound `i + 1` leaves out the last entry, the negation error checked above.
    for (std::size_t i = 0; i + 1 < after_load.size(); ++i)
        EXPECT_TRUE(std::holds_alternative<ValidationError::LoadError>(after_load[i].value()))
            << after_load[i].to_string();
}

TEST(ValidateSources, LoaderErrorsAndWarningsAreSplit) {
    auto ok = api::validation::validate_sources({policy("p.zarn", std::string(kSmallPolicy))}, defaults());
    ASSERT_TRUE(ok) << all_text(ok.error());
    // This policy has no `allow` rule, so the two counted here come from the defaults.
    EXPECT_EQ(allow_rules(ok->zarn), 2u);

    // A singleton variable is a loader error; it comes back wrapped.
    auto errors = errors_of({policy("p.zarn", "f(x, y) if x = 1;\n")});
    ASSERT_FALSE(errors.empty());
    for (const auto& e : errors)
        EXPECT_TRUE(std::holds_alternative<ValidationError::LoadError>(e.value())) << e.to_string();
    EXPECT_TRUE(texts(errors)[0].starts_with("Policy failed validation due to error: ")) << texts(errors)[0];
}

} // namespace
