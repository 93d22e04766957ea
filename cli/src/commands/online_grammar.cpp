// The online subcommands' grammar and the records their matches become.

#include <algorithm>
#include <any>
#include <array>
#include <charconv>

#include <fmt/core.h>

#include "commands/online.hpp"

namespace cli::commands::online {

namespace {

using args::Arg;
using args::ArgKind;
using args::Command;
using args::Matches;

// ---- value parsers ----

constexpr std::string_view kMoreThanOneColon = "input should be of the form <type>:<id> or \"string\"";

// The parsed value travels through the matches as a std::any, so the type put in here is the one a
// reader has to ask for: Reader::value() calls get<Value>. Wrapping another type here would break
// that lookup without a compile error.
args::ValueParser value_parser() {
    return [](std::string_view text) -> std::expected<std::any, std::string> {
        auto value = value_from_arg(text);
        if (!value)
            return std::unexpected(std::move(value.error()));
        return std::any(std::move(*value));
    };
}

// Reader::context() asks for Fact, which is the type stored here. A fact that does not parse is
// refused with the text of fact_from_arg() while the command line is being read, before a record
// is built.
args::ValueParser fact_parser() {
    return [](std::string_view text) -> std::expected<std::any, std::string> {
        auto fact = fact_from_arg(text);
        if (!fact)
            return std::unexpected(std::move(fact.error()));
        return std::any(std::move(*fact));
    };
}

// The number is stored as std::uint32_t. The `get` branch of command_of() has to name that same
// type, since an int or std::size_t would not match the std::any.
args::ValueParser limit_parser() {
    return [](std::string_view text) -> std::expected<std::any, std::string> {
        auto limit = limit_from_arg(text);
        if (!limit)
            return std::unexpected(std::move(limit.error()));
        return std::any(*limit);
    };
}

// ---- shared arguments ----

constexpr std::string_view kContextHelp =
    "A context fact- eg. 'has_relation Issue:1 parent Repo:2'. To include multiple context facts, include "
    "this argument once for each fact.";

// The id doubles as the lookup key: command_of() reads the actor with the literal "actor_type:id",
// so a change here has to be made in each branch that takes an actor.
Arg actor() {
    return Arg{.id = "actor_type:id",
               .kind = ArgKind::Positional,
               .value_name = "actor_type:id",
               .required = true,
               .parser = value_parser()};
}

// With the defaults it is one required value, read through Reader::value(). `authorize-resources`
// passes (false, true) for a list that may be empty, and reads the same id through
// Reader::values().
Arg resource(bool required = true, bool multiple = false) {
    return Arg{.id = "resource_type:id",
               .kind = ArgKind::Positional,
               .value_name = "resource_type:id",
               .required = required,
               .multiple = multiple,
               .parser = value_parser()};
}

// Without a parser the action stays plain text. command_of() copies it as given, so a `String:`
// prefix is still there in the record.
Arg action() {
    return Arg{.id = "action", .kind = ArgKind::Positional, .value_name = "ACTION", .required = true};
}

// One occurrence carries one whole fact, spaces included, so the shell has to pass it as a single
// quoted word. Repeated occurrences add up to the vector that Reader::context() returns.
Arg context() {
    return Arg{.id = "context",
               .kind = ArgKind::Option,
               .short_name = 'c',
               .long_name = "context",
               .value_name = "context",
               .help = std::string(kContextHelp),
               .multiple = true,
               .parser = fact_parser()};
}

// Required although it is an option and not a positional: the local commands have no default path,
// and command_of() reads it with a required read.
Arg data_bindings() {
    return Arg{.id = "data_bindings",
               .kind = ArgKind::Option,
               .short_name = 'd',
               .long_name = "data-bindings",
               .value_name = "DATA_BINDINGS",
               .required = true};
}

// Passing required = false suits only an id that is read as an optional, as `get` does with its
// predicate. A required read of an absent id would turn into a usage error.
Arg text_positional(std::string id, std::string value_name, bool required = true) {
    return Arg{.id = std::move(id),
               .kind = ArgKind::Positional,
               .value_name = std::move(value_name),
               .required = required};
}

Arg values_positional(std::string id) {
    // The copy has to be made before the initializer below, because `id` is moved from in its
    // first member and would no longer hold the text when value_name is set.
    std::string value_name = id;
    return Arg{.id = std::move(id),
               .kind = ArgKind::Positional,
               .value_name = std::move(value_name),
               .multiple = true,
               .parser = value_parser()};
}

// The id and the long name are separate on purpose: command_of() asks for "fail_fast" while the
// user types --fail-fast.
Arg flag(std::string id, std::string long_name, std::string help = {}) {
    return Arg{.id = std::move(id),
               .kind = ArgKind::Flag,
               .long_name = std::move(long_name),
               .help = std::move(help)};
}

// This text and the two below serve both as the placeholder shown to the user and as the id under
// which the values are stored. Using the constant in declare() and in command_of() keeps the two
// in step when the wording changes.
constexpr std::string_view kFactArgs = "{_, {_, type}:{_, id}}";
constexpr std::string_view kQueryPredicate = "A rule to query. eg allow";
constexpr std::string_view kQueryArgs = "Arguments to the rule eg. Issue:1 read _";

// Names in help order.
constexpr std::array<std::string_view, 15> kNames = {
    "actions",
    "authorize",
    "authorize-local",
    "actions-local",
    "authorize-resources",
    "clear",
    "delete",
    "get",
    "inspect",
    "list",
    "list-local",
    "policy",
    "query",
    "tell",
    "test",
};

// ---- reading the matches ----

class Reader {
public:
    // Keeps a reference and no copy, so the matches have to outlive the reader. command_of() makes
    // it on the stack and returns records that own their data.
    explicit Reader(const Matches& m) : m_(m) {}

