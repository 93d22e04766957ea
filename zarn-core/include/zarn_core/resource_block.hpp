#pragma once

// Everything the policy says inside the `actor`, `resource` and `global` blocks written for one type
// name: declared roles, permissions and relations, direct supertypes, resolved ancestors and the
// shorthand rules that later become ordinary rules.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/error.hpp"

namespace zarn_core::resource_block {

using zarn_ast::Ast;
using zarn_ast::Call;
using zarn_ast::Expression;
using zarn_ast::SourceInfo;
using zarn_ast::Symbol;
using zarn_ast::Value;

struct BlockDeclaration {
    struct Role {
        friend bool operator==(const Role&, const Role&) = default;
    };
    struct Permission {
        friend bool operator==(const Permission&, const Permission&) = default;
    };
    struct Relation {
        std::string type; // the related type's name
        friend bool operator==(const Relation&, const Relation&) = default;
    };
    using Variant = std::variant<Role, Permission, Relation>;
    Variant value;

    [[nodiscard]] bool is_role() const { return std::holds_alternative<Role>(value); }
    [[nodiscard]] bool is_permission() const { return std::holds_alternative<Permission>(value); }
    [[nodiscard]] const Relation* as_relation() const { return std::get_if<Relation>(&value); }

    friend bool operator==(const BlockDeclaration&, const BlockDeclaration&) = default;
};

// A shorthand rule as written in a block: `"read" if "reader";`.
struct ShorthandRule {
    Ast<Value> head;
    Ast<Expression> body;
    bool nonrec = false;
    bool noinline = false;
};

// The direct supertypes of a block: insertion-ordered, one entry per name text.
class ExtendsSet {
public:
    // False when the name was already present (nothing changes then).
    bool insert(const Ast<Symbol>& name);
    [[nodiscard]] bool contains(Symbol name) const { return index_.contains(name); }
    [[nodiscard]] bool contains(std::string_view name) const { return contains(Symbol(name)); }
    [[nodiscard]] auto begin() const { return order_.begin(); }
    [[nodiscard]] auto end() const { return order_.end(); }
    [[nodiscard]] std::size_t size() const { return order_.size(); }
    [[nodiscard]] bool empty() const { return order_.empty(); }

private:
    std::vector<Ast<Symbol>> order_;
    std::unordered_set<Symbol> index_;
};

using Declarations = std::map<std::string, Ast<BlockDeclaration>, std::less<>>;

class ResourceBlock;
// Every block of a knowledge base, by name; every pass over it goes in name order.
using ResourceBlocks = std::map<std::string, ResourceBlock, std::less<>>;

class ResourceBlock {
public:
    Ast<Symbol> name;
    std::vector<ShorthandRule> shorthand_rules;
    ExtendsSet extends;
    std::vector<Ast<Symbol>> ancestors;
    Declarations declarations;

    // An empty block named by `name`.
    explicit ResourceBlock(Ast<Symbol> name) : name(std::move(name)) {}

    [[nodiscard]] const std::string& name_text() const { return name->text(); }

    // Adds (or replaces) the declaration of `declared`; an earlier declaration of another kind is an
    // error, although the new one is kept.
    std::expected<void, ZarnError> add_declaration(std::string declared, Ast<BlockDeclaration> declaration);
    [[nodiscard]] Declarations get_declarations() const { return declarations; }
    // The declaration of `name`, or the "not declared" error (with a did-you-mean) located at `written`.
    [[nodiscard]] std::expected<Ast<BlockDeclaration>, ZarnError>
    lookup_declaration(std::string_view name, const SourceInfo& written) const;
    [[nodiscard]] std::expected<void, ZarnError> check_roles_declared() const;
    [[nodiscard]] std::expected<void, ZarnError> check_permissions_declared() const;

    // One shorthand rule as an ordinary rule over has_permission / has_role, or the reason it cannot be.
    [[nodiscard]] std::expected<zarn_ast::rules::Rule, ZarnError>
    rewrite_rule(const ShorthandRule& rule, const ResourceBlocks& blocks) const;
    // Every shorthand rule of the block: the generated rules and the errors, each in rule order.
    [[nodiscard]] std::pair<std::vector<zarn_ast::rules::Rule>, std::vector<ZarnError>>
    rewrite_rules(const ResourceBlocks& blocks) const;
    // The same, the generated rules appended to `rules` and the errors to `errors`.
    void rewrite_rules_into(const ResourceBlocks& blocks,
                            std::vector<std::shared_ptr<const zarn_ast::rules::Rule>>& rules,
                            std::vector<ZarnError>& errors) const;
};

// The variable that stands for an instance of type `type_name` in generated rules: `Repository` gives
// `repository`, `org` gives `org_instance`, `Actor` gives `actor_var`.
std::string resource_variable_name(std::string_view type_name);

// Whether the call's ground arguments have exactly the given type names (variables fit any name).
bool args_match_types(const Call& call, const std::vector<std::string>& types);

} // namespace zarn_core::resource_block

namespace zarn_core {
using resource_block::BlockDeclaration;
using resource_block::ResourceBlock;
using resource_block::ResourceBlocks;
} // namespace zarn_core
