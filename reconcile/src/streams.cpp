#include "reconcile/streams.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "data_bindings/sql_val.hpp"
#include "readers/readers.hpp"
#include "reconcile/connect.hpp"

namespace reconcile {

namespace {
template <class... Ts> struct overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> overloaded(Ts...) -> overloaded<Ts...>;
} // namespace

void Deadline::start() {
    if (started_)
        return;
    started_ = true;
    if (!limit_)
        return;
    const auto now = std::chrono::steady_clock::now();
    const auto max = std::chrono::steady_clock::time_point::max();
    if (*limit_ < std::chrono::nanoseconds::zero() || max - now < *limit_)
        return;
    at_ = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*limit_);
}

bool Deadline::passed() const {
    return at_ && std::chrono::steady_clock::now() >= *at_;
}

std::optional<std::chrono::nanoseconds> Deadline::remaining() const {
    if (!at_)
        return std::nullopt;
    const auto left = *at_ - std::chrono::steady_clock::now();
    return left < left.zero() ? std::chrono::nanoseconds::zero()
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

error::ReconcileError Deadline::timeout_error() const {
    return error::ReconcileError::QueryTimeout{limit_.value_or(std::chrono::nanoseconds::zero())};
}

std::size_t typed_variables(const api::types::VariableFact& fact) {
    std::size_t n = 0;
    for (const auto& arg : fact.args)
        n += std::holds_alternative<api::types::Variable::Typed>(arg.value) ? 1 : 0;
    return n;
}

struct Reconcile::Query {
    api::types::VariableFact fact_type;
    struct Sql {
        bool postgres = true;
        std::vector<std::string> dbs;
        bool has_dbs = false;
        std::string sql;
    };
    struct Csv {
        std::vector<std::string> fields;
        std::string path;
    };
    struct Mongo {
        data_bindings::config::mongodb::FactConfig config;
    };
    std::variant<Sql, Csv, Mongo> source;
};

Reconcile::Reconcile() = default;
Reconcile::Reconcile(Reconcile&&) noexcept = default;
Reconcile& Reconcile::operator=(Reconcile&&) noexcept = default;
Reconcile::~Reconcile() = default;

namespace {

Reconcile::Query sql_query(const api::types::VariableFact& fact,
                           const data_bindings::config::sql_common::FactConfig& config, bool postgres) {
    Reconcile::Query::Sql sql;
    sql.postgres = postgres;
    std::visit(
        overloaded{[&](const data_bindings::config::sql_common::FactConfig::QueryWithDbs& q) {
                       sql.dbs = q.dbs;
                       sql.has_dbs = true;
                       sql.sql = q.query;
                   },
                   [&](const data_bindings::config::sql_common::FactConfig::Query& q) { sql.sql = q.query; }},
        config.form);
    // A statement that ends in `;` cannot be wrapped in COPY (...) or run as one statement with a
    // trailing empty one: the same single semicolon the live checks drop is dropped here.
    sql.sql = std::string(data_bindings::sql_val::strip_trailing_semicolon(sql.sql));
    return Reconcile::Query{fact, std::move(sql)};
}

} // namespace

std::expected<Reconcile, error::ReconcileError>
Reconcile::connect(const data_bindings::DataBindingConfig& config,
                   std::optional<std::chrono::nanoseconds> query_timeout) {
    Reconcile r;
    r.queries_ = std::make_unique<std::vector<Query>>();
    r.query_timeout_ = query_timeout;
    std::visit(overloaded{
                   [&](const data_bindings::validated::postgres::DataBindingConfig& c) {
                       for (const auto& [fact, fc] : c.facts)
                           r.queries_->push_back(sql_query(fact, fc, true));
                   },
                   [&](const data_bindings::validated::mysql::DataBindingConfig& c) {
                       for (const auto& [fact, fc] : c.facts)
                           r.queries_->push_back(sql_query(fact, fc, false));
                   },
                   [&](const data_bindings::validated::mongodb::DataBindingConfig& c) {
                       for (const auto& [fact, fc] : c.facts)
                           r.queries_->push_back(Query{fact, Query::Mongo{fc}});
                   },
                   [&](const data_bindings::validated::csv::DataBindingConfig& c) {
                       for (const auto& [fact, fc] : c.facts) {
                           Query::Csv csv;
                           csv.path = fc.path;
                           for (const auto& f : fc.fields)
                               csv.fields.push_back(f.name);
                           r.queries_->push_back(Query{fact, std::move(csv)});
                       }
                   },
                   [&](const data_bindings::validated::docuql::DataBindingConfig&) {},
               },
               config.value);
    r.count_ = r.queries_->size();
    auto clients = connect_databases(config);
    if (!clients)
        return std::unexpected(std::move(clients.error()));
    r.clients_ = std::make_shared<DatabaseClients>(std::move(*clients));
    return r;
}

std::optional<FactStream> Reconcile::next_stream() {
    if (!queries_ || cursor_ == queries_->size())
        return std::nullopt;
    const Query& q = (*queries_)[cursor_++];
    Deadline deadline(query_timeout_);
    std::unique_ptr<RowReader> rows = std::visit(
        overloaded{
            [&](const Query::Sql& sql) -> std::unique_ptr<RowReader> {
                std::vector<readers::SqlDatabase> dbs;
                for (const auto& name : sql.dbs) {
                    readers::SqlDatabase db{name, nullptr};
                    if (sql.postgres) {
                        if (auto* m =
                                std::get_if<std::map<std::string, postgres::Connected>>(&clients_->clients))
                            if (auto it = m->find(name); it != m->end())
                                db.connection = it->second.connection.get();
                    } else if (auto* m =
                                   std::get_if<std::map<std::string, mysql::Connected>>(&clients_->clients)) {
                        if (auto it = m->find(name); it != m->end())
                            db.connection = it->second.connection.get();
                    }
                    dbs.push_back(std::move(db));
                }
                if (sql.postgres)
                    return readers::postgres_rows(q.fact_type, std::move(dbs), sql.sql, deadline, clients_);
                return readers::mysql_rows(q.fact_type, std::move(dbs), sql.sql, deadline, clients_);
            },
            [&](const Query::Csv& csv) { return csv_rows(q.fact_type, csv.fields, csv.path, deadline); },
            [&](const Query::Mongo& mongo) -> std::unique_ptr<RowReader> {
                const std::vector<mongodb::MongoDatabase>* handles = nullptr;
                if (auto* m = std::get_if<std::map<std::string, std::vector<mongodb::MongoDatabase>>>(
                        &clients_->clients))
                    if (auto it = m->find(mongo.config.db); it != m->end())
                        handles = &it->second;
                return readers::mongodb_rows(q.fact_type, mongo.config, handles, deadline, clients_);
            },
        },
        q.source);
    return FactStream{q.fact_type, std::move(rows)};
}

} // namespace reconcile
