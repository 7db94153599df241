#!/bin/bash
# Rows to telemetry at scale: one cycle of the real quillon (-p0) whose SELECT
# returns N rows of "#TT", three address numbers and a value, the writes going
# to a TM peer over its socket, the console and the channels to files; against
# two bare loops on the same database (bench_rows): the fetch alone, and the
# gateway's work in the fewest lines with a socket of its own. Each program's
# time for N rows is its wall time less that of the same program for zero rows
# (start-up, connects); its peak memory is ru_maxrss from wait4.
#
# Every figure is a ratio within this one run: the gateway and the bare full
# loop are run alternately (gateway, bare, gateway, bare ...) and the figure is
# the median of the ratios of each pair, so that a change in the machine's load
# falls on both sides of a ratio and not between two figures.
#
# Each size is measured against two TM peers: tmserver (the simulator) and
# bench_tmpeer (answers every request with success and does nothing else), so
# that the figure is the gateway's and not the simulator's. Both agree on
# protocol version 2 with the gateway, as a current server does; "tmpeer1"
# (bench_tmpeer --protocol 1) measures the gateway against a server of
# version 1, where it looks for stray bytes before each request.
#
#   bench/rows.sh [sqlite|postgres|all]     (all by default)
# Environment: QUILLON_BENCH_ROWS (sizes, default "10000 100000 1000000"),
# QUILLON_BENCH_PAIRS (alternated pairs per size; default 9 up to 100,000 rows,
# 5 above), QUILLON_BENCH_PEERS ("tmserver tmpeer" by default; also tmpeer1),
# QUILLON_BENCH_PG_MODES ("declare-fetch buffered" by default: psqlODBC with
# UseDeclareFetch=1;Fetch=10000, and the whole result buffered by the driver),
# QUILLON_BENCH_BUILD (build folder), QUILLON_BENCH_KEEP=1 keeps the scratch
# folder, QUILLON_BENCH_SQLITE_CACHE (50 by default): the page cache of the
# SQLite file, in pages, set in the file itself (default_cache_size). The
# driver's cache grows with the pages read up to that bound, in the bare loops
# as much as in the gateway; kept small, it leaves the gateway's own memory to
# be compared. Empty keeps SQLite's default (2000 KiB).
# QUILLON_BENCH_PIN (1 by default): the TM peer and the measured program share
# one CPU (see bench_pin_setup in lib.sh).
# QUILLON_BENCH_UNBOUNDED=1: the bare full loop without the thread that sends
# its gathered lines out at most 20 ms late (see bench_rows.cpp).
# QUILLON_BENCH_BARE_PROTOCOL=1: the bare full loop speaks wire protocol
# version 1 to every peer, instead of the version the gateway agrees with it.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
which=${1:-all}
case $which in sqlite | postgres | all) ;; *) echo "usage: $0 [sqlite|postgres|all]" >&2; exit 2 ;; esac
bench_need_binaries
sizes=${QUILLON_BENCH_ROWS:-"10000 100000 1000000"}
peers=${QUILLON_BENCH_PEERS:-"tmserver tmpeer"}
pgModes=${QUILLON_BENCH_PG_MODES:-"declare-fetch buffered"}
largest=0
for n in $sizes; do [ "$n" -gt "$largest" ] && largest=$n; done
PEER_PIPE=BENCHPEER
PEER1_PIPE=BENCHPEER1

