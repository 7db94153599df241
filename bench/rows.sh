#!/bin/bash
# Rows to telemetry at scale: one cycle of the real quillon (-p0) whose SELECT
# returns N rows of "#TT", three address numbers and a value, the writes going
# to tmserver over its socket, the console and the channels to files; against
# two bare loops on the same database: the fetch alone, and the gateway's work
# in the fewest lines (bench_rows). Each program's time for N rows is its wall
# time less that of the same program for zero rows (start-up, connects); its
# peak memory is ru_maxrss from wait4.
#
#   bench/rows.sh [sqlite|postgres|all]     (all by default)
# Environment: QUILLON_BENCH_ROWS (sizes, default "10000 100000 1000000"),
# QUILLON_BENCH_BUILD (build folder), QUILLON_BENCH_KEEP=1 keeps the scratch folder,
# QUILLON_BENCH_SQLITE_CACHE (50 by default): the page cache of the SQLite file,
# in pages, set in the file itself (default_cache_size). The driver's cache
# grows with the pages read up to that bound, in the bare loops as much as in
# the gateway; kept small, it leaves the gateway's own memory to be compared.
# Empty keeps SQLite's default (2000 KiB).
# QUILLON_BENCH_PIN (1 by default): tmserver and the measured program share one
# CPU (see bench_pin_setup in lib.sh).
set -euo pipefail
. "$(dirname "$0")/lib.sh"
which=${1:-all}
case $which in sqlite | postgres | all) ;; *) echo "usage: $0 [sqlite|postgres|all]" >&2; exit 2 ;; esac
bench_need_binaries
sizes=${QUILLON_BENCH_ROWS:-"10000 100000 1000000"}
largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done

PGDIR= PGPORT=
cleanup() {
    if [ -n "$PGDIR" ]; then
        bash "$REPO_DIR/tests/support/pgserver.sh" stop "$PGDIR" "$PGPORT" >/dev/null 2>&1 || true
        rm -rf "$PGDIR"
    fi
    world_remove
}
trap cleanup EXIT
world_create
world_tmserver "T.P1	1"
bench_pin_setup

# measure OUT ERR PROGRAM ARGS...: "wall_seconds peak_rss_kb" of one run; fails on a bad exit.
measure() {
    local out=$1 err=$2 result
    shift 2
    result=$("$BENCH_BIN/bench_rows" measure "$out" "$err" -- "${PIN[@]}" "$@")
    set -- $result
    [ "$3" = 0 ] || { echo "exit status $3 of: $*" >&2; tail -n 5 "$err" >&2; return 1; }
    # The server's log of a run is not needed afterwards.
    : >"$WORLD/tm.log"
    echo "$1 $2"
}

# run_program KIND N CONNECT DSN_ARG: best wall time and largest peak RSS of
# REPEATS runs; checks that every row was handled.
run_program() {
    local kind=$1 n=$2 connect=$3 dsnArg=$4 repeats=3
    # Small runs are the most exposed to a busy machine: more of them.
    [ "$n" -le 10000 ] && repeats=5
    [ "$n" -ge 1000000 ] && repeats=1
    [ "$n" -eq 0 ] && repeats=5
    local query="SELECT kind, a1, a2, a3, v FROM pts ORDER BY id LIMIT $n"
    local best= rss=0 r wall kb handled
    for r in $(seq "$repeats"); do
        case $kind in
        gateway)
            world_template "$query"
            read -r wall kb < <(measure "$WORLD/out" "$WORLD/err" "$QUILLON_BIN" "$BENCH_PIPE" -p0 $dsnArg)
            handled=$(grep -c ' OK$' "$WORLD/err" || true)
            ;;
        full)
            read -r wall kb < <(measure "$WORLD/out" "$WORLD/err" "$BENCH_BIN/bench_rows" full "$connect" "$query" \
                "$BENCH_PIPE" "$WORLD/echo" "$WORLD/detail")
            handled=$(wc -l <"$WORLD/detail")
            ;;
        fetch)
            read -r wall kb < <(measure "$WORLD/out" "$WORLD/err" "$BENCH_BIN/bench_rows" fetch "$connect" "$query")
            handled=$(awk '/^rows/ {print $2}' "$WORLD/out")
            ;;
        esac
        [ -n "$wall" ] || return 1
        [ "$handled" -eq "$n" ] || { echo "$kind handled $handled of $n rows" >&2; tail -n 5 "$WORLD/err" >&2; return 1; }
        if [ -z "$best" ] || awk -v a="$wall" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$wall; fi
        [ "$kb" -gt "$rss" ] && rss=$kb
    done
    echo "$best $rss"
}

