#pragma once

// A small declarative command-line grammar: commands with their arguments and
// subcommands, parsed into `Matches`. It knows the conventions the program's
// users expect (global options on either side of the subcommand name, counted
// flags, environment fallbacks, `--` to end the options) and renders its own
// help and usage texts, so every byte the user sees is ours.

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli::args {

enum class ArgKind {
    Flag,       // given or not; true when given
    Count,      // each occurrence adds one, up to 255
    Option,     // takes a value
    Positional, // taken by position
};

struct PossibleValue {
    std::string name;
    std::string help;
};

// Turns one value text into the value the command reads back with
// `Matches::get<T>`; an error is the reason shown in the usage error.
using ValueParser = std::function<std::expected<std::any, std::string>(std::string_view)>;

// One argument. Meant to be written with designated initialisers:
//   Arg{.id = "json", .kind = ArgKind::Flag, .long_name = "json", .help = "Output logs as JSON"}
struct Arg {
    std::string id{};
    ArgKind kind = ArgKind::Flag;
    char short_name = 0;
    std::string long_name{};
    std::string value_name{}; // defaults to the id in upper case for options, the id for positionals
    std::string help{};
    std::string long_help{}; // shown by --help instead of `help` when set
    std::string env{};       // environment fallback when absent on the command line
    bool hide_env_value = false;
    std::optional<std::string> default_value{};
    bool required = false;
    // Positional: takes this and every later positional value. Option: may be repeated.
    bool multiple = false;
    // Option: one occurrence takes every following value up to the next option.
    bool many_values = false;
    char delimiter = 0; // splits each value text, e.g. ','
    std::vector<PossibleValue> possible_values{};
    ValueParser parser{};
    // Accepted before or after the name of any subcommand; its match lives with the
    // command that declares it.
    bool global = false;
    std::vector<std::string> conflicts_with{};
    std::string heading{}; // help section; "Options" or "Arguments" when empty

    bool takes_value() const { return kind == ArgKind::Option || kind == ArgKind::Positional; }
    std::string display_value_name() const;
};

struct Command {
    std::string name{};
    std::string about{};
    std::string long_about{};
    std::vector<Arg> args{};
    std::vector<Command> subcommands{};
    // Without one of its subcommands the command shows its help as a usage error.
    bool subcommand_required = false;

    Command& arg(Arg a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& subcommand(Command c) {
        subcommands.push_back(std::move(c));
        return *this;
    }
    const Command* find_subcommand(std::string_view n) const;
};

enum class ValueSource { Default, Environment, CommandLine };

struct MatchedArg {
    std::vector<std::string> raw;
    std::vector<std::any> values;
    unsigned count = 0; // occurrences (or the saturated count of a counted flag)
    ValueSource source = ValueSource::CommandLine;
};

class Matches {
public:
    bool contains(std::string_view id) const { return args_.find(id) != args_.end(); }
    bool flag(std::string_view id) const;
    unsigned count(std::string_view id) const;
    const MatchedArg* find(std::string_view id) const;
    std::optional<std::string> value(std::string_view id) const;
    std::vector<std::string> values(std::string_view id) const;

    template <class T> const T* get(std::string_view id) const {
        const MatchedArg* m = find(id);
        if (m == nullptr || m->values.empty())
            return nullptr;
        return std::any_cast<T>(&m->values.back());
    }
    template <class T> std::vector<T> get_all(std::string_view id) const {
        std::vector<T> out;
        if (const MatchedArg* m = find(id))
            for (const std::any& v : m->values)
                if (const T* t = std::any_cast<T>(&v))
                    out.push_back(*t);
        return out;
    }
    // A required single value, or the conversion error that names its id.
    std::expected<std::string, std::string> required_value(std::string_view id) const;

    std::optional<std::string_view> subcommand_name() const;
    const Matches* subcommand() const { return sub_.get(); }

private:
    friend class Parser;
    std::map<std::string, MatchedArg, std::less<>> args_;
    std::string sub_name_;
    std::unique_ptr<Matches> sub_;
};

// Why parsing stopped without a command to run: a help request (standard
// output, status 0) or a usage error (standard error, status 2).
struct ParseStop {
    enum class Kind { Help, Usage } kind;
    std::string text; // complete, ends with a newline

    int exit_status() const { return kind == Kind::Help ? 0 : 2; }
};

using Environment = std::function<std::optional<std::string>(std::string_view)>;
Environment process_environment();

// `argv` excludes the program name.
std::expected<Matches, ParseStop> parse(const Command& root, std::span<const std::string> argv,
                                        const Environment& env);

// Help texts; `path` is the chain of commands from the root to the one shown.
std::string render_help(std::span<const Command* const> path, bool long_form, const Environment& env);
std::string render_usage(std::span<const Command* const> path);

} // namespace cli::args
