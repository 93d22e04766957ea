/*
 * Holds the operations of a handle whose knowledge base sits in shared state behind a
 * reader-writer lock. A load takes the write lock, parses and records the sources, validates,
 * rewrites shorthand rules, resolves tests and compiles, while queries and type checks read the
 * same knowledge base through `with_kb`. Test runs and the copy functions clone it first and
 * compile the clone, so their settings and extra facts stay out of the shared one. Three flags in
 * the shared state steer this: whether an exception broke a load, whether the compiled form
 * already fits signatures, and whether rule bodies are gone. Loading, running tests and copying
 * need the bodies, so they have to come before `forget_rule_bodies`.
 */
#include "zarn_core/zarn.hpp"
#include "builders.hpp"
#include "qe/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "zarn_ast/formatting.hpp"
#include "zarn_ast/parser.hpp"
#include "zarn_core/engine_seams.hpp"
#include "zarn_core/qe/query.hpp"
#include "zarn_core/text.hpp"
#include "zarn_core/validations.hpp"

namespace zarn_core::zarn {

constexpr std::string_view kTarget = "zarn_core::zarn";
namespace {

using builders::overloaded;
using builders::text_at;
using error::Suggestion;
using error::ValidationError;
using zarn_ast::Symbol;
using zarn_ast::formatting::to_zarn;
namespace rules = zarn_ast::rules;

// Serves states that no returned error can describe, such as a broken lock-protected state. It
// ends the process after logging, so callers need no return path after it.
[[noreturn]] void internal_failure(std::string_view what) {
    log::error(kTarget, "internal failure: {}", what);
    std::abort();
}

// Marks the knowledge base unusable when the holder of the write lock leaves by an exception.
class PoisonOnUnwind {
public:
    // The count of exceptions in flight is taken on entry and compared on exit, so that only an
    // exception begun during the guard's life sets the flag. Built while one is already unwinding,
    // a normal exit compares 1 > 1 and leaves the flag alone.
    explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) {
            poisoned_ = true;
        }
    }
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

private:
    // Refers to the caller's flag, which has to outlive the guard. The guard sets it and does not
    // clear it.
    bool& poisoned_;
    int exceptions_;
};

// Wraps the message in the ResourceBlock kind, one of those `stops_load` looks for, so an error
// built here ends the load at the next `must_stop` check.
ZarnError block_error(Ast<std::string> term, std::string msg,
                      std::optional<Suggestion> suggestion = std::nullopt) {
    ValidationError::ResourceBlock e{std::move(term), std::move(msg), std::move(suggestion)};
    return ZarnError(ValidationError{std::move(e)});
}

// Picks the diagnostics after which later load steps have no sound input: parse errors, faulty
// resource blocks and cyclic `extends`. Diagnostics that are not errors, and errors of other
// kinds, are reported while the load goes on.
bool stops_load(const Diagnostic& d) {
    const auto* e = d.as_error();
    if (e == nullptr) {
        return false;
    }
    if (e->is_parse()) {
        return true;
    }
    const auto* v = e->validation();
    return v != nullptr && (std::holds_alternative<ValidationError::ResourceBlock>(v->kind) ||
                            std::holds_alternative<ValidationError::CyclicExtends>(v->kind));
}

// False for an empty list, so a load without diagnostics goes on.
bool must_stop(const Diagnostics& result) {
    return std::any_of(result.begin(), result.end(), stops_load);
}

// The items "a" and "b" give "a, b"; an empty list gives an empty string.
std::string join_texts(const zarn_ast::NodeVector<Ast<std::string>>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += *items[i];
    }
    return out;
}

