#pragma once

// The error of the sync run's source side: database connections and the readers of every source kind.
// Its display text is what users see in messages; its debug form is what the sync driver's failure
// report carries.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace reconcile::error {

// An error of a database or certificate client, kept as the texts it gave: its message, and its
// diagnostic form (the message in quoted form when the client offers none).
struct ClientError {
    std::string message;
    std::string debug;

    static ClientError from_message(std::string message);
    friend bool operator==(const ClientError&, const ClientError&) = default;
};

// An operating-system error: its number (0 when it has none) and message.
struct OsError {
    int code = 0;
    std::string message;

    friend bool operator==(const OsError&, const OsError&) = default;
};

class ReconcileError {
public:
    // The Postgres client failed.
    struct Db {
        ClientError error;
        friend bool operator==(const Db&, const Db&) = default;
    };
    // The MySQL client failed; only its message is kept.
    struct MySQL {
        std::string message;
        friend bool operator==(const MySQL&, const MySQL&) = default;
    };
    // A NULL where a value was needed, in the column with this 0-based index.
    struct Null {
        std::size_t column = 0;
        friend bool operator==(const Null&, const Null&) = default;
    };
    // A Postgres column type without a text conversion, by its name.
    struct UnsupportedType {
        std::string type_name;
        friend bool operator==(const UnsupportedType&, const UnsupportedType&) = default;
    };
    // Reading a file failed.
    struct Io {
        OsError error;
        std::string path;
        friend bool operator==(const Io&, const Io&) = default;
    };
    // A query names a database that has no client.
    struct MissingDb {
        std::string name;
        friend bool operator==(const MissingDb&, const MissingDb&) = default;
    };
    struct UnsupportedSource {
        std::string text;
        friend bool operator==(const UnsupportedSource&, const UnsupportedSource&) = default;
    };
    struct InvalidDbReference {
        std::string text;
        friend bool operator==(const InvalidDbReference&, const InvalidDbReference&) = default;
    };
    struct InvalidConnectionString {
        std::string text;
        friend bool operator==(const InvalidConnectionString&, const InvalidConnectionString&) = default;
    };
    struct InvalidFieldSpecifier {
        std::string text;
        friend bool operator==(const InvalidFieldSpecifier&, const InvalidFieldSpecifier&) = default;
    };
    struct MongoDB {
        std::string text;
        friend bool operator==(const MongoDB&, const MongoDB&) = default;
    };
    struct Csv {
        std::string text;
        friend bool operator==(const Csv&, const Csv&) = default;
    };
    // Loading the system's trusted root certificates failed, with these errors.
    struct NativeCerts {
        std::vector<ClientError> errors;
        friend bool operator==(const NativeCerts&, const NativeCerts&) = default;
    };
    // A query ran longer than the run's time limit.
    struct QueryTimeout {
        std::chrono::nanoseconds limit{0};
        friend bool operator==(const QueryTimeout&, const QueryTimeout&) = default;
    };

    // In declaration order; the names are shown by the debug form.
    enum class Kind {
        Db,
        MySQL,
        Null,
        UnsupportedType,
        Io,
        MissingDb,
        UnsupportedSource,
        InvalidDbReference,
        InvalidConnectionString,
        InvalidFieldSpecifier,
        MongoDB,
        Csv,
        NativeCerts,
        QueryTimeout,
    };
    using Variant =
        std::variant<Db, MySQL, Null, UnsupportedType, Io, MissingDb, UnsupportedSource, InvalidDbReference,
                     InvalidConnectionString, InvalidFieldSpecifier, MongoDB, Csv, NativeCerts, QueryTimeout>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> ReconcileError(V&& v) : value_(std::forward<V>(v)) {}

    // A MySQL client error becomes `MySQL` with its message; the error value itself is not kept.
    static ReconcileError from_mysql(std::string message) { return MySQL{std::move(message)}; }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& value() const { return value_; }

    // "Reconcile Error: " and the variant's text.
    std::string to_string() const;

    friend bool operator==(const ReconcileError&, const ReconcileError&) = default;

private:
    Variant value_;
};

std::string_view to_string(ReconcileError::Kind kind);

// The duration's short form: "30s", "1.5s", "250ms", "0ns".
std::string short_duration(std::chrono::nanoseconds d);

// The debug form: the variant's name and its values in parentheses, e.g. `Null(2)`,
// `MissingDb("main")`, `Io("/etc/ca.pem", Os { code: 2, message: "No such file or directory" })`.
void write_debug(std::string& out, const ReconcileError& e);
std::string debug_string(const ReconcileError& e);

} // namespace reconcile::error
