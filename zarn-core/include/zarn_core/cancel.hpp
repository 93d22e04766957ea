#pragma once

// The per-thread cancellation flag of policy evaluation. Whoever runs a query on a thread may install a
// shared flag here; long walks (rule ordering, the solver) check it and stop with "Query was cancelled".

#include <atomic>
#include <memory>

namespace zarn_core::cancel {

inline thread_local std::shared_ptr<std::atomic<bool>> CANCEL;

// True when the calling thread holds a flag and the flag is set.
inline bool requested() {
    const auto& flag = CANCEL;
    return flag && flag->load(std::memory_order_relaxed);
}

} // namespace zarn_core::cancel