// Records one line of kind ResourceBlock: the block, its built-in supertype, declarations, shorthand
// rules and `extends` names. The shorthand rules are moved out of the line.
void record_resource_block(KnowledgeBase& kb, rules::ResourceBlock& line, const Ast<Symbol>& actor,
                           const Ast<Symbol>& resource, Diagnostics& out) {
    // A block name seen before reuses its entry, so several lines for one name add up in a single
    // block, which keeps the name node of its first line.
    auto it = kb.resource_blocks.find(line.name->view());
    if (it == kb.resource_blocks.end()) {
        it = kb.resource_blocks.emplace(line.name->text(), ResourceBlock(line.name)).first;
    }
    ResourceBlock& block = it->second;
    // The block named "global" gets no built-in supertype. The type is dereferenced only after
    // this name check, so a line with another name must carry a block type.
    if (block.name_text() != "global") {
        block.extends.insert(*line.block_type == rules::BlockType::Actor ? actor : resource);
    }
    // A declaration the block refuses becomes a diagnostic and the loop goes on, so one bad name
    // does not hide the errors of those after it.
    auto add = [&](const std::string& declared, Ast<BlockDeclaration> decl) {
        if (auto added = block.add_declaration(declared, std::move(decl)); !added) {
            out.emplace_back(std::move(added.error()));
        }
    };
    for (auto& item : line.items) {
        std::visit(
            overloaded{
                [&](const rules::ListDeclaration& list) {
                    const std::string& n = list.name->text();
                    if (n == "roles" || n == "permissions") {
                        // One node serves every name of the list; only the places differ.
                        const auto kind = zarn_ast::make_node<BlockDeclaration>(
                            n == "roles" ? BlockDeclaration::Variant(BlockDeclaration::Role{})
                                         : BlockDeclaration::Variant(BlockDeclaration::Permission{}));
                        for (const auto& element : *list.values) {
                            add(*element, Ast<BlockDeclaration>(element.source_info, kind));
                        }
                    } else if (n == "relations") {
                        // The whole list becomes the term of the error, placed where the list
                        // stands: a `relations` list of "a" and "b" is reported with the text "a,
                        // b".
                        out.emplace_back(block_error(
                            text_at(list.values.source_info, join_texts(*list.values)),
                            fmt::format("Expected '{}' declaration to be a dictionary; found a list", n)));
                    } else {
                        std::optional<Suggestion> suggestion;
                        // The first word close enough wins, with 'roles' tried before
                        // 'permissions'. When neither is close, the error goes out without a
                        // suggestion.
                        for (std::string_view word : {"roles", "permissions"}) {
                            if (text::is_close(n, word)) {
                                suggestion = Suggestion::replace(fmt::format("Replace with '{}'", word),
                                                                 list.name.source_info, std::string(word));
                                break;
                            }
                        }
                        out.emplace_back(block_error(
                            builders::text_of(list.name),
                            fmt::format(
                                "Unexpected declaration '{}'. Did you mean for this to be 'roles = [ ... ];' "
                                "or 'permissions = [ ... ];'?",
                                n),
                            std::move(suggestion)));
                    }
                },
                [&](const rules::DictDeclaration& dict) {
                    const std::string& n = dict.name->text();
                    if (n == "relations") {
                        // The key is the name declared and the value is the related type. A field
                        // `parent` with the value `Org` is added as "parent" with Relation{"Org"},
                        // placed at the type and not at the key.
                        for (const auto& [relation, type] : dict.value->fields) {
                            add(relation.text(),
                                Ast<BlockDeclaration>(
                                    type.source_info,
                                    BlockDeclaration{BlockDeclaration::Relation{type->text()}}));
                        }
                    } else if (n == "roles" || n == "permissions") {
                        out.emplace_back(block_error(
                            builders::text_of(dict.value),
                            fmt::format(
                                "Expected '{}' declaration to be a list of strings; found a dictionary", n)));
                    } else {
                        // Relations are the one declaration written as a dictionary, so the
                        // replacement is offered whatever the name was, without the closeness test
                        // used for lists. The doubled braces are fmt escapes and print as single
                        // ones.
                        out.emplace_back(
                            block_error(builders::text_of(dict.name),
                                        fmt::format("Unexpected declaration '{}'. Did you mean for this to "
                                                    "be 'relations = {{ ... "
                                                    "}};'?",
                                                    n),
                                        Suggestion::replace("Replace with 'relations'", dict.name.source_info,
                                                            "relations")));
                    }
                },
                [&](rules::ShorthandRule& rule) {
                    // The rule is only stored here. `diagnostic_load` has it rewritten once the
                    // blocks of every source are recorded and validated. Moving head and body out
                    // is why this visitor and the loop take the items by non-const reference.
                    block.shorthand_rules.push_back(resource_block::ShorthandRule{
                        std::move(rule.head), std::move(rule.body), rule.nonrec, rule.noinline});
                },
            },
            item.value);
    }
    // The names are stored without a lookup, so a block can extend one that is recorded later or
    // comes from another source.
    for (const auto& name : line.extends) {
        block.extends.insert(name);
    }
}

} // namespace

