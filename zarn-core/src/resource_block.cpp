/*
 * Rewrites the shorthand rules of resource blocks into ordinary rules over `has_role`,
 * `has_permission` and `has_relation`. A rule enters through one of the `ResourceBlock` methods,
 * `rewrite_with` builds its name and parameters from the head, and a `Rewriter` walks the body,
 * turning each term into a call by looking it up among the block's declarations. All blocks must
 * be in the `ResourceBlocks` map beforehand, since relations lead from one block to another.
 * Failures travel back as `ZarnError` values tied to a place in the source, and one bad rule does
 * not stop the others of its block.
 */
#include "zarn_core/resource_block.hpp"
#include "builders.hpp"
#include "qe/log.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/stack.hpp"
#include "zarn_core/text.hpp"

namespace zarn_core::resource_block {

constexpr std::string_view kTarget = "zarn_core::resource_block";
namespace {

using builders::place;
using builders::text_at;
using builders::text_of;
using error::Suggestion;
using error::ValidationError;
using zarn_ast::NodeRef;
using zarn_ast::NodeVector;
using zarn_ast::formatting::to_zarn;
using zarn_ast::rules::Parameter;
using zarn_ast::rules::Rule;

// Both the key of the global block in the map and the name that makes a block's own rules lose
// their resource parameter.
constexpr std::string_view global_name = "global";

// Every validation error here is built by this function: `term` carries the text and place to
// report, and the suggestion, if there is one, an edit to offer.
[[gnu::noinline]] ZarnError block_error(Ast<std::string> term, std::string msg,
                                        std::optional<Suggestion> suggestion = std::nullopt) {
    ValidationError::ResourceBlock e{std::move(term), std::move(msg), std::move(suggestion)};
    return ZarnError(ValidationError{std::move(e)});
}

template <class T> ZarnError unsupported_rule(const Ast<T>& node) {
    // The level is checked first so that the node is only formatted when the message will be
    // written.
    if (log::enabled(log::Level::Error, kTarget)) {
        log::error(kTarget, "unreachable rule: {}", to_zarn(*node));
    }
    return block_error(text_of(node), fmt::format("Unsupported rule: {}", to_zarn(*node)));
}

// Variable names taken within one generated rule and the last suffix handed out per base name. A rule
// takes a handful of names, so plain vectors beat hashing.
struct RewriteVariables {
    // Holds the resource variable from `reset` on, then each name given out by `fresh`.
    std::vector<std::string> used;
    std::vector<std::pair<std::string, std::uint64_t>> counters;

    void reset(const std::string& taken) {
        used.clear();
        used.push_back(taken);
        counters.clear();
    }

    bool is_used(std::string_view name) const {
        return std::find(used.begin(), used.end(), name) != used.end();
    }

    // Gives a variable name based on the lower-cased relation and not yet in `used`. With `Parent`
    // asked for three times in one rule, the results are `parent`, `parent_1` and `parent_2`. If
    // the resource variable is `repo`, a relation `repo` starts at `repo_1`.
    std::string fresh(const std::string& relation) {
        std::string base = text::to_lower(relation);
        auto entry =
            std::find_if(counters.begin(), counters.end(), [&](const auto& c) { return c.first == base; });
        if (entry == counters.end()) {
            entry = counters.emplace(counters.end(), base, 0);
        }
        // The reference into `counters` stays valid through the loop, as only `used` grows after
        // this point. The count is kept between calls, so a later search resumes after the last
        // suffix tried.
        std::uint64_t& counter = entry->second;
        std::string candidate = base;
        while (is_used(candidate)) {
            ++counter;
            candidate = fmt::format("{}_{}", base, counter);
        }
        used.push_back(candidate);
        return candidate;
    }
};

// A variable of generated rules: its name and one node that every occurrence shares (nodes are
// immutable, and only their place differs between occurrences).
struct Var {
    Symbol name;
    NodeRef<Value> node;

