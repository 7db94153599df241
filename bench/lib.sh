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
        bench_statements_standin bench_rows bench_tmpeer bench_follow bench_switch >"$BUILD_DIR.build.log" 2>&1 ||
        { tail -n 40 "$BUILD_DIR.build.log" >&2; return 1; }
}

bench_need_binaries() {
    local b
    for b in "$QUILLON_BIN" "$TMSERVER_BIN" "$BENCH_BIN/bench_rows" "$BENCH_BIN/bench_tmpeer" "$BENCH_BIN/bench_follow"; do
        [ -x "$b" ] || { echo "missing $b: run bench/run (or build into QUILLON_BENCH_BUILD)" >&2; return 1; }
    done
}

# The plant is set up by the tests' own plant command (tests/support/plant.py),
# which also finds the ODBC drivers.
plant() { python3 "$REPO_DIR/tests/support/plant.py" "$@"; }

# Makes the world in a fresh folder, named in WORLD, and exports the
# environment that quillon, tmserver and the benchmarks read.
world_create() {
    WORLD=$(mktemp -d /tmp/quillon-bench.XXXXXX)
    local env
    env=$(plant up "$WORLD" --pipe "$BENCH_PIPE") || return 1
    eval "$env"
    export LANG=C.UTF-8
    unset CDL_CHANNEL_TAGS JOURNAL_STREAM NOTIFY_SOCKET
}

# psql_driver: the PostgreSQL ANSI driver that the world's odbcinst.ini names,
# empty when the plant found none.
psql_driver() {
    awk -F= '/^\[/ { section = $0 } section == "[PostgreSQL ANSI]" && $1 == "Driver" { print $2 }' \
        "$ODBCSYSINI/odbcinst.ini"
}

# world_sqlite_dsn NAME FILE
world_sqlite_dsn() {
    plant dsn "$WORLD" "$1" "$2"
}

# world_template TEXT: the template that quillon fetches (TM_SERVER/BENCH/_QUILLON).
world_template() {
    printf '%s' "$1" | plant template "$WORLD" "$BENCH_PIPE" -
}

# world_tmserver POINTS_TEXT: starts tmserver on BENCH_PIPE (its log WORLD/tm.log);
# TM_PID names it.
world_tmserver() {
    printf '%s\n' "$1" >"$WORLD/tm.points"
    local started
    started=$(plant tmserver "$WORLD" "$BENCH_PIPE" "$WORLD/tm.points" --tmserver-bin "$TMSERVER_BIN") || return 1
    eval "$started"
}

world_stop_tmserver() {
    if [ -n "${TM_PID:-}" ]; then
        plant down "$WORLD"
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
