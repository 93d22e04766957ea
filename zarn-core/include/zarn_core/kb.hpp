#pragma once

// The loaded policy: rule definitions, resource blocks, `declare` signatures, how the policy uses each
// predicate (use types), registered tests, which predicates' facts a query may read, and the compiled
// program the query engine runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/sources.hpp"
#include "zarn_ast/terms.hpp"
#include "zarn_core/diagnostic.hpp"
#include "zarn_core/error.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/static_facts.hpp"
#include "zarn_core/resource_block.hpp"
#include "zarn_core/test_block.hpp"

namespace zarn_core::qe::compiler {
class DependencyWalk;
} // namespace zarn_core::qe::compiler

namespace zarn_core::kb {

using zarn_ast::Ast;
using zarn_ast::Call;
using zarn_ast::ConcreteValue;
using zarn_ast::Expression;
using zarn_ast::Fact;
using zarn_ast::NodeRef;
using zarn_ast::NodeVector;
using zarn_ast::Parameter;
using zarn_ast::Rule;
using zarn_ast::SourceInfo;
using zarn_ast::Symbol;
using zarn_ast::Value;

// A definition's index in `Rules::definitions`; prints as the bare number.
using RuleId = qe::RuleId;

using RulePtr = std::shared_ptr<const Rule>;

struct Rules {
    // A definition's RuleId is its index; definitions are never removed or reordered.
    std::vector<RulePtr> definitions;
    // The definitions of each name, in insertion order.
    std::map<Symbol, std::vector<RuleId>> by_name;

    void insert_def(RulePtr rule);
    // `insert_def` for each rule in order; the few names a batch of generated rules shares are looked up
    // once each.
    void insert_defs(std::vector<RulePtr> rules);
    [[nodiscard]] const Rule& get(RuleId id) const;
    [[nodiscard]] std::size_t size() const { return definitions.size(); }

    // For every definition, the definitions its body may call.
    [[nodiscard]] std::expected<std::map<RuleId, std::set<RuleId>>, ZarnError> get_rule_dependencies() const;
    // Every id once, callees before callers (recursion is broken where the walk meets it).
    [[nodiscard]] std::expected<std::vector<RuleId>, ZarnError> toposorted() const;
};

class KnowledgeBase;

// A type as the checks see it: anything (`_`), a class (a primitive or a declared type name), or one
// string value.
class Type {
public:
    struct Any {
        friend bool operator==(const Any&, const Any&) = default;
    };
    struct Class {
        std::string name;
        friend bool operator==(const Class&, const Class&) = default;
    };
    struct StringValue {
        std::string value;
        friend bool operator==(const StringValue&, const StringValue&) = default;
    };
    using Variant = std::variant<Any, Class, StringValue>;
    Variant value;

    static Type any() { return Type{Any{}}; }
    static Type cls(std::string name) { return Type{Class{std::move(name)}}; }
    static Type string_value(std::string v) { return Type{StringValue{std::move(v)}}; }
    // A parameter's type: its annotation, the string it is restricted to, or `_`.
    static Type from_param(const Parameter& param);

    [[nodiscard]] bool is_any() const { return std::holds_alternative<Any>(value); }
    [[nodiscard]] const Class* as_class() const { return std::get_if<Class>(&value); }
    [[nodiscard]] const StringValue* as_string_value() const { return std::get_if<StringValue>(&value); }

    // "_", the class name, or the string value in double quotes.
    [[nodiscard]] std::string to_string() const;

    // Whether `actual` fits this expected parameter type at `position` (counted from 1); the message
    // says why not.
    [[nodiscard]] std::optional<std::string> check(const KnowledgeBase& kb, std::size_t position,
                                                   const Type& actual) const;

    friend bool operator==(const Type&, const Type&) = default;
};

struct TypeHash {
    std::size_t operator()(const Type& t) const noexcept;
};

// The policy text of a recorded use, at its place. A call's text is printed from the call's node when it
// is asked for: most uses never appear in a message, so loading does not format them all.
class UseText {
public:
    SourceInfo source_info;

    UseText(SourceInfo at, std::string text) : source_info(std::move(at)), text_(std::move(text)) {}
    // `call` must hold a call.
    UseText(SourceInfo at, NodeRef<Expression> call) : source_info(std::move(at)), text_(std::move(call)) {}

