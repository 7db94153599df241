#!/bin/bash
# Cycle start on the boundary: the real quillon at -p1 for CYCLES cycles (60 by
# default), one field per cycle, and for each cycle the time at which its first
# evaluation reached the TM peer, measured from the whole second before it.
#
#   bench/boundary.sh [CYCLES]
#
# Against tmserver the times come from its request log, each EVAL line stamped
# with the real-time clock the moment it appears (bench_follow, which wakes on
# inotify: the stamp is never earlier than the server's write, so a figure is
# at most the true one plus that wake-up). Against bench_tmpeer they are the
# peer's own stamps, taken when the request is read. The template is one field
# in a statement that gives no rows, on an SQLite file. Nothing is pinned: the
# gateway sleeps between cycles and wakes wherever the scheduler puts it.
# Figures: median, 99th percentile (nearest rank: of 60 cycles, the largest)
# and the largest; the 99th percentile is held to 5 ms.
#
# Environment: QUILLON_BENCH_BUILD (build folder), QUILLON_BENCH_BOUNDARY_PEERS
# ("tmserver tmpeer" by default), QUILLON_BENCH_KEEP=1 keeps the scratch folder.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cycles=${1:-60}
[[ $cycles =~ ^[0-9]+$ ]] && [ "$cycles" -ge 1 ] || { echo "usage: $0 [CYCLES]" >&2; exit 2; }
peers=${QUILLON_BENCH_BOUNDARY_PEERS:-"tmserver tmpeer"}
bench_need_binaries
for b in "$BENCH_BIN/bench_tmpeer" "$BENCH_BIN/bench_follow"; do
    [ -x "$b" ] || { echo "missing $b: run bench/run (or build into QUILLON_BENCH_BUILD)" >&2; exit 1; }
done

PEER_PIPE=BENCHPEER
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    world_remove
}
trap cleanup EXIT
world_create
world_tmserver "T.P1	1"
sqlite3 "$WORLD/boundary.sqlite" "CREATE TABLE t(v INTEGER);"
world_sqlite_dsn MERID2ODBC "$WORLD/boundary.sqlite"

# start_background NAME PROGRAM ARGS...: LAST_PID names it; its output goes to WORLD/NAME.out.
start_background() {
    local name=$1
    shift
    "$@" </dev/null >"$WORLD/$name.out" 2>&1 &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
}

stop_pid() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

wait_for_file() {
    local i
    for i in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.05; done
    echo "$1 did not appear" >&2
    return 1
}

# run_gateway PIPE STAMPS: quillon at -p1 until STAMPS holds CYCLES lines.
run_gateway() {
    local pipe=$1 stamps=$2 i
    mkdir -p "$CDL_CONFIG_ROOT/TM_SERVER/$pipe"
    printf 'SELECT %%T.P1%% AS v WHERE 0' >"$CDL_CONFIG_ROOT/TM_SERVER/$pipe/_QUILLON"
    start_background "quillon.$pipe" "$QUILLON_BIN" "$pipe" -p1
    local gateway=$LAST_PID
    for i in $(seq $((cycles * 10 + 200))); do
        [ "$(wc -l <"$stamps")" -ge "$cycles" ] && break
        kill -0 "$gateway" 2>/dev/null || break
        sleep 0.1
    done
    stop_pid "$gateway"
    local got
    got=$(wc -l <"$stamps")
    [ "$got" -ge "$cycles" ] || { echo "only $got of $cycles cycles:" >&2; tail -n 5 "$WORLD/quillon.$pipe.out" >&2; return 1; }
}

# report LABEL STAMPS: the figures of the first CYCLES stamps.
report() {
    local label=$1 stamps=$2
    head -n "$cycles" "$stamps" | awk '{ split($1, t, "."); print ("0." t[2]) * 1000 }' | sort -g |
        awk -v label="$label" '
            { v[NR] = $1 }
            END {
                n = NR; med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
                rank = int(0.99 * n); if (rank < 0.99 * n) rank++; if (rank < 1) rank = 1
                p99 = v[rank]
                printf "%s: first evaluation after the boundary over %d cycles: median %.3f ms, 99th percentile %.3f ms, largest %.3f ms, smallest %.3f ms\n", label, n, med, p99, v[n], v[1]
                printf "SUMMARY\tboundary, %s: first evaluation after the boundary, median of %d cycles\t%.3f ms\t-\t-\n", label, n, med
                printf "SUMMARY\tboundary, %s: first evaluation after the boundary, 99th percentile of %d cycles\t%.3f ms\t<= 5 ms\t%s\n", label, n, p99, p99 <= 5 ? "ok" : "FAILED"
            }'
}

for peer in $peers; do
    case $peer in
    tmserver)
        : >"$WORLD/stamps.tmserver"
        start_background follow "$BENCH_BIN/bench_follow" "$WORLD/tm.log" "EVAL " "$WORLD/stamps.tmserver"
        follower=$LAST_PID
        sleep 0.2  # the follower takes the log's end as its start
        run_gateway "$BENCH_PIPE" "$WORLD/stamps.tmserver"
        stop_pid "$follower"
        report "tmserver (request log)" "$WORLD/stamps.tmserver"
        ;;
    tmpeer)
        : >"$WORLD/stamps.tmpeer"
        rm -f "$WORLD/peer.ready"
        start_background tmpeer "$BENCH_BIN/bench_tmpeer" "$PEER_PIPE" --stamps "$WORLD/stamps.tmpeer" \
            --ready-file "$WORLD/peer.ready"
        peerPid=$LAST_PID
        wait_for_file "$WORLD/peer.ready"
        run_gateway "$PEER_PIPE" "$WORLD/stamps.tmpeer"
        stop_pid "$peerPid"
        report "bench_tmpeer (own stamps)" "$WORLD/stamps.tmpeer"
        ;;
    *)
        echo "unknown peer $peer" >&2
        exit 2
        ;;
    esac
done
