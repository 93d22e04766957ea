/*
 * Turns the argument list into a chain of Matches, one for each command entered, or into a
 * ParseStop with the complete text to print. Parser::run reads the tokens from left to right,
 * while path_ and chain_ hold the commands entered so far and their matches at the same index.
 * Value texts from the command line, the environment and defaults go through add_value, so they
 * are split and checked alike. After the last token, finish fills the gaps and checks each
 * command, outermost first.
 */
#include "base/text.hpp"
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/core.h>

#include "args/grammar.hpp"

namespace cli::args {

namespace {

constexpr unsigned kMaxCount = 255;

// A lone '-' does not count, so it can serve as a value or a positional. A negative number such as
// '-5' does count, so as an option's value it has to be attached, as in '--level=-5'.
bool looks_like_option(std::string_view t) {
    return t.size() > 1 && t[0] == '-';
}

} // namespace

std::string Arg::display_value_name() const {
    if (!value_name.empty())
        return value_name;
    if (kind == ArgKind::Positional)
        return id;
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

const Command* Command::find_subcommand(std::string_view n) const {
    for (const Command& c : subcommands)
        if (c.name == n)
            return &c;
    return nullptr;
}

const MatchedArg* Matches::find(std::string_view id) const {
    auto it = args_.find(id);
    return it == args_.end() ? nullptr : &it->second;
}

// Looks at occurrences, not values: an argument filled from its default keeps a count of 0, so
// this is false for it while value still returns the default.
bool Matches::flag(std::string_view id) const {
    const MatchedArg* m = find(id);
    return m != nullptr && m->count > 0;
}

unsigned Matches::count(std::string_view id) const {
    const MatchedArg* m = find(id);
    return m == nullptr ? 0 : m->count;
}

// Repeated values accumulate in raw, so taking the last one makes the later occurrence win.
std::optional<std::string> Matches::value(std::string_view id) const {
    const MatchedArg* m = find(id);
    if (m == nullptr || m->raw.empty())
        return std::nullopt;
    return m->raw.back();
}

std::vector<std::string> Matches::values(std::string_view id) const {
    const MatchedArg* m = find(id);
    return m == nullptr ? std::vector<std::string>{} : m->raw;
}

std::expected<std::string, std::string> Matches::required_value(std::string_view id) const {
    if (auto v = value(id))
        return *v;
    return std::unexpected(fmt::format("the following required argument was not provided: {}", id));
}

// The view points into sub_name_ and is valid only as long as this Matches.
std::optional<std::string_view> Matches::subcommand_name() const {
    if (!sub_)
        return std::nullopt;
    return sub_name_;
}

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        // A variable set to nothing gives an empty string, not nullopt, so it still counts as set.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr)
            return std::nullopt;
        return std::string(v);
    };
}

// How an argument is written in error messages: '--name <VALUE>', '--name',
// '<VALUE>'.
std::string arg_display(const Arg& a) {
    if (a.kind == ArgKind::Positional) {
        std::string s = fmt::format("<{}>", a.display_value_name());
        if (a.multiple)
            s += "...";
        return s;
    }
    std::string s = a.long_name.empty() ? fmt::format("-{}", a.short_name) : fmt::format("--{}", a.long_name);
    if (a.kind == ArgKind::Option)
        s += fmt::format(" <{}>", a.display_value_name());
    return s;
}

// Holds the state of a single parse: run appends to path_ and chain_ and never resets them, so an
// object serves for one call, as in parse.
class Parser {
public:
    Parser(const Command& root, const Environment& env) : env_(env) { path_.push_back(&root); }

