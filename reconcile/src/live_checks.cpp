/*
 * Checks that the columns a fact's query returns have the types its arguments declare.
 * validate_queries picks the backend, whose function opens one connection, asks the probes for
 * column types and feeds them to an ObservedSqlTypes, which groups them by Zarn type across all
 * facts. The comparison waits until the loop is over, because a type used by several facts must
 * map to the same category in each of them. A failed connect ends the run at once; a failed query
 * or an unreadable type is noted and the loop goes on, so one run can report many problems.
 */
#include "reconcile/live_checks.hpp"

#include "reconcile/probes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace reconcile::live_checks {

namespace {

using api::types::Variable;
using api::types::VariableFact;
using data_bindings::errors::DatabaseError;
using data_bindings::errors::QueryValidationError;
using data_bindings::sql_val::SqlType;
using data_bindings::sql_val::SqlTypeCategory;
using data_bindings::sql_val::SqlTypeCategoryKind;

// Merges several lambdas into one visitor whose call operators overload each other, for std::visit
// in validate_queries.
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
// Lets `overloaded{...}` deduce its base types from the lambdas, whose types cannot be written
// out.
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;

// Maps the probe's error kind to the public one and keeps its text unchanged. Other leaves the
// switch by `break` and shares the final return with a value outside the enum.
DatabaseError database_error(const probes::ProbeError& e) {
    switch (e.kind) {
    case probes::ProbeError::Kind::Postgres:
        return {DatabaseError::Kind::Postgres, e.text};
    case probes::ProbeError::Kind::Mysql:
        return {DatabaseError::Kind::Mysql, e.text};
    case probes::ProbeError::Kind::Other:
        break;
    }
    return {DatabaseError::Kind::Other, e.text};
}

// `fact` is nullopt when the failure belongs to no single fact, as with a failed connect.
QueryValidationError database_failure(std::optional<VariableFact> fact, DatabaseError error) {
    return {QueryValidationError::Database{std::move(fact), std::move(error)}};
}

// The category a built-in Zarn type must have in the database. nullopt marks a custom type, whose
// expected category can come only from the configured sql_types.
std::optional<SqlTypeCategoryKind> builtin_category(std::string_view zarn_type) {
    if (zarn_type == "String")
        return SqlTypeCategoryKind::Text;
    if (zarn_type == "Integer")
        return SqlTypeCategoryKind::Numeric;
    if (zarn_type == "Boolean")
        return SqlTypeCategoryKind::Boolean;
    return std::nullopt;
}

// The Zarn type names of the typed variables of `fact`, in argument order.
std::vector<std::string> typed_variables(const VariableFact& fact) {
    // Arguments without a type are dropped, so positions here count typed variables and not
    // arguments: for a String, an untyped argument and an Integer the result is {"String",
    // "Integer"}, and the Integer has index 1.
    std::vector<std::string> out;
    for (const Variable& v : fact.args)
        if (const auto* typed = std::get_if<Variable::Typed>(&v.value))
            out.push_back(typed->type);
    return out;
}

// Database errors first, in fact order, then the type errors.
std::expected<void, QueryValidationErrors> finish(QueryValidationErrors errors,
                                                  const ObservedSqlTypes& observed) {
    // compare() runs even when queries failed, so types learned from the facts that did work are
    // still checked.
    auto type_errors = observed.compare();
    errors.insert(errors.end(), std::make_move_iterator(type_errors.begin()),
                  std::make_move_iterator(type_errors.end()));
    if (errors.empty())
        return {};
    return std::unexpected(std::move(errors));
}

} // namespace

// Notes that a column of `zarn_type` had `category` in the query of `fact`. Entries are kept in a
// vector in order of first use, which makes the order of the reported errors follow the order of
// the facts.
void ObservedSqlTypes::record(const std::string& zarn_type, const SqlTypeCategory& category,
                              const VariableFact& fact) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.zarn_type == zarn_type; });
    if (it == entries_.end()) {
        // The configured type is looked up once, when the entry is made. It stays nullopt for a
        // type missing from sql_types; compare() then treats a custom type as an error.
        const auto configured = sql_types_.find(zarn_type);
        entries_.push_back(
            {zarn_type,
             configured == sql_types_.end() ? std::nullopt : std::optional<SqlType>(configured->second),
             {}});
        it = std::prev(entries_.end());
    }
    // Each category is stored once, with the first fact that showed it. If three facts give Text,
    // Text and Numeric for one type, two observations remain. compare() relies on this: more than
    // one observation means the categories differ.
    const bool seen =
        std::any_of(it->observed.begin(), it->observed.end(),
                    [&](const QueryValidationError::Observed& o) { return o.category == category; });
    if (!seen)
        it->observed.push_back({category, fact});
}