// The state lives behind a pointer, which is why the const methods below can still change it under
// the lock.
Zarn::Zarn() : shared_(std::make_shared<Shared>()) {}

// Reads a flag that the write-lock holder may set, so call it with `shared_->lock` held. The
// methods here call it right after locking.
void Zarn::check_usable() const {
    if (shared_->poisoned) {
        internal_failure("the knowledge base was left unusable by an earlier failure");
    }
}

// Compiling reads rule bodies, so each path that leads to a compile calls this before it clones or
// changes the knowledge base. Like `check_usable`, it belongs under the lock.
void Zarn::check_compilable() const {
    if (shared_->rule_bodies_forgotten) {
        internal_failure("the rules cannot be compiled again once their bodies are forgotten");
    }
}

// Gathers diagnostics from every step instead of returning at the first one; an empty result means
// nothing was reported. The two early returns come before compiling and do not undo what was
// already recorded. With `LoadFacts::AllExceptAllow` the knowledge base is compiled in the form
// `signatures` needs, which spares that method a copy.
Diagnostics Zarn::diagnostic_load(std::vector<Source> sources, LoadFacts facts) const {
    log::trace(kTarget, "Load sources");
    Diagnostics result;
    {
        std::unique_lock lock(shared_->lock);
        check_usable();
        check_compilable();
        // Declared after the lock and so destroyed before it: the flag is written while the write
        // lock is still held. An ordinary early return does not set it.
        PoisonOnUnwind poison(shared_->poisoned);
        KnowledgeBase& kb = shared_->kb;
        // Cleared before anything changes, so an early return or a failed compile leaves it false
        // and `signatures` compiles its own copy instead of reading a form that does not fit.
        shared_->compiled_with_all_facts = false;

        // Tests and fixtures are collected over all sources and resolved together after the loop,
        // so the order in which sources define them does not decide whether a fixture is known.
        std::vector<rules::TestBlock> test_lines;
        test_block::Fixtures fixtures;

        for (auto& source : sources) {
            auto actor = kb.resource_blocks.find("Actor");
            auto resource = kb.resource_blocks.find("Resource");
            if (actor == kb.resource_blocks.end() || resource == kb.resource_blocks.end()) {
                internal_failure("the built-in Actor and Resource blocks are missing");
            }
            // The name nodes are copied out of the map, because recording the blocks of this
            // source may insert into that same map while they are in use.
            const Ast<Symbol> actor_name = actor->second.name;
            const Ast<Symbol> resource_name = resource->second.name;

            auto lines = zarn_ast::parser::parse_lines(std::move(source));
            // A source that does not parse is skipped whole while the others are still read, so
            // their errors are reported too. The parse error then ends the load at the first
            // `must_stop`.
            if (!lines) {
                result.emplace_back(ZarnError(std::move(lines.error())));
                continue;
            }
            Diagnostics source_list;
            for (auto& line : *lines) {
                std::visit(
                    overloaded{
                        [&](rules::Rule& rule) {
                            kb.rules.insert_def(std::make_shared<const rules::Rule>(std::move(rule)));
                        },
                        [&](rules::ResourceBlock& block) {
                            record_resource_block(kb, block, actor_name, resource_name, source_list);
                        },
                        [&](rules::Declaration& decl) {
                            if (auto ok = kb.declare_predicate(decl.name, decl.arg_types, decl.source_info);
                                !ok) {
                                source_list.emplace_back(std::move(ok.error()));
                            }
                        },
                        [&](rules::TestBlock& test) { test_lines.push_back(std::move(test)); },
                        [&](rules::Fixture& fixture) {
                            // The insert reports false for a name already taken. The name is
                            // passed without a move because the error below still needs it; the
                            // facts are given up either way.
                            if (!fixtures.insert(fixture.name, std::move(fixture.facts))) {
                                source_list.emplace_back(ValidationError{ValidationError::TestBlock{
                                    builders::text_of(fixture.name),
                                    fmt::format("Fixture `{}` already defined; fixture names must be unique",
                                                fixture.name->text())}});
                            }
                        },
                    },
                    line.value);
            }
            for (auto& d : source_list) {
                result.push_back(std::move(d));
            }
        }

        // Validation waits until all sources are recorded and runs even after a parse error. The
        // stop check follows it, so one load reports both kinds of error.
        for (auto& d : validations::validate_rules(kb)) {
            result.push_back(std::move(d));
        }
        if (must_stop(result)) {
            return result;
        }

        log::trace(kTarget, "Rewrite shorthand rules");
        for (auto& e : kb.rewrite_shorthand_rules()) {
            result.emplace_back(std::move(e));
        }
        // Rewriting can report resource block errors of its own, so the check is repeated before
        // the later steps rely on the rewritten rules.
        if (must_stop(result)) {
            return result;
        }

        // Placed after the rewriting so that it works from the final state of the rules rather
        // than from pending shorthand.
        kb.build_use_types();

        for (auto& d : test_block::load_test_blocks(kb, test_lines, fixtures)) {
            result.push_back(std::move(d));
        }

        // Set after the tests registered their predicates, as the copy for signatures sets it.
        if (facts == LoadFacts::AllExceptAllow) {
            kb.include_facts.value = kb::IncludeFacts::AllExceptAllow{};
        }
        // The flag turns true only here, after a compile that succeeded with the `AllExceptAllow`
        // setting. A compile error is reported beside the earlier diagnostics.
        if (auto compiled = kb.compile_rules(); !compiled) {
            result.emplace_back(std::move(compiled.error()));
        } else {
            shared_->compiled_with_all_facts = facts == LoadFacts::AllExceptAllow;
        }
    }

    // The block above has ended and released the write lock; taking the read lock while the same
    // thread still held it could deadlock. Another thread may get in between the two, hence the
    // second `check_usable`.
    std::shared_lock lock(shared_->lock);
    check_usable();
    for (const auto& test : shared_->kb.tests) {
        for (auto& d : test_block::collect_checked_fixture_facts(test->facts, shared_->kb)) {
            result.push_back(std::move(d));
        }
    }
    return result;
}

