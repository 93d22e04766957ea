#pragma once

// Static checks of every rule of a knowledge base: singleton variables, undeclared type names,
// variables without a type, and parameters used only under `not`.

#include "zarn_core/diagnostic.hpp"

namespace zarn_core::kb {
class KnowledgeBase;
}

namespace zarn_core::validations {

// Rule by rule (in insertion order): singleton errors, undeclared-type warnings, untyped-variable
// warnings, negation errors.
Diagnostics validate_rules(const kb::KnowledgeBase& kb);

} // namespace zarn_core::validations
