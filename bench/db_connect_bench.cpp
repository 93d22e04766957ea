// Connection set-up with TLS against the test PostgreSQL server (scripts/test-servers.sh; the
// VEK_TEST_* variables name it), against libpq connecting directly with the same settings
// (sslmode=verify-full and the same roots), which is what psql does.
//
//   db_connect_bench [runs]       in-process: mean set-up time of each way, and the ratio to libpq
//   db_connect_bench once MODE    one connect and exit (MODE verified or prefer), for whole-process
//                                 timing beside psql (bench/db_connect.sh)
#include "reconcile/postgres.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string conninfo() {
    return "host=127.0.0.1 port=" + env("VEK_TEST_PG_PORT") + " user=vek password=vek-test-pw dbname=vek";
}

bool ours(bool verified) {
    reconcile::tls::SslConfig ssl;
    if (verified)
        ssl.ca_file = env("VEK_TEST_CA_FILE");
    auto c = reconcile::postgres::connect_postgres_with_ssl_mode("bench", conninfo(), ssl);
    return c.has_value();
}

bool direct() {
    const std::string info = conninfo() + " sslmode=verify-full sslrootcert=" + env("VEK_TEST_CA_FILE");
    PGconn* c = PQconnectdb(info.c_str());
    const bool ok = PQstatus(c) == CONNECTION_OK;
    PQfinish(c);
    return ok;
}

template <class F> double mean_ms(int runs, F&& f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        if (!f()) {
            std::fprintf(stderr, "connect failed\n");
            std::exit(1);
        }
    const std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - start;
    return d.count() / runs;
}

} // namespace

int main(int argc, char** argv) {
    if (env("VEK_TEST_PG_PORT").empty()) {
        std::fprintf(stderr, "no test servers: run bench/db_connect.sh\n");
        return 2;
    }
    // The untrusted way WARNs on every connect.
    if (argc == 3 && std::string(argv[1]) == "once")
        return ours(std::string(argv[2]) == "verified") ? 0 : 1;
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    // Alternate the ways so a drift of the machine's speed touches both alike.
    double d = 0, v = 0, p = 0;
    for (int round = 0; round < 4; ++round) {
        d += mean_ms(runs / 4, direct);
        v += mean_ms(runs / 4, [] { return ours(true); });
        p += mean_ms(runs / 4, [] { return ours(false); });
    }
    d /= 4, v /= 4, p /= 4;
    std::printf("%-58s %8.3f ms\n", "libpq verify-full, the same roots (as psql)", d);
    std::printf("%-58s %8.3f ms  x%.2f\n", "ours, require with the CA file (verified)", v, v / d);
    std::printf("%-58s %8.3f ms  x%.2f\n", "ours, nothing set: encrypted, unverified (+WARN)", p, p / d);
    return 0;
}
