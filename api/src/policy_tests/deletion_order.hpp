#pragma once

#include "api/setup_fact_adjustment.hpp"

#include <cstddef>
#include <vector>

namespace api::policy_tests {

// The deletion suggestions for the removals, in preference order, at most `limit` of them: every subset
// of the removals (the empty one included), fewer deletions first; among equally many, more deletions
// of 3-argument `allow`, then `has_permission`, `has_role` and `has_relation` facts (compared in that
// order); then in adjustment order. Equal removals count once.
std::vector<Suggestion> ordered_deletions(std::vector<SetupFactAdjustment> removals, std::size_t limit);

} // namespace api::policy_tests
