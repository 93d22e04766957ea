// Rules, rule heads and the nodes of resource blocks, declarations and test blocks.
#pragma once

#include "zarn_ast/facts.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zarn_ast::rules {

using facts::Fact;
using terms::Dictionary;
using terms::Expression;
using terms::Symbol;
using terms::Value;

// One position of a rule head: a term, with an optional type annotation `name: Type`.
struct Parameter {
    Ast<Value> term;
    std::optional<Ast<Symbol>> specializer;

    friend bool operator==(const Parameter&, const Parameter&) = default;
};

// The part of a rule before `if`. The annotations `@nonrec` and `@noinline` set the two flags.
struct RuleHead {
    Symbol name;
    std::vector<Parameter> params;
    bool nonrec = false;
    bool noinline = false;

    friend bool operator==(const RuleHead&, const RuleHead&) = default;
};

struct Rule {
    // The node `true`: nodes never change, so every rule without a body of its own shares this one.
    static const NodeRef<Expression>& true_body();

    Symbol name;
    std::vector<Parameter> params;
    // A rule written without a body has the body `true`.
    Ast<Expression> body{SourceInfo::temporary_variable(), true_body()};
    // The head's place: from its first annotation or its name to the end of its ")".
    SourceInfo source_info;
    bool nonrec = false;
    bool noinline = false;
    // Set only for the two built-in default `allow` rules parsed from their own text.
    bool is_default_allow = false;

    RuleHead head() const { return RuleHead{name, params, nonrec, noinline}; }

    // A rule that states a fact: one ground parameter per argument and the body `true`, at the fact's
    // place.
    static Rule from_fact(const Ast<Fact>& fact);
    // `from_fact` for each fact in order, made to be dropped together: the rules share one allocation, and
    // their parameters' values another.
    static std::vector<std::shared_ptr<const Rule>> from_facts(const std::vector<Ast<Fact>>& facts);

    // Every variable occurrence: the parameters that are variables, then the body's variables in
    // walk order, each with the place of the term it occurs in.
    std::vector<Ast<Symbol>> all_vars() const;

    // The policy text with the body on indented lines.
    std::string to_string_multiline() const;

    friend bool operator==(const Rule&, const Rule&) = default;
};

// The variables of an expression, each name once (first occurrence), in walk order.
std::vector<Ast<Symbol>> deduped_vars(const Ast<Expression>& expr);
// Every variable occurrence of an expression, in walk order.
void collect_vars(const Ast<Expression>& expr, std::vector<Ast<Symbol>>& out);

// ---- Resource blocks ----

enum class BlockType { Actor, Resource };

// `roles = ["reader", "writer"];`
struct ListDeclaration {
    Ast<Symbol> name;
    Ast<NodeVector<Ast<std::string>>> values;
    friend bool operator==(const ListDeclaration&, const ListDeclaration&) = default;
};

// `relations = { parent: Org };`
struct DictDeclaration {
    Ast<Symbol> name;
    Ast<Dictionary> value;
    friend bool operator==(const DictDeclaration&, const DictDeclaration&) = default;
};

// `"reader" if "writer";` inside a block: its body is made of calls only.
struct ShorthandRule {
    Ast<Value> head;
    Ast<Expression> body;
    bool nonrec = false;
    bool noinline = false;
    friend bool operator==(const ShorthandRule&, const ShorthandRule&) = default;
};

struct BlockItem {
    enum class Kind { ListDeclaration, DictDeclaration, ShorthandRule };
    using Variant = std::variant<ListDeclaration, DictDeclaration, ShorthandRule>;
    Variant value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    friend bool operator==(const BlockItem&, const BlockItem&) = default;
};

// `actor User { ... }`, `resource Repo extends Org { ... }` or `global { ... }`.
struct ResourceBlock {
    Ast<BlockType> block_type;
    // Spans the whole block.
    Ast<Symbol> name;
    std::vector<Ast<Symbol>> extends;
    std::vector<BlockItem> items;
    friend bool operator==(const ResourceBlock&, const ResourceBlock&) = default;
};

// `declare name(Type, ...);`
struct Declaration {
    Symbol name;
    std::vector<Symbol> arg_types;
    // From the declared name to the end of the argument list's ")".
    SourceInfo source_info;
    friend bool operator==(const Declaration&, const Declaration&) = default;
};

// ---- Test blocks ----

// One entry of a test's setup: a fact written there, or `fixture name;`.
struct SetupItem {
    enum class Kind { Fact, Fixture };
    using Variant = std::variant<Ast<Fact>, Ast<Symbol>>;
    Variant value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    const Ast<Fact>* as_fact() const { return std::get_if<Ast<Fact>>(&value); }
    const Ast<Symbol>* as_fixture() const { return std::get_if<Ast<Symbol>>(&value); }
    friend bool operator==(const SetupItem&, const SetupItem&) = default;
};

// `assert f(x);`
struct Assert {
    Ast<RuleHead> head;
    friend bool operator==(const Assert&, const Assert&) = default;
};
// `assert f(x) iff g(x);`
struct AssertIff {
    Ast<RuleHead> head;
    Ast<Expression> body;
    // From the head's first byte to the body's end.
    SourceInfo source_info;
    friend bool operator==(const AssertIff&, const AssertIff&) = default;
};
// `assert_not f(x);`
struct AssertNot {
    Ast<RuleHead> head;
    friend bool operator==(const AssertNot&, const AssertNot&) = default;
};

struct Assertion {
    enum class Kind { Assert, AssertIff, AssertNot };
    using Variant = std::variant<Assert, AssertIff, AssertNot>;
    Variant value;

    Kind kind() const { return static_cast<Kind>(value.index()); }
    friend bool operator==(const Assertion&, const Assertion&) = default;
};

// `test "name" { setup { ... } assert ...; }`
struct TestBlock {
    // The name's text; the node spans the quoted name with its quotes.
    Ast<std::string> name;
    std::vector<SetupItem> setup;
    std::vector<Assertion> assertions;
    friend bool operator==(const TestBlock&, const TestBlock&) = default;
};
using ParsedTestBlock = TestBlock;

// `test fixture name { fact; ... }`
struct Fixture {
    std::vector<Ast<Fact>> facts;
    Ast<Symbol> name;
    friend bool operator==(const Fixture&, const Fixture&) = default;
};

} // namespace zarn_ast::rules

namespace zarn_ast {
using rules::Parameter;
using rules::Rule;
using rules::RuleHead;
} // namespace zarn_ast

template <> struct std::hash<zarn_ast::rules::Parameter> {
    std::size_t operator()(const zarn_ast::rules::Parameter& p) const noexcept;
};
template <> struct std::hash<zarn_ast::rules::RuleHead> {
    std::size_t operator()(const zarn_ast::rules::RuleHead& h) const noexcept;
};