    // A null pointer means that no Value is held under this id. It becomes an error text naming
    // the id, which Fields::take() can collect.
    std::expected<Value, std::string> value(std::string_view id) const {
        if (const Value* v = m_.get<Value>(id))
            return *v;
        return std::unexpected(missing(id));
    }
    // Repeated arguments have no error path: none given is a valid answer, so these results go
    // into the record without Fields::take().
    std::vector<Value> values(std::string_view id) const { return m_.get_all<Value>(id); }
    std::vector<Fact> context() const { return m_.get_all<Fact>("context"); }
    std::expected<std::string, std::string> text(std::string_view id) const { return m_.required_value(id); }
    bool flag(std::string_view id) const { return m_.flag(id); }

private:
    static std::string missing(std::string_view id) {
        return fmt::format("the following required argument was not provided: {}", id);
    }
    const Matches& m_;
};

// Collects the first failure of a chain of required reads, so that a record reads as one expression.
class Fields {
public:
    // Unwraps a required read, or notes its error and hands back a default value so that the
    // braced initializer around it can be completed. The default does not reach the caller, since
    // finish() drops the record once an error is noted.
    template <class T> T take(std::expected<T, std::string> v) {
        if (v)
            return std::move(*v);
        // Only the first error is kept. Braced initializers are evaluated left to right, so with
        // both actor and action missing the user is told about the actor.
        if (!error_)
            error_ = std::move(v.error());
        return T{};
    }
    // Its argument, with the take() calls inside, is evaluated before this body runs, so error_ is
    // complete here. The error is moved out, which makes a Fields object good for one record.
    template <class R> std::expected<OnlineCommand, std::string> finish(R record) {
        if (error_)
            return std::unexpected(std::move(*error_));
        return OnlineCommand(std::move(record));
    }

private:
    std::optional<std::string> error_;
};

} // namespace

std::expected<Value, std::string> value_from_arg(std::string_view text) {
    // Counting comes first so that a text such as "Repo:a:b" gets this message, whatever the
    // conversion below would make of it. "Repo:1" and "_:_" have one colon, a bare word has none,
    // and these go on to from_str().
    if (std::count(text.begin(), text.end(), ':') > 1)
        return std::unexpected(std::string(kMoreThanOneColon));
    return Value::from_str(text);
}

// For "has_relation Issue:1 parent Repo:2" the predicate is "has_relation" and the arguments are
// Issue:1, the string "parent" and Repo:2. The first word that is no valid argument ends the parse
// with its own error, and the partly built fact is dropped.
std::expected<Fact, std::string> fact_from_arg(std::string_view text) {
    const std::vector<std::string_view> words = api::facts::split_words(text);
    if (words.empty())
        return std::unexpected(std::string("expected nonempty string for fact"));
    Fact fact;
    fact.predicate = std::string(words.front());
    // The subtraction cannot wrap around, because an empty word list has already returned. A
    // predicate alone reserves nothing and gives a fact without arguments.
    fact.args.reserve(words.size() - 1);
    for (std::size_t k = 1; k < words.size(); ++k) {
        auto value = value_from_arg(words[k]);
        if (!value)
            return std::unexpected(std::move(value.error()));
        fact.args.push_back(std::move(*value));
    }
    return fact;
}

// Empty text, a wrong character and a number that is too large are told apart, each with its own
// message. "" is the first case, "-1" the second and "4294967296" the third.
std::expected<std::uint32_t, std::string> limit_from_arg(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("cannot parse integer from empty string"));
    // std::from_chars does not accept a leading plus sign, so one is taken off here: "+5" gives 5.
    // A second one stays and fails the digit check, and a lone "+" leaves nothing and fails there
    // too.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(std::string("invalid digit found in string"));
    // After the digit check the remaining failure is the range: 4294967295 is accepted and
    // 4294967296 gives result_out_of_range. Leading zeros do no harm, so "007" is 7.
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range || end != digits.data() + digits.size())
        return std::unexpected(std::string("number too large to fit in target type"));
    return n;
}

