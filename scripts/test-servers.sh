#!/usr/bin/env bash
# Starts and stops the database servers the tests run against, all on loopback ports:
#   PostgreSQL 15 with TLS, and a relay in front of it that declines TLS;
#   MariaDB with TLS, and a relay in front of it that declines TLS;
#   an in-memory MongoDB wire-protocol server, and a TLS port in front of it.
# The certificates come from a throwaway CA made at start. The addresses and the test CA are
# written as shell exports to DIR/env, which the test command sources.
#
#   scripts/test-servers.sh start DIR   (DIR must be empty or missing)
#   scripts/test-servers.sh stop DIR    (stops what start left running and removes DIR)
#
# VEK_TEST_PORT_BASE moves the six ports (default 62310, above the usual ephemeral range, then the five above it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
here="$root/scripts/test-servers"
pg_bin=/usr/lib/postgresql/15/bin
base=${VEK_TEST_PORT_BASE:-62310}
pg_port=$base
pg_notls_port=$((base + 1))
my_port=$((base + 2))
my_notls_port=$((base + 3))
mongo_port=$((base + 4))
mongo_tls_port=$((base + 5))
# What the MongoDB server needs from the npm registry, installed once next to the build trees.
# The package as a whole does not install (one dependency is missing from the registry, another
# downloads a server binary), so it is unpacked by hand and only its in-memory server's imports
# are installed, with install scripts off.
mongo_modules="$root/build-tools/mongo"
mongo_package=@push.rocks/smartmongo@2.2.0
mongo_deps=(bson@^6.10.0 mingo@^7.2.0 @push.rocks/smartfs@^1.3.1 @push.rocks/smartpath@^5.0.11
    @push.rocks/smartpromise@^4.0.3 @push.rocks/smartrx@^3.0.0)

die() {
    echo "test-servers: $*" >&2
    exit 1
}

port_free() {
    # Asks for listeners rather than connecting: a probe of a free port in the ephemeral range
    # can connect to itself and then hold the port.
    [ -z "$(ss -Hltn "sport = :$1")" ]
}

wait_port() { # port, name, log
    for _ in $(seq 1 200); do
        if ! port_free "$1"; then return 0; fi
        sleep 0.05
    done
    [ -f "$3" ] && tail -20 "$3" >&2
    die "$2 did not start listening on port $1"
}

install_mongo() {
    local entry="$mongo_modules/node_modules/@push.rocks/smartmongo/dist_ts/congodb/index.js"
    [ -f "$entry" ] && return 0
    command -v npm >/dev/null || die "npm is missing (scripts/install-deps.sh installs it)"
    rm -rf "$mongo_modules"
    mkdir -p "$mongo_modules"
    # The dependencies first: a later install would prune the hand-unpacked package.
    npm install --prefix "$mongo_modules" --no-audit --no-fund --silent --ignore-scripts \
        "${mongo_deps[@]}" >/dev/null || die "npm could not install the MongoDB server's modules"
    local tarball
    tarball=$(cd "$mongo_modules" && npm pack --silent "$mongo_package") ||
        die "npm could not fetch $mongo_package"
    mkdir -p "$mongo_modules/node_modules/@push.rocks/smartmongo"
    tar xzf "$mongo_modules/$tarball" -C "$mongo_modules/node_modules/@push.rocks/smartmongo" \
        --strip-components=1
    rm -f "$mongo_modules/$tarball"
    [ -f "$entry" ] || die "$mongo_package has no in-memory server module"
}

make_certs() { # dir
    local d=$1
    local subj="/O=vek-cloud tests"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$d/ca.key" -out "$d/ca.pem" \
        -subj "$subj/CN=vek test CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    # A second CA that nothing trusts: a trust store of only this one does not verify the servers.
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$d/other-ca.key" -out "$d/other-ca.pem" \
        -subj "$subj/CN=vek untrusted CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout "$d/server.key" -out "$d/server.csr" \
        -subj "$subj/CN=localhost" 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth" \
        "basicConstraints=CA:FALSE" >"$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
    [ -s "$d/server.pem" ] || die "openssl could not make the test certificates"
}

start_postgres() { # dir
    local d=$1
    [ -x "$pg_bin/initdb" ] || die "PostgreSQL 15 is missing (scripts/install-deps.sh installs it)"
    mkdir -p "$d/pg" "$d/pg-run"
    cp "$d/certs/server.pem" "$d/certs/server.key" "$d/pg-run/"
    chown -R postgres:postgres "$d/pg" "$d/pg-run"
    chmod 0700 "$d/pg" "$d/pg-run"
    chmod 0600 "$d/pg-run/server.key"
    runuser -u postgres -- "$pg_bin/initdb" -D "$d/pg" -U postgres --auth-local=trust \
        --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$d/pg-initdb.log" 2>&1 ||
        { tail -20 "$d/pg-initdb.log" >&2; die "initdb failed"; }
    cat >>"$d/pg/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1,127.0.0.2'
port = $pg_port
unix_socket_directories = '$d/pg-run'
ssl = on
ssl_cert_file = '$d/pg-run/server.pem'
ssl_key_file = '$d/pg-run/server.key'
fsync = off
synchronous_commit = off
full_page_writes = off
log_connections = on
log_statement = 'all'
EOF
    printf '%s\n' "local all all trust" "host all all 127.0.0.0/8 scram-sha-256" >"$d/pg/pg_hba.conf"
    runuser -u postgres -- "$pg_bin/pg_ctl" -D "$d/pg" -l "$d/pg-run/pg.log" -w start >/dev/null ||
        { tail -20 "$d/pg-run/pg.log" >&2; die "PostgreSQL did not start"; }
    runuser -u postgres -- psql -q -v ON_ERROR_STOP=1 -h "$d/pg-run" -p "$pg_port" -U postgres \
        -d postgres -f "$here/pg-seed.sql" >/dev/null || die "seeding PostgreSQL failed"
}

