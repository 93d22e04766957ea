#pragma once
// What the compilation of every rule of a knowledge base looks up again and again, computed once per
// `compile_rules`: the definitions a call reaches and the type names a written type admits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../kb_types.hpp"
#include "zarn_core/engine_seams.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe::compiler {

// A key shared by every call of one shape: the same name, and the same ground value at each position
// where there is one (variables are all alike). Calls of one shape fit the same definitions.
std::string call_shape_key(const zarn_ast::Call& call);

// Valid while the rules and resource blocks it was made for stay unchanged.
class CompileCache {
public:
    CompileCache(const ResourceBlocks& blocks, const kb::Rules& rules);

    // The type names `kb::types_of` gives for `written`, in its order.
    const std::vector<std::string>& types_of(std::string_view written);

    // Per parameter of the rule, its value when ground and nothing when a variable; made once per rule, so
    // the thousands of calls that reach a rule do not walk its syntax again.
    using Params = std::vector<std::optional<Val>>;
    const Params& params(RuleId id, const zarn_ast::Rule& rule);

    // Whether the definition is stored as static facts: a mirror of the compile loop's set of static ids,
    // which marks each id here as it inserts it there (a set lookup per reached definition is most of a
    // large policy's compile time).
    bool is_static(RuleId id) const { return id < static_.size() && static_[id]; }
    void mark_static(RuleId id);

    // What a call reaches among the rules: the compiled rules as alternatives (definitions held as static
    // facts left out) and the built-in default rules to copy in, both in the index's order. The list of
    // alternatives is shared by every call of one shape until a definition of that name becomes static.
    struct CallRules {
        goals::RuleAlternatives compiled;
        const std::vector<RuleId>* copied_in = nullptr;
    };
    CallRules call_rules(const zarn_ast::Call& call);

    // Whether the call reaches a definition that is neither static nor a built-in default rule: what
    // load-time evaluation must give up on. Cheap however many definitions the call fits.
    bool reaches_compiled_rule(const zarn_ast::Call& call);

private:
    // Everything about calls of one shape.
    struct Shape {
        // The ids of the definitions whose parameters fit the shape, ascending, and the built-in default
        // rules among them.
        std::vector<RuleId> fitting;
        std::vector<RuleId> copied_in;
        // Definitions only ever become static, so the search for one that is not resumes where it stopped.
        std::size_t first_compiled = 0;
        goals::RuleAlternatives compiled;
        std::uint64_t generation = 0;
    };
    Shape& shape(const zarn_ast::Call& call);
    bool reaches_compiled_rule(Shape& s);

    const kb::Rules& rules_;
    std::vector<bool> static_;
    // Per rule id; empty until first asked.
    std::vector<std::optional<Params>> params_;
    kb::ExtendedBy extended_by_;
    std::unordered_map<std::string, Shape> shapes_;
    std::string key_; // reused for every lookup
    // Per rule name, how many of its definitions have become static so far.
    std::unordered_map<std::string, std::uint64_t> static_generation_;
    std::unordered_map<std::string, std::vector<std::string>> types_;
};

} // namespace zarn_core::qe::compiler
