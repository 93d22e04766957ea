#pragma once

// Styled text for the commands' own output (bold, dim, red...), written as
// escape sequences only when colours are on for the stream it goes to.

#include <string>
#include <string_view>

namespace cli::style {

enum class Stream { Stdout, Stderr };

enum class Color { None, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Style {
    Color fg = Color::None;
    Color bg = Color::None;
    bool bold = false;
    bool dim = false;
    bool underline = false;
};

// On when the stream is a terminal, NO_COLOR is unset, TERM is set and not
// "dumb" and CLICOLOR is unset or not "0"; or else when CLICOLOR_FORCE is set
// and not "0". `disable_colors` turns both streams off for good.
bool colors_enabled(Stream stream);
void disable_colors();

// The text wrapped in the style's escapes and a reset, or the text alone.
std::string paint(Stream stream, std::string_view text, const Style& s);
std::string paint_always(std::string_view text, const Style& s);

} // namespace cli::style
