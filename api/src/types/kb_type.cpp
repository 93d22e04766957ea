// Typed variables as the knowledge base's parameter types.
#include "api/types.hpp"

#include <zarn_core/kb.hpp>

namespace api::types {

zarn_core::kb::Type to_kb_type(Variable v) {
    using zarn_core::kb::Type;
    if (auto* t = std::get_if<Variable::Typed>(&v.value))
        return Type::cls(std::move(t->type));
    if (auto* c = std::get_if<Variable::Concrete>(&v.value)) {
        // Only fixed strings keep their value; other fixed values contribute their type.
        if (c->type == "String")
            return Type::string_value(std::move(c->id));
        return Type::cls(std::move(c->type));
    }
    return Type::any();
}

} // namespace api::types
