/*
 * Makes SIGINT clear a caller's atomic flag. The flag's address sits in a global, as a signal
 * handler receives no context; it is set before the handler is installed and cleared after the
 * previous one is restored, and the flag must outlive the installation.
 */
#include "watch/interrupt.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

namespace cli::watch {

namespace {

std::atomic<std::atomic<bool>*> g_running{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::atomic<bool>*>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

extern "C" void on_interrupt(int) {
    if (std::atomic<bool>* running = g_running.load())
        running->store(false);
}

} // namespace

std::expected<InterruptFlag, std::string> InterruptFlag::install(std::atomic<bool>& running) {
    std::atomic<bool>* none = nullptr;
    // Succeeds only while the global is null, so a second install is refused until the first is
    // undone.
    if (!g_running.compare_exchange_strong(none, &running))
        return std::unexpected(std::string("a Ctrl-C handler is already installed"));
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    InterruptFlag flag;
    if (::sigaction(SIGINT, &action, &flag.previous_) != 0) {
        const int code = errno;
        g_running.store(nullptr);
        return std::unexpected(fmt::format("{} (os error {})", std::generic_category().message(code), code));
    }
    flag.installed_ = true;
    return flag;
}

InterruptFlag::InterruptFlag(InterruptFlag&& other) noexcept
    : installed_(other.installed_), previous_(other.previous_) {
    // The moved-from object must not restore the old handler when it is destroyed.
    other.installed_ = false;
}

InterruptFlag::~InterruptFlag() {
    if (!installed_)
        return;
    ::sigaction(SIGINT, &previous_, nullptr);
    g_running.store(nullptr);
}

} // namespace cli::watch
