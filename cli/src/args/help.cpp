/*
 * Builds the usage line and the help page of one command from its declaration and returns them as
 * strings. Both start from the same list of visible arguments, so a global option of an enclosing
 * command shows up in each. render_help turns arguments into pairs of a form and its text, groups
 * the pairs under headings, and hands each group to the two-column layout or to the long one. The
 * path must not be empty, because its last command is the one shown.
 */
#include <algorithm>

#include <fmt/core.h>

#include "args/grammar.hpp"

namespace cli::args {

namespace {

constexpr std::string_view kLongIndent = "          ";

struct Entry {
    std::string form;
    std::string text;
};

// The command's own arguments come first, then the global ones of its enclosing commands, nearest
// first. The pointers lead into the commands' args vectors, which must stay unchanged while the
// list is in use.
std::vector<const Arg*> visible_args(std::span<const Command* const> path) {
    std::vector<const Arg*> out;
    for (const Arg& a : path.back()->args)
        out.push_back(&a);
    // Decrementing inside the test skips the shown command itself: a path of three visits levels 1
    // and 0, a path of one visits none.
    for (std::size_t level = path.size() - 1; level-- > 0;)
        for (const Arg& a : path[level]->args)
            if (a.global)
                out.push_back(&a);
    return out;
}

std::string form_of(const Arg& a) {
    if (a.kind == ArgKind::Positional) {
        std::string name = a.display_value_name();
        std::string s = a.required ? fmt::format("<{}>", name) : fmt::format("[{}]", name);
        return a.multiple ? s + "..." : s;
    }
    std::string s;
    if (a.short_name != 0)
        s = fmt::format("-{}", a.short_name);
    // Without a short name, four spaces take the place of '-o, ', so that '--json' lines up with
    // the long name in '-o, --output'.
    if (!a.long_name.empty())
        s += (s.empty() ? "    --" : ", --") + a.long_name;
    if (a.kind == ArgKind::Count)
        s += "...";
    if (a.kind == ArgKind::Option) {
        s += fmt::format(" <{}>", a.display_value_name());
        if (a.many_values)
            s += "...";
    }
    return s;
}

// The bracketed notes after an argument's help: environment variable, default
// and, in the short form, the possible values.
std::vector<std::string> notes_of(const Arg& a, bool long_form, const Environment& env) {
    std::vector<std::string> notes;
    if (!a.env.empty()) {
        // A hidden value leaves only the variable's name in the text; otherwise the current value
        // is shown, and an unset variable gives '[env: NAME=]'.
        if (a.hide_env_value)
            notes.push_back(fmt::format("[env: {}]", a.env));
        else
            notes.push_back(fmt::format("[env: {}={}]", a.env, env(a.env).value_or("")));
    }
    if (a.default_value)
        notes.push_back(fmt::format("[default: {}]", *a.default_value));
    // In the long form, values that have their own help are left out here, since render_help lists
    // them line by line.
    bool listed = long_form && std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                           [](const PossibleValue& p) { return !p.help.empty(); });
    if (!a.possible_values.empty() && !listed) {
        std::string names;
        for (const PossibleValue& p : a.possible_values)
            names += (names.empty() ? "" : ", ") + p.name;
        notes.push_back(fmt::format("[possible values: {}]", names));
    }
    return notes;
}

// Ends every line with a newline, the last one too, and leaves empty lines without the indent so
// that they carry no trailing spaces.
std::string indent_lines(std::string_view text, std::string_view indent) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        if (!line.empty())
            out += fmt::format("{}{}", indent, line);
        out += '\n';
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    return out;
}

void write_short_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries) {
    if (entries.empty())
        return;
    std::size_t width = 0;
    for (const Entry& e : entries)
        width = std::max(width, e.form.size());
    out += fmt::format("\n{}:\n", heading);
    std::string continuation(width + 4, ' ');
    for (const Entry& e : entries) {
        if (e.text.empty()) {
            out += fmt::format("  {}\n", e.form);
            continue;
        }
        std::string body = indent_lines(e.text, continuation);
        // The first line sits beside the form rather than under it.
        out += fmt::format("  {:<{}}  {}", e.form, width, std::string_view(body).substr(continuation.size()));
    }
}

void write_long_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries) {
    if (entries.empty())
        return;
    out += fmt::format("\n{}:\n", heading);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += fmt::format("  {}\n", entries[i].form);
        if (!entries[i].text.empty())
            out += indent_lines(entries[i].text, kLongIndent);
    }
}