std::expected<std::shared_ptr<const qe::query::QueryResult>, ZarnError>
Zarn::query(const Ast<Call>& term, const KnowledgeBase* kb, std::optional<std::size_t> first_limit,
            std::optional<std::size_t> second_limit) const {
    // A knowledge base passed in is read without taking a lock here, so the caller has to keep it
    // alive and unchanged during the call. With null, the shared one is read through `with_kb`.
    if (kb != nullptr) {
        return qe::query::query(term, *kb, first_limit, second_limit);
    }
    return with_kb(
        [&](const KnowledgeBase& own) { return qe::query::query(term, own, first_limit, second_limit); });
}

// Runs the assertions on a private clone, so the facts of the test do not reach the shared rules.
// The clone is taken inside `with_kb`; compiling and evaluating work on the clone afterwards.
test_block::TestRun Zarn::run_test(Ast<test_block::TestBlock> test) const {
    KnowledgeBase copy = with_kb([&](const KnowledgeBase& kb) {
        check_compilable();
        return kb.clone_for_copy();
    });
    // A load for signatures leaves its `AllExceptAllow` setting in the clone. It is dropped before
    // compiling, so that the test does not run under it.
    copy.include_facts.reset();
    // The facts of the test join the clone as rules, and must do so before the compile to be part
    // of what the assertions are evaluated against.
    copy.rules.insert_defs(rules::Rule::from_facts(test->facts));
    // A copy that fails to compile cannot be evaluated: every assertion reports the compile error.
    if (auto compiled = copy.compile_rules(KnowledgeBase::StoreHash::Skip); !compiled) {
        const std::string msg = compiled.error().message();
        test_block::TestRun out;
        // One outcome is written per assertion, so the result has the same length and order as the
        // test even when nothing ran.
        out.reserve(test->assertions.size());
        for (const auto& assertion : test->assertions) {
            out.emplace_back(assertion,
                             test_block::AssertionOutcome{test_block::AssertionOutcome::Error{msg}});
        }
        return out;
    }
    return test_block::run_test_block(copy, test->assertions);
}