// The match is case-sensitive and one prefix is removed: "String:String:x" becomes "String:x", and
// "String:" alone becomes empty.
std::string strip_string_type_prefix(std::string action) {
    constexpr std::string_view kPrefix = "String:";
    if (action.starts_with(kPrefix))
        action.erase(0, kPrefix.size());
    return action;
}

// A subcommand has to appear in three places under the same name: here, in kNames and as a branch
// of command_of(). The argument ids are tied in the same way, since command_of() looks them up as
// strings and the compiler checks none of them.
void declare(args::Command& root) {
    auto command = [](std::string_view name, std::string about) {
        return Command{.name = std::string(name), .about = std::move(about)};
    };
    root.subcommand(command("actions", "list the actions that the `actor` can perform on the `resource`")
                        .arg(actor())
                        .arg(resource())
                        .arg(context()));
    // `fail_on_deny` names an environment variable next to its long option, which is why it is
    // written out and does not use flag().
    root.subcommand(command("authorize", "check if `actor` can perform `action` on `resource`")
                        .arg(actor())
                        .arg(action())
                        .arg(resource())
                        .arg(context())
                        .arg(Arg{.id = "fail_on_deny",
                                 .kind = ArgKind::Flag,
                                 .long_name = "fail-on-deny",
                                 .env = "VEK_CLI_FAIL_ON_DENY"}));
    root.subcommand(command("authorize-local", "Check a permission with distributed data")
                        .arg(actor())
                        .arg(action())
                        .arg(resource())
                        .arg(data_bindings())
                        .arg(context()));
    root.subcommand(command("actions-local", "Check a permission with distributed data")
                        .arg(actor())
                        .arg(resource())
                        .arg(data_bindings())
                        .arg(context()));
    // The list of resources is the last positional, since a repeated positional takes the words
    // that follow it.
    root.subcommand(
        command("authorize-resources", "list subset of `resources` that the `actor` can perform `action` on")
            .arg(actor())
            .arg(action())
            .arg(resource(false, true))
            .arg(context()));
    // The flag is not marked as required, so `clear` without --confirm still parses. The record
    // carries the answer as a bool for the code that runs the command.
    root.subcommand(
        command("clear", "WARNING: clears all data from the Vek service").arg(flag("confirm", "confirm")));
    root.subcommand(command("delete", "delete fact from a running Vek service")
                        .arg(text_positional("predicate", "predicate"))
                        .arg(values_positional(std::string(kFactArgs))));
    // The predicate may be left out here, unlike in `delete`, and so may the limit. The record
    // keeps both as optionals, so "not given" stays different from an empty text or a zero.
    root.subcommand(command("get", "retrieve facts from a running Vek service")
                        .arg(text_positional("{_, predicate}", "{_, predicate}", false))
                        .arg(values_positional(std::string(kFactArgs)))
                        .arg(Arg{.id = "limit",
                                 .kind = ArgKind::Option,
                                 .long_name = "limit",
                                 .value_name = "LIMIT",
                                 .parser = limit_parser()}));
    // The default "_" is the wildcard text of value_from_arg(), which lets command_of() use a
    // required read although the user may give no object.
    root.subcommand(command("inspect", "inspect the relations and roles for objects in the Vek service")
                        .arg(Arg{.id = "{_, object_type}:{_, id}",
                                 .kind = ArgKind::Positional,
                                 .value_name = "{_, object_type}:{_, id}",
                                 .default_value = std::string("_"),
                                 .parser = value_parser()}));
    root.subcommand(command("list", "list the resource IDs that the `actor` can perform `action` on")
                        .arg(actor())
                        .arg(action())
                        .arg(text_positional("resource_type", "resource_type"))
                        .arg(context()));
    // `resource_type` and `column` are plain text positionals, so they have to be given in this
    // order: type first, then column.
    root.subcommand(command("list-local", "List authorized resources with distributed data")
                        .arg(actor())
                        .arg(action())
                        .arg(text_positional("resource_type", "RESOURCE_TYPE"))
                        .arg(text_positional("column", "COLUMN"))
                        .arg(data_bindings())
                        .arg(context()));
    // Three of the arguments are written out because flag() has no place for a short name, a
    // default or a list of choices.
    root.subcommand(
        command("policy", "read or update the active policy in the Vek service")
            .arg(Arg{.id = "force",
                     .kind = ArgKind::Flag,
                     .short_name = 'f',
                     .long_name = "force",
                     .help = "ignore failing tests"})
            .arg(flag("fail_fast", "fail-fast", "stop on first test failure"))
            .arg(flag("preview", "preview",
                      "run tests and return the diff with the current policy, _without_ updating the policy"))
            .arg(Arg{.id = "preview_format",
                     .kind = ArgKind::Option,
                     .long_name = "preview-format",
                     .value_name = "PREVIEW_FORMAT",
                     .help = "output the preview diff in the given format",
                     .default_value = std::string(to_string(PreviewFormat::Pretty)),
                     .possible_values = preview_format_values()})
            .arg(Arg{.id = "files",
                     .kind = ArgKind::Positional,
                     .value_name = "FILES",
                     .help =
                         "if present, update the active policy to the given file. if multiple, concatenate "
                         "and upload",
                     .multiple = true}));
    root.subcommand(command("query", "query any predicate and list the results")
                        .arg(text_positional(std::string(kQueryPredicate), std::string(kQueryPredicate)))
                        .arg(values_positional(std::string(kQueryArgs)))
                        .arg(context()));
    root.subcommand(command("tell", "write fact to a running Vek service")
                        .arg(text_positional("predicate", "predicate"))
                        .arg(values_positional("type:id")));
    // The id here is "file", while `policy` uses "files"; command_of() reads each under its own
    // spelling. An empty list parses, and run_test() refuses it later.
    root.subcommand(
        command("test", "Run unit tests for the given policy")
            .arg(Arg{.id = "file", .kind = ArgKind::Positional, .value_name = "FILE", .multiple = true})
            .arg(flag("fail_fast", "fail-fast", "stop on first test failure"))
            .arg(
                flag("watch", "watch",
                     "watch files for changes and rerun tests if any file changes. NOTE: only supported when "
                     "running against the Vek Dev Server")));
}

