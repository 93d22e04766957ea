/*
 * Turns the structured errors of configuration, SQL checks and database access into the text a
 * user reads. Each error type holds a variant or a kind, and its to_string() picks the message by
 * visiting it; the outer types call to_string() on the ones they contain, so a fact error ends up
 * inside a configuration error, which ends up inside a list with a heading. Some messages add a
 * hint worked out from the error's own data, such as an example fact or an `sql_types` entry.
 * collect_fact_errors() flattens errors grouped by fact into the list form used here.
 */
#include "data_bindings/errors.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace data_bindings::errors {

namespace {

// Joins several lambdas into one visitor: the using-declaration brings every base's call operator
// into one overload set, without which the call would be ambiguous. std::visit then fails to
// compile if an alternative has no lambda that accepts it, so a new error type can't be forgotten
// here.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

// A text in double quotes with backslash escapes, as debug output writes it.
std::string debug_quoted(std::string_view s) {
    // Borrows the quoting done by YamlValue's unexpected() and cuts off the first seven characters
    // of its text. The cut is by position, so a change to the wording in front of the quoted part
    // there has to be matched here.
    return ::docuql::YamlValue::string(std::string(s)).unexpected().substr(7);
}

constexpr std::string_view kRule = "===================";

} // namespace

std::string FactConfigErrorVariant::to_string() const {
    return std::visit(
        overloaded{
            [](const FreeVariable&) { return std::string("Fact contains untyped variables"); },
            [](const WrongNumberOfFields& e) {
                // The closing bracket is in the format string below. Fields `a` and `b` give ["a",
                // "b"], and no fields give [].
                std::string list = "[";
                for (std::size_t i = 0; i < e.fields.size(); ++i)
                    list += std::string(i ? ", " : "") + debug_quoted(e.fields[i]);
                return fmt::format("Wrong number of fields: {}]", list);
            },
            [](const InvalidSql& e) { return fmt::format("Invalid sql: {}", e.reason.to_string()); },
            [](const UndefinedDb& e) {
                return fmt::format("Fact refers to db \"{}\", which does not exist in the db list", e.name);
            },
            [](const MissingDb&) {
                return std::string("Fact is missing a `db` field, which is required for Vek Sync");
            },
            [](const DuplicateDb& e) {
                return fmt::format("Fact refers to db \"{}\" multiple times", e.name);
            },
            [](const DisallowedPipelineOperator& e) {
                return fmt::format("Found disallowed pipeline operator in aggregation: {}",
                                   debug_quoted(e.op));
            },
            [](const CsvFileError& e) {
                return fmt::format("Error in csv source validation for file at {}: {}", e.path, e.reason);
            },
            [](const DocuQLParseError& e) { return fmt::format("Error in DocuQL parsing: {}", e.message); },
            [](const DocuQLValidationError& e) {
                return fmt::format("Error in DocuQL validation: {}", e.error.to_string());
            },
        },
        value);
}

std::string FactConfigError::to_string() const {
    std::string text = error.to_string();
    // The hint is added only when the query's columns were counted against a fact with no
    // variables at all. With one or more variables the count in the message stands alone.
    if (const auto* sql = std::get_if<FactConfigErrorVariant::InvalidSql>(&error.value);
        sql && sql->reason.kind == sql_val::SqlRejectReason::Kind::WrongNumberOfColumns &&
        sql->reason.variables == 0) {
        // Works on a copy, because the fact as configured is still printed in the first line of
        // the result.
        api::facts::Fact example = fact;
        // Pointers into example.args, so that reordering them leaves the order of the fact's
        // arguments alone. They stay valid because args is not resized after this.
        std::vector<api::Value*> with_id;
        for (api::Value& v : example.args)
            if (v.id)
                with_id.push_back(&v);
        // Moves arguments of type String to the back and keeps the order within both groups. An
        // argument without a type counts as not String.
        std::stable_partition(with_id.begin(), with_id.end(),
                              [](const api::Value* v) { return !(v->type && *v->type == "String"); });
        // Clears as many ids as the query has columns, but no more than there are. For a fact with
        // args String "a" and Integer 1 and a query with one column, n is 1 and the Integer is the
        // one shown as a variable.
        const std::size_t n = std::min(sql->reason.columns, with_id.size());
        for (std::size_t i = 0; i < n; ++i)
            with_id[i]->id.reset();
        text += "\nHINT: fact contains no variables. Use `_` to specify a variable.\n";
        text += fmt::format("  eg: {}", example.to_string());
    }
    return fmt::format("fact: {}\n{}", fact.to_string(), text);
}

