#pragma once
// What the compilation of every rule of a knowledge base looks up again and again, computed once per
// `compile_rules`: the definitions a call reaches and the type names a written type admits.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../kb_types.hpp"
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
    // The same, looked for first among the calls kept with the rule `in_rule`.
    CallShape& of(const zarn_ast::Call& call, RuleId in_rule);

    // Keeps the calls looked up from now on, and the notes below, with the rule `id`.
    void start_rule(RuleId id);
    void end_rule();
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
    bool negation_or_comparison_ = false;
    bool fails_with_its_calls_ = false;
    bool true_body_ = false;
};

// The type names a written type admits, in the order of `kb::types_of`, and the same as symbols.
struct TypeNames {
    std::vector<std::string> names;
    std::vector<Sym> symbols;
};
TypeNames type_names(const ResourceBlocks& blocks, std::string_view written);

// Valid while the rules and resource blocks it was made for stay unchanged.
class CompileCache {
public:
    CompileCache(const ResourceBlocks& blocks, const kb::Rules& rules);

    CallShapes& shapes() { return shapes_; }
    CallShape& shape(const zarn_ast::Call& call) { return shapes_.of(call); }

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
    CallShapes shapes_;
    // Per rule name, how many of its definitions have become static so far.
    std::unordered_map<zarn_ast::Symbol, std::uint64_t> static_generation_;
    std::unordered_map<zarn_ast::Symbol, TypeNames> types_;
};

} // namespace zarn_core::qe::compiler
