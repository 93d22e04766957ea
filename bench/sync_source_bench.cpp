// Source -> compressed fact file, as the sync does it: rows pulled from a CSV file, a Postgres query or
// a MySQL query, written as JSON lines through zstd into a temporary file. Prints rows, seconds, rows
// per second and the peak resident memory of the process.
//
//   sync_source_bench csv FILE
//   sync_source_bench postgres CONNECTION-STRING QUERY
//   sync_source_bench mysql CONNECTION-STRING QUERY
//   sync_source_bench many-csv FILE N   (N small fact types in a row)

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/core.h>

#include "readers/readers.hpp"
#include "reconcile/fact_file.hpp"
#include "reconcile/mysql.hpp"
#include "reconcile/postgres.hpp"

namespace {

api::types::VariableFact three_texts() {
    api::types::VariableFact f{"has_role", {}};
    for (int i = 0; i < 3; ++i)
        f.args.push_back(api::types::Variable{api::types::Variable::Typed{"String"}});
    return f;
}

int write_file(reconcile::RowReader& reader, std::uint64_t& rows, std::uint64_t& bytes) {
    auto file = reconcile::FactFile::create();
    if (!file) {
        fmt::print(stderr, "{}\n", file.error());
        return 1;
    }
    reconcile::Row row;
    for (;;) {
        auto more = reader.next(row);
        if (!more) {
            fmt::print(stderr, "{}\n", more.error().to_string());
            return 1;
        }
        if (!*more)
            break;
        if (auto w = file->append(row); !w) {
            fmt::print(stderr, "{}\n", w.error());
            return 1;
        }
    }
    if (auto f = file->finish(); !f) {
        fmt::print(stderr, "{}\n", f.error());
        return 1;
    }
    rows += file->rows();
    bytes += *file->size();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fmt::print(stderr,
                   "usage: sync_source_bench csv FILE | postgres|mysql CONNINFO QUERY | many-csv FILE N\n");
        return 2;
    }
    const std::string kind = argv[1];
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t rows = 0, bytes = 0;
    int status = 0;
    if (kind == "csv" || kind == "many-csv") {
        const int times = kind == "many-csv" && argc > 3 ? std::stoi(argv[3]) : 1;
        for (int i = 0; i < times && status == 0; ++i) {
            auto reader = reconcile::csv_rows(three_texts(), {"a", "b", "c"}, argv[2], {});
            status = write_file(*reader, rows, bytes);
        }
    } else if (kind == "postgres" && argc > 3) {
        auto c = reconcile::postgres::connect_postgres_with_ssl_mode("bench", argv[2], {});
        if (!c) {
            fmt::print(stderr, "{}\n", c.error().to_string());
            return 1;
        }
        std::vector<reconcile::readers::SqlDatabase> dbs{{"bench", c->connection.get()}};
        auto reader = reconcile::readers::postgres_rows(three_texts(), dbs, argv[3], {}, nullptr);
        status = write_file(*reader, rows, bytes);
    } else if (kind == "mysql" && argc > 3) {
        auto c = reconcile::mysql::connect_mysql_with_ssl_mode("bench", argv[2], {});
        if (!c) {
            fmt::print(stderr, "{}\n", c.error().to_string());
            return 1;
        }
        std::vector<reconcile::readers::SqlDatabase> dbs{{"bench", c->connection.get()}};
        auto reader = reconcile::readers::mysql_rows(three_texts(), dbs, argv[3], {}, nullptr);
        status = write_file(*reader, rows, bytes);
    } else {
        fmt::print(stderr, "unknown source {}\n", kind);
        return 2;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("rows={} compressed_bytes={} seconds={:.3f} rows_per_sec={:.0f} peak_rss_kib={}\n", rows,
               bytes, secs, rows / secs, usage.ru_maxrss);
    return status;
}
