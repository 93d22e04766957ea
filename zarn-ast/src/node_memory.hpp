// Which nodes hold memory of their own, apart from their arena.
#pragma once

#include <string>
#include <vector>

#include "zarn_ast/facts.hpp"
#include "zarn_ast/rules.hpp"
#include "zarn_ast/terms.hpp"

namespace zarn_ast::sources {

// Whether a node holds memory of its own, which its destructor must release when its arena goes.
// A string's own text is short enough to be held inline in most policies; lists of parsed nodes are
// in the arena, other lists only when they are not empty.
inline bool owns_memory(const std::string& s) {
    return s.capacity() > std::string().capacity();
}
inline bool owns_memory(const terms::LiteralValue& l) {
    return owns_memory(l.id);
}
inline bool owns_memory(const terms::Value& v) {
    if (const auto* s = v.as_string()) {
        return owns_memory(*s);
    }
    const auto* l = v.as_literal();
    return l != nullptr && owns_memory(*l);
}
inline bool owns_memory(const terms::ConcreteValue& v) {
    if (const auto* s = v.as_string()) {
        return owns_memory(*s);
    }
    const auto* l = v.as_literal();
    return l != nullptr && owns_memory(*l);
}
template <class T> bool owns_memory(const std::vector<T>& list) {
    return list.capacity() != 0;
}
template <class T> bool owns_memory(const NodeVector<T>& list) {
    return list.get_allocator().arena() == nullptr && list.capacity() != 0;
}
inline bool owns_memory(const facts::Fact& fact) {
    return owns_memory(fact.args);
}
inline bool owns_memory(const rules::RuleHead& head) {
    return owns_memory(head.params);
}
inline bool owns_memory(const terms::Dictionary& dict) {
    return dict.fields.get_allocator().arena() == nullptr && !dict.fields.empty();
}
inline bool owns_memory(const terms::Expression&) {
    return false;
}

} // namespace zarn_ast::sources