# backend LABEL CONNECT DSN_ARG
backend() {
    local label=$1 connect=$2 dsnArg=$3 kind n
    declare -A base wall rss
    for kind in gateway full fetch; do
        read -r base[$kind] _ < <(run_program "$kind" 0 "$connect" "$dsnArg")
        for n in $sizes; do
            read -r wall[$kind.$n] rss[$kind.$n] < <(run_program "$kind" "$n" "$connect" "$dsnArg")
        done
    done
    echo
    echo "Rows, $label, $PINNED (zero-row run: gateway ${base[gateway]} s, full ${base[full]} s, fetch ${base[fetch]} s)"
    printf '%9s | %12s %9s | %12s %9s | %12s %9s | %13s\n' rows "gateway r/s" "peak KB" "bare-full r/s" "peak KB" \
        "fetch r/s" "peak KB" "gateway/full"
    local first=${sizes%% *}
    for n in $sizes; do
        awk -v n="$n" -v g="${wall[gateway.$n]}" -v f="${wall[full.$n]}" -v x="${wall[fetch.$n]}" \
            -v g0="${base[gateway]}" -v f0="${base[full]}" -v x0="${base[fetch]}" \
            -v gk="${rss[gateway.$n]}" -v fk="${rss[full.$n]}" -v xk="${rss[fetch.$n]}" -v label="$label" '
            function rate(t, t0) { return (t - t0 > 0) ? n / (t - t0) : 0 }
            BEGIN {
                rg = rate(g, g0); rf = rate(f, f0); rx = rate(x, x0); ratio = rf > 0 ? rg / rf : 0
                printf "%9d | %12.0f %9d | %12.0f %9d | %12.0f %9d | %13.3f\n", n, rg, gk, rf, fk, rx, xk, ratio
                printf "SUMMARY\trows %s, %d: gateway rows/s (bare full %.0f, fetch %.0f)\t%.0f\t-\t-\n", label, n, rf, rx, rg >"/dev/stderr"
                printf "SUMMARY\trows %s, %d: gateway / bare full\t%.3f\t>= 0.9\t%s\n", label, n, ratio, ratio >= 0.9 ? "ok" : "FAILED" >"/dev/stderr"
            }'
    done 2>"$WORLD/summary"
    # The driver's own cache grows with the pages read, up to its bound, in
    # the bare fetch loop as much as in the gateway: the growth beyond that
    # loop's is the gateway's own.
    awk -v a="${rss[gateway.$first]}" -v b="${rss[gateway.$largest]}" -v fa="${rss[fetch.$first]}" \
        -v fb="${rss[fetch.$largest]}" -v lo="$first" -v hi="$largest" -v label="$label" '
        BEGIN { r = b / a; own = ((b - a) - (fb - fa)) / a
                printf "gateway peak RSS %d KB at %d rows, %d KB at %d rows: ratio %.3f; bare fetch loop %d KB -> %d KB; growth beyond the fetch loop'"'"'s: %.1f %%\n", a, lo, b, hi, r, fa, fb, 100 * own
                printf "SUMMARY\trows %s: gateway peak RSS %d / %d rows (%d KB / %d KB)\t%.3f\t<= 1.10\t%s\n", label, hi, lo, b, a, r, r <= 1.10 ? "ok" : "FAILED" >"/dev/stderr"
                printf "SUMMARY\trows %s: gateway RSS growth %d -> %d rows beyond the bare fetch loop'"'"'s\t%.1f %%\t<= 10 %%\t%s\n", label, lo, hi, 100 * own, own <= 0.10 ? "ok" : "FAILED" >"/dev/stderr" }' \
        2>>"$WORLD/summary"
    cat "$WORLD/summary"
}

if [ "$which" != postgres ]; then
    db=$WORLD/rows.sqlite
    cache=${QUILLON_BENCH_SQLITE_CACHE-50}
    pragma=
    if [ -n "$cache" ]; then
        [[ $cache =~ ^[0-9]+$ ]] || { echo "QUILLON_BENCH_SQLITE_CACHE must be a number of pages" >&2; exit 2; }
        pragma="PRAGMA default_cache_size=$cache;"
    fi
    sqlite3 "$db" "$pragma CREATE TABLE pts(id INTEGER PRIMARY KEY, kind TEXT, a1 INTEGER, a2 INTEGER, a3 INTEGER, v REAL);
        WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $largest)
        INSERT INTO pts SELECT i, '#TT', i % 7, 1 + i % 1000, 1, i * 0.5 FROM c;"
    world_sqlite_dsn MERID2ODBC "$db"
    backend "SQLite (page cache ${cache:-default})" "DSN=MERID2ODBC" ""
fi

if [ "$which" != sqlite ]; then
    pgscript=$REPO_DIR/tests/support/pgserver.sh
    bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
    if [ ! -f "$pgscript" ] || [ ! -x "$bindir/psql" ] || [ -z "$(psql_driver)" ]; then
        echo
        echo "Rows, PostgreSQL: left out (no tests/support/pgserver.sh, PostgreSQL server or psqlODBC)"
    else
        PGDIR=$(mktemp -d /tmp/quillon-bench-pg.XXXXXX)
        PGPORT=$((20000 + RANDOM % 20000))
        bash "$pgscript" start "$PGDIR" "$PGPORT"
        runuser -u postgres -- "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$PGDIR/socket" -p "$PGPORT" -U postgres \
            -d quillon -c "CREATE TABLE pts(id integer PRIMARY KEY, kind text, a1 integer, a2 integer, a3 integer, v double precision);
                INSERT INTO pts SELECT i, '#TT', i % 7, 1 + i % 1000, 1, i * 0.5 FROM generate_series(1, $largest) i;
                ALTER TABLE pts OWNER TO quillon_test;" -c "VACUUM ANALYZE pts;"
        # The password stays in the 0600 odbc.ini: in no argument, no output.
        printf '[PGBENCH]\nDriver=PostgreSQL ANSI\nServername=127.0.0.1\nPort=%s\nDatabase=quillon\nUsername=quillon_test\nPassword=%s\nUseDeclareFetch=1\nFetch=10000\n\n' \
            "$PGPORT" "$(<"$PGDIR/password")" >>"$ODBCINI"
        backend "PostgreSQL" "DSN=PGBENCH" "-dDSN=PGBENCH"
    fi
fi
