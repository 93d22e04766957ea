// Deep syntax trees without deep native stacks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zarn_ast::stack {

// Bytes left on the current thread's stack (an estimate; large when the bounds are unknown).
std::size_t remaining();

// Runs `fn` on a fresh thread with a large stack and waits for it; exceptions are carried back.
void run_on_new_stack(const std::function<void()>& fn);

// Runs `fn` here when enough stack is left, otherwise on a fresh, larger stack. Recursive walks over
// syntax trees wrap their descent in it so that nesting hundreds of thousands of levels deep cannot
// overflow the stack. Thread-local state of the caller is not visible to `fn` after a switch.
template <class F> auto ensure_sufficient_stack(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "return a value or a pointer");
    constexpr std::size_t red_zone = 256 * 1024;
    if (remaining() >= red_zone) {
        return std::invoke(std::forward<F>(fn));
    }
    if constexpr (std::is_void_v<R>) {
        run_on_new_stack([&] { std::invoke(std::forward<F>(fn)); });
    } else {
        std::optional<R> result;
        run_on_new_stack([&] { result.emplace(std::invoke(std::forward<F>(fn))); });
        return std::move(*result);
    }
}

} // namespace zarn_ast::stack
