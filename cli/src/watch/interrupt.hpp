#pragma once

// Ctrl-C while a command waits: the signal handler only clears a flag (an atomic store is safe in a
// handler), and the waiting thread notices it on its next look.

#include <atomic>
#include <csignal>
#include <expected>
#include <string>

namespace cli::watch {

class InterruptFlag {
public:
    // Makes SIGINT store false into `running` until the returned object goes, which puts the
    // previous handling back. One at a time.
    static std::expected<InterruptFlag, std::string> install(std::atomic<bool>& running);

    InterruptFlag(InterruptFlag&& other) noexcept;
    InterruptFlag& operator=(InterruptFlag&&) = delete;
    ~InterruptFlag();

private:
    InterruptFlag() = default;
    bool installed_ = false;
    struct sigaction previous_ {};
};

} // namespace cli::watch
