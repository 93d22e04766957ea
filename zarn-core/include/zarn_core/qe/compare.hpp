#pragma once
// Evaluation of recorded comparisons once their sides are known.

#include <cstdint>
#include <expected>
#include <optional>

#include "zarn_core/error.hpp"
#include "zarn_core/qe/goal.hpp"
#include "zarn_core/qe/val.hpp"

namespace zarn_core::qe {

// The current time of one query evaluation, in whole seconds since the Unix epoch. Read from the system
// clock at the first use and kept, so that every comparison of one query sees the same second.
class QueryClock {
public:
    QueryClock() = default;
    // A clock fixed at `now` (tests, replays).
    explicit QueryClock(std::int64_t now) : now_(now) {}
    std::int64_t now();

private:
    std::optional<std::int64_t> now_;
};

// Decides `left op right` for two known values. A variable or a query parameter on either side is
// reported as unbound (the left side first); ordering texts, booleans, typed ids or mixed kinds is an
// invalid comparison.
std::expected<bool, bindings::ReificationError> evaluate_comparison(const Val& left, Op op, const Val& right,
                                                                    QueryClock& clock);

} // namespace zarn_core::qe