std::optional<std::string> Zarn::check_type(std::string_view name, const std::vector<Type>& types) const {
    const std::string owned(name);
    return with_kb([&](const KnowledgeBase& kb) { return kb.check_type(owned, types); });
}

// Puts an empty value in place of the table. This is a write and so takes the exclusive lock. A
// later load that gets as far as `build_use_types` makes the table anew.
void Zarn::forget_use_types() const {
    std::unique_lock lock(shared_->lock);
    check_usable();
    shared_->kb.use_types = kb::UseTypes{};
}

// Drops the bodies only when the compiled form already serves `signatures`; otherwise that method
// still has to compile a copy from them, and the call does nothing. Afterwards loads, test runs
// and copies abort in `check_compilable`, while queries and signatures go on reading the compiled
// form.
void Zarn::forget_rule_bodies() const {
    std::unique_lock lock(shared_->lock);
    check_usable();
    if (!shared_->compiled_with_all_facts) {
        return;
    }
    // Set before the first rule is replaced, so an exception halfway through the loop still bars a
    // compile over rules that have lost their bodies.
    shared_->rule_bodies_forgotten = true;
    for (auto& rule : shared_->kb.rules.definitions) {
        // Built-in `allow` rules stay as they are: the copy below does not carry
        // `is_default_allow`, which `signatures` reads to recognise them. A rule whose body is
        // already the true body has nothing to drop.
        if (rule->is_default_allow || rule->body.node == rules::Rule::true_body()) {
            continue;
        }
        // The rules are shared and never change: each is replaced by a copy without its body.
        rules::Rule head;
        // Name and parameter list have to survive, since `signatures` derives its queries from
        // them.
        head.name = rule->name;
        head.params = rule->params;
        head.source_info = rule->source_info;
        head.nonrec = rule->nonrec;
        head.noinline = rule->noinline;
        rule = std::make_shared<const rules::Rule>(std::move(head));
    }
}

// The setting is changed between cloning and compiling, because compiling is what applies it. The
// result belongs to the caller and does not follow later loads.
std::expected<KnowledgeBase, ZarnError> Zarn::copy_of_kb_with_all_facts() const {
    KnowledgeBase copy = with_kb([&](const KnowledgeBase& kb) {
        check_compilable();
        return kb.clone_for_copy();
    });
    copy.include_facts.value = kb::IncludeFacts::AllExceptAllow{};
    if (auto compiled = copy.compile_rules(); !compiled) {
        return std::unexpected(std::move(compiled.error()));
    }
    return copy;
}