// Gives at most one error per Zarn type. record() adds an observation whenever it makes an entry,
// so no entry reaches this loop without one.
QueryValidationErrors ObservedSqlTypes::compare() const {
    QueryValidationErrors errors;
    for (const Entry& e : entries_) {
        // A built-in category wins over a configured one, so an entry for "String" in sql_types
        // does not change what is expected of String.
        const auto builtin = builtin_category(e.zarn_type);
        std::optional<SqlTypeCategory> expected;
        if (builtin)
            expected = SqlTypeCategory{*builtin, {}};
        else if (e.configured)
            expected = e.configured->category;
        // The one way to pass: an expected category exists, a single category was seen, and the
        // two agree. A custom type without configuration has no expected category and is reported
        // even when its columns all agree.
        if (expected && e.observed.size() == 1 && e.observed.front().category == *expected)
            continue;
        if (builtin) {
            // Lists just the categories that disagree. For String seen as Text and as Numeric,
            // only the Numeric observation is reported.
            QueryValidationError::IncorrectBuiltinType error{e.zarn_type, {}};
            for (const auto& o : e.observed)
                if (o.category != *expected)
                    error.observed.push_back(o);
            errors.push_back({std::move(error)});
        } else {
            // For a custom type all observations are listed, the matching one too, since the
            // reader has to see which facts disagree. The name is nullopt when the type is not
            // configured.
            errors.push_back({QueryValidationError::InconsistentSqlTypes{
                e.observed, e.zarn_type, e.configured ? std::optional(e.configured->name) : std::nullopt}});
        }
    }
    return errors;
}

std::expected<void, QueryValidationErrors>
validate_postgres_queries(const data_bindings::validated::postgres::DataBindingConfig& config,
                          std::string_view connection_string) {
    // `connected` owns the connection that the probes borrow through get(), so it has to live
    // until the loop ends.
    auto connected = probes::connect_postgres(connection_string);
    if (!connected)
        return std::unexpected(
            QueryValidationErrors{database_failure(std::nullopt, database_error(connected.error()))});
    QueryValidationErrors errors;
    ObservedSqlTypes observed(config.sql_types);
    for (const auto& [fact, binding] : config.facts) {
        const auto variables = typed_variables(fact);
        // A fact without typed variables has no column type to learn.
        if (variables.empty())
            continue;
        const auto sql = data_bindings::sql_val::strip_trailing_semicolon(binding.query());
        // The number of typed variables goes along with the query, since that many column types
        // are read from the result below.
        auto types = probes::postgres_column_types(connected->connection.get(), sql, variables.size());
        if (!types) {
            errors.push_back(database_failure(fact, database_error(types.error())));
            continue;
        }
        // Column i is matched with typed variable i. An unreadable type skips that column alone;
        // the fact's other columns are still recorded.
        for (std::size_t i = 0; i < variables.size(); ++i) {
            auto type = SqlType::from_str((*types)[i]);
            if (!type) {
                errors.push_back(database_failure(
                    fact, {DatabaseError::Kind::Other,
                           fmt::format("sql type was not parseable: {}: {}", (*types)[i], type.error())}));
                continue;
            }
            observed.record(variables[i], type->category, fact);
        }
    }
    return finish(std::move(errors), observed);
}

std::expected<void, QueryValidationErrors>
validate_mysql_queries(const data_bindings::validated::mysql::DataBindingConfig& config,
                       std::string_view connection_string) {
    auto connected = probes::connect_mysql(connection_string);
    if (!connected)
        return std::unexpected(
            QueryValidationErrors{database_failure(std::nullopt, database_error(connected.error()))});
    QueryValidationErrors errors;
    ObservedSqlTypes observed(config.sql_types);
    for (const auto& [fact, binding] : config.facts) {
        const auto variables = typed_variables(fact);
        if (variables.empty())
            continue;
        const auto sql = data_bindings::sql_val::strip_trailing_semicolon(binding.query());
        auto codes = probes::mysql_column_types(connected->connection.get(), sql);
        if (!codes) {
            errors.push_back(database_failure(fact, database_error(codes.error())));
            continue;
        }
        // Stops at the shorter of the two lists, so a query with fewer columns than typed
        // variables is not read past its end.
        for (std::size_t i = 0; i < variables.size() && i < codes->size(); ++i) {
            // The numeric column code is first turned into a type word, so that MySQL columns go
            // through the same parser and end up in the same categories as Postgres ones.
            auto type = SqlType::from_str(probes::mysql_category_word((*codes)[i]));
            if (!type) {
                errors.push_back(database_failure(
                    fact, {DatabaseError::Kind::Other, "sql type was not parseable: " + type.error()}));
                continue;
            }
            observed.record(variables[i], type->category, fact);
        }
    }
    return finish(std::move(errors), observed);
}

std::expected<void, QueryValidationErrors> validate_queries(const data_bindings::DataBindingConfig& config,
                                                            std::string_view connection_string) {
    // The generic lambda takes every other kind of binding and reports success without connecting.
    // It cannot take over the two SQL cases, because a non-template overload wins over an equally
    // good template.
    return std::visit(overloaded{
                          [&](const data_bindings::validated::postgres::DataBindingConfig& c) {
                              return validate_postgres_queries(c, connection_string);
                          },
                          [&](const data_bindings::validated::mysql::DataBindingConfig& c) {
                              return validate_mysql_queries(c, connection_string);
                          },
                          [](const auto&) -> std::expected<void, QueryValidationErrors> { return {}; },
                      },
                      config.value);
}

} // namespace reconcile::live_checks
