/*
 * Decides whether colour escapes may go to a stream, and wraps text in them. paint asks
 * colors_enabled and falls back to the bare text, while paint_always adds the escapes without
 * asking. The off switch is read before the cached answers for the two streams, so it works even
 * after those were computed.
 */
#include "style.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace cli::style {

namespace {

// Relaxed ordering is enough, as the flag guards no other data.
std::atomic<bool> g_disabled{false};

const char* env(const char* name) {
    return std::getenv(name);
}

// The order of the tests sets the precedence: CLICOLOR_FORCE wins over NO_COLOR and over a stream
// that is no terminal. NO_COLOR counts by its presence, whatever its value.
bool decide(int fd) {
    if (const char* force = env("CLICOLOR_FORCE"); force != nullptr && std::string_view(force) != "0")
        return true;
    if (::isatty(fd) == 0 || env("NO_COLOR") != nullptr)
        return false;
    const char* term = env("TERM");
    if (term == nullptr || std::string_view(term) == "dumb")
        return false;
    const char* clicolor = env("CLICOLOR");
    return clicolor == nullptr || std::string_view(clicolor) != "0";
}

// The last digit of the escape, put after 3 for the foreground or 4 for the background; -1 means
// that no escape is written.
int color_code(Color c) {
    switch (c) {
    case Color::Black:
        return 0;
    case Color::Red:
        return 1;
    case Color::Green:
        return 2;
    case Color::Yellow:
        return 3;
    case Color::Blue:
        return 4;
    case Color::Magenta:
        return 5;
    case Color::Cyan:
        return 6;
    case Color::White:
        return 7;
    case Color::None:
        break;
    }
    return -1;
}

} // namespace

bool colors_enabled(Stream stream) {
    if (g_disabled.load(std::memory_order_relaxed))
        return false;
    // The environment and the terminal do not change while the process runs.
    static const bool out = decide(STDOUT_FILENO);
    // Both answers are fixed by the first call that gets this far, whichever stream it asks about.
    static const bool err = decide(STDERR_FILENO);
    return stream == Stream::Stdout ? out : err;
}

void disable_colors() {
    g_disabled.store(true, std::memory_order_relaxed);
}

// Each attribute adds its own sequence, so bold red text gets ESC[31m, then ESC[1m, and a single
// reset at the end.
std::string paint_always(std::string_view text, const Style& s) {
    std::string prefix;
    if (int fg = color_code(s.fg); fg >= 0)
        prefix += "\x1b[3" + std::to_string(fg) + "m";
    if (int bg = color_code(s.bg); bg >= 0)
        prefix += "\x1b[4" + std::to_string(bg) + "m";
    if (s.bold)
        prefix += "\x1b[1m";
    if (s.dim)
        prefix += "\x1b[2m";
    if (s.underline)
        prefix += "\x1b[4m";
    if (prefix.empty())
        return std::string(text);
    return prefix + std::string(text) + "\x1b[0m";
}

std::string paint(Stream stream, std::string_view text, const Style& s) {
    return colors_enabled(stream) ? paint_always(text, s) : std::string(text);
}

} // namespace cli::style