std::string ConfigError::to_string() const {
    return std::visit(
        overloaded{
            [](const FactParse& e) {
                return fmt::format("Could not parse {} as a fact: {}", e.key, e.reason);
            },
            [](const OverlappingFacts&) {
                return std::string("Config contains variable facts which are not mutually exclusive");
            },
            [](const InvalidSqlType& e) {
                return fmt::format("invalid sql type: {} (for key {})", e.sql_type, e.zarn_type);
            },
            [](const FactConfiguration& e) {
                std::string text = "Errors in fact configuration:\n";
                for (const FactConfigError& error : e.errors)
                    text += fmt::format("{}\n{}\n{}", kRule, error.to_string(), kRule);
                return text;
            },
            [](const UnsupportedSourceError& e) { return fmt::format("unsupported `source`: {}", e.source); },
            [](const Serialization& e) {
                return fmt::format("Config could not be deserialized: {}", e.error.text);
            },
            [](const InvalidValue& e) {
                return fmt::format("invalid value for field `{}`: {}", e.field, e.value);
            },
            [](const CollectionParse&) { return std::string("invalid collection field definitions"); },
        },
        value);
}

std::string DatabaseError::to_string() const {
    // Only Kind::Other gets the prefix; for the other kinds the text is already the whole message.
    return kind == Kind::Other ? fmt::format("Database error: {}", text) : text;
}

namespace {

// Writes the hint as an indented `type: category` line, in the form of an entry under `sql_types`.
void set_type_hint(std::string& out, const std::string& zarn_type, const std::string& category) {
    out += fmt::format("\nHINT: Set the configured type in `sql_types` to {}\n", category);
    out += fmt::format("    {}: {}\n", zarn_type, category);
}

} // namespace

std::string QueryValidationError::to_string() const {
    return std::visit(
        overloaded{
            [](const Database& e) {
                // The fact is optional: without one, the database error stands alone on its line.
                std::string out = e.error.to_string() + "\n";
                if (e.fact)
                    out += fmt::format("  when running the query associated with {}\n", e.fact->to_string());
                return out;
            },
            [](const IncorrectBuiltinType& e) {
                std::string out = fmt::format("incorrect SQL type for builtin Zarn type {}:\n", e.zarn_type);
                for (const Observed& o : e.observed)
                    out += fmt::format("  {} returned from query associated with {}\n",
                                       o.category.to_string(), o.fact.to_string());
                return out;
            },
            [](const InconsistentSqlTypes& e) {
                std::string out;
                // One observed type and nothing configured is no conflict, just a missing entry,
                // so it gets its own message and returns early.
                if (!e.configured && e.observed.size() == 1) {
                    out = fmt::format("missing configured SQL type for Zarn type {}.\n", e.zarn_type);
                    set_type_hint(out, e.zarn_type, e.observed.front().category.to_string());
                    return out;
                }
                out = fmt::format("multiple SQL types found for Zarn type {}:\n", e.zarn_type);
                if (e.configured)
                    out += fmt::format("  {} configured in `sql_types`\n", *e.configured);
                for (const Observed& o : e.observed)
                    out += fmt::format("  {} returned from query associated with {}\n",
                                       o.category.to_string(), o.fact.to_string());
                // Reached with a configured type, since the case without one has returned above.
                // The configured and the observed type disagree, and the hint proposes the
                // observed one. With several observed types no single entry could fit them all, so
                // the advice is to cast the columns.
                if (e.observed.size() == 1) {
                    set_type_hint(out, e.zarn_type, e.observed.front().category.to_string());
                } else {
                    out += fmt::format("\nHINT: All SQL types must match for Zarn type {}.\n", e.zarn_type);
                    out += "      You may need to cast your queries' columns into a common type.\n";
                }
                return out;
            },
        },
        value);
}

std::string InvalidConnectionString::to_string() const {
    // Any reason but NotPresent is reported as text that is not unicode.
    return fmt::format("could not parse `{}` from environment: {}", connection_string,
                       reason == Reason::NotPresent ? "environment variable not found" : "not unicode");
}

std::string DataBindingErrors::to_string() const {
    std::string out = "Data Bindings Configuration Errors:\n";
    for (const ConfigError& e : errors)
        out += e.to_string() + "\n";
    return out;
}

std::string ConfigFileErrors::to_string() const {
    std::string out = "Configuration Errors:\n";
    for (const ConfigError& e : errors)
        out += e.to_string() + "\n";
    return out;
}

std::string SourceErrors::to_string() const {
    std::string out;
    for (const std::string& e : errors)
        out += e + "\n";
    return out;
}

// Gives one FactConfigError for each variant, in the order of the input; a fact with an empty
// variant list adds nothing. The pairs are taken by value so that the variants can be moved out,
// while the fact is converted anew for each error because several errors may share it.
std::vector<FactConfigError> collect_fact_errors(
    std::vector<std::pair<api::types::VariableFact, std::vector<FactConfigErrorVariant>>> pairs) {
    std::vector<FactConfigError> out;
    for (auto& [fact, variants] : pairs)
        for (FactConfigErrorVariant& v : variants)
            out.push_back(FactConfigError{api::types::to_fact(fact), std::move(v)});
    return out;
}

} // namespace data_bindings::errors