    std::expected<Matches, ParseStop> run(std::span<const std::string> argv) {
        for (const std::string& t : argv)
            if (!base::text::valid_utf8(t))
                return std::unexpected(plain_error("invalid UTF-8 was detected in one or more arguments"));

        Matches root;
        // chain_ keeps the address of this local, so root must stay in place until finish has run
        // for each level; nested matches live on the heap and do not move.
        chain_.push_back(&root);
        bool options_ended = false;
        std::size_t positional_index = 0;
        std::size_t positionals_taken = 0;

        for (std::size_t i = 0; i < argv.size(); ++i) {
            const std::string& token = argv[i];
            // Only the first '--' is swallowed; a second one falls through to the positionals, as
            // options_ended is then set.
            if (!options_ended && token == "--") {
                options_ended = true;
                continue;
            }
            if (!options_ended && token.starts_with("--")) {
                if (auto stop = long_option(argv, i))
                    return std::unexpected(std::move(*stop));
                continue;
            }
            if (!options_ended && looks_like_option(token)) {
                if (auto stop = short_cluster(argv, i))
                    return std::unexpected(std::move(*stop));
                continue;
            }

            const Command& cmd = *path_.back();
            // A subcommand name is recognised only before the first positional and before '--'.
            // Where 'build' is a subcommand, the tokens '-- build' are therefore read as a
            // positional value.
            if (!options_ended && positionals_taken == 0) {
                if (const Command* sub = cmd.find_subcommand(token)) {
                    Matches* parent = chain_.back();
                    parent->sub_name_ = sub->name;
                    parent->sub_ = std::make_unique<Matches>();
                    chain_.push_back(parent->sub_.get());
                    path_.push_back(sub);
                    positional_index = 0;
                    continue;
                }
            }
            const Arg* pos = nth_positional(cmd, positional_index);
            if (pos == nullptr) {
                if (!cmd.subcommands.empty() && positionals_taken == 0 && !options_ended)
                    return std::unexpected(usage_error(fmt::format("unrecognized subcommand '{}'", token)));
                return std::unexpected(usage_error(fmt::format("unexpected argument '{}' found", token)));
            }
            if (auto stop = add_value(*pos, *chain_.back(), token))
                return std::unexpected(std::move(*stop));
            chain_.back()->args_[pos->id].count++;
            ++positionals_taken;
            // A multiple positional keeps the index where it is, so it takes the later positional
            // tokens and one declared after it is never reached.
            if (!pos->multiple)
                ++positional_index;
        }

        // The outermost command comes first, so its errors win over those of a subcommand, and
        // both win over the missing-subcommand check below.
        for (std::size_t level = 0; level < path_.size(); ++level)
            if (auto stop = finish(*path_[level], *chain_[level]))
                return std::unexpected(std::move(*stop));
        if (path_.back()->subcommand_required) {
            return std::unexpected(ParseStop{ParseStop::Kind::Usage, render_help(path_, false, env_)});
        }
        return root;
    }

private:
    struct Found {
        const Arg* arg = nullptr;
        Matches* owner = nullptr;
    };

    // The argument a flag names in the current command, or a global one of an
    // enclosing command.
    template <class Pred> Found lookup(Pred pred) {
        // Searching from the innermost command outwards lets a subcommand's own option hide a
        // global one of the same name. A non-global option of an enclosing command is passed over,
        // so it has to come before the subcommand name.
        for (std::size_t level = path_.size(); level-- > 0;) {
            for (const Arg& a : path_[level]->args) {
                if (a.kind == ArgKind::Positional || !pred(a))
                    continue;
                if (level + 1 == path_.size() || a.global)
                    return {&a, chain_[level]};
            }
        }
        return {};
    }

    static const Arg* nth_positional(const Command& cmd, std::size_t n) {
        for (const Arg& a : cmd.args) {
            if (a.kind != ArgKind::Positional)
                continue;
            if (n == 0)
                return &a;
            --n;
        }
        return nullptr;
    }