    [[nodiscard]] std::string operator*() const;

private:
    std::variant<std::string, NodeRef<Expression>> text_;
};

// One recorded use of a predicate: its policy text at its place and the argument types.
struct UseType {
    UseText text;
    std::vector<Type> types;
};

// The argument-type lists recorded for one predicate, as a trie (root = zero arguments). The edges of
// every node sit in one open-addressing table keyed by (node, type): adding a list costs one probe per
// type and no allocation per node.
class IndexedUseTypes {
public:
    IndexedUseTypes() : edge_types_(1), terminal_(1, false) {}
    void add(const std::vector<Type>& types);
    // Whether some recorded list admits `types`: each argument may meet `_`, its own type or (for a
    // class) one of the class's precomputed supertypes, (for a string value) `String`.
    [[nodiscard]] bool matches(const std::vector<Type>& types,
                               const std::unordered_map<std::string, std::vector<Type>>& supertypes) const;

private:
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t parent = 0;
        std::uint32_t child = 0; // 0 (the root, never a child) marks an empty slot
    };
    std::vector<Slot> slots_;
    // Per node: the type of the edge that leads to it (unused for the root), and whether a list ends there.
    std::vector<Type> edge_types_;
    std::vector<bool> terminal_;

    // The child of `node` along `type` (whose TypeHash is `type_hash`), or 0.
    [[nodiscard]] std::uint32_t child(std::uint32_t node, const Type& type, std::size_t type_hash) const;
};

struct UseTypes {
    // Per block: the block's own class followed by its ancestors.
    std::unordered_map<std::string, std::vector<Type>> supertypes;
    // Changed through `add`, or followed by `drop_index`.
    std::unordered_map<std::string, std::vector<UseType>> uses;

    void add(const std::string& name, UseText text, std::vector<Type> types);
    // The use recorded for the call of `name` at exactly `source_info`.
    [[nodiscard]] std::optional<UseType> for_call(std::string_view name, const SourceInfo& source_info) const;

    // The uses of `name` as a trie, or null when there are none. A name's trie is built from `uses` when
    // first asked for (safely from several readers at once): loading a policy records every call, but
    // only checking a fact needs them, and only for the predicates of the facts checked.
    [[nodiscard]] const IndexedUseTypes* index_of(const std::string& name) const;
    // Forgets the tries, to be built again from `uses`.
    void drop_index();

private:
    struct Index {
        std::shared_mutex lock;
        std::atomic<bool> used{false};
        // The tries built so far; a trie does not move once built.
        std::unordered_map<std::string, std::unique_ptr<const IndexedUseTypes>> by_name;
    };
    // Shared by copies until one of them changes.
    std::shared_ptr<Index> index_ = std::make_shared<Index>();
};

// Which predicates a query may fetch as stored facts.
class IncludeFacts {
public:
    struct Only {
        std::unordered_set<std::string> names;
    };
    struct AllExceptAllow {};
    struct All {};
    using Variant = std::variant<Only, AllExceptAllow, All>;
    Variant value{Only{}};

    void insert(const std::string& name);
    [[nodiscard]] bool contains(std::string_view name) const;
    void reset() { value = Only{}; }
};

using Declarations = std::map<Ast<std::string>, std::pair<std::string, std::vector<std::string>>>;

// Outcome of resolving one block's inheritance.
struct ResolvedBlock {
    std::optional<ResourceBlock> block; // empty when the block was already visited (skipped)
};

class KnowledgeBase {
public:
    Rules rules;
    ResourceBlocks resource_blocks;
    Declarations declarations;
    UseTypes use_types;
    std::vector<Ast<test_block::LoadedTest>> tests;
    IncludeFacts include_facts;
    std::shared_ptr<const qe::CompiledRules> compiled_rules;
    std::shared_ptr<const std::set<RuleId>> static_rules;
    std::shared_ptr<const qe::StaticFacts> static_facts;
    std::uint64_t static_facts_hash = 0;

    // The empty knowledge base with the built-in blocks Actor, Resource and global.
    KnowledgeBase();
    KnowledgeBase(const KnowledgeBase&);
    KnowledgeBase(KnowledgeBase&&) noexcept;
    KnowledgeBase& operator=(const KnowledgeBase&);
    KnowledgeBase& operator=(KnowledgeBase&&) noexcept;
    ~KnowledgeBase();

    // An independent copy; rules and compiled data are shared, collections copied.
    [[nodiscard]] KnowledgeBase clone_for_copy() const { return *this; }