    explicit Var(Symbol n) : name(n), node(zarn_ast::make_node<Value>(Value::variable(n))) {}
};

// The names every generated rule uses, interned once for the process instead of once per use.
struct Vocabulary {
    Var actor{Symbol("actor")};
    Symbol has_role{"has_role"};
    Symbol has_permission{"has_permission"};
    Symbol has_relation{"has_relation"};
    NodeRef<Symbol> actor_type = zarn_ast::make_node<Symbol>(Symbol::actor());
};

const Vocabulary& vocabulary() {
    // Built on the first call; the language guarantees a single initialization even when threads
    // arrive together.
    static const Vocabulary v;
    return v;
}

Ast<Value> var_at(const SourceInfo& at, const Var& var) {
    return Ast<Value>(at, var.node);
}

// Like its neighbours, this stamps the new node with the place of the shorthand term it comes
// from, so positions in generated code lead back to what was written.
Ast<Expression> call_at(const SourceInfo& at, Symbol name, NodeVector<Ast<Value>> args) {
    return place(at, Expression::call(Call{name, std::move(args)}));
}

Ast<Expression> matches_at(const SourceInfo& at, Symbol var, Symbol type) {
    return place(at, Expression{Expression::Matches{place(at, var), place(at, type)}});
}

Ast<Expression> and_at(const SourceInfo& at, Ast<Expression> l, Ast<Expression> r) {
    return place(at, Expression::and_(std::move(l), std::move(r)));
}

// The declaration of `name` in `block`, or null; the "not declared" error comes from
// `lookup_declaration`, which copies what it finds.
const Ast<BlockDeclaration>* find_declaration(const ResourceBlock& block, std::string_view name) {
    auto it = block.declarations.find(name);
    return it == block.declarations.end() ? nullptr : &it->second;
}

// K1 or K2 for a bare word written where only `role` and `permission` are keywords.
ZarnError keyword_error(const ResourceBlock& block, const Ast<Value>& term, std::string_view word) {
    if (log::enabled(log::Level::Info, kTarget)) {
        log::info(kTarget, "user attempted to use a variable in a shorthand block: {}", word);
    }
    // A declared name was most likely meant as a string, so the suggestion adds the quotes:
    // `owner` becomes `"owner"`. This check goes before the spelling check, so a declared name
    // close to a keyword still gets the quoting advice.
    if (block.declarations.contains(word)) {
        return block_error(text_of(term),
                           fmt::format("Keyword `{0}` is not allowed in resource blocks. Did you mean to use "
                                       "a string \"{0}\" instead?",
                                       word),
                           Suggestion::replace(fmt::format("Replace with \"{}\"", word), term.source_info,
                                               fmt::format("\"{}\"", word)));
    }
    std::optional<Suggestion> suggestion;
    // The first close keyword wins, so `role` is preferred if both are close.
    for (std::string_view keyword : {"role", "permission"}) {
        if (text::is_close(word, keyword)) {
            suggestion = Suggestion::replace(fmt::format("Replace with '{}'", keyword), term.source_info,
                                             std::string(keyword));
            break;
        }
    }
    return block_error(
        text_of(term),
        fmt::format(
            "Keyword `{}` is not allowed. Resource blocks only support `role`, `permission` as keywords",
            word),
        std::move(suggestion));
}

// Shared by the block-level and global translations: the bare word `relation` is refused in
// either, unlike `role` and `permission`.
ZarnError generic_relation_error(const Ast<Value>& term) {
    if (log::enabled(log::Level::Info, kTarget)) {
        log::info(kTarget, "user attempted to imply all relations: {}", to_zarn(*term));
    }
    return block_error(text_of(term), "Only `role` and `permission` can be used in generic implications");
}

// Translates rule bodies for one block. `body` recurses through `or` and `and` down to calls;
// `on`, `global` and `expand` are translated into predicate calls, and other calls only have their
// variables checked and replaced.
class Rewriter {
public:
    // One rewriter serves every shorthand rule of `block`; `start_rule` clears the names taken.
    Rewriter(const ResourceBlock& block, const ResourceBlocks& blocks)
        : block_(block), blocks_(blocks), resource_var_(resource_variable_name(block.name_text())),
          resource_(Symbol(resource_var_)) {}

    // Must run before each body, or names from the previous rule would still count as taken and
    // push suffixes up: `parent` would come out as `parent_1`.
    void start_rule() { vars_.reset(resource_var_); }

    const Var& resource() const { return resource_; }

