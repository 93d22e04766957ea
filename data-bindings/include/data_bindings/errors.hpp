/*
 * Models each failure as a plain value that `to_string` turns into text. Types with several causes
 * hold a variant of small structs, so callers can tell causes apart without parsing messages. The
 * errors nest: `collect_fact_errors` flattens the lists kept per binding into FactConfigError
 * values, a ConfigError can carry a list of those, and DataBindingErrors and ConfigFileErrors each
 * gather several ConfigErrors.
 */
#pragma once

// The errors of reading, converting and checking a data-binding configuration, with their display texts.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/facts.hpp"
#include "api/types.hpp"
#include "data_bindings/sql_val.hpp"
#include "docuql/docuql.hpp"

namespace data_bindings::errors {

// The YAML reader's error text.
struct SerializationError {
    std::string text;
    friend bool operator==(const SerializationError&, const SerializationError&) = default;
};

struct FactConfigErrorVariant {
    struct FreeVariable {};
    struct WrongNumberOfFields {
        std::vector<std::string> fields;
    };
    struct InvalidSql {
        sql_val::SqlRejectReason reason;
    };
    struct UndefinedDb {
        std::string name;
    };
    struct MissingDb {};
    struct DuplicateDb {
        std::string name;
    };
    struct DisallowedPipelineOperator {
        std::string op;
    };
    struct CsvFileError {
        std::string reason;
        std::string path;
    };
    struct DocuQLParseError {
        std::string message;
    };
    struct DocuQLValidationError {
        ::docuql::DocuQLError error;
    };
    // The first alternative is the default, so a value that nobody sets reads as FreeVariable, a
    // real error; set it explicitly.
    std::variant<FreeVariable, WrongNumberOfFields, InvalidSql, UndefinedDb, MissingDb, DuplicateDb,
                 DisallowedPipelineOperator, CsvFileError, DocuQLParseError, DocuQLValidationError>
        value;

    std::string to_string() const;
};

// One problem of one binding: bindings with two and one problems give three of these, the first
// two with the same fact. `collect_fact_errors` takes VariableFact patterns, so it also has to
// turn each into the Fact kept here.
struct FactConfigError {
    api::facts::Fact fact;
    FactConfigErrorVariant error;

    // "fact: {}\n{}", with the example fact of a query without variables.
    std::string to_string() const;
};

struct ConfigError {
    struct FactParse {
        std::string key;
        std::string reason;
    };
    struct OverlappingFacts {};
    struct InvalidSqlType {
        std::string zarn_type;
        std::string sql_type;
    };
    struct FactConfiguration {
        std::vector<FactConfigError> errors;
    };
    struct UnsupportedSourceError {
        std::string source;
    };
    struct Serialization {
        SerializationError error;
    };
    struct InvalidValue {
        std::string field; // "version" or "source"
        std::string value;
    };
    struct CollectionParse {
        std::size_t count = 0; // the refused field texts; not printed
    };
    std::variant<FactParse, OverlappingFacts, InvalidSqlType, FactConfiguration, UnsupportedSourceError,
                 Serialization, InvalidValue, CollectionParse>
        value;

    std::string to_string() const;
};

// A live database's error, already in its display form ("Postgres error: {} (code: {})", the MySQL
// client's text, or "Database error: {}").
struct DatabaseError {
    enum class Kind { Postgres, Mysql, Other };
    Kind kind = Kind::Other;
    std::string text;
    std::string to_string() const;
};

struct QueryValidationError {
    struct Observed {
        sql_val::SqlTypeCategory category;
        api::types::VariableFact fact;
    };
    struct Database {
        // May be empty, so check it before use.
        std::optional<api::types::VariableFact> fact;
        DatabaseError error;
    };
    struct IncorrectBuiltinType {
        std::string zarn_type;
        std::vector<Observed> observed;
    };
    struct InconsistentSqlTypes {
        std::vector<Observed> observed;
        std::string zarn_type;
        std::optional<std::string> configured;
    };
    std::variant<Database, IncorrectBuiltinType, InconsistentSqlTypes> value;

    std::string to_string() const;
};

// The failure of `bind_env_vars`, which replaces a connection string such as `$DB_URL` by the
// value of that environment variable. The reason tells a variable that is not set from one whose
// value is not Unicode.
struct InvalidConnectionString {
    enum class Reason { NotPresent, NotUnicode };
    std::string connection_string;
    Reason reason = Reason::NotPresent;
    std::string to_string() const;
};

struct DataBindingErrors {
    std::vector<ConfigError> errors;
    std::string to_string() const;
};

// Has the same members as DataBindingErrors but is a type of its own, so the variant in
// DataBindingError can tell the two apart; `read_and_convert` reports with this one.
struct ConfigFileErrors {
    std::vector<ConfigError> errors;
    std::string to_string() const;
};

// Holds finished messages rather than structured causes: `check_builtin_types` gives one for each
// offending key, so two builtin names in `sql_types` make two entries.
struct SourceErrors {
    std::vector<std::string> errors;
    std::string to_string() const;
};

// Spreads per-binding error lists into single errors, in order.
std::vector<FactConfigError> collect_fact_errors(
    std::vector<std::pair<api::types::VariableFact, std::vector<FactConfigErrorVariant>>> pairs);

} // namespace data_bindings::errors
