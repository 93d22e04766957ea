// Rows of a Postgres query, streamed with a binary COPY and decoded by column type.

#include <arpa/inet.h>
#include <poll.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include <fmt/core.h>
#include <libpq-fe.h>

#include "readers/readers.hpp"

namespace reconcile::readers {

namespace {

using error::ReconcileError;

// How a column's binary value is turned into text. Several types can share a form, and Unsupported
// makes decode() reject the column.
enum class Form { Text, Ltree, Bool, Float8, Oid, Int8, Float4, Int4, Int2, Uuid, Unsupported };

// Catalogue names of the built-in types a query is likely to return; other types are named as the
// server's catalogue names them.
const std::map<Oid, std::pair<Form, std::string_view>>& builtin_types() {
    // Keyed by type OID. Unsupported types are listed too, so that the error can name them without
    // a further query to the catalogue.
    static const std::map<Oid, std::pair<Form, std::string_view>> types{
        {25, {Form::Text, "Text"}},
        {1043, {Form::Text, "Varchar"}},
        {1042, {Form::Text, "Bpchar"}},
        {19, {Form::Text, "Name"}},
        {705, {Form::Text, "Unknown"}},
        {16, {Form::Bool, "Bool"}},
        {701, {Form::Float8, "Float8"}},
        {26, {Form::Oid, "Oid"}},
        {20, {Form::Int8, "Int8"}},
        {700, {Form::Float4, "Float4"}},
        {23, {Form::Int4, "Int4"}},
        {21, {Form::Int2, "Int2"}},
        {2950, {Form::Uuid, "Uuid"}},
        {1114, {Form::Unsupported, "Timestamp"}},
        {1184, {Form::Unsupported, "Timestamptz"}},
        {1082, {Form::Unsupported, "Date"}},
        {1083, {Form::Unsupported, "Time"}},
        {1266, {Form::Unsupported, "Timetz"}},
        {1186, {Form::Unsupported, "Interval"}},
        {1700, {Form::Unsupported, "Numeric"}},
        {114, {Form::Unsupported, "Json"}},
        {3802, {Form::Unsupported, "Jsonb"}},
        {17, {Form::Unsupported, "Bytea"}},
        {18, {Form::Unsupported, "Char"}},
        {869, {Form::Unsupported, "Inet"}},
        {650, {Form::Unsupported, "Cidr"}},
        {829, {Form::Unsupported, "Macaddr"}},
        {790, {Form::Unsupported, "Money"}},
        {1009, {Form::Unsupported, "TextArray"}},
        {1007, {Form::Unsupported, "Int4Array"}},
        {1016, {Form::Unsupported, "Int8Array"}},
        {1015, {Form::Unsupported, "VarcharArray"}},
        {1000, {Form::Unsupported, "BoolArray"}},
        {2951, {Form::Unsupported, "UuidArray"}},
        {142, {Form::Unsupported, "Xml"}},
        {1560, {Form::Unsupported, "Bit"}},
        {1562, {Form::Unsupported, "Varbit"}},
    };
    return types;
}

// One selected column, in query order. For a type outside the table, type_name first holds the OID
// in digits, until name_other_types() replaces it.
struct Column {
    Form form = Form::Unsupported;
    std::string type_name;
};

ReconcileError db_error(std::string message) {
    // libpq ends its messages with a newline, which would otherwise break up the text around them.
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return ReconcileError::Db{error::ClientError::from_message(std::move(message))};
}

ReconcileError conn_error(pg_conn* conn) {
    return db_error(PQerrorMessage(conn));
}

std::uint16_t be16(const char* p) {
    // Copied rather than cast, because fields in a COPY row follow each other without alignment.
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}
std::uint32_t be32(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
std::uint64_t be64(const char* p) {
    // The high word comes first: the words 1 and 2 give 4294967298.
    return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}

template <class T> void append_number(std::string& out, T value) {
    // The longest 64-bit integer takes 20 characters with its sign, so the conversion cannot run
    // out of room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// Shortest text that reads back as the same value, never with an exponent.
template <class F> void append_float(std::string& out, F value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Without an exponent the largest double needs 309 digits, and the smallest ones need over 320
    // characters of leading zeros and digits; 400 holds both with a sign.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, end);
}

// Works through the databases in order. For each, start() sets the timeout, learns the column
// types and begins a COPY; read_row() then takes one row at a time until the COPY ends. libpq
// handles one statement at a time, so each must be read to its end before the next is sent.
class PostgresRows final : public RowReader {
public:
    PostgresRows(api::types::VariableFact fact, std::vector<SqlDatabase> dbs, std::string sql,
                 Deadline deadline, std::shared_ptr<const void> keep_alive)
        : fact_(std::move(fact)), dbs_(std::move(dbs)), sql_(std::move(sql)), deadline_(deadline),
          keep_alive_(std::move(keep_alive)) {}

    ~PostgresRows() override {
        // A consumer that stopped early leaves a COPY running: stop it so that the connection is
        // ready for the next fact type.
        if (conn_ && in_copy_)
            abandon_copy();
    }

    std::expected<bool, ReconcileError> next(Row& row) override {
        deadline_.start();
        for (;;) {
            if (deadline_.passed()) {
                if (conn_ && in_copy_)
                    abandon_copy();
                return std::unexpected(deadline_.timeout_error());
            }
            if (!in_copy_) {
                if (db_index_ == dbs_.size())
                    return false;
                // The index moves on first, so a database that failed to start is not tried again
                // by a later call.
                auto started = start(dbs_[db_index_++]);
                if (!started)
                    return std::unexpected(std::move(started.error()));
                continue;
            }
            auto got = read_row(row);
            if (!got)
                return std::unexpected(std::move(got.error()));
            // False has two causes: the trailer was read and the COPY is still open, so the next
            // round reads its end, or the COPY has ended and the next round starts another
            // database.
            if (*got)
                return true;
        }
    }

private:
    // Waits until the connection has input, or the deadline passes (false).
    bool wait_readable() {
        for (;;) {
            // Without a deadline, poll waits for as long as it takes.
            int timeout_ms = -1;
            if (auto left = deadline_.remaining()) {
                if (*left <= left->zero())
                    return false;
                // Adding one rounds up, so 0.4 ms left waits 1 ms instead of spinning with a zero
                // timeout. The cap keeps the value within int: with 90 s left, poll waits 60 s and
                // the loop then computes the rest.
                timeout_ms = static_cast<int>(std::min<std::int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1, 60'000));
            }
            pollfd fd{PQsocket(conn_), POLLIN, 0};
            const int n = ::poll(&fd, 1, timeout_ms);
            if (n > 0)
                return true;
            // An interrupted or expired wait goes round again, and the deadline is looked at
            // afresh.
            if (n < 0 && errno != EINTR)
                return true; // let libpq report the socket's error
        }
    }

    // The next result of the statement sent, waiting within the deadline; nullptr at the end.
    std::expected<PGresult*, ReconcileError> get_result() {
        // PQgetResult would block while the connection is busy, out of reach of the deadline, so
        // input is awaited here first.
        while (PQisBusy(conn_)) {
            if (!wait_readable()) {
                // The results of the cancelled statement still have to be read, or the connection
                // could not take another one.
                cancel();
                drain();
                return std::unexpected(deadline_.timeout_error());
            }
            if (!PQconsumeInput(conn_))
                return std::unexpected(conn_error(conn_));
        }
        return PQgetResult(conn_);
    }

    // Reads the results of the statement sent until there are none, handing each to `f` before it is
    // freed.
    template <class F> std::expected<void, ReconcileError> each_result(F&& f) {
        for (;;) {
            auto res = get_result();
            if (!res)
                return std::unexpected(std::move(res.error()));
            if (*res == nullptr)
                return {};
            // The result is freed straight after this call, so the callback must copy whatever it
            // wants to keep.
            f(*res);
            PQclear(*res);
        }
    }

    // Reads the results of the statement sent to their end: the error of the first that failed. A
    // result with rows counts as a success only where `rows_expected`.
    std::expected<void, ReconcileError> finish(bool rows_expected) {
        std::optional<ReconcileError> failure;
        // A failure is only noted here and reading goes on, since stopping early would leave
        // results pending on the connection.
        auto read = each_result([&](PGresult* res) {
            const auto status = PQresultStatus(res);
            if (!failure && status != PGRES_COMMAND_OK && !(rows_expected && status == PGRES_TUPLES_OK))
                failure = db_error(PQresultErrorMessage(res));
        });
        if (!read)
            return read;
        if (failure)
            return std::unexpected(std::move(*failure));
        return {};
    }

    // Runs a statement to its end; the error of the first failed result.
    std::expected<void, ReconcileError> run(const std::string& statement) {
        // Uses the simple protocol, and accepts rows as success; their contents are dropped.
        if (!PQsendQuery(conn_, statement.c_str()))
            return std::unexpected(conn_error(conn_));
        return finish(true);
    }

    std::expected<void, ReconcileError> describe() {
        // Binary COPY data carries no column types, so the query is first prepared and described,
        // which yields the types without running it. The empty name is the unnamed statement,
        // which each new prepare replaces.
        if (!PQsendPrepare(conn_, "", sql_.c_str(), 0, nullptr))
            return std::unexpected(conn_error(conn_));
        // Rows are not an acceptable answer to a prepare, hence false.
        if (auto prepared = finish(false); !prepared)
            return prepared;
        if (!PQsendDescribePrepared(conn_, ""))
            return std::unexpected(conn_error(conn_));
        columns_.clear();
        std::vector<Oid> others;
        std::optional<ReconcileError> failure;
        auto read = each_result([&](PGresult* res) {
            if (failure)
                return;
            if (PQresultStatus(res) != PGRES_COMMAND_OK) {
                failure = db_error(PQresultErrorMessage(res));
                return;
            }
            for (int i = 0; i < PQnfields(res); ++i) {
                const Oid oid = PQftype(res, i);
                Column c;
                if (auto it = builtin_types().find(oid); it != builtin_types().end()) {
                    c.form = it->second.first;
                    c.type_name = it->second.second;
                } else {
                    // The digits stand in for the name and also mark the column for
                    // name_other_types().
                    c.type_name = std::to_string(oid);
                    others.push_back(oid);
                }
                columns_.push_back(std::move(c));
            }
        });
        if (!read)
            return read;
        if (failure)
            return std::unexpected(std::move(*failure));
        // Left until the description has been read to its end, because the lookups send queries on
        // the same connection.
        if (!others.empty())
            return name_other_types();
        return {};
    }

    // Types that are not built in (extensions, enums, domains): their catalogue names decide.
    std::expected<void, ReconcileError> name_other_types() {
        // Only columns still named by digits are looked up, one query each. Built-in unsupported
        // types already have a name and are skipped.
        for (auto& c : columns_) {
            if (c.form != Form::Unsupported ||
                !std::all_of(c.type_name.begin(), c.type_name.end(), ::isdigit))
                continue;
            // Points into the column's own string, so type_name must not change before the query
            // has been sent.
            const char* param = c.type_name.c_str();
            if (!PQsendQueryParams(conn_, "SELECT typname FROM pg_catalog.pg_type WHERE oid = $1::oid", 1,
                                   nullptr, &param, nullptr, nullptr, 0))
                return std::unexpected(conn_error(conn_));
            std::string name;
            auto read = each_result([&](PGresult* res) {
                if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1)
                    name = PQgetvalue(res, 0, 0);
            });
            if (!read)
                return read;
            // citext has the same binary form as text. The three ltree types share a layout of a
            // version byte followed by text. Whatever else turns up here stays Unsupported.
            if (name == "citext")
                c.form = Form::Text;
            else if (name == "ltree" || name == "lquery" || name == "ltxtquery")
                c.form = Form::Ltree;
            // With no name found, the digits remain and appear in the unsupported type error.
            if (!name.empty())
                c.type_name = name;
        }
        return {};
    }

    std::expected<void, ReconcileError> start(const SqlDatabase& db) {
        if (db.connection == nullptr)
            return std::unexpected(ReconcileError::MissingDb{db.name});
        conn_ = static_cast<pg_conn*>(db.connection);
        if (auto limit = deadline_.limit()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
            // statement_timeout is in milliseconds, so the server stops the statement by itself
            // even when nobody is reading from it. It must be set before the statements it is to
            // limit.
            if (auto r = run(fmt::format("SET statement_timeout = {}", ms)); !r)
                return r;
        }
        if (auto r = describe(); !r)
            return r;
        const std::size_t expected = typed_variables(fact_);
        // The count must match exactly here, before any row is copied; decode() later relies on
        // columns_ to check and size each row.
        if (columns_.size() != expected)
            return std::unexpected(
                db_error(fmt::format("Expected the query for `{}` to select {} columns. Got {} columns",
                                     fact_.to_string(), expected, columns_.size())));
        // COPY sends each row as one message, so rows can be taken singly without holding the
        // whole result in memory. The query must be one that can stand inside the parentheses.
        if (!PQsendQuery(conn_, fmt::format("COPY ({}) TO STDOUT (FORMAT binary)", sql_).c_str()))
            return std::unexpected(conn_error(conn_));
        auto res = get_result();
        if (!res)
            return std::unexpected(std::move(res.error()));
        if (*res == nullptr)
            return std::unexpected(db_error("the server sent no answer to COPY"));
        const auto status = PQresultStatus(*res);
        // A query the server refuses shows up here as an error result. Its message is copied
        // before the result is freed, and what remains is drained.
        if (status != PGRES_COPY_OUT) {
            auto e = db_error(PQresultErrorMessage(*res));
            PQclear(*res);
            drain();
            return std::unexpected(std::move(e));
        }
        PQclear(*res);
        // Set only once the server has really begun to copy, since the destructor and next() take
        // it to mean that there is a COPY to stop.
        in_copy_ = true;
        // Every COPY begins with its own header, so the second database needs it parsed again.
        header_seen_ = false;
        return {};
    }

    // One COPY row into `row`; false at the end of this database's rows.
    std::expected<bool, ReconcileError> read_row(Row& row) {
        char* data = nullptr;
        int len;
        for (;;) {
            // The last argument asks for no blocking: 0 means that no whole row has arrived yet, a
            // positive value is the row's length, -1 is the end and -2 an error.
            len = PQgetCopyData(conn_, &data, 1);
            if (len != 0)
                break;
            if (!wait_readable()) {
                abandon_copy();
                return std::unexpected(deadline_.timeout_error());
            }
            if (!PQconsumeInput(conn_))
                return std::unexpected(conn_error(conn_));
        }
        if (len == -2) {
            in_copy_ = false;
            return std::unexpected(conn_error(conn_));
        }
        // The end of the data is not yet success. The final status follows as an ordinary result,
        // and a query that failed midway reports its error there.
        if (len == -1) {
            in_copy_ = false;
            if (auto ended = finish(false); !ended)
                return std::unexpected(std::move(ended.error()));
            return false;
        }
        // libpq allocates the buffer for each row, and it must go back through PQfreemem on every
        // path from here.
        std::unique_ptr<char, decltype(&PQfreemem)> owned(data, &PQfreemem);
        auto decoded = decode(data, static_cast<std::size_t>(len), row);
        if (!decoded) {
            // The rest of the COPY is given up, so one bad row ends the reading of this database.
            abandon_copy();
            return std::unexpected(std::move(decoded.error()));
        }
        return *decoded;
    }

    std::expected<bool, ReconcileError> decode(const char* p, std::size_t n, Row& row) {
        // The signature is 11 bytes long: the ten written here and the zero that ends the literal.
        static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
        if (!header_seen_) {
            // 19 bytes is the fixed part: 11 of signature, 4 of flags and 4 for the length of the
            // extension, which starts at offset 15.
            if (n < 19 || std::memcmp(p, kSignature, 11) != 0)
                return std::unexpected(db_error("malformed COPY data: missing header"));
            const std::uint32_t ext = be32(p + 15);
            if (n < 19 + std::size_t{ext})
                return std::unexpected(db_error("malformed COPY data: short header"));
            // The first row, or the trailer of an empty result, follows in the same buffer, so
            // decoding carries on after the header.
            p += 19 + ext;
            n -= 19 + ext;
            header_seen_ = true;
        }
        if (n < 2)
            return std::unexpected(db_error("malformed COPY data: short row"));
        // Read as signed, because the trailer is a field count of FF FF, that is -1.
        const auto count = static_cast<std::int16_t>(be16(p));
        // The COPY is left marked as running, so the next read_row() meets the end of data and
        // checks the final status.
        if (count == -1)
            return false; // the trailer; the end of data follows
        if (static_cast<std::size_t>(count) != columns_.size())
            return std::unexpected(db_error("malformed COPY data: wrong field count"));
        p += 2;
        n -= 2;
        row.resize(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            // Each field is a four-byte length and then that many bytes. The remaining size n
            // shrinks along with p, and each read is checked against it.
            if (n < 4)
                return std::unexpected(db_error("malformed COPY data: short field"));
            const auto flen = static_cast<std::int32_t>(be32(p));
            p += 4;
            n -= 4;
            const Column& col = columns_[i];
            // Tested before null, so a column of an unsupported type gives the same error whether
            // or not this row has a value in it.
            if (col.form == Form::Unsupported)
                return std::unexpected(ReconcileError::UnsupportedType{col.type_name});
            // A length of -1 marks SQL NULL, with no bytes after it.
            if (flen < 0)
                return std::unexpected(ReconcileError::Null{i});
            if (static_cast<std::size_t>(flen) > n)
                return std::unexpected(db_error("malformed COPY data: field past the row"));
            if (auto e = to_text(col.form, p, static_cast<std::size_t>(flen), row[i]); !e)
                return std::unexpected(std::move(e.error()));
            p += flen;
            n -= static_cast<std::size_t>(flen);
        }
        return true;
    }

    static std::expected<void, ReconcileError> to_text(Form form, const char* p, std::size_t n,
                                                       std::string& out) {
        // Rows are reused between calls and most forms append, so the text of the previous row
        // must go first.
        out.clear();
        auto need = [&](std::size_t size) -> std::expected<void, ReconcileError> {
            if (n != size)
                return std::unexpected(db_error("malformed COPY data: field of the wrong size"));
            return {};
        };
        switch (form) {
        case Form::Text:
            out.assign(p, n);
            return {};
        case Form::Ltree:
            // The leading byte is a format version; only version 1 is understood, and it is left
            // out of the text.
            if (n < 1 || p[0] != 1)
                return std::unexpected(db_error("malformed COPY data: unknown ltree version"));
            out.assign(p + 1, n - 1);
            return {};
        case Form::Bool:
            if (auto r = need(1); !r)
                return r;
            out = p[0] ? "true" : "false";
            return {};
        case Form::Float8: {
            if (auto r = need(8); !r)
                return r;
            const std::uint64_t bits = be64(p);
            double v;
            std::memcpy(&v, &bits, 8);
            append_float(out, v);
            return {};
        }
        case Form::Float4: {
            if (auto r = need(4); !r)
                return r;
            const std::uint32_t bits = be32(p);
            float v;
            std::memcpy(&v, &bits, 4);
            // Formatted as a float, not widened to double: 0.1 stays 0.1 instead of becoming
            // 0.10000000149011612.
            append_float(out, v);
            return {};
        }
        case Form::Oid:
            if (auto r = need(4); !r)
                return r;
            // OIDs are unsigned, so FF FF FF FF gives 4294967295 here but -1 as an Int4.
            append_number(out, be32(p));
            return {};
        case Form::Int8:
            if (auto r = need(8); !r)
                return r;
            append_number(out, static_cast<std::int64_t>(be64(p)));
            return {};
        case Form::Int4:
            if (auto r = need(4); !r)
                return r;
            append_number(out, static_cast<std::int32_t>(be32(p)));
            return {};
        case Form::Int2:
            if (auto r = need(2); !r)
                return r;
            append_number(out, static_cast<std::int16_t>(be16(p)));
            return {};
        case Form::Uuid: {
            if (auto r = need(16); !r)
                return r;
            static constexpr char kHex[] = "0123456789abcdef";
            for (std::size_t i = 0; i < 16; ++i) {
                // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12
                // digits.
                if (i == 4 || i == 6 || i == 8 || i == 10)
                    out += '-';
                const auto b = static_cast<unsigned char>(p[i]);
                out += kHex[b >> 4];
                out += kHex[b & 15];
            }
            return {};
        }
        case Form::Unsupported:
            break;
        }
        return std::unexpected(db_error("unsupported column"));
    }

    void cancel() {
        // This only asks the server to stop, over a separate connection. The statement's results,
        // often an error, still arrive and must be drained.
        if (PGcancel* c = PQgetCancel(conn_)) {
            char err[256];
            PQcancel(c, err, sizeof err);
            PQfreeCancel(c);
        }
    }

    // Reads and drops whatever the server still sends for the statement.
    void drain() {
        for (;;) {
            if (PQisBusy(conn_)) {
                pollfd fd{PQsocket(conn_), POLLIN, 0};
                // Has its own limit of 30 seconds per wait, because the reader's deadline may
                // already have passed. After that the connection is left as it is.
                if (::poll(&fd, 1, 30'000) <= 0 || !PQconsumeInput(conn_))
                    return;
                continue;
            }
            PGresult* res = PQgetResult(conn_);
            if (res == nullptr)
                return;
            // A COPY may have started just as the statement was being given up. Its data must be
            // read before PQgetResult can move on to the final status.
            const bool copy = PQresultStatus(res) == PGRES_COPY_OUT;
            PQclear(res);
            if (copy)
                drain_copy();
        }
    }

    void drain_copy() {
        for (;;) {
            char* data = nullptr;
            const int len = PQgetCopyData(conn_, &data, 1);
            if (data)
                PQfreemem(data);
            // Both the end of the data and an error stop the loop; the status is left for drain()
            // to collect.
            if (len < 0)
                return;
            if (len == 0) {
                pollfd fd{PQsocket(conn_), POLLIN, 0};
                if (::poll(&fd, 1, 30'000) <= 0 || !PQconsumeInput(conn_))
                    return;
            }
        }
    }

    // Stops the running COPY on the server and reads the connection back to idle.
    void abandon_copy() {
        // Cleared first, so neither next() nor the destructor tries to stop the same COPY again.
        in_copy_ = false;
        // Cancelling comes before draining, or every remaining row of the query would have to be
        // read.
        cancel();
        drain_copy();
        drain();
    }

    api::types::VariableFact fact_;
    std::vector<SqlDatabase> dbs_;
    std::string sql_;
    Deadline deadline_;
    std::shared_ptr<const void> keep_alive_;
    std::size_t db_index_ = 0;
    pg_conn* conn_ = nullptr;
    // Describes the current database's query only; describe() rebuilds it for each one, as type
    // OIDs of extensions can differ between databases.
    std::vector<Column> columns_;
    bool in_copy_ = false;
    bool header_seen_ = false;
};

} // namespace

// Nothing is sent to a server here; the first call of next() does that.
std::unique_ptr<RowReader> postgres_rows(api::types::VariableFact fact, std::vector<SqlDatabase> dbs,
                                         std::string sql, Deadline deadline,
                                         std::shared_ptr<const void> keep_alive) {
    return std::make_unique<PostgresRows>(std::move(fact), std::move(dbs), std::move(sql), deadline,
                                          std::move(keep_alive));
}

} // namespace reconcile::readers