bool owns(std::string_view name) {
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Builds the record whose type belongs to `name`, reading by the ids set in declare(). The records
// are aggregates filled by position, so the order of the reads has to follow the order of the
// fields in the header. Two neighbouring strings swapped by mistake would still compile.
std::expected<OnlineCommand, std::string> command_of(std::string_view name, const args::Matches& matches) {
    const Reader r(matches);
    Fields f;
    // Reads wrapped in take() are required, and a missing one fails the command. The bare ones,
    // such as context(), accept that nothing was given.
    if (name == "actions")
        return f.finish(
            Actions{f.take(r.value("actor_type:id")), f.take(r.value("resource_type:id")), r.context()});
    if (name == "authorize")
        return f.finish(Authorize{f.take(r.value("actor_type:id")), f.take(r.text("action")),
                                  f.take(r.value("resource_type:id")), r.context(), r.flag("fail_on_deny")});
    if (name == "authorize-local")
        return f.finish(AuthorizeLocal{f.take(r.value("actor_type:id")), f.take(r.text("action")),
                                       f.take(r.value("resource_type:id")), f.take(r.text("data_bindings")),
                                       r.context()});
    if (name == "actions-local")
        return f.finish(ActionsLocal{f.take(r.value("actor_type:id")), f.take(r.value("resource_type:id")),
                                     f.take(r.text("data_bindings")), r.context()});
    if (name == "authorize-resources")
        return f.finish(AuthorizeResources{f.take(r.value("actor_type:id")), f.take(r.text("action")),
                                           r.values("resource_type:id"), r.context()});
    if (name == "clear")
        return f.finish(Clear{r.flag("confirm")});
    if (name == "delete")
        return f.finish(Delete{f.take(r.text("predicate")), r.values(kFactArgs)});
    if (name == "get")
        return f.finish(Get{matches.value("{_, predicate}"), r.values(kFactArgs),
                            matches.get<std::uint32_t>("limit") != nullptr
                                ? std::optional(*matches.get<std::uint32_t>("limit"))
                                : std::nullopt});
    if (name == "inspect")
        return f.finish(Inspect{f.take(r.value("{_, object_type}:{_, id}"))});
    if (name == "list")
        return f.finish(List{f.take(r.value("actor_type:id")), f.take(r.text("action")),
                             f.take(r.text("resource_type")), r.context()});
    // Four strings stand in a row here: action, resource type, column and data bindings. Their
    // order is the one in ListLocal, and the types give no protection against mixing them up.
    if (name == "list-local")
        return f.finish(ListLocal{f.take(r.value("actor_type:id")), f.take(r.text("action")),
                                  f.take(r.text("resource_type")), f.take(r.text("column")),
                                  f.take(r.text("data_bindings")), r.context()});
    if (name == "policy") {
        Policy p{r.flag("force"), r.flag("fail_fast"), r.flag("preview"), PreviewFormat::Pretty,
                 matches.values("files")};
        // The record already holds Pretty. An absent value leaves it, and a text that names no
        // format falls back to it too, so this option adds no error of its own.
        if (auto v = matches.value("preview_format"))
            p.preview_format = preview_format_from(*v).value_or(PreviewFormat::Pretty);
        return f.finish(std::move(p));
    }
    if (name == "query")
        return f.finish(Query{f.take(r.text(kQueryPredicate)), r.values(kQueryArgs), r.context()});
    if (name == "tell")
        return f.finish(Tell{f.take(r.text("predicate")), r.values("type:id")});
    if (name == "test")
        return f.finish(Test{matches.values("file"), r.flag("fail_fast"), r.flag("watch")});
    // Reached when no branch matched. A name added to declare() and kNames but not here would end
    // up with this message.
    return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", name));
}

} // namespace cli::commands::online
