#pragma once
// What the compilation of every rule of a knowledge base looks up again and again, computed once per
// `compile_rules`: the definitions a call reaches and the type names a written type admits.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../kb/extended_by.hpp"
#include "zarn_core/engine_seams.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe::compiler {

// Everything about the calls of one shape (the same name, and the same ground value at each position where
// there is one: variables are all alike) that the ordering and the compilation of the rules ask. Calls of
// one shape fit the same definitions.
struct CallShape {
    // The ids of the definitions whose parameters fit the shape, ascending, and the built-in default rules
    // among them.
    std::vector<RuleId> fitting;
    std::vector<RuleId> copied_in;
    // Definitions only ever become static, so the search for one that is not resumes where it stopped.
    std::size_t first_compiled = 0;
    goals::RuleAlternatives compiled;
    std::uint64_t generation = ~std::uint64_t{0};
    // How many definitions of the name have become static; owned by the compile cache, null until asked.
    const std::uint64_t* static_generation = nullptr;
    // Whether calls of the name read stored facts: unknown (-1) until asked.
    signed char stored_facts = -1;
};

// The shapes of the calls of a set of rules, found by comparing calls rather than by building a key for
// each. While a rule's body is walked between `start_rule` and `end_rule`, the calls looked up are kept
// with the rule, so that the later walks of its compilation find their shapes by the call itself.
// Valid while the rules stay unchanged (shapes keep the first call of theirs that was looked up).
class CallShapes {
public:
    explicit CallShapes(const kb::Rules& rules) : rules_(rules) {}
    CallShapes(const CallShapes&) = delete;
    CallShapes& operator=(const CallShapes&) = delete;

    // The shape of `call`, made on first sight; references stay valid for the life of this index.
    CallShape& of(const zarn_ast::Call& call);

    // From now until `settle`, shapes are made without their definitions (`fitting`, `copied_in`), which
    // `settle` then finds for all of them at once, name by name: one read of each definition however many
    // shapes of its name there are.
    void defer_fitting() { deferred_ = true; }
    void settle();
    // The same, looked for first among the calls kept with the rule `in_rule`.
    CallShape& of(const zarn_ast::Call& call, RuleId in_rule);

    // Room for the notes of `rules` rules.
    void reserve(std::size_t rules) { walked_.reserve(rules); }
    // Keeps the calls looked up from now on, and the notes below, with the rule `id`.
    void start_rule(RuleId id);
    void end_rule();
    // Notes the rule `id`, whose body is `true` and nothing else, as walked: it has no calls.
    void note_true_rule(RuleId id);
    // Notes that the body holds a negation or a comparison.
    void note_negation_or_comparison() { negation_or_comparison_ = true; }
    // Notes that the body fails whenever each of its calls fails.
    void note_fails_with_its_calls() { fails_with_its_calls_ = true; }
    // Notes that the body is `true` and nothing else.
    void note_true_body() { true_body_ = true; }

    // The calls of a rule's body and whether it holds a negation or a comparison, when it was walked.
    struct Kept {
        const zarn_ast::Call* call;
        CallShape* shape;
    };
    bool walked(RuleId id) const { return id < walked_.size() && walked_[id].walked; }
    std::span<const Kept> calls_of(RuleId id) const {
        return {kept_.data() + walked_[id].begin, kept_.data() + walked_[id].end};
    }
    bool has_negation_or_comparison(RuleId id) const { return walked_[id].negation_or_comparison; }
    bool fails_with_its_calls(RuleId id) const { return walked_[id].fails_with_its_calls; }
    bool has_true_body(RuleId id) const { return walked_[id].true_body; }

private:
    struct Hash {
        std::size_t operator()(const zarn_ast::Call* call) const noexcept;
    };
    struct Same {
        bool operator()(const zarn_ast::Call* a, const zarn_ast::Call* b) const noexcept;
    };
    struct Walked {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        bool negation_or_comparison = false;
        bool fails_with_its_calls = false;
        bool true_body = false;
        bool walked = false;
    };

    const kb::Rules& rules_;
    std::unordered_map<const zarn_ast::Call*, CallShape, Hash, Same> shapes_;
    std::vector<Kept> kept_;
    std::vector<Walked> walked_;
    std::optional<RuleId> walking_;
    bool deferred_ = false;
    // The shapes made while deferred, with the call that made each.
    std::vector<std::pair<const zarn_ast::Call*, CallShape*>> pending_;
    bool negation_or_comparison_ = false;
    bool fails_with_its_calls_ = false;
    bool true_body_ = false;
};

// The definitions each call of each body may reach, found by one walk over the bodies in id order. The
// walk may be made rule by rule while another pass reads the same bodies (loading walks each rule once for
// both the use types and this), and kept until the rules are compiled.
class DependencyWalk {
public:
    explicit DependencyWalk(const kb::Rules& rules);
    DependencyWalk(const DependencyWalk&) = delete;
    DependencyWalk& operator=(const DependencyWalk&) = delete;