    // The definitions named like the call whose parameters can match its arguments, in id order.
    [[nodiscard]] std::vector<std::pair<RuleId, const Rule*>> get_applicable_rules(const Call& call) const;

    void register_test(Ast<test_block::LoadedTest> test);
    // Predicates a copy without rules may fetch: `names`, the three relation predicates, and every used
    // predicate that no rule defines.
    [[nodiscard]] std::unordered_set<std::string>
    fact_predicates(const std::unordered_set<std::string>& names) const;
    [[nodiscard]] std::unordered_set<std::string> fact_predicates(std::optional<std::string> name) const;

    std::expected<void, ZarnError> declare_predicate(Symbol name, const std::vector<Symbol>& arg_types,
                                                     const SourceInfo& source_info);

    // Resolves block inheritance, then rewrites every block's shorthand rules into rules.
    std::vector<ZarnError> rewrite_shorthand_rules();
    // The block `name` with its inherited declarations merged and its ancestors filled.
    [[nodiscard]] std::expected<ResolvedBlock, ZarnError>
    resolve_extends(const Ast<Symbol>& name, const std::vector<Ast<Symbol>>& chain,
                    std::unordered_set<Symbol>& visited) const;

    // ---- type checks ----
    [[nodiscard]] bool is_subtype_of(const Type& sub, const Type& sup) const;
    // Nothing when facts of `name` with these argument types are used by the policy, else why not.
    [[nodiscard]] std::optional<std::string> check_type(std::string_view name,
                                                        const std::vector<Type>& args) const;
    [[nodiscard]] std::optional<std::string> check_fact(const Fact& fact) const;
    [[nodiscard]] std::optional<std::string> suggest_type_name(const Ast<Symbol>& name) const;
    void build_use_types();

    // ---- compilation ----
    // Whether the compilation hashes the static facts into `static_facts_hash`. A private copy that is
    // run once and dropped (a test block's) is never compared with another knowledge base, so its hash,
    // a read of every row twice, is left at 0.
    enum class StoreHash { Compute, Skip };
    // Orders and compiles the rules; on failure nothing changes.
    std::expected<void, ZarnError> compile_rules(StoreHash hash = StoreHash::Compute);

private:
    // The walk over the rule bodies that `build_use_types` makes together with its own, for the next
    // `compile_rules` of this object while the rules stay as they were. It refers to this object's rules,
    // so a copy, or an object this one is moved into, starts without one.
    struct PreparedWalk {
        std::shared_ptr<qe::compiler::DependencyWalk> walk;
        PreparedWalk() = default;
        PreparedWalk(const PreparedWalk&) noexcept {}
        PreparedWalk(PreparedWalk&&) noexcept {}
        PreparedWalk& operator=(const PreparedWalk&) noexcept {
            walk.reset();
            return *this;
        }
        PreparedWalk& operator=(PreparedWalk&&) noexcept {
            walk.reset();
            return *this;
        }
        ~PreparedWalk() = default;
    };
    PreparedWalk prepared_walk_;
};

// Whether the call's arguments can match the rule's parameter values (ground values only).
bool call_args_fit_rule_params(const Call& call, const Rule& rule);
// Adds to `set` every id of `ids` whose definition the call fits.
void add_fitting_rule_ids(const Call& call, const std::vector<RuleId>& ids, const Rules& rules,
                          std::set<RuleId>& set);

bool is_subtype_of(const ResourceBlocks& blocks, const Type& sub, const Type& sup);
// The name itself (unless Actor, Resource or Global) and every type that extends it, in name order.
std::set<std::string> types_of(const ResourceBlocks& blocks, std::string_view name);

std::vector<Type> collect_fact_arg_types(const std::vector<ConcreteValue>& args);

using VarTypes = std::unordered_map<Symbol, Type>;
Type var_type(const VarTypes& map, Symbol name);
std::optional<VarTypes> greatest_lower_bound(const VarTypes& map, const KnowledgeBase& kb, Symbol name,
                                             const Type& type);
std::optional<VarTypes> narrow_expression(const KnowledgeBase& kb, const VarTypes& map,
                                          const Expression& expr);
std::vector<Type> collect_use_types(const NodeVector<Ast<Value>>& args, const VarTypes& map);

} // namespace zarn_core::kb

namespace zarn_core {
using kb::KnowledgeBase;
using kb::RuleId;
using kb::Rules;
using kb::Type;
} // namespace zarn_core
