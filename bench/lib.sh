# Shared by bench/run, bench/idle.sh and bench/rows.sh: the binaries, and a
# scratch world of their own (configuration store, pipe folder, ODBC files, a
# tmserver). Source it; it sets no options of the caller's shell.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
BUILD_DIR=${QUILLON_BENCH_BUILD:-$REPO_DIR/build/bench}
# QUILLON_BENCH_QUILLON measures another gateway binary (an older build, say) with the same tools.
QUILLON_BIN=${QUILLON_BENCH_QUILLON:-$BUILD_DIR/gateway/quillon}
TMSERVER_BIN=$BUILD_DIR/tools/tmserver/tmserver
BENCH_BIN=$BUILD_DIR/bench
BENCH_PIPE=BENCH

bench_build() {
    cmake -S "$REPO_DIR" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BENCH=ON \
        -DQUILLON_TESTS=OFF -DQUILLON_SANITIZE=OFF >"$BUILD_DIR.configure.log" 2>&1 ||
        { cat "$BUILD_DIR.configure.log" >&2; return 1; }
    cmake --build "$BUILD_DIR" -j"$(nproc)" --target quillon tmserver bench_expansion bench_statements \
        bench_statements_standin bench_rows bench_tmpeer bench_follow >"$BUILD_DIR.build.log" 2>&1 ||
        { tail -n 40 "$BUILD_DIR.build.log" >&2; return 1; }
}

bench_need_binaries() {
    local b
    for b in "$QUILLON_BIN" "$TMSERVER_BIN" "$BENCH_BIN/bench_rows" "$BENCH_BIN/bench_tmpeer" "$BENCH_BIN/bench_follow"; do
        [ -x "$b" ] || { echo "missing $b: run bench/run (or build into QUILLON_BENCH_BUILD)" >&2; return 1; }
    done
}

sqlite_driver() {
    local hit
    for hit in /usr/lib/*/odbc/libsqlite3odbc.so /usr/lib/odbc/libsqlite3odbc.so /usr/lib/*/libsqlite3odbc.so; do
        [ -e "$hit" ] && { echo "$hit"; return 0; }
    done
    find /usr/lib -name libsqlite3odbc.so -print -quit
}

psql_driver() {
    local hit
    for hit in /usr/lib/*/odbc/psqlodbca.so /usr/lib/odbc/psqlodbca.so; do
        [ -e "$hit" ] && { echo "$hit"; return 0; }
    done
    find /usr/lib -name psqlodbca.so -print -quit
}

# Makes the world in a fresh folder, named in WORLD, and exports the
# environment that quillon, tmserver and the benchmarks read.
world_create() {
    WORLD=$(mktemp -d /tmp/quillon-bench.XXXXXX)
    mkdir -p "$WORLD/config/TM_SERVER/$BENCH_PIPE" "$WORLD/odbc"
    mkdir -m 0700 "$WORLD/pipes"
    local driver
    driver=$(sqlite_driver)
    [ -n "$driver" ] || { echo "no libsqlite3odbc.so under /usr/lib" >&2; return 1; }
    {
        printf '[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=%s\n\n' "$driver"
        local pg
        pg=$(psql_driver)
        [ -n "$pg" ] && printf '[PostgreSQL ANSI]\nDescription=PostgreSQL ODBC driver (ANSI version)\nDriver=%s\n\n' "$pg"
    } >"$WORLD/odbc/odbcinst.ini"
    : >"$WORLD/odbc/odbc.ini"
    chmod 0600 "$WORLD/odbc/odbc.ini"
    export CDL_CONFIG_ROOT=$WORLD/config RXL_PIPE_DIR=$WORLD/pipes ODBCSYSINI=$WORLD/odbc \
        ODBCINI=$WORLD/odbc/odbc.ini LANG=C.UTF-8
    unset CDL_CHANNEL_TAGS JOURNAL_STREAM NOTIFY_SOCKET
}

# world_sqlite_dsn NAME FILE
world_sqlite_dsn() {
    printf '[%s]\nDriver=SQLite3\nDatabase=%s\nTimeout=5000\nStepAPI=1\n\n' "$1" "$2" >>"$ODBCINI"
}

# world_template TEXT: the template that quillon fetches (TM_SERVER/BENCH/_QUILLON).
world_template() {
    printf '%s' "$1" >"$CDL_CONFIG_ROOT/TM_SERVER/$BENCH_PIPE/_QUILLON"
}

# world_tmserver POINTS_TEXT: starts tmserver on BENCH_PIPE; TM_PID names it.
world_tmserver() {
    printf '%s\n' "$1" >"$WORLD/tm.points"
    rm -f "$WORLD/tm.ready"
    "$TMSERVER_BIN" "$BENCH_PIPE" --points "$WORLD/tm.points" --log "$WORLD/tm.log" \
        --ready-file "$WORLD/tm.ready" </dev/null >"$WORLD/tm.stderr" 2>&1 &
    TM_PID=$!
    local i
    for i in $(seq 100); do
        [ -e "$WORLD/tm.ready" ] && return 0
        kill -0 "$TM_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "tmserver did not start:" >&2
    cat "$WORLD/tm.stderr" >&2
    return 1
}

world_stop_tmserver() {
    if [ -n "${TM_PID:-}" ]; then
        kill -TERM "$TM_PID" 2>/dev/null && wait "$TM_PID" 2>/dev/null
        TM_PID=
    fi
}

world_remove() {
    world_stop_tmserver
    if [ -n "${WORLD:-}" ] && [ "${QUILLON_BENCH_KEEP:-0}" != 1 ]; then rm -rf "$WORLD"; fi
}

# With QUILLON_BENCH_PIN=1 (the default) puts the running tmserver on the
# first CPU this shell may use and sets PIN to the command prefix that puts a
# program there too; PINNED describes the placing. On a virtual machine the
# wake-up of a process on another CPU can cost several times the work of a
# request and varies from run to run; on one CPU a round trip is two plain
# switches. QUILLON_BENCH_PIN=0 leaves the placing to the scheduler.
bench_pin_setup() {
    PIN=()
    PINNED="not pinned"
    if [ "${QUILLON_BENCH_PIN:-1}" = 1 ] && command -v taskset >/dev/null; then
        local cpu
        cpu=$(taskset -pc $$ | awk -F': ' '{split($2, a, /[,-]/); print a[1]}')
        taskset -pc "$cpu" "$TM_PID" >/dev/null
        PIN=(taskset -c "$cpu")
        PINNED="tmserver and program on CPU $cpu"
    fi
}
