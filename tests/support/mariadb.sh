#!/bin/bash
# A MariaDB server of its own for one test run.
#
#   mariadb.sh start DIR PORT   make a fresh data folder in DIR and start the server
#   mariadb.sh stop DIR [PORT]  stop it
#
# The server listens on 127.0.0.1 only, with its socket in DIR. PORT 0 takes a
# free port; a PORT that is taken when the server binds gives way to a free one
# too. The port it listens on is written to DIR/port. It holds the
# database "quillon" and the user "quillon_test"@"127.0.0.1", who signs in with a
# password over TCP. The password is QUILLON_MARIA_PASSWORD when set, else a fresh
# random one; either way it is written to DIR/password (mode 0600) for the tests
# to read, and never printed. root signs in over the socket only (unix_socket).
set -euo pipefail

. "$(dirname "$0")/freeport.sh"
server_arguments "$@"

data=$dir/data
socket=$dir/mysqld.sock
pidfile=$dir/mysqld.pid

# The server will not run as root unless told to: then it runs as "mysql".
as_server() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u mysql -- "$@"
    else
        "$@"
    fi
}

stop_server() {
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$pidfile"
}

case $action in
start)
    mkdir -p "$dir"
    # A run that was cut short may have left its server: stop it, begin afresh.
    stop_server
    rm -rf "$data" "$socket"
    if [ "$(id -u)" -eq 0 ]; then chown mysql: "$dir"; fi
    chmod 0700 "$dir"

    password=$(server_password QUILLON_MARIA_PASSWORD)

    as_server mariadb-install-db --no-defaults --datadir="$data" --auth-root-authentication-method=socket \
        --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; exit 1; }
    rm -f "$dir/port"
    port=$(first_port "$port")
    for attempt in 1 2 3 4 5; do
        rm -f "$dir/server.log"
        # --no-defaults: nothing of the machine's own server settings takes part.
        as_server mariadbd --no-defaults --datadir="$data" --bind-address=127.0.0.1 --port="$port" \
            --socket="$socket" --pid-file="$pidfile" --log-error="$dir/server.log" \
            --skip-name-resolve --innodb-buffer-pool-size=16M --innodb-log-file-size=8M \
            --character-set-server=utf8mb4 </dev/null >/dev/null 2>&1 &
        server=$!
        up=false
        # A slow machine may need long for the first start: give up only when
        # the server has ended, or after two minutes.
        for _ in $(seq 1200); do
            if [ -S "$socket" ] && mariadb --no-defaults -S "$socket" -u root -e "SELECT 1" >/dev/null 2>&1; then
                up=true
                break
            fi
            kill -0 "$server" 2>/dev/null || break
            sleep 0.1
        done
        $up && break
        kill -TERM "$server" 2>/dev/null || true
        stop_server
        # Only a port that someone else holds is worth another try.
        if [ $attempt -eq 5 ] || ! grep -qi "bind on tcp/ip port\|address already in use" "$dir/server.log" 2>/dev/null; then
            cat "$dir/server.log" >&2 2>/dev/null || true
            exit 1
        fi
        rm -f "$socket"
        port=$(free_port)
    done

    # The statements come on standard input, so that the password appears in no
    # process's arguments.
    printf "CREATE DATABASE quillon CHARACTER SET cp1251 COLLATE cp1251_general_ci;\nCREATE USER 'quillon_test'@'127.0.0.1' IDENTIFIED BY '%s';\nGRANT ALL ON quillon.* TO 'quillon_test'@'127.0.0.1';\n" "$password" |
        mariadb --no-defaults -S "$socket" -u root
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