PGDIR= PGPORT= PEER_PID= PEER1_PID=
cleanup() {
    local pid
    for pid in $PEER_PID $PEER1_PID; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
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
# start_peer PIPE ARGS...: starts bench_tmpeer on PIPE, pinned with the program; STARTED names it.
start_peer() {
    local pipe=$1 i
    shift
    mkdir -p "$CDL_CONFIG_ROOT/TM_SERVER/$pipe"
    rm -f "$WORLD/$pipe.ready"
    "$BENCH_BIN/bench_tmpeer" "$pipe" --ready-file "$WORLD/$pipe.ready" "$@" </dev/null >"$WORLD/$pipe.stderr" 2>&1 &
    STARTED=$!
    for i in $(seq 100); do [ -e "$WORLD/$pipe.ready" ] && break; sleep 0.05; done
    [ -e "$WORLD/$pipe.ready" ] || { echo "bench_tmpeer did not start" >&2; cat "$WORLD/$pipe.stderr" >&2; exit 1; }
    if [ ${#PIN[@]} -gt 0 ]; then taskset -pc "${PIN[2]}" "$STARTED" >/dev/null; fi
}
start_peer "$PEER_PIPE"
PEER_PID=$STARTED
if [[ " $peers " == *" tmpeer1 "* ]]; then
    start_peer "$PEER1_PIPE" --protocol 1
    PEER1_PID=$STARTED
fi

# The TM peer of the runs being measured (its process), whose CPU time a run
# is charged with; none for the fetch loop.
PEER_OF_RUN=
peer_cpu_ns() {
    # All its threads: the first field of each thread's schedstat, in nanoseconds.
    if [ -n "$PEER_OF_RUN" ]; then cat /proc/"$PEER_OF_RUN"/task/*/schedstat | awk '{ s += $1 } END { print s }'; else echo 0; fi
}

# measure OUT ERR PROGRAM ARGS...: "wall_seconds peak_rss_kb cpu_seconds peer_cpu_seconds" of
# one run (the program's user and system time; the peer's time meanwhile); fails on a bad exit.
measure() {
    local out=$1 err=$2 result before after
    shift 2
    before=$(peer_cpu_ns)
    result=$("$BENCH_BIN/bench_rows" measure "$out" "$err" -- "${PIN[@]}" "$@")
    after=$(peer_cpu_ns)
    set -- $result
    [ "$3" = 0 ] || { echo "exit status $3 of: $*" >&2; tail -n 5 "$err" >&2; return 1; }
    # The server's log of a run is not needed afterwards.
    : >"$WORLD/tm.log"
    echo "$1 $2 $4 $(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')"
}

# run_once KIND N CONNECT DSN_ARG PIPE: "wall_seconds peak_rss_kb cpu_seconds
# peer_cpu_seconds" of one run; checks that every row was handled and written.
run_once() {
    local kind=$1 n=$2 connect=$3 dsnArg=$4 pipe=$5 wall kb cpu peerCpu handled
    local query="SELECT kind, a1, a2, a3, v FROM pts ORDER BY id LIMIT $n"
    case $kind in
    gateway)
        printf '%s' "$query" >"$CDL_CONFIG_ROOT/TM_SERVER/$pipe/_QUILLON"
        read -r wall kb cpu peerCpu < <(measure "$WORLD/out" "$WORLD/err" "$QUILLON_BIN" "$pipe" -p0 $dsnArg)
        handled=$(grep -c ' OK$' "$WORLD/err" || true)
        ;;
    full)
        read -r wall kb cpu peerCpu < <(measure "$WORLD/out" "$WORLD/err" "$BENCH_BIN/bench_rows" full "$connect" "$query" \
            "$pipe" "$WORLD/echo" "$WORLD/detail")
        handled=$(grep -c ' OK$' "$WORLD/detail" || true)
        ;;
    fetch)
        read -r wall kb cpu peerCpu < <(measure "$WORLD/out" "$WORLD/err" "$BENCH_BIN/bench_rows" fetch "$connect" "$query")
        handled=$(awk '/^rows/ {print $2}' "$WORLD/out")
        ;;
    esac
    [ -n "$wall" ] || return 1
    [ "$handled" -eq "$n" ] || { echo "$kind handled $handled of $n rows" >&2; tail -n 5 "$WORLD/err" >&2; return 1; }
    echo "$wall $kb $cpu $peerCpu"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# zero KIND FIELD: the median of one field of KIND's zero-row runs (WORLD/zero).
zero() { awk -v kind="$1" -v field="$2" '$1 == kind { print $field }' "$WORLD/zero" | median; }

# backend LABEL CONNECT DSN_ARG
backend() {
    local label=$1 connect=$2 dsnArg=$3 n i pairs peer pipe w k
    declare -A rss fetchWall
    local fetch0
    PEER_OF_RUN=
    # The fetch loop needs no peer: its figures are the same for both.
    fetch0=$(for i in 1 2 3; do run_once fetch 0 "$connect" "" -; done | awk '{print $1}' | median)
    for n in $sizes; do
        fetchWall[$n]=$(for i in 1 2 3; do run_once fetch "$n" "$connect" "" - | tee -a "$WORLD/fetch.$n"; done |
            awk '{print $1}' | median)
        rss[fetch.$n]=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$WORLD/fetch.$n")
        rm -f "$WORLD/fetch.$n"
    done
    for peer in $peers; do
        case $peer in
        tmserver) pipe=$BENCH_PIPE PEER_OF_RUN=$TM_PID ;;
        tmpeer) pipe=$PEER_PIPE PEER_OF_RUN=$PEER_PID ;;
        tmpeer1) pipe=$PEER1_PIPE PEER_OF_RUN=$PEER1_PID ;;
        *) echo "unknown peer $peer" >&2; return 2 ;;
        esac
        # Zero rows: start-up and connects, alternated like the rest.
        : >"$WORLD/zero"
        local c p
        for i in 1 2 3 4 5; do
            read -r w k c p < <(run_once gateway 0 "$connect" "$dsnArg" "$pipe")
            echo "gateway $w $c $p" >>"$WORLD/zero"
            read -r w k c p < <(run_once full 0 "$connect" "$dsnArg" "$pipe")
            echo "full $w $c $p" >>"$WORLD/zero"
        done
        local g0 f0 g0c g0p f0c f0p
        g0=$(zero gateway 2) g0c=$(zero gateway 3) g0p=$(zero gateway 4)
        f0=$(zero full 2) f0c=$(zero full 3) f0p=$(zero full 4)
        echo
        echo "Rows, $label, peer $peer, ${PINNED/tmserver/the peer} (zero rows, medians: gateway $g0 s, bare full $f0 s, fetch $fetch0 s)"
        printf '%9s | %5s | %12s %9s | %12s %9s | %12s %9s | %13s %15s\n' rows pairs "gateway r/s" "peak KB" \
            "bare-full r/s" "peak KB" "fetch r/s" "peak KB" "gateway/full" "pair range"
        for n in $sizes; do
            pairs=${QUILLON_BENCH_PAIRS:-}
            [ -n "$pairs" ] || { if [ "$n" -le 100000 ]; then pairs=9; else pairs=5; fi; }
            : >"$WORLD/pairs"
            for i in $(seq "$pairs"); do
                local gw gk gc gp fw fk fc fp
                read -r gw gk gc gp < <(run_once gateway "$n" "$connect" "$dsnArg" "$pipe")
                read -r fw fk fc fp < <(run_once full "$n" "$connect" "$dsnArg" "$pipe")
                [ -n "$gw" ] && [ -n "$fw" ] || return 1
                echo "$gw $gk $fw $fk $gc $gp $fc $fp" >>"$WORLD/pairs"
            done
            awk -v n="$n" -v g0="$g0" -v f0="$f0" -v x="${fetchWall[$n]}" -v x0="$fetch0" -v xk="${rss[fetch.$n]}" \
                -v g0c="$g0c" -v g0p="$g0p" -v f0c="$f0c" -v f0p="$f0p" \
                -v pairs="$pairs" -v label="$label" -v peer="$peer" -v out="$WORLD/rss.$peer.$n" '
                function sortv(a, m,   i, j, t) { for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t } }
                function med(a, m) { sortv(a, m); return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2 }
                {
                    m++; g[m] = $1 - g0; f[m] = $3 - f0
                    r[m] = (g[m] > 0) ? f[m] / g[m] : 0
                    if ($2 > gk) gk = $2
                    if ($4 > fk) fk = $4
                    # CPU time a row, in microseconds: of the program itself and of its peer meanwhile.
                    gc[m] = ($5 - g0c) / n * 1e6; gp[m] = ($6 - g0p) / n * 1e6
                    fc[m] = ($7 - f0c) / n * 1e6; fp[m] = ($8 - f0p) / n * 1e6
                }
                END {
                    lo = r[1]; hi = r[1]
                    for (i = 1; i <= m; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
                    ratio = med(r, m); gt = med(g, m); ft = med(f, m)
                    rg = gt > 0 ? n / gt : 0; rf = ft > 0 ? n / ft : 0; rx = (x - x0 > 0) ? n / (x - x0) : 0
                    printf "%9d | %5d | %12.0f %9d | %12.0f %9d | %12.0f %9d | %13.3f %7.3f-%.3f\n", n, m, rg, gk, rf, fk, rx, xk, ratio, lo, hi
                    cg = med(gc, m); cgp = med(gp, m); cf = med(fc, m); cfp = med(fp, m)
                    printf "%9s   CPU a row, medians: gateway %.2f us + its peer %.2f us, bare full %.2f us + its peer %.2f us\n", "", cg, cgp, cf, cfp
                    printf "%d %d\n", gk, xk >out
                    printf "SUMMARY\trows %s, %s, %d: gateway rows/s (bare full %.0f, fetch %.0f)\t%.0f\t-\t-\n", label, peer, n, rf, rx, rg >"/dev/stderr"
                    printf "SUMMARY\trows %s, %s, %d: gateway / bare full, median of %d pairs (%.3f-%.3f)\t%.3f\t>= 1.0\t%s\n", label, peer, n, m, lo, hi, ratio, ratio >= 1.0 ? "ok" : "FAILED" >"/dev/stderr"
                    printf "SUMMARY\trows %s, %s, %d: CPU a row, gateway + peer (bare full %.2f + %.2f us)\t%.2f + %.2f us\t-\t-\n", label, peer, n, cf, cfp, cg, cgp >"/dev/stderr"
                }' "$WORLD/pairs"
        done 2>"$WORLD/summary"
        # The driver's own cache grows with the pages read, up to its bound, in
        # the bare fetch loop as much as in the gateway: the growth beyond that
        # loop's is the gateway's own.
        local first=${sizes%% *} a b fa fb
        read -r a fa <"$WORLD/rss.$peer.$first"
        read -r b fb <"$WORLD/rss.$peer.$largest"
        # A driver that buffers the whole result grows with it, in the fetch
        # loop too: there only the growth beyond that loop's is judged.
        local judged=1
        [[ $label == *buffered* ]] && judged=0
        awk -v a="$a" -v b="$b" -v fa="$fa" -v fb="$fb" -v lo="$first" -v hi="$largest" -v label="$label" -v peer="$peer" \
            -v judged="$judged" '
            BEGIN { r = b / a; own = ((b - a) - (fb - fa)) / a
                    printf "gateway peak RSS %d KB at %d rows, %d KB at %d rows: ratio %.3f; bare fetch loop %d KB -> %d KB; growth beyond the fetch loop'"'"'s: %.1f %%\n", a, lo, b, hi, r, fa, fb, 100 * own
                    printf "SUMMARY\trows %s, %s: gateway peak RSS %d / %d rows (%d KB / %d KB)\t%.3f\t%s\t%s\n", label, peer, hi, lo, b, a, r, judged ? "<= 1.10" : "-", !judged ? "-" : r <= 1.10 ? "ok" : "FAILED" >"/dev/stderr"
                    printf "SUMMARY\trows %s, %s: gateway RSS growth %d -> %d rows beyond the bare fetch loop'"'"'s\t%.1f %%\t<= 10 %%\t%s\n", label, peer, lo, hi, 100 * own, own <= 0.10 ? "ok" : "FAILED" >"/dev/stderr" }' \
            2>>"$WORLD/summary"
        cat "$WORLD/summary"
    done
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
        for mode in $pgModes; do
            case $mode in
            declare-fetch) dsn=PGBENCH extra=$'UseDeclareFetch=1\nFetch=10000\n' ;;
            buffered) dsn=PGBUFFERED extra=$'UseDeclareFetch=0\n' ;;
            *) echo "unknown PostgreSQL mode $mode" >&2; exit 2 ;;
            esac
            printf '[%s]\nDriver=PostgreSQL ANSI\nServername=127.0.0.1\nPort=%s\nDatabase=quillon\nUsername=quillon_test\nPassword=%s\n%s\n' \
                "$dsn" "$PGPORT" "$(<"$PGDIR/password")" "$extra" >>"$ODBCINI"
            backend "PostgreSQL $mode" "DSN=$dsn" "-dDSN=$dsn"
        done
    fi
fi