std::expected<KnowledgeBase, ZarnError> Zarn::copy_of_kb_with_all_facts_except_rules() const {
    KnowledgeBase copy = with_kb([&](const KnowledgeBase& kb) {
        check_compilable();
        return kb.clone_for_copy();
    });
    // The names of an earlier `Only` setting are handed on to `fact_predicates`; under another
    // setting the set stays empty. They are copied out because the assignment below replaces the
    // variant that holds them.
    std::unordered_set<std::string> names;
    if (const auto* only = std::get_if<kb::IncludeFacts::Only>(&copy.include_facts.value)) {
        names = only->names;
    }
    copy.include_facts.value = kb::IncludeFacts::Only{copy.fact_predicates(names)};
    if (auto compiled = copy.compile_rules(); !compiled) {
        return std::unexpected(std::move(compiled.error()));
    }
    return copy;
}

// Builds one query per rule name and parameter count, runs them in parallel and joins what they
// yield with the declared facts. `same_as`, `order`, `runs_with`, `joined` and `results` all speak
// in indices of `pairs`, so `pairs` must not be reordered once it is built.
std::expected<Zarn::Signatures, ZarnError> Zarn::signatures() const {
    // Distinct (name, parameter count) pairs, first occurrence first.
    std::vector<std::pair<Symbol, std::size_t>> pairs = with_kb([](const KnowledgeBase& kb) {
        std::vector<std::pair<Symbol, std::size_t>> out;
        // Hashed, not ordered: the order is the rules', and ordering names compares their texts, once per
        // rule of a policy with tens of thousands.
        struct PairHash {
            std::size_t operator()(const std::pair<Symbol, std::size_t>& p) const noexcept {
                // The count is mixed in because one name may occur with several counts: `f` with 2
                // and `f` with 3 parameters are different pairs and should not share a hash.
                return p.first.hash() ^ (p.second * 0x9e3779b97f4a7c15ULL);
            }
        };
        std::unordered_set<std::pair<Symbol, std::size_t>, PairHash> seen;
        for (const auto& rule : kb.rules.definitions) {
            std::pair<Symbol, std::size_t> key{rule->name, rule->params.size()};
            // `insert` reports true only for a new pair. Rules `f` with 2, `f` with 3 and again
            // `f` with 2 parameters give two pairs, in that order.
            if (seen.insert(key).second) {
                out.push_back(key);
            }
        }
        return out;
    });

    // An `allow` made of the built-in rules alone forwards its arguments to `has_permission` and runs as
    // that query does; extraction reads a lone `has_permission` fact in an `allow` query as the query
    // itself, just as it reads a lone `has_permission` fact in its own query. So such an `allow` takes
    // the signatures of `has_permission` under its own name instead of running the same query again: in
    // a policy of many resource blocks that query is the largest of all.
    std::vector<std::optional<std::size_t>> same_as(pairs.size());
    with_kb([&](const KnowledgeBase& kb) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const auto& [name, arity] = pairs[i];
            if (name.view() != "allow")
                continue;
            // Rules of another name or count pass the test unseen, so it comes down to the rules
            // of this very pair. One `allow` with the same count that is not built in makes it
            // false, and the query is run on its own.
            const bool built_in_only =
                std::all_of(kb.rules.definitions.begin(), kb.rules.definitions.end(), [&](const auto& rule) {
                    return rule->name != name || rule->params.size() != arity || rule->is_default_allow;
                });
            if (!built_in_only)
                continue;
            // Pairs are distinct, so at most one matches. Without a `has_permission` of the same
            // count the entry stays empty and `allow` runs its own query.
            for (std::size_t j = 0; j < pairs.size(); ++j) {
                if (pairs[j].first.view() == "has_permission" && pairs[j].second == arity)
                    same_as[i] = j;
            }
        }
    });

    // The queries of `has_permission` start first. In a policy of resource blocks its query is the largest:
    // run after others on few cores, it would hold its memory beside their signatures, while run first it is
    // beside nothing but the knowledge base. The results keep the rule order all the same.
    std::vector<std::size_t> order(pairs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Only the order of starting changes, not the indices. Pairs `allow`, `has_permission`,
    // `has_role` turn the order 0, 1, 2 into 1, 0, 2.
    std::stable_partition(order.begin(), order.end(),
                          [&](std::size_t i) { return pairs[i].first.view() == "has_permission"; });

    // The roles that the permissions of resource blocks need are the tables of `has_role`: its query runs
    // with that of `has_permission` over one memo table, which evaluates and folds those tables once.
    std::vector<std::optional<std::size_t>> runs_with(pairs.size());
    // The queries each query runs with, by its index.
    std::vector<std::vector<std::size_t>> joined(pairs.size());
    {
        const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                // The count of 3 is part of the match, so variants with other counts run alone. A
                // pair that borrows its result is passed over because it has no query to share.
                if (pairs[i].first.view() == name && pairs[i].second == 3 && !same_as[i])
                    return i;
            }
            return std::nullopt;
        };
        const auto permissions = find("has_permission");
        const auto roles = find("has_role");
        if (permissions && roles) {
            // Both entries are needed. `runs_with` makes `run_all` skip the roles as a query of
            // their own, and `joined` makes the permissions' task include them; with the first
            // alone, the roles' result would stay empty.
            runs_with[*roles] = *permissions;
            joined[*permissions].push_back(*roles);
        }
    }

    using PairResult = std::expected<std::pair<qe::SignatureList, qe::SignatureList>, ZarnError>;
    // Each task writes only the slots of its own group, and no index is in two groups, so the
    // parallel writes need no lock. Every slot must be filled, by `run_all` or by the `same_as`
    // loop, before the final loop dereferences it.
    std::vector<std::optional<PairResult>> results(pairs.size());
    // Asks the rule with a fresh variable in each place: `has_role` with 3 parameters becomes
    // has_role(arg0, arg1, arg2). A count of 0 gives a call without arguments.
    const auto term_of = [&](std::size_t i) {
        const auto& [name, arity] = pairs[i];
        zarn_ast::Call call{name, {}};
        for (std::size_t k = 0; k < arity; ++k) {
            call.args.push_back(zarn_ast::into_ast(zarn_ast::Value::variable(fmt::format("arg{}", k))));
        }
        return zarn_ast::into_ast(zarn_ast::Expression::call(std::move(call)));
    };
    const auto run_all = [&](const KnowledgeBase& kb) {
        tbb::parallel_for(std::size_t{0}, order.size(), [&](std::size_t at) {
            const std::size_t i = order[at];
            if (same_as[i] || runs_with[i])
                return;
            // The callback below receives positions in this group, not in `pairs`. With
            // `has_permission` at 1 and `has_role` at 2 the group is {1, 2}, and k = 1 writes to
            // `results[2]`.
            std::vector<std::size_t> group{i};
            group.insert(group.end(), joined[i].begin(), joined[i].end());
            std::vector<zarn_ast::Ast<zarn_ast::Expression>> terms;
            std::vector<std::string_view> names;
            for (std::size_t g : group) {
                terms.push_back(term_of(g));
                names.push_back(pairs[g].first.view());
            }
            // Folded answers give the same signatures from far fewer states. They also hold more facts at
            // once, so a result that fails its checks is run again unfolded for the verdict of record. The
            // query entry's own result is consumed by the extraction: its states are rewritten in place
            // instead of in a copy, which would double the memory of a large rule.
            std::vector<bool> again(group.size(), false);
            qe::query::run_queries_for_signatures(
                terms, names, kb, kSignatureAnswersBudget,
                [&](std::size_t k, std::expected<qe::query::QueryResult, ZarnError> result) {
                    // A query that failed outright keeps its error and is not repeated. Only a
                    // query that ran but whose extraction failed is marked for the unfolded run.
                    if (!result) {
                        results[group[k]] = PairResult(std::unexpected(std::move(result.error())));
                        return;
                    }
                    results[group[k]] = std::move(*result).extract_signatures(names[k]);
                    again[k] = !*results[group[k]];
                });
            for (std::size_t k = 0; k < group.size(); ++k) {
                if (!again[k])
                    continue;
                // Held in a named local so that it lives through both the query and the extraction
                // of its signatures.
                const qe::stream::AnswerBudget budget(kSignatureAnswersBudget);
                auto result = qe::query::run_query(terms[k], kb, std::nullopt, std::nullopt);
                results[group[k]] = result ? std::move(*result).extract_signatures(names[k])
                                           : PairResult(std::unexpected(std::move(result.error())));
            }
        });
    };
    // A knowledge base loaded for signatures already is what the copy would be: reading it under the read
    // lock spares a second compile and holding both compiled forms at once.
    const bool ran = with_kb([&](const KnowledgeBase& kb) {
        // `forget_rule_bodies` does nothing unless this flag is set, so once bodies are gone this
        // branch is taken and the copy below, which needs them, is not reached.
        if (!shared_->compiled_with_all_facts) {
            return false;
        }
        run_all(kb);
        return true;
    });
    if (!ran) {
        auto copy = copy_of_kb_with_all_facts();
        if (!copy) {
            return std::unexpected(std::move(copy.error()));
        }
        run_all(*copy);
    }

    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (!same_as[i])
            continue;
        // The slot read here is filled: a `has_permission` pair neither borrows a result nor joins
        // another query. This loop has to precede the one that moves the results out.
        const PairResult& same = *results[*same_as[i]];
        if (!same) {
            results[i] = PairResult(std::unexpected(same.error()));
            continue;
        }
        // The fact signatures are the same ones and join the others once.
        qe::SignatureList renamed;
        renamed.reserve(same->second.size());
        for (const auto& sig : same->second)
            renamed.push_back(qe::Signature{pairs[i].first, sig.parameters});
        results[i] = PairResult(std::in_place, qe::SignatureList{}, std::move(renamed));
    }

    // The error of the first failing rule, in rule order, so the same policy gives the same answer.
    std::vector<qe::SignatureList> facts, queries;
    // The extra place is for the list of declared facts added at the end.
    facts.reserve(results.size() + 1);
    queries.reserve(results.size());
    for (auto& r : results) {
        if (!*r) {
            return std::unexpected(std::move(r->error()));
        }
        facts.push_back(std::move((*r)->first));
        queries.push_back(std::move((*r)->second));
    }

    // The declarations are copied out, so building, logging and sorting the signatures happens
    // outside `with_kb`.
    auto declared = with_kb([](const KnowledgeBase& kb) {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        for (const auto& [_, value] : kb.declarations) {
            out.push_back(value);
        }
        return out;
    });
    qe::SignatureList declared_facts;
    for (const auto& [name, types] : declared) {
        qe::Signature sig{name, {}};
        for (const auto& t : types) {
            sig.parameters.push_back(qe::Parameter::type(t));
        }
        if (log::enabled(log::Level::Trace, kTarget)) {
            log::trace(kTarget, "extracted signature from declare statement fact_signature={}",
                       qe::signatures::display(sig));
        }
        declared_facts.push_back(std::move(sig));
    }
    qe::signatures::sort_unique(declared_facts);
    // Declared predicates join the facts as one more list, whether or not a query came across
    // them; they add nothing to the query signatures.
    facts.push_back(std::move(declared_facts));
    return Signatures{qe::signatures::join(std::move(facts)), qe::signatures::join(std::move(queries))};
}

} // namespace zarn_core::zarn
