// Rows of a MySQL query, streamed row by row over the text protocol.

#include <fmt/core.h>
#include <mysql.h>

#include "log.hpp"
#include "readers/readers.hpp"

namespace reconcile::readers {

namespace {

using error::ReconcileError;

// Where the first invalid UTF-8 sequence begins, or nothing.
std::optional<std::size_t> invalid_utf8_at(const unsigned char* s, std::size_t n) {
    // Walks one sequence at a time: the lead byte gives the length (0 for a byte that cannot
    // lead), then the following bytes are checked. For the bytes 41 C3 28 the first passes as
    // ASCII, C3 asks for two bytes, 28 is no continuation byte, and the result is 1.
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        // The length test runs first, so the loops below cannot read past n. Leads C0 and C1 could
        // only encode ASCII in an overlong form, and leads above F4 lie beyond U+10FFFF.
        if (len == 0 || i + len > n || (len == 2 && c < 0xC2) || (len == 4 && c > 0xF4))
            return i;
        for (std::size_t k = 1; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
        // A second byte below A0 after E0 is an overlong form; one from A0 up after ED encodes a
        // UTF-16 surrogate.
        if (len == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0)))
            return i;
        // After F0 a second byte below 90 is overlong; after F4 one from 90 up passes U+10FFFF.
        if (len == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90)))
            return i;
        i += len;
    }
    return std::nullopt;
}

// Moves through the databases in order with at most one result open. next() alternates between
// start(), which opens a result, and fetching from it until it is used up.
class MysqlRows final : public RowReader {
public:
    MysqlRows(api::types::VariableFact fact, std::vector<SqlDatabase> dbs, std::string sql, Deadline deadline,
              std::shared_ptr<const void> keep_alive)
        : fact_(std::move(fact)), dbs_(std::move(dbs)), sql_(std::move(sql)), deadline_(deadline),
          keep_alive_(std::move(keep_alive)) {}

    // Runs before the members are destroyed, so keep_alive_ still holds its object while the rest
    // of the result is read.
    ~MysqlRows() override { close_result(); }

    std::expected<bool, ReconcileError> next(Row& row) override {
        deadline_.start();
        for (;;) {
            if (deadline_.passed()) {
                close_result();
                return std::unexpected(deadline_.timeout_error());
            }
            if (result_ == nullptr) {
                if (db_index_ == dbs_.size())
                    return false;
                // The index moves on before the outcome is known, so a call after a failed start
                // goes on to the next database instead of retrying this one.
                if (auto r = start(dbs_[db_index_++]); !r)
                    return std::unexpected(std::move(r.error()));
                continue;
            }
            MYSQL_ROW values = mysql_fetch_row(result_);
            if (values == nullptr) {
                // A null row means either the end or an error, and only the error number tells
                // them apart. The message is copied before the result is closed, as it lives in
                // the connection.
                const bool failed = mysql_errno(conn_) != 0;
                std::string message = mysql_error(conn_);
                close_result();
                if (failed)
                    return std::unexpected(ReconcileError::from_mysql(std::move(message)));
                continue;
            }
            const unsigned count = mysql_num_fields(result_);
            const unsigned long* lengths = mysql_fetch_lengths(result_);
            const std::size_t expected = typed_variables(fact_);
            row.resize(expected);
            for (std::size_t i = 0; i < expected; ++i) {
                // Columns beyond the expected count are ignored; too few is an error.
                if (i >= count)
                    return fail(
                        ReconcileError::from_mysql(fmt::format("Column index {} not found in row", i)));
                if (values[i] == nullptr)
                    return fail(ReconcileError::Null{i});
                const auto* bytes = reinterpret_cast<const unsigned char*>(values[i]);
                if (auto bad = invalid_utf8_at(bytes, lengths[i]))
                    return fail(ReconcileError::from_mysql(fmt::format(
                        "Failed to convert bytes to string: invalid utf-8 sequence of 1 bytes from index {}",
                        *bad)));
                // The explicit length keeps zero bytes inside a value, which a C string copy would
                // cut off.
                row[i].assign(values[i], lengths[i]);
            }
            return true;
        }
    }

private:
    std::unexpected<ReconcileError> fail(ReconcileError e) {
        close_result();
        return std::unexpected(std::move(e));
    }

    std::expected<void, ReconcileError> start(const SqlDatabase& db) {
        if (db.connection == nullptr)
            return std::unexpected(ReconcileError::MissingDb{db.name});
        conn_ = static_cast<MYSQL*>(db.connection);
        if (auto limit = deadline_.limit()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count();
            // MySQL knows MAX_EXECUTION_TIME (milliseconds); MariaDB knows max_statement_time (seconds).
            if (!set_session(fmt::format("SET SESSION MAX_EXECUTION_TIME = {}", ms))) {
                reconcile_log().debug("Failed to set MAX_EXECUTION_TIME (likely MariaDB or older MySQL): {}",
                                      mysql_error(conn_));
                // The remainder is padded to three digits: 1050 ms becomes 1.050, not 1.50. If
                // this fails too, the query still runs, without a limit on the server.
                set_session(fmt::format("SET SESSION max_statement_time = {}.{:03}", ms / 1000, ms % 1000));
            }
        }
        if (mysql_real_query(conn_, sql_.data(), sql_.size()) != 0)
            return std::unexpected(ReconcileError::from_mysql(mysql_error(conn_)));
        // Rows stay on the server side until fetched, so the result must be read out or freed
        // before the connection takes another statement.
        result_ = mysql_use_result(conn_);
        if (result_ == nullptr) {
            if (mysql_errno(conn_) != 0)
                return std::unexpected(ReconcileError::from_mysql(mysql_error(conn_)));
            // A statement without a result set gives no rows.
        }
        return {};
    }

    bool set_session(const std::string& statement) {
        if (mysql_real_query(conn_, statement.data(), statement.size()) != 0)
            return false;
        // Any result must be taken off the connection, or the next statement would fail as out of
        // sync.
        if (MYSQL_RES* r = mysql_store_result(conn_))
            mysql_free_result(r);
        return true;
    }

    void close_result() {
        if (result_ != nullptr) {
            // Frees the rest of the result, reading what the server still sends, so the connection
            // is ready for the next statement.
            mysql_free_result(result_);
            result_ = nullptr;
        }
    }

    api::types::VariableFact fact_;
    std::vector<SqlDatabase> dbs_;
    std::string sql_;
    Deadline deadline_;
    std::shared_ptr<const void> keep_alive_;
    // The next database to start; the one being read is at db_index_ - 1.
    std::size_t db_index_ = 0;
    MYSQL* conn_ = nullptr;
    // Non-null exactly while a result is open, which is how next() chooses between fetching and
    // starting.
    MYSQL_RES* result_ = nullptr;
};

} // namespace

std::unique_ptr<RowReader> mysql_rows(api::types::VariableFact fact, std::vector<SqlDatabase> dbs,
                                      std::string sql, Deadline deadline,
                                      std::shared_ptr<const void> keep_alive) {
    return std::make_unique<MysqlRows>(std::move(fact), std::move(dbs), std::move(sql), deadline,
                                       std::move(keep_alive));
}

} // namespace reconcile::readers