    // Recursion goes through this wrapper at each level rather than straight to `body_here`, so
    // that a deeply nested body gets its stack checked on the way down.
    std::expected<Ast<Expression>, ZarnError> body(const Ast<Expression>& expr) {
        return zarn_ast::stack::ensure_sufficient_stack([&] { return body_here(expr); });
    }

private:
    // Held by reference, so the block and the map must outlive the rewriter.
    const ResourceBlock& block_;
    const ResourceBlocks& blocks_;
    // Must stay declared before `resource_`, which is initialized from it; members are initialized
    // in order of declaration.
    std::string resource_var_;
    Var resource_;
    RewriteVariables vars_;

    bool is_global() const { return block_.name_text() == global_name; }

    // A body that uses `global` needs a block under that name in the map; without one the process
    // aborts instead of returning an error.
    const ResourceBlock& global_block() const {
        auto it = blocks_.find(global_name);
        if (it == blocks_.end()) {
            log::error(kTarget, "global block should be defined");
            std::abort();
        }
        return it->second;
    }

    std::expected<Ast<Expression>, ZarnError> body_here(const Ast<Expression>& expr) {
        const Expression& e = *expr;
        if (const auto* o = std::get_if<Expression::Or>(&e.value)) {
            // The left side is rewritten first, and its error returns at once, so a body with two
            // bad terms reports the leftmost one.
            auto l = body(o->left);
            if (!l) {
                return l;
            }
            auto r = body(o->right);
            if (!r) {
                return r;
            }
            // Node identity shows that nothing changed below, so the original expression is
            // returned and its nodes stay shared. This also lets the level above make the same
            // check.
            if (l->node == o->left.node && r->node == o->right.node) {
                return expr;
            }
            return place(expr.source_info, Expression::or_(std::move(*l), std::move(*r)));
        }
        if (const auto* a = std::get_if<Expression::And>(&e.value)) {
            auto l = body(a->left);
            if (!l) {
                return l;
            }
            auto r = body(a->right);
            if (!r) {
                return r;
            }
            if (l->node == a->left.node && r->node == a->right.node) {
                return expr;
            }
            return place(expr.source_info, Expression::and_(std::move(*l), std::move(*r)));
        }
        // Anything other than `or`, `and` or a call, such as a `matches` expression, is refused
        // here.
        const auto* call = e.as_call();
        if (call == nullptr) {
            return std::unexpected(unsupported_rule(expr));
        }
        const std::string_view name = call->name.view();
        if (name == "on" || name == "global" || name == "expand") {
            // `on` takes a term and a relation, the other two a single term. The count is checked
            // before the arguments are indexed.
            const std::size_t want = name == "on" ? 2 : 1;
            if (call->args.size() != want) {
                return std::unexpected(unsupported_rule(expr));
            }
            if (name == "on") {
                return on(call->args[0], call->args[1], expr.source_info);
            }
            // Looks the term up in the global block whichever block the rule is in, whereas
            // `expand` uses the rule's own block.
            if (name == "global") {
                return global_term(global_block(), call->args[0]);
            }
            // Rules of the global block have no resource, so their terms become two-argument
            // calls; other blocks pass their resource variable as the third.
            if (is_global()) {
                return global_term(block_, call->args[0]);
            }
            return implied_term(block_, call->args[0], resource_);
        }
        return predicate_call(*call, expr);
    }

