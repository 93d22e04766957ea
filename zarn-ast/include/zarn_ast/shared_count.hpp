// A count of owners shared between threads, for things that are made once and dropped by whoever
// lets go of them last.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/single_threaded.h>

namespace zarn_ast::detail {

class SharedCount {
public:
    explicit SharedCount(std::uint64_t count = 0) noexcept : count_(count) {}
    SharedCount(const SharedCount&) = delete;
    SharedCount& operator=(const SharedCount&) = delete;

    void add(std::uint64_t n = 1) noexcept {
        if (__libc_single_threaded) {
            // No other thread exists to race with: no locked instruction for the count.
            count_.store(count_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
            return;
        }
        count_.fetch_add(n, std::memory_order_relaxed);
    }
    // Whether this was the last owner.
    bool drop() noexcept {
        if (__libc_single_threaded) {
            const std::uint64_t left = count_.load(std::memory_order_relaxed) - 1;
            count_.store(left, std::memory_order_relaxed);
            return left == 0;
        }
        return count_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }
    std::uint64_t load() const noexcept { return count_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> count_;
};

} // namespace zarn_ast::detail
