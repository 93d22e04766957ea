// The parse entry: one policy source in, its top-level lines (or the first parse error) out.
#pragma once

#include <expected>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn_ast/error.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"

namespace zarn_ast::parser {

using rules::Assert;
using rules::AssertIff;
using rules::Assertion;
using rules::AssertNot;
using rules::BlockItem;
using rules::BlockType;
using rules::Declaration;
using rules::DictDeclaration;
using rules::Fixture;
using rules::ListDeclaration;
using rules::ParsedTestBlock;
using rules::ResourceBlock;
using rules::Rule;
using rules::SetupItem;
using rules::ShorthandRule;
using rules::TestBlock;

// One top-level line of a policy: a rule (a fact is a rule without a body), a resource block
// (`actor`, `resource` or the `global` block), a `declare` line, a test block or a test fixture.
struct Line {
    enum class Kind { Rule, ResourceBlock, Declaration, TestBlock, Fixture };
    using Variant = std::variant<Rule, ResourceBlock, Declaration, TestBlock, Fixture>;

    Variant value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }

    friend bool operator==(const Line&, const Line&) = default;
};

// The two `allow` rules that client-side validation adds to a policy that has none. Rules parsed
// from a source whose whole text is exactly this are marked `is_default_allow`.
inline constexpr std::string_view default_allow_rules =
    "allow(actor, action, resource) if has_permission(actor, action, resource);\n"
    "allow(actor, action) if has_permission(actor, action);";

using ParseResult = std::expected<std::vector<Line>, error::ParseError>;

// Parses one policy text into its lines, in text order. All or nothing: the first lexer error,
// syntax error or rejected construct ends the parse with that error, and no lines come back.
// Every node, and the error, share the source. A lone `_` used as a variable is named `_var_1`,
// `_var_2`, ... counting afresh for every call.
ParseResult parse_lines(Source source);
ParseResult parse_lines(SourceRef source);

} // namespace zarn_ast::parser