    // Walks the body of the next rule not walked yet. An error (a body nested too deep, a cancelled
    // walk) ends the walk: nothing more is walked.
    std::expected<void, ZarnError> walk_next();
    // Walks every rule not walked yet.
    std::expected<void, ZarnError> walk_rest();
    // Whether every rule has been walked (the results are then complete).
    [[nodiscard]] bool done() const { return !failed_ && walked_.size() == rules_->size(); }

    // Whether the walk went through exactly the definitions of `rules` (the same object, the same rules),
    // so that its results hold for them.
    [[nodiscard]] bool covers(const kb::Rules& rules) const;

    CallShapes& shapes() { return shapes_; }
    // The lists of definitions the calls of the rule `id` reach, one per call that reaches any.
    [[nodiscard]] std::span<const std::vector<RuleId>* const> callees(RuleId id) const {
        return {lists_.data() + begin_[id], lists_.data() + begin_[id + 1]};
    }
    [[nodiscard]] std::size_t size() const { return walked_.size(); }

private:
    const kb::Rules* rules_;
    CallShapes shapes_;
    // The walked definitions, to tell whether the rules changed since.
    std::vector<const zarn_ast::Rule*> walked_;
    // Rule `id`'s lists are `lists_[begin_[id]]` up to `lists_[begin_[id + 1]]`.
    std::vector<const std::vector<RuleId>*> lists_;
    std::vector<std::uint32_t> begin_{0};
    bool failed_ = false;

    std::expected<bool, ZarnError> walk(const zarn_ast::Expression& term, std::size_t depth);
    // Finds the definitions of the shapes met and drops the lists that came out empty.
    void finish();
};

// The type names a written type admits, in the order of `kb::types_of`.
struct TypeNames {
    std::vector<Sym> symbols;
};
TypeNames type_names(const ResourceBlocks& blocks, std::string_view written);

class CompileCache;

// The values of the one row of a fact rule (a body of `true` and a ground value without a type at every
// parameter), read in place from the rule; false when the rule is not a fact or a value has no stored form
// (the current time). Cancellation is the caller's to check.
bool fact_values(CompileCache& cache, RuleId id, const zarn_ast::Rule& rule,
                 std::vector<const zarn_ast::Value*>& values);

// Valid while the rules and resource blocks it was made for stay unchanged.
class CompileCache {
public:
    // `walk` must cover `rules`.
    CompileCache(const ResourceBlocks& blocks, const kb::Rules& rules, std::shared_ptr<DependencyWalk> walk);

    DependencyWalk& dependencies() { return *walk_; }
    CallShapes& shapes() { return walk_->shapes(); }
    CallShape& shape(const zarn_ast::Call& call) { return walk_->shapes().of(call); }

    // The type names `kb::types_of` gives for `written`, in its order.
    const TypeNames& types_of(zarn_ast::Symbol written);

    // Per parameter of the rule, its value when ground and nothing when a variable; made once per rule, so
    // the thousands of calls that reach a rule do not walk its syntax again.
    using Params = std::vector<std::optional<Val>>;
    const Params& params(RuleId id, const zarn_ast::Rule& rule);

    // Whether the definition is stored as static facts: a mirror of the compile loop's set of static ids,
    // which marks each id here as it inserts it there (a set lookup per reached definition is most of a
    // large policy's compile time).
    bool is_static(RuleId id) const { return id < static_.size() && static_[id]; }
    void mark_static(RuleId id);

    // Whether calls of this shape read stored facts of `include`; asked once per shape.
    bool reads_stored_facts(CallShape& s, const zarn_ast::Call& call, const kb::IncludeFacts& include);

    // What a call reaches among the rules: the compiled rules as alternatives (definitions held as static
    // facts left out) and the built-in default rules to copy in, both in the index's order. The list of
    // alternatives is shared by every call of one shape until a definition of that name becomes static.
    struct CallRules {
        goals::RuleAlternatives compiled;
        const std::vector<RuleId>* copied_in = nullptr;
    };
    CallRules call_rules(CallShape& s, const zarn_ast::Call& call);

    // Whether the call reaches a definition that is neither static nor a built-in default rule: what
    // load-time evaluation must give up on. Cheap however many definitions the call fits.
    bool reaches_compiled_rule(CallShape& s);

private:
    const kb::Rules& rules_;
    std::vector<bool> static_;
    // Per rule id; empty until first asked.
    std::vector<std::optional<Params>> params_;
    kb::ExtendedBy extended_by_;
    std::shared_ptr<DependencyWalk> walk_;
    // Per rule name, how many of its definitions have become static so far.
    std::unordered_map<zarn_ast::Symbol, std::uint64_t> static_generation_;
    // The count of the name last marked: facts of one name come in runs (elements of the map stay put).
    std::optional<zarn_ast::Symbol> last_static_name_;
    std::uint64_t* last_static_generation_ = nullptr;
    std::unordered_map<zarn_ast::Symbol, TypeNames> types_;
};

} // namespace zarn_core::qe::compiler