start_mariadb() { # dir
    local d=$1
    command -v mariadbd >/dev/null || die "MariaDB is missing (scripts/install-deps.sh installs it)"
    mkdir -p "$d/my"
    mariadb-install-db --no-defaults --user=root --datadir="$d/my" \
        --auth-root-authentication-method=socket --skip-test-db >"$d/my-install.log" 2>&1 ||
        { tail -20 "$d/my-install.log" >&2; die "mariadb-install-db failed"; }
    (
        exec mariadbd --no-defaults --user=root --datadir="$d/my" --port="$my_port" \
            --bind-address=127.0.0.1,127.0.0.2 --socket="$d/my.sock" --pid-file="$d/my.pid" \
            --skip-name-resolve --ssl-ca="$d/certs/ca.pem" --ssl-cert="$d/certs/server.pem" \
            --ssl-key="$d/certs/server.key" --innodb-buffer-pool-size=16M \
            --innodb-flush-log-at-trx-commit=0 --general-log=1 --general-log-file="$d/my-general.log" \
            --log-error="$d/my.log"
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$d/my.server.pid"
    wait_port "$my_port" MariaDB "$d/my.log"
    for _ in $(seq 1 100); do [ -S "$d/my.sock" ] && break; sleep 0.05; done
    mariadb --no-defaults -S "$d/my.sock" -u root <"$here/mysql-seed.sql" || die "seeding MariaDB failed"
}

start_node() { # dir, name, port, script args...
    local d=$1 name=$2 port=$3
    shift 3
    (
        cd "$d" || exit 1
        exec node "$@"
    ) </dev/null >"$d/$name.log" 2>&1 &
    echo $! >"$d/$name.pid"
    wait_port "$port" "$name" "$d/$name.log"
}

start() {
    local d=$1
    [ -e "$d" ] && [ -n "$(ls -A "$d")" ] && die "$d is not empty"
    for p in $pg_port $pg_notls_port $my_port $my_notls_port $mongo_port $mongo_tls_port; do
        port_free "$p" || die "port $p is taken (set VEK_TEST_PORT_BASE to move the test servers)"
    done
    command -v node >/dev/null || die "node is missing (scripts/install-deps.sh installs it)"
    install_mongo
    mkdir -p "$d/certs"
    d=$(cd "$d" && pwd)
    chmod 0755 "$d"
    make_certs "$d/certs"
    chmod 0644 "$d/certs/"*.pem
    start_postgres "$d"
    start_mariadb "$d"
    start_node "$d" pg-notls "$pg_notls_port" "$here/proxy.mjs" pg-notls "$pg_notls_port" "$pg_port"
    start_node "$d" my-notls "$my_notls_port" "$here/proxy.mjs" mysql-notls "$my_notls_port" "$my_port"
    start_node "$d" mongo "$mongo_port" "$here/mongo-server.mjs" "$mongo_port" "$mongo_modules"
    start_node "$d" mongo-tls "$mongo_tls_port" "$here/proxy.mjs" tls "$mongo_tls_port" "$mongo_port" \
        "$d/certs/server.pem" "$d/certs/server.key"
    cat >"$d/env" <<EOF
export VEK_TEST_CA_FILE='$d/certs/ca.pem'
export VEK_TEST_OTHER_CA_FILE='$d/certs/other-ca.pem'
export VEK_TEST_PG_PORT=$pg_port
export VEK_TEST_PG_NOTLS_PORT=$pg_notls_port
export VEK_TEST_PG_LOG='$d/pg-run/pg.log'
export VEK_TEST_MYSQL_PORT=$my_port
export VEK_TEST_MYSQL_NOTLS_PORT=$my_notls_port
export VEK_TEST_MONGO_PORT=$mongo_port
export VEK_TEST_MONGO_TLS_PORT=$mongo_tls_port
EOF
    echo "test servers up: PostgreSQL :$pg_port, MariaDB :$my_port, MongoDB :$mongo_port (TLS :$mongo_tls_port)"
}

stop_pid() { # pid file
    # Everything these servers hold is thrown away, so there is nothing to shut down cleanly.
    [ -f "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    kill -9 "$pid" 2>/dev/null || return 0
    # Gone, or a zombie waiting for whichever process adopted it.
    for _ in $(seq 1 100); do
        case "$(ps -o stat= -p "$pid" 2>/dev/null)" in "" | Z*) return 0 ;; esac
        sleep 0.02
    done
}

stop() {
    local d=$1
    [ -d "$d" ] || return 0
    if [ -f "$d/pg/postmaster.pid" ]; then
        runuser -u postgres -- "$pg_bin/pg_ctl" -D "$d/pg" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    for f in "$d/my.server.pid" "$d/pg-notls.pid" "$d/my-notls.pid" "$d/mongo.pid" "$d/mongo-tls.pid"; do
        stop_pid "$f"
    done
    rm -rf "$d"
}

case "${1:-}" in
start) [ $# -eq 2 ] || die "usage: $0 start DIR"; start "$2" ;;
stop) [ $# -eq 2 ] || die "usage: $0 stop DIR"; stop "$2" ;;
*) die "usage: $0 start|stop DIR" ;;
esac
