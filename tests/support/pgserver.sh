#!/bin/bash
# A PostgreSQL server of its own for one test run.
#
#   pgserver.sh start DIR PORT   make a fresh cluster in DIR and start it
#   pgserver.sh stop DIR [PORT]  stop it (fast: open sessions are cut)
#
# The server listens on 127.0.0.1 only, with its socket inside DIR. PORT 0
# takes a free port; a PORT that is taken when the server binds gives way to
# a free one too. The port it listens on is written to DIR/port. It
# holds the database "quillon" and the login role "quillon_test", which signs
# in with a password over TCP. The password is QUILLON_PG_PASSWORD when set,
# else a fresh random one; either way it is written to DIR/password (mode 0600)
# for the tests to read, and never printed.
set -euo pipefail

. "$(dirname "$0")/freeport.sh"
server_arguments "$@"

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/initdb" ] || { echo "$0: no PostgreSQL server binaries found" >&2; exit 1; }

data=$dir/data
socket=$dir/socket

# The server refuses to run as root: then everything of it runs as "postgres".
as_server() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

stop_server() {
    if [ -f "$data/postmaster.pid" ]; then
        as_server "$bindir/pg_ctl" -D "$data" -m fast -w -t 60 stop >/dev/null || true
    fi
}

case $action in
start)
    mkdir -p "$dir"
    # A run that was cut short may have left its server: stop it, begin afresh.
    stop_server
    if [ -f "$data/PG_VERSION" ]; then rm -rf "$data"; fi
    rm -rf "$socket"
    mkdir -p "$socket"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir" "$socket"; fi
    chmod 0700 "$dir"

    password=$(server_password QUILLON_PG_PASSWORD)

    # Local (socket) sign-in needs no password: the socket lies in a folder
    # only the server's user can enter. TCP sign-in always needs one.
    as_server "$bindir/initdb" -D "$data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
        --encoding=UTF8 --locale=C >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    rm -f "$dir/port"
    port=$(first_port "$port")
    for attempt in 1 2 3 4 5; do
        : >"$dir/server.log"
        if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/server.log"; fi
        if as_server "$bindir/pg_ctl" -D "$data" -w -t 120 -l "$dir/server.log" \
            -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$socket -c fsync=off" start >/dev/null; then
            break
        fi
        # Only a port that someone else holds is worth another try.
        if [ $attempt -eq 5 ] || ! grep -q "could not bind\|could not create any TCP/IP sockets" "$dir/server.log"; then
            cat "$dir/server.log" >&2
            exit 1
        fi
        stop_server
        port=$(free_port)
    done

    # The test database keeps texts as code page 1251 bytes, as the gateway
    # sends them. The statements come on standard input, so that the password
    # appears in no process's arguments.
    printf "CREATE ROLE quillon_test LOGIN PASSWORD '%s';\nCREATE DATABASE quillon OWNER quillon_test ENCODING 'WIN1251' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0;\n" "$password" |
        as_server "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$socket" -p "$port" -U postgres -d postgres -f - >/dev/null
    (umask 077; printf '%s' "$password" >"$dir/password")
    printf '%s\n' "$port" >"$dir/port"
    ;;
stop)
    stop_server
    ;;
*)
    server_usage
    ;;
esac
