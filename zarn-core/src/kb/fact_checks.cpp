// Checking facts against the types the policy uses their predicates with.

#include <algorithm>

#include <fmt/format.h>

#include "builders.hpp"
#include "zarn_core/kb.hpp"
#include "zarn_core/text.hpp"

namespace zarn_core::kb {

namespace {

using builders::overloaded;

// Gives an empty string for no types, so a fact without arguments is reported as `name()`.
std::string join_types(const std::vector<Type>& types) {
    std::string out;
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += types[i].to_string();
    }
    return out;
}

} // namespace

// Yields one type per argument in the same order, since check_type pairs them with the expected
// types by position. Strings keep their value in the type, while booleans and integers are reduced
// to their class.
std::vector<Type> collect_fact_arg_types(const std::vector<ConcreteValue>& args) {
    std::vector<Type> out;
    out.reserve(args.size());
    for (const auto& v : args) {
        out.push_back(std::visit(overloaded{
                                     [](bool) { return Type::cls("Boolean"); },
                                     [](std::int64_t) { return Type::cls("Integer"); },
                                     [](const std::string& s) { return Type::string_value(s); },
                                     [](const zarn_ast::LiteralValue& l) {
                                         // A literal tagged `String` gets the same type as a plain
                                         // string with that text, so both forms are checked alike.
                                         if (l.tag == "String") {
                                             return Type::string_value(l.id);
                                         }
                                         // The id is dropped here: a `User` literal with id
                                         // "alice" becomes just the class `User`.
                                         return Type::cls(l.tag.text());
                                     },
                                 },
                                 v.value));
    }
    return out;
}

// Returns nothing when the arguments are accepted, otherwise the text that explains the mismatch.
// One fitting use is enough, and messages already gathered from other uses are then discarded.
std::optional<std::string> KnowledgeBase::check_type(std::string_view name,
                                                     const std::vector<Type>& args) const {
    const std::string key(name);
    // A match in the index accepts at once. A miss, or having no index for this name, decides
    // nothing: the scan below can still accept, and it builds the messages.
    if (const auto* index = use_types.index_of(key);
        index != nullptr && index->matches(args, use_types.supertypes)) {
        return std::nullopt;
    }
    auto uses = use_types.uses.find(key);
    if (uses == use_types.uses.end()) {
        const std::string signature = fmt::format("{}({})", name, join_types(args));
        return fmt::format(
            "{0} is not used in policy.\nHelp: use this fact in your policy, or add `declare {0};` "
            "to your policy to force Vek to accept facts of this type.",
            signature);
    }
    std::vector<std::string> messages;
    for (const UseType& use : uses->second) {
        // Must come before the loop, which indexes `use.types` by argument position. With two
        // expected types and three arguments, `types[2]` would be past the end.
        if (use.types.size() != args.size()) {
            const std::size_t n = use.types.size();
            messages.push_back(fmt::format("Policy expects predicate {} to be used with {} argument{}", name,
                                           n, n == 1 ? "" : "s"));
            continue;
        }
        if (args.empty()) {
            return std::nullopt;
        }
        bool failed = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            // The position passed on counts from one. The loop stops at the first argument that
            // fails, so each use adds at most one message.
            if (auto msg = use.types[i].check(*this, i + 1, args[i])) {
                messages.push_back(fmt::format("Failed to match against {}\n{}", *use.text, *msg));
                failed = true;
                break;
            }
        }
        if (!failed) {
            return std::nullopt;
        }
    }
    // std::unique drops only neighbouring duplicates, hence the sort. Two uses that both expect
    // two arguments leave a single line for a fact with three. Sorting also makes the text
    // independent of the order of the uses.
    std::sort(messages.begin(), messages.end());
    messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += messages[i];
    }
    return out;
}

std::optional<std::string> KnowledgeBase::check_fact(const Fact& fact) const {
    return check_type(fact.predicate.view(), collect_fact_arg_types(fact.args));
}

std::optional<std::string> KnowledgeBase::suggest_type_name(const Ast<Symbol>& name) const {
    const std::string_view n = name->view();
    for (const auto& [block_name, _] : resource_blocks) {
        // Allows up to two edits. The first block in map order that is this near wins, even if a
        // later one is nearer.
        if (text::levenshtein(block_name, n) < 3) {
            return block_name;
        }
    }
    // This comparison is case-sensitive: "Strng" is one edit from "String", but "INTEGER" is six
    // from "Integer" and is left to the table below.
    for (std::string_view primitive : {"String", "Integer", "Boolean"}) {
        if (text::levenshtein(primitive, n) < 3) {
            return std::string(primitive);
        }
    }
    // Short aliases are too far from the full names for the distance test: "int" is five edits
    // from "Integer". Lowering the case first lets "INT" match as well.
    const std::string lower = text::to_lower(n);
    static const std::pair<std::string_view, std::string_view> table[] = {
        {"int", "Integer"},     {"i32", "Integer"},     {"i64", "Integer"},   {"u32", "Integer"},
        {"u64", "Integer"},     {"long", "Integer"},    {"usize", "Integer"}, {"size_t", "Integer"},
        {"integer", "Integer"}, {"str", "String"},      {"char", "String"},   {"string", "String"},
        {"bool", "Boolean"},    {"boolean", "Boolean"},
    };
    for (const auto& [k, v] : table) {
        if (lower == k) {
            return std::string(v);
        }
    }
    return std::nullopt;
}

} // namespace zarn_core::kb
