// Types of parameters and values, and the subtype relation that resource blocks and their `extends`
// lists give.

#include <algorithm>

#include <fmt/format.h>

#include "builders.hpp"
#include "kb/extended_by.hpp"
#include "zarn_core/kb.hpp"

namespace zarn_core::kb {

namespace {

using builders::overloaded;

} // namespace

// A specializer wins over the term. Without one, only a string literal gives a type of its own; a
// variable or any other literal gives Any.
Type Type::from_param(const Parameter& param) {
    if (param.specializer) {
        return cls((*param.specializer)->text());
    }
    if (const auto* s = param.term->as_string()) {
        return string_value(*s);
    }
    return any();
}

std::string Type::to_string() const {
    return std::visit(overloaded{
                          [](const Any&) { return std::string("_"); },
                          [](const Class& c) { return c.name; },
                          [](const StringValue& s) { return fmt::format("\"{}\"", s.value); },
                      },
                      value);
}

// The offsets keep a class and a string literal of the same text apart: if the text hashes to 10,
// the class gives 31 and the literal 32.
std::size_t TypeHash::operator()(const Type& t) const noexcept {
    return std::visit(
        overloaded{
            [](const Type::Any&) -> std::size_t { return 0x9e3779b9U; },
            [](const Type::Class& c) { return std::hash<std::string>{}(c.name) * 3 + 1; },
            [](const Type::StringValue& s) { return std::hash<std::string>{}(s.value) * 3 + 2; },
        },
        t.value);
}

// Returns nothing when `actual` fits this type and the message for the user when it does not.
// `position` is only printed, in the form the caller counts it.
std::optional<std::string> Type::check(const KnowledgeBase& kb, std::size_t position,
                                       const Type& actual) const {
    if (is_any()) {
        return std::nullopt;
    }
    if (const auto* c = as_class()) {
        if (kb.is_subtype_of(actual, *this)) {
            return std::nullopt;
        }
        return fmt::format("Expected parameter {} to be of type {}, but it was {}", position, c->name,
                           actual.to_string());
    }
    const auto& s = *as_string_value();
    return std::visit(overloaded{
                          [](const Any&) -> std::optional<std::string> { return std::nullopt; },
                          [&](const Class& x) -> std::optional<std::string> {
                              // A value known only to be a String may turn out to be the wanted
                              // literal, so it passes; any other class can't be.
                              if (x.name == "String") {
                                  return std::nullopt;
                              }
                              return fmt::format("Expected parameter {} to be a String, but it was {}",
                                                 position, x.name);
                          },
                          [&](const StringValue& t) -> std::optional<std::string> {
                              if (t.value == s.value) {
                                  return std::nullopt;
                              }
                              return fmt::format("Expected parameter {} to be \"{}\", but it was \"{}\"",
                                                 position, s.value, t.value);
                          },
                      },
                      actual.value);
}

// The cases are tried in order: Any is above everything, a string literal is above itself only,
// and a class is above the blocks that reach it through `extends`. The class String also stands
// above every string literal.
bool is_subtype_of(const ResourceBlocks& blocks, const Type& sub, const Type& sup) {
    if (sup.is_any()) {
        return true;
    }
    if (const auto* s = sup.as_string_value()) {
        const auto* t = sub.as_string_value();
        return t != nullptr && t->value == s->value;
    }
    const std::string& target = sup.as_class()->name;
    if (const auto* t = sub.as_string_value()) {
        (void)t;
        return target == "String";
    }
    // Only Any is left when this is null, and Any is below nothing but Any.
    const auto* c = sub.as_class();
    if (c == nullptr) {
        return false;
    }
    if (c->name == target) {
        return true;
    }
    // Follows `extends` transitively; a name met again adds nothing, so cycles end the walk. Chains are
    // short, so the names met are kept in a list (a set once it grows) in buffers kept per thread.
    thread_local std::vector<std::string_view> todo;
    thread_local std::vector<std::string_view> met;
    std::unordered_set<std::string_view> many;
    // The buffers outlive the call and may hold views of names that are gone by now, so both are
    // reset before anything in them is read.
    todo.assign(1, c->name);
    met.clear();
    // Tells whether `name` is new and records it. Once the 33rd distinct name has been listed, all
    // 33 are copied into `many`, and from then on only the set is asked.
    auto first_visit = [&](std::string_view name) {
        if (!many.empty()) {
            return many.insert(name).second;
        }
        if (std::find(met.begin(), met.end(), name) != met.end()) {
            return false;
        }
        met.push_back(name);
        if (met.size() > 32) {
            many.insert(met.begin(), met.end());
        }
        return true;
    };
    while (!todo.empty()) {
        const std::string_view name = todo.back();
        todo.pop_back();
        // Tested before the block lookup, so a target that appears only in an `extends` list and
        // has no block of its own is still found.
        if (name == target) {
            return true;
        }
        if (!first_visit(name)) {
            continue;
        }
        auto it = blocks.find(name);
        if (it == blocks.end()) {
            continue;
        }
        // Reverse so the first supertype is explored first.
        const auto& ext = it->second.extends;
        for (auto e = ext.end(); e != ext.begin();) {
            --e;
            todo.push_back((*e)->view());
        }
    }
    return false;
}

bool KnowledgeBase::is_subtype_of(const Type& sub, const Type& sup) const {
    return kb::is_subtype_of(resource_blocks, sub, sup);
}

// Turns the `extends` lists round: when Admin extends User, the entry for User lists Admin. Only
// direct extenders are listed; following them further is left to `types_of`.
ExtendedBy extended_by_index(const ResourceBlocks& blocks) {
    ExtendedBy extended_by;
    for (const auto& [block_name, block] : blocks) {
        for (const auto& e : block.extends) {
            extended_by[e->view()].push_back(block_name);
        }
    }
    return extended_by;
}

// Builds the whole index for a single name; a caller with many names does better to build it once
// and use the overload below.
std::set<std::string> types_of(const ResourceBlocks& blocks, std::string_view name) {
    return types_of(extended_by_index(blocks), name);
}

// Collects `name` and everything that extends it, directly or not. With Admin extending User and
// User extending Actor, asking for User gives Admin and User. A name without extenders gives just
// itself, and `visited` ends cycles.
std::set<std::string> types_of(const ExtendedBy& extended_by, std::string_view name) {
    std::set<std::string> out;
    std::unordered_set<std::string_view> visited;
    std::vector<std::string_view> todo{name};
    while (!todo.empty()) {
        const std::string_view n = todo.back();
        todo.pop_back();
        if (!visited.insert(n).second) {
            continue;
        }
        // These three names are left out of the result but still walked through, so asking for
        // Actor in the example above gives Admin and User.
        if (n != "Actor" && n != "Resource" && n != "Global") {
            out.emplace(n);
        }
        if (auto it = extended_by.find(n); it != extended_by.end()) {
            todo.insert(todo.end(), it->second.begin(), it->second.end());
        }
    }
    return out;
}

} // namespace zarn_core::kb
