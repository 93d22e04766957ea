#pragma once

// Checks of a binding's SQL text without a database: one plain SELECT (or set operation of SELECTs)
// without ordering, paging past LIMIT, locking or data changes, no wildcard, and one column per fact
// variable. PostgreSQL's own parser decides what parses and what kind of statement it is; a pass over
// its scanner's tokens finds the clauses, the select lists and the text of each part.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.hpp"

namespace data_bindings::sql_val {

// The forbidden parts of one query node, as written (whitespace folded). Either `body` holds a data
// change, or the other five hold the node's clauses.
struct InvalidQuery {
    std::vector<std::string> order_by;
    std::optional<std::string> offset;
    std::optional<std::string> fetch;
    std::vector<std::string> locks;
    std::optional<std::string> for_clause;
    std::optional<std::string> body;

    std::string to_string() const;
    friend bool operator==(const InvalidQuery&, const InvalidQuery&) = default;
};

struct SqlRejectReason {
    enum class Kind {
        ParseError,           // text: the parser's message
        NotQuery,             // text: the statement
        NotSelect,            // text: the set expression
        InvalidQuery,         // invalid: the offending query nodes, in walk order
        Wildcard,             // text: the SELECT
        WrongNumberOfColumns, // variables, columns
        NotOneStatement,      // no statement, or several
    };
    Kind kind = Kind::ParseError;
    std::string text;
    std::vector<InvalidQuery> invalid;
    std::size_t variables = 0;
    std::size_t columns = 0;

    std::string to_string() const;
    friend bool operator==(const SqlRejectReason&, const SqlRejectReason&) = default;
};

// The text with a single trailing `;` (and the blanks around it) removed: the form in which a query
// is wrapped in a larger statement by the live checks and the sync.
std::string_view strip_trailing_semicolon(std::string_view sql);

std::expected<void, SqlRejectReason> validate_sql(const api::types::VariableFact& fact, std::string_view sql);

enum class SqlTypeCategoryKind { Numeric, Text, Boolean, Other };

struct SqlTypeCategory {
    SqlTypeCategoryKind kind = SqlTypeCategoryKind::Other;
    std::string other; // Other: the type's printed name

    // "NUMERIC", "TEXT", "BOOLEAN", or the type's own text.
    std::string to_string() const;
    friend bool operator==(const SqlTypeCategory&, const SqlTypeCategory&) = default;
    friend auto operator<=>(const SqlTypeCategory&, const SqlTypeCategory&) = default;
};

struct SqlType {
    std::string name;
    SqlTypeCategory category;

    // One data type and nothing after it; fails with the parser's message.
    static std::expected<SqlType, std::string> from_str(std::string_view text);
    friend bool operator==(const SqlType&, const SqlType&) = default;
};

} // namespace data_bindings::sql_val
