#pragma once

// The source side of a sync run: the configured fact queries, handed out one fact stream at a time.
// A stream is pulled: each `next` fills the caller's row in place (its strings keep their capacity,
// so a long read allocates nothing per row) and reads no further ahead than the source client's own
// buffer, so memory stays flat whatever the table size. With a query time limit, the deadline is set
// at the first pull and covers everything the reader does: its statements, the wait for rows and the
// time the consumer spends between pulls. A reader that hits it cancels its statement on the server.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/types.hpp"
#include "data_bindings/data_bindings.hpp"
#include "reconcile/error.hpp"

namespace reconcile {

// The values of one fact, in the order they fill the fact type's open positions.
using Row = std::vector<std::string>;

// When a reader must give up; none means no limit.
class Deadline {
public:
    Deadline() = default;
    explicit Deadline(std::optional<std::chrono::nanoseconds> limit) : limit_(limit) {}

    // Sets the deadline from now (once); a sum that cannot be represented means no deadline.
    void start();
    bool passed() const;
    // Time left, or nothing without a deadline.
    std::optional<std::chrono::nanoseconds> remaining() const;
    std::optional<std::chrono::nanoseconds> limit() const { return limit_; }
    error::ReconcileError timeout_error() const;

private:
    std::optional<std::chrono::nanoseconds> limit_;
    std::optional<std::chrono::steady_clock::time_point> at_;
    bool started_ = false;
};

class RowReader {
public:
    virtual ~RowReader() = default;
    // Fills `row` with the next row and returns true; false at the end of the rows.
    virtual std::expected<bool, error::ReconcileError> next(Row& row) = 0;
};

struct FactStream {
    api::types::VariableFact fact_type;
    std::unique_ptr<RowReader> rows;
};

struct DatabaseClients;

class Reconcile {
public:
    // Connects the databases that the configured facts name and lists the fact queries in
    // configuration order.
    static std::expected<Reconcile, error::ReconcileError>
    connect(const data_bindings::DataBindingConfig& config,
            std::optional<std::chrono::nanoseconds> query_timeout);

    // The next fact type's stream, or nothing once every query was handed out.
    std::optional<FactStream> next_stream();
    std::size_t size() const { return count_; }

    struct Query;
    Reconcile(Reconcile&&) noexcept;
    Reconcile& operator=(Reconcile&&) noexcept;
    ~Reconcile();

private:
    Reconcile();
    std::unique_ptr<std::vector<Query>> queries_;
    std::size_t count_ = 0;
    std::size_t cursor_ = 0;
    std::optional<std::chrono::nanoseconds> query_timeout_;
    std::shared_ptr<DatabaseClients> clients_;
};

// The fact type's number of typed variables (arguments written Type:_).
std::size_t typed_variables(const api::types::VariableFact& fact);

// Readers of each source kind, for tests and the bench.
std::unique_ptr<RowReader> csv_rows(api::types::VariableFact fact, std::vector<std::string> fields,
                                    std::string path, Deadline deadline);

} // namespace reconcile