// Tells whether --help has more to show than -h. render_help falls back to the short layout when
// it has not, and uses the same answer to decide on the hint beside '-h, --help'.
bool wants_long_help(std::span<const Command* const> path) {
    if (!path.back()->long_about.empty())
        return true;
    for (const Arg* a : visible_args(path))
        if (!a->long_help.empty() || std::any_of(a->possible_values.begin(), a->possible_values.end(),
                                                 [](const PossibleValue& p) { return !p.help.empty(); }))
            return true;
    return false;
}

} // namespace

std::string render_usage(std::span<const Command* const> path) {
    std::string out = "Usage:";
    for (const Command* c : path)
        out += " " + c->name;
    std::vector<const Arg*> args = visible_args(path);
    // [OPTIONS] stands for the optional ones only, as required options are spelled out next; the
    // built-in -h is not an Arg and does not bring it in.
    if (std::any_of(args.begin(), args.end(),
                    [](const Arg* a) { return a->kind != ArgKind::Positional && !a->required; }))
        out += " [OPTIONS]";
    for (const Arg* a : args)
        if (a->kind != ArgKind::Positional && a->required)
            out += a->long_name.empty() ? fmt::format(" -{} <{}>", a->short_name, a->display_value_name())
                                        : fmt::format(" --{} <{}>", a->long_name, a->display_value_name());
    for (const Arg* a : args)
        if (a->kind == ArgKind::Positional)
            out += " " + form_of(*a);
    if (!path.back()->subcommands.empty())
        out += path.back()->subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
}

std::string render_help(std::span<const Command* const> path, bool long_form, const Environment& env) {
    const Command& cmd = *path.back();
    // From here on long_form also implies that long help exists, so --help on a command without
    // any prints the same page as -h.
    long_form = long_form && wants_long_help(path);
    std::string out;
    const std::string& about = long_form && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
    if (!about.empty())
        out += about + "\n\n";
    out += render_usage(path) + "\n";

    std::vector<Entry> commands;
    for (const Command& sub : cmd.subcommands)
        commands.push_back({sub.name, sub.about});
    write_short_section(out, "Commands", commands);

    // Sections in order: Arguments, Options, then the custom headings as they
    // first appear.
    std::vector<std::string> headings = {"Arguments", "Options"};
    // The map sorts by name, so the headings vector alone holds the printing order.
    std::map<std::string, std::vector<Entry>> sections;
    for (const Arg* a : visible_args(path)) {
        std::string heading = !a->heading.empty()              ? a->heading
                              : a->kind == ArgKind::Positional ? std::string("Arguments")
                                                               : std::string("Options");
        if (std::find(headings.begin(), headings.end(), heading) == headings.end())
            headings.push_back(heading);
        std::string text = long_form && !a->long_help.empty() ? a->long_help : a->help;
        std::vector<std::string> notes = notes_of(*a, long_form, env);
        if (long_form) {
            bool listed = std::any_of(a->possible_values.begin(), a->possible_values.end(),
                                      [](const PossibleValue& p) { return !p.help.empty(); });
            if (listed) {
                // The column is one wider than the longest name to hold the colon: with 'auto' and
                // 'always', 'auto:' is padded to 7 characters, the length of 'always:'.
                std::size_t width = 0;
                for (const PossibleValue& p : a->possible_values)
                    width = std::max(width, p.name.size());
                std::string list = "Possible values:";
                for (const PossibleValue& p : a->possible_values)
                    list += p.help.empty() ? fmt::format("\n- {}", p.name)
                                           : fmt::format("\n- {:<{}} {}", p.name + ":", width + 1, p.help);
                notes.push_back(list);
            }
            for (const std::string& n : notes)
                text += (text.empty() ? "" : "\n\n") + n;
        } else {
            for (const std::string& n : notes)
                text += (text.empty() ? "" : " ") + n;
        }
        sections[heading].push_back({form_of(*a), text});
    }
    std::string help_text = "Print help";
    if (wants_long_help(path))
        help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
    // The parser handles help itself, with no Arg declared for it, so its row is added by hand,
    // last in Options.
    sections["Options"].push_back({"-h, --help", help_text});

    for (const std::string& heading : headings) {
        if (long_form)
            write_long_section(out, heading, sections[heading]);
        else
            write_short_section(out, heading, sections[heading]);
    }
    return out;
}

} // namespace cli::args