    // A role, permission or relation implied within block `c`, for the instance variable `r`.
    std::expected<Ast<Expression>, ZarnError> implied_term(const ResourceBlock& c, const Ast<Value>& t,
                                                           const Var& r) {
        const SourceInfo& at = t.source_info;
        const Vocabulary& v = vocabulary();
        if (const auto* s = t->as_string()) {
            const auto* decl = find_declaration(c, *s);
            // The lookup below searches the same map for the same name, so it is bound to fail and
            // `error()` is valid to read.
            if (decl == nullptr) {
                return std::unexpected(std::move(c.lookup_declaration(*s, at).error()));
            }
            // The term itself stands for the string argument: same value, same place.
            if ((*decl)->is_permission()) {
                // In a block `Repo` with the variable `repo`, the term `"read"` declared as a
                // permission becomes `has_permission(actor, "read", repo)`.
                return call_at(at, v.has_permission, {var_at(at, v.actor), t, var_at(at, r)});
            }
            if ((*decl)->is_role()) {
                return call_at(at, v.has_role, {var_at(at, v.actor), t, var_at(at, r)});
            }
            // What is left after permissions and roles is a relation, so `as_relation()` can be
            // dereferenced.
            const std::string& type = (*decl)->as_relation()->type;
            auto related = blocks_.find(type);
            if (related == blocks_.end()) {
                return std::unexpected(block_error(
                    text_of(t),
                    fmt::format("{0}: Relation \"{1}\" has type '{2}', but no such actor block exists. "
                                "Try declaring one: `actor {2} {{ }}`",
                                c.name_text(), *s, type)));
            }
            // A relation grants something only when it leads to an actor, so the related block
            // must list the actor symbol among its `extends`.
            if (!related->second.extends.contains(Symbol::actor())) {
                if (log::enabled(log::Level::Info, kTarget)) {
                    log::info(kTarget,
                              "user attempted to use a relation in a shorthand block that does not extend "
                              "Actor: {}",
                              to_zarn(*t));
                }
                return std::unexpected(block_error(
                    text_of(t),
                    fmt::format(
                        "{0}: Relations can only be used to grant roles/permissions to actors, e.g. "
                        "`\"read\" if \"owner\"`. Relation \"{1}\" has a related resource of type '{2}', "
                        "which is not an actor. Either make sure '{2}' is an actor `actor {2} {{ }}`, or "
                        "replace \"{1}\" with a declared role or permission.",
                        c.name_text(), *s, type)));
            }
            // The related block's name is the type's name, already a symbol.
            return and_at(at, matches_at(at, v.actor.name, *related->second.name),
                          call_at(at, v.has_relation, {var_at(at, r), t, var_at(at, v.actor)}));
        }
        if (const auto* w = t->as_variable()) {
            if (*w == "permission") {
                // With no permission declared in the block the generic word has nothing to stand
                // for, so that is reported as an error.
                if (auto ok = c.check_permissions_declared(); !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
                // The word itself is the variable `permission`, at the same place.
                return call_at(at, v.has_permission, {var_at(at, v.actor), t, var_at(at, r)});
            }
            if (*w == "role") {
                if (auto ok = c.check_roles_declared(); !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
                return call_at(at, v.has_role, {var_at(at, v.actor), t, var_at(at, r)});
            }
            if (*w == "relation") {
                return std::unexpected(generic_relation_error(t));
            }
            // Any other bare word is refused; `keyword_error` decides whether to advise quoting it
            // or to suggest a keyword.
            return std::unexpected(keyword_error(c, t, w->view()));
        }
        return std::unexpected(unsupported_rule(t));
    }

    // Counterpart of `implied_term` without an instance variable: a global role `"admin"` becomes
    // `has_role(actor, "admin")`. The two must accept the same kinds of terms, except that
    // declared relations are refused here.
    std::expected<Ast<Expression>, ZarnError> global_term(const ResourceBlock& g, const Ast<Value>& t) {
        const SourceInfo& at = t.source_info;
        const Vocabulary& v = vocabulary();
        if (const auto* s = t->as_string()) {
            const auto* decl = find_declaration(g, *s);
            if (decl == nullptr) {
                return std::unexpected(std::move(g.lookup_declaration(*s, at).error()));
            }
            if ((*decl)->is_permission()) {
                return call_at(at, v.has_permission, {var_at(at, v.actor), t});
            }
            if ((*decl)->is_role()) {
                return call_at(at, v.has_role, {var_at(at, v.actor), t});
            }
            // Only a relation gets this far, and without a resource it has nothing to start from.
            return std::unexpected(
                block_error(text_of(t), "Relations are not supported within global blocks"));
        }
        if (const auto* w = t->as_variable()) {
            if (*w == "permission") {
                if (auto ok = g.check_permissions_declared(); !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
                return call_at(at, v.has_permission, {var_at(at, v.actor), t});
            }
            if (*w == "role") {
                if (auto ok = g.check_roles_declared(); !ok) {
                    return std::unexpected(std::move(ok.error()));
                }
                return call_at(at, v.has_role, {var_at(at, v.actor), t});
            }
            if (*w == "relation") {
                return std::unexpected(generic_relation_error(t));
            }
            return std::unexpected(keyword_error(g, t, w->view()));
        }
        return std::unexpected(unsupported_rule(t));
    }

    // Translates `a on b`: `b` names a relation of this block, and `a` is then read in the block
    // the relation leads to. In `Repo`, with `parent` of type `Org`, `"admin" on "parent"` becomes
    // `parent matches Org and has_relation(repo, "parent", parent) and has_role(actor, "admin",
    // parent)`.
    std::expected<Ast<Expression>, ZarnError> on(const Ast<Value>& a, const Ast<Value>& b,
                                                 const SourceInfo& on_at) {
        const SourceInfo& at = b.source_info;
        if (const auto* rel = b->as_string()) {
            const auto* decl = find_declaration(block_, *rel);
            if (decl == nullptr) {
                return std::unexpected(std::move(block_.lookup_declaration(*rel, at).error()));
            }
            // Null for a role or permission, which leads to no other block and so cannot stand on
            // the right.
            const auto* relation = (*decl)->as_relation();
            if (relation == nullptr) {
                if (log::enabled(log::Level::Info, kTarget)) {
                    log::info(kTarget,
                              "user attempted to use a role/permission in an `on` in a shorthand block: {}",
                              to_zarn(*b));
                }
                return std::unexpected(
                    block_error(text_of(b), "Only declared relations can be used on the right-hand side of "
                                            "`on`, e.g. `role on \"parent\""));
            }
            auto related = blocks_.find(relation->type);
            if (related == blocks_.end()) {
                return std::unexpected(block_error(
                    text_of(b),
                    fmt::format("{0}: Relation \"{1}\" in rule body `{2} on {3}` has type '{4}', but no "
                                "such resource block exists. Try declaring one: `resource {4} {{ }}`",
                                block_.name_text(), *rel, to_zarn(*a), to_zarn(*b), relation->type)));
            }
            // Each `on` takes its own variable, so two uses of `"parent"` in one rule get `parent`
            // and `parent_1` and may stand for different resources.
            const Var w(Symbol(vars_.fresh(*rel)));
            // Declarations are looked up in the related block, not in `block_`, so `a` must be
            // declared there; errors name that block as well.
            auto implied = implied_term(related->second, a, w);
            if (!implied) {
                return implied;
            }
            auto link =
                and_at(at, matches_at(at, w.name, *related->second.name),
                       call_at(at, vocabulary().has_relation, {var_at(at, resource_), b, var_at(at, w)}));
            // The link that ties the new variable to the resource stands left of the term that
            // uses it. The whole takes the place of the `on` expression, the link that of its
            // right-hand term.
            return and_at(on_at, std::move(link), std::move(*implied));
        }
        if (const auto* word = b->as_variable()) {
            // A bare word that is declared only lacks its quotes, so it gets the error that
            // suggests them; other words get the message about the right-hand side.
            if (block_.declarations.contains(word->view())) {
                return std::unexpected(keyword_error(block_, b, word->view()));
            }
            if (log::enabled(log::Level::Info, kTarget)) {
                log::info(kTarget, "user attempted to use a variable in a shorthand block: {}", word->view());
            }
            return std::unexpected(block_error(
                text_of(b),
                fmt::format("Keyword `{}` is not allowed on the right-hand side of `on`. The right-hand "
                            "side only supports declared relations, e.g. `role on \"parent\"`",
                            word->view())));
        }
        return std::unexpected(unsupported_rule(b));
    }

    // Handles calls other than the three shorthand forms. In block `Repo`, `is_public(resource)`
    // becomes `is_public(repo)`; `actor` and arguments that are not variables pass through as they
    // are.
    std::expected<Ast<Expression>, ZarnError> predicate_call(const Call& call, const Ast<Expression>& expr) {
        // A call whose only variable is `actor` is kept as written.
        const bool unchanged = std::all_of(call.args.begin(), call.args.end(), [](const Ast<Value>& arg) {
            const auto* var = arg->as_variable();
            return var == nullptr || *var == "actor";
        });
        if (unchanged) {
            // Returning the same expression keeps its node, which `body_here` relies on to spot
            // unchanged branches.
            return expr;
        }
        Call out{call.name, {}};
        out.args.reserve(call.args.size());
        for (const auto& arg : call.args) {
            const auto* var = arg->as_variable();
            if (var == nullptr || *var == "actor") {
                out.args.push_back(arg);
                continue;
            }
            if (*var == "resource") {
                out.args.push_back(var_at(arg.source_info, resource_));
                continue;
            }
            if (log::enabled(log::Level::Info, kTarget)) {
                log::info(kTarget,
                          "user attempted to use invalid variable in resource block predicate rule_body={} "
                          "variable={}",
                          to_zarn(call), var->view());
            }
            std::optional<Suggestion> suggestion;
            // Tried in this order, and the first close word is the only one suggested.
            for (std::string_view keyword : {"actor", "resource"}) {
                if (text::is_close(var->view(), keyword)) {
                    suggestion = Suggestion::replace(fmt::format("Replace with '{}'", keyword),
                                                     arg.source_info, std::string(keyword));
                    break;
                }
            }
            // The error covers the whole call as its term, while the suggested replacement is
            // placed on the one bad argument.
            return std::unexpected(block_error(
                Ast<std::string>(expr.source_info, to_zarn(call)),
                fmt::format(
                    "`{}` is not a valid variable in this context. Resource block predicates can only use "
                    "`actor` and `resource` as variables",
                    var->view()),
                std::move(suggestion)));
        }
        return place(expr.source_info, Expression::call(std::move(out)));
    }
};

Parameter param(Ast<Value> term, std::optional<Ast<Symbol>> specializer = std::nullopt) {
    return Parameter{std::move(term), std::move(specializer)};
}

// One shorthand rule of `block` as an ordinary rule, by the block's rewriter; made where it is kept, so
// that the rule is not moved from place to place on its way into the knowledge base.
std::expected<std::shared_ptr<Rule>, ZarnError> rewrite_with(const ResourceBlock& block,
                                                             const ShorthandRule& rule, Rewriter& rewriter) {
    // Decides the shape of the rule: two parameters for the global block, and a third for the
    // resource otherwise.
    const bool global = block.name_text() == global_name;
    const SourceInfo& at = rule.head.source_info;
    const Ast<Value>& head = rule.head;
    const Vocabulary& v = vocabulary();

    Symbol predicate;
    std::vector<Parameter> params;
    params.reserve(global ? 2 : 3);
    // Parameter order must match the calls made by the body translation: actor, then role or
    // permission, then resource. For `"read"` in block `Repo` the head becomes
    // `has_permission(actor, "read", repo)`, with the actor and `repo` carrying a type.
    params.push_back(param(var_at(at, v.actor), Ast<Symbol>(at, v.actor_type)));
    if (const auto* s = head->as_string()) {
        const auto* decl = find_declaration(block, *s);
        if (decl == nullptr) {
            return std::unexpected(std::move(block.lookup_declaration(*s, at).error()));
        }
        // Rules can grant roles and permissions but not relations, so this is ruled out before the
        // predicate is chosen; what remains is one of the two.
        if ((*decl)->as_relation() != nullptr) {
            if (log::enabled(log::Level::Info, kTarget)) {
                log::info(kTarget, "user attempted to imply a relation: {}", to_zarn(*head));
            }
            return std::unexpected(block_error(
                text_of(head),
                fmt::format("Cannot imply relation \"{0}\". Try replacing \"{0}\" with a role or permission",
                            *s)));
        }
        predicate = (*decl)->is_permission() ? v.has_permission : v.has_role;
        // The head itself is the string parameter: same value, same place.
        params.push_back(param(head));
    } else if (const auto* w = head->as_variable()) {
        // The bare word stays in the head as a variable. In `role if role on "parent"`, head and
        // body both use the variable `role`, so the role held on the parent is the one granted
        // here.
        if (*w == "permission" || *w == "role") {
            const bool perm = *w == "permission";
            if (auto ok = perm ? block.check_permissions_declared() : block.check_roles_declared(); !ok) {
                return std::unexpected(std::move(ok.error()));
            }
            predicate = perm ? v.has_permission : v.has_role;
            params.push_back(param(head));
        } else if (*w == "relation") {
            if (log::enabled(log::Level::Info, kTarget)) {
                log::info(kTarget, "user attempted to imply a relation: {}", to_zarn(*head));
            }
            return std::unexpected(
                block_error(text_of(head), "Only `role` and `permission` can implied generically"));
        } else {
            return std::unexpected(keyword_error(block, head, w->view()));
        }
    } else {
        if (log::enabled(log::Level::Error, kTarget)) {
            log::error(kTarget, "unreachable rule: {}", zarn_ast::formatting::debug(*head));
        }
        return std::unexpected(
            block_error(text_of(head), fmt::format("Unsupported rule head: {}", to_zarn(*head))));
    }
    // Uses the same variable as the body, which is how the resource in the head and the one in the
    // body calls become one.
    if (!global) {
        // The block's name node is the type annotation.
        params.push_back(param(var_at(at, rewriter.resource()), Ast<Symbol>(at, block.name.node)));
    }

    // The head is checked in full before the body, so a rule with faults in both reports only the
    // head.
    rewriter.start_rule();
    auto body = rewriter.body(rule.body);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    auto out = std::make_shared<Rule>();
    out->name = predicate;
    out->params = std::move(params);
    out->body = std::move(*body);
    // The rule takes the place of its head, not a span that covers the body.
    out->source_info = at;
    out->nonrec = rule.nonrec;
    out->noinline = rule.noinline;
    out->is_default_allow = false;
    if (log::enabled(log::Level::Trace, kTarget)) {
        log::trace(kTarget, "Rewrite: {} if {} to:\n\n{}", to_zarn(*rule.head), to_zarn(*rule.body),
                   to_zarn(*out));
    }
    return out;
}

} // namespace

// The index answers whether a name is known, and `order_` keeps the names in the order they were
// first added. A repeated name returns false and leaves the earlier entry, with its place, as it
// was.
bool ExtendsSet::insert(const Ast<Symbol>& name) {
    if (!index_.insert(*name).second) {
        return false;
    }
    order_.push_back(name);
    return true;
}

std::expected<void, ZarnError> ResourceBlock::add_declaration(std::string declared,
                                                              Ast<BlockDeclaration> declaration) {
    // Both arguments are passed as lvalues, so they are copied and can still be used below, for
    // the comparison and the error text.
    auto [it, inserted] = declarations.try_emplace(declared, declaration);
    if (inserted) {
        return {};
    }
    // The later declaration replaces the earlier one in any case, even when the two conflict and
    // an error is returned.
    Ast<BlockDeclaration> earlier = std::exchange(it->second, declaration);
    // Repeating an equal declaration is allowed. A shared node settles it without comparing the
    // contents.
    if (earlier.node == declaration.node || *earlier == *declaration) {
        return {};
    }
    return std::unexpected(block_error(
        text_at(declaration.source_info, declared),
        fmt::format("Multiple \"{}\" declarations in `{}` resource block.", declared, name_text())));
}

std::expected<Ast<BlockDeclaration>, ZarnError>
ResourceBlock::lookup_declaration(std::string_view looked_up, const SourceInfo& written) const {
    // Returns a copy of the declaration; callers that only need to look use `find_declaration` and
    // come here for the error.
    if (auto it = declarations.find(looked_up); it != declarations.end()) {
        return it->second;
    }
    std::string msg =
        fmt::format("Term \"{}\" is not declared in the '{}' resource block.", looked_up, name_text());
    std::optional<Suggestion> suggestion;
    // Runs only after a miss. The first close name in the map's order is suggested, even if a
    // later one would be closer.
    for (const auto& [declared, _] : declarations) {
        if (text::is_close(declared, looked_up)) {
            msg += fmt::format(" Did you mean \"{}\"?", declared);
            suggestion = Suggestion::replace(fmt::format("Replace with \"{}\"", declared), written,
                                             fmt::format("\"{}\"", declared));
            break;
        }
    }
    // The general advice is added only when no similar name was found, so the message never ends
    // in two questions.
    if (!suggestion) {
        msg += " Did you mean to declare it as a role, permission, or relation?";
    }
    return std::unexpected(
        block_error(text_at(written, std::string(looked_up)), std::move(msg), std::move(suggestion)));
}

// Stops at the first role found. The error points at the block's name, as there is no single
// declaration to blame.
std::expected<void, ZarnError> ResourceBlock::check_roles_declared() const {
    for (const auto& [_, decl] : declarations) {
        if (decl->is_role()) {
            return {};
        }
    }
    return std::unexpected(
        block_error(text_of(name), fmt::format("No roles declared on resource `{}`", name_text())));
}

std::expected<void, ZarnError> ResourceBlock::check_permissions_declared() const {
    for (const auto& [_, decl] : declarations) {
        if (decl->is_permission()) {
            return {};
        }
    }
    return std::unexpected(
        block_error(text_of(name), fmt::format("No permissions declared on resource `{}`", name_text())));
}

std::expected<Rule, ZarnError> ResourceBlock::rewrite_rule(const ShorthandRule& rule,
                                                           const ResourceBlocks& blocks) const {
    Rewriter rewriter(*this, blocks);
    auto rewritten = rewrite_with(*this, rule, rewriter);
    if (!rewritten) {
        return std::unexpected(std::move(rewritten.error()));
    }
    // The rule was just made and this is its only owner, so its contents can be moved out of the
    // shared pointer.
    return std::move(**rewritten);
}

std::pair<std::vector<Rule>, std::vector<ZarnError>>
ResourceBlock::rewrite_rules(const ResourceBlocks& blocks) const {
    std::vector<std::shared_ptr<const Rule>> shared;
    std::pair<std::vector<Rule>, std::vector<ZarnError>> out;
    // Uses the same path as the shared form, then copies each rule, since the pointers are to
    // const and cannot be moved from.
    rewrite_rules_into(blocks, shared, out.second);
    out.first.reserve(shared.size());
    for (const auto& rule : shared) {
        out.first.push_back(*rule);
    }
    return out;
}

// Appends to both lists and clears neither, so the results of several blocks can be gathered in
// the same vectors. Rules keep their written order, but a failed one leaves no gap, so positions
// need not match `shorthand_rules`.
void ResourceBlock::rewrite_rules_into(const ResourceBlocks& blocks,
                                       std::vector<std::shared_ptr<const Rule>>& rules,
                                       std::vector<ZarnError>& errors) const {
    // One rewriter serves the whole block, which saves building the resource variable again for
    // each rule.
    Rewriter rewriter(*this, blocks);
    for (const auto& rule : shorthand_rules) {
        auto rewritten = rewrite_with(*this, rule, rewriter);
        if (rewritten) {
            rules.push_back(std::move(*rewritten));
        } else {
            errors.push_back(std::move(rewritten.error()));
        }
    }
}

// Derives the variable for a block's resource from its type name: `Repo` gives `repo`, `repo`
// gives `repo_instance` and `Role` gives `role_var`.
std::string resource_variable_name(std::string_view type_name) {
    std::string lower = text::ascii_lower(type_name);
    // A name without capitals would give a variable spelled like the type itself, so it gets a
    // suffix.
    if (lower == type_name) {
        return lower + "_instance";
    }
    // These words have a meaning of their own in shorthand rules. Only names with a capital, such
    // as `Actor`, get this far, as `actor` has already become `actor_instance`.
    for (std::string_view reserved : {"role", "actor", "global", "resource", "permission"}) {
        if (lower == reserved) {
            return lower + "_var";
        }
    }
    return lower;
}

// Tells whether a call could fit a list of type names, position by position. A call with the
// arguments 1 and a variable fits `Integer`, `String`; with "a" in place of 1 it does not.
bool args_match_types(const Call& call, const std::vector<std::string>& types) {
    // Must come before the loop, which indexes the arguments by the positions of `types`. Two
    // empty lists match.
    if (call.args.size() != types.size()) {
        return false;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        const Value& v = *call.args[i];
        std::string_view name;
        if (v.as_boolean() != nullptr) {
            name = "Boolean";
        } else if (v.as_number() != nullptr) {
            name = "Integer";
        } else if (v.as_string() != nullptr) {
            name = "String";
        } else if (const auto* lit = v.as_literal()) {
            // A literal is matched by its own tag, so `User{"7"}` fits only the type `User`.
            name = lit->tag.view();
        } else {
            continue; // a variable or the current time fits any type
        }
        // The comparison is exact, case included; no kinship between types is considered here.
        if (name != types[i]) {
            return false;
        }
    }
    return true;
}

} // namespace zarn_core::resource_block