    // Splits at the first '=', so '--set=a=b' gives the value 'a=b', and '--set=' gives an empty
    // value rather than none. The index i moves on when option_values takes following tokens, so
    // run does not read them again.
    std::optional<ParseStop> long_option(std::span<const std::string> argv, std::size_t& i) {
        std::string_view body = std::string_view(argv[i]).substr(2);
        std::optional<std::string> attached;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = std::string(body.substr(eq + 1));
            body = body.substr(0, eq);
        }
        // Help stops the parse at once, ahead of the checks in finish, and shows the command
        // entered so far: '--help build' describes the root, 'build --help' describes build.
        if (body == "help")
            return help(true);
        Found f = lookup([&](const Arg& a) { return a.long_name == body; });
        if (f.arg == nullptr)
            return usage_error(fmt::format("unexpected argument '--{}' found", body));
        if (!f.arg->takes_value()) {
            if (attached)
                return plain_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                               *attached, arg_display(*f.arg)));
            return occurrence(*f.arg, *f.owner);
        }
        return option_values(*f.arg, *f.owner, argv, i, attached);
    }

    // With a counted v and an option o, both '-vvo=out' and '-vvoout' give two occurrences of v
    // and the value 'out' for o. The first letter that takes a value claims the rest of the token,
    // so it must come last.
    std::optional<ParseStop> short_cluster(std::span<const std::string> argv, std::size_t& i) {
        std::string_view token = argv[i];
        for (std::size_t j = 1; j < token.size(); ++j) {
            char c = token[j];
            if (c == 'h')
                return help(false);
            Found f = lookup([&](const Arg& a) { return a.short_name == c; });
            if (f.arg == nullptr)
                return usage_error(fmt::format("unexpected argument '-{}' found", c));
            if (!f.arg->takes_value()) {
                if (auto stop = occurrence(*f.arg, *f.owner))
                    return stop;
                continue;
            }
            std::optional<std::string> attached;
            if (j + 1 < token.size()) {
                std::string_view rest = token.substr(j + 1);
                if (rest.starts_with('='))
                    rest.remove_prefix(1);
                attached = std::string(rest);
            }
            return option_values(*f.arg, *f.owner, argv, i, attached);
        }
        return std::nullopt;
    }

    std::optional<ParseStop> occurrence(const Arg& a, Matches& owner) {
        MatchedArg& m = owner.args_[a.id];
        if (a.kind == ArgKind::Count) {
            // Saturates instead of failing: a 256th occurrence leaves the count at 255.
            m.count = std::min(m.count + 1, kMaxCount);
            return std::nullopt;
        }
        if (m.count > 0 && !a.multiple)
            return usage_error(
                fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
        m.count++;
        return std::nullopt;
    }

    std::optional<ParseStop> option_values(const Arg& a, Matches& owner, std::span<const std::string> argv,
                                           std::size_t& i, const std::optional<std::string>& attached) {
        if (auto stop = occurrence(a, owner))
            return stop;
        std::vector<std::string> texts;
        // An attached value is taken as it is, even when it starts with '-'; a separate one must
        // not look like an option.
        if (attached) {
            texts.push_back(*attached);
        } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
            texts.push_back(argv[++i]);
        }
        if (texts.empty())
            return plain_error(
                fmt::format("a value is required for '{}' but none was supplied", arg_display(a)));
        // The loop also takes words that would otherwise be a subcommand or positionals: in
        // '--tags a b build' all three become values.
        if (a.many_values)
            while (i + 1 < argv.size() && !looks_like_option(argv[i + 1]) && argv[i + 1] != "--")
                texts.push_back(argv[++i]);
        for (const std::string& t : texts)
            if (auto stop = add_value(a, owner, t))
                return stop;
        return std::nullopt;
    }

    // Adds one value text, split at the delimiter if there is one: 'a,,b' with ',' gives three
    // pieces, the middle one empty. raw and values grow together, so the same index in both refers
    // to the same piece.
    std::optional<ParseStop> add_value(const Arg& a, Matches& owner, std::string_view text,
                                       ValueSource source = ValueSource::CommandLine) {
        std::vector<std::string_view> pieces;
        if (a.delimiter != 0) {
            std::size_t start = 0;
            while (true) {
                std::size_t d = text.find(a.delimiter, start);
                pieces.push_back(text.substr(start, d == std::string_view::npos ? d : d - start));
                if (d == std::string_view::npos)
                    break;
                start = d + 1;
            }
        } else {
            pieces.push_back(text);
        }
        MatchedArg& m = owner.args_[a.id];
        m.source = source;
        for (std::string_view piece : pieces) {
            if (!a.possible_values.empty() &&
                std::none_of(a.possible_values.begin(), a.possible_values.end(),
                             [&](const PossibleValue& p) { return p.name == piece; })) {
                std::string names;
                for (const PossibleValue& p : a.possible_values)
                    names += (names.empty() ? "" : ", ") + p.name;
                return plain_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", piece,
                                               arg_display(a), names));
            }
            // Without a parser the stored type is std::string; with one it is whatever the parser
            // puts in the any, and Matches::get returns null when asked for a different type.
            std::any value = std::string(piece);
            if (a.parser) {
                auto parsed = a.parser(piece);
                if (!parsed)
                    return plain_error(fmt::format("invalid value '{}' for '{}': {}", piece, arg_display(a),
                                                   parsed.error()));
                value = std::move(*parsed);
            }
            m.raw.emplace_back(piece);
            m.values.push_back(std::move(value));
        }
        return std::nullopt;
    }

    // Environment fallbacks, defaults, required arguments and conflicts of one
    // command. Runs once the whole command line is read, since a global argument
    // may still turn up after the name of a subcommand.
    std::optional<ParseStop> finish(const Command& cmd, Matches& m) {
        // The environment is consulted before the defaults, and both skip ids already present,
        // which gives the precedence command line, environment, default.
        for (const Arg& a : cmd.args) {
            if (m.contains(a.id) || a.env.empty())
                continue;
            std::optional<std::string> from_env = env_(a.env);
            if (!from_env)
                continue;
            // Arguments without a value accept only the exact words 'true' and 'false' from the
            // environment, so a counted flag gets at most 1 this way; 'false' leaves the argument
            // absent.
            if (a.takes_value()) {
                if (!base::text::valid_utf8(*from_env))
                    return plain_error("invalid UTF-8 was detected in one or more arguments");
                if (auto stop = add_value(a, m, *from_env, ValueSource::Environment))
                    return stop;
                // add_value leaves count alone, so it is set here for flag and count to see the
                // argument as given.
                m.args_[a.id].count = 1;
            } else if (*from_env == "true") {
                MatchedArg& ma = m.args_[a.id];
                ma.count = 1;
                ma.source = ValueSource::Environment;
            } else if (*from_env != "false") {
                std::string shown = a.hide_env_value ? std::string("***") : *from_env;
                return plain_error(fmt::format(
                    "invalid value '{}' for '{}'\n  [possible values: true, false]", shown, arg_display(a)));
            }
        }
        for (const Arg& a : cmd.args) {
            if (m.contains(a.id) || !a.default_value)
                continue;
            if (auto stop = add_value(a, m, *a.default_value, ValueSource::Default))
                return stop;
        }
        // Runs after the fallbacks, so a required argument filled by one of them is not reported.
        // The missing ones are collected so that a single error names them together.
        std::vector<std::string> missing;
        for (const Arg& a : cmd.args)
            if (a.required && !m.contains(a.id))
                missing.push_back(arg_display(a));
        if (!missing.empty()) {
            std::string msg = "the following required arguments were not provided:";
            for (const std::string& s : missing)
                msg += "\n  " + s;
            return usage_error(msg);
        }
        // Defaults never conflict: only what the user gave, on the command line
        // or in the environment.
        auto given = [&](std::string_view id) {
            const MatchedArg* found = m.find(id);
            return found != nullptr && found->source != ValueSource::Default;
        };
        for (const Arg& a : cmd.args) {
            if (!given(a.id))
                continue;
            // Naming the conflict on one of the two arguments is enough, as the order on the
            // command line plays no part. Only ids declared in the same command can match, because
            // cmd and m belong to one level.
            for (const std::string& other_id : a.conflicts_with) {
                if (!given(other_id))
                    continue;
                auto other = std::find_if(cmd.args.begin(), cmd.args.end(),
                                          [&](const Arg& o) { return o.id == other_id; });
                if (other == cmd.args.end())
                    continue;
                return usage_error(fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a),
                                               arg_display(*other)));
            }
        }
        return std::nullopt;
    }

    ParseStop help(bool long_form) {
        return ParseStop{ParseStop::Kind::Help, render_help(path_, long_form, env_)};
    }

    // Adds the usage line of the innermost command entered so far, even when finish is reporting
    // on an enclosing one. plain_error leaves that line out and serves errors about values and
    // encoding.
    ParseStop usage_error(std::string_view message) {
        return ParseStop{ParseStop::Kind::Usage,
                         fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                     render_usage(path_))};
    }

    static ParseStop plain_error(std::string_view message) {
        return ParseStop{ParseStop::Kind::Usage,
                         fmt::format("error: {}\n\nFor more information, try '--help'.\n", message)};
    }

    // Held by reference, so the caller's function must outlive the parser; the same goes for the
    // commands behind path_.
    const Environment& env_;
    std::vector<const Command*> path_;
    std::vector<Matches*> chain_;
};

std::expected<Matches, ParseStop> parse(const Command& root, std::span<const std::string> argv,
                                        const Environment& env) {
    return Parser(root, env).run(argv);
}

} // namespace cli::args
