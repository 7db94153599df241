#!/bin/bash
# Idle cost of the real quillon: period 3600 against tmserver and an SQLite
# DSN, so that no cycle falls into the measured time (unless a whole hour of
# UTC does). Prints the share of one core over the interval, from the time on
# a CPU that /proc/PID/task/*/schedstat gives in nanoseconds (utime+stime of
# /proc/PID/stat counts 10 ms clock ticks: over 20 s a tick is 0.05 % of a
# core, too coarse to judge a limit of 0.1 %), and the wake-ups per second:
# voluntary context switches over the same interval, and, when strace is
# installed, the wait calls that strace counts over a second interval of the
# same length.
#
#   bench/idle.sh [SECONDS]      (20 by default; binaries from QUILLON_BENCH_BUILD)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
seconds=${1:-20}
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
bench_need_binaries

QUILLON_PID=
cleanup() {
    if [ -n "$QUILLON_PID" ]; then kill -TERM "$QUILLON_PID" 2>/dev/null && wait "$QUILLON_PID" 2>/dev/null || true; fi
    world_remove
}
trap cleanup EXIT

world_create
world_sqlite_dsn MERID2ODBC "$WORLD/idle.sqlite"
world_template "SELECT 1"
world_tmserver "T.P1	1"

"$QUILLON_BIN" "$BENCH_PIPE" -p3600 </dev/null >"$WORLD/quillon.stdout" 2>"$WORLD/quillon.stderr" &
QUILLON_PID=$!
# Start-up is over once the period is announced.
for _ in $(seq 200); do
    grep -q "Период исполнения" "$WORLD/quillon.stderr" 2>/dev/null && break
    kill -0 "$QUILLON_PID" 2>/dev/null || { echo "quillon ended at start:" >&2; cat "$WORLD/quillon.stderr" >&2; exit 1; }
    sleep 0.05
done
grep -q "Период исполнения" "$WORLD/quillon.stderr" || { echo "quillon did not start" >&2; exit 1; }
sleep 1

cpu_ns() {  # time on a CPU of all its threads, in nanoseconds
    local sum=0 t ns rest
    for t in /proc/"$QUILLON_PID"/task/*; do
        read -r ns rest <"$t/schedstat"
        sum=$((sum + ns))
    done
    echo "$sum"
}
switches() {  # voluntary context switches of all its threads
    local sum=0 t n
    for t in /proc/"$QUILLON_PID"/task/*; do
        n=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")
        sum=$((sum + n))
    done
    echo "$sum"
}

n0=$(cpu_ns); s0=$(switches); w0=$(date +%s.%N)
sleep "$seconds"
n1=$(cpu_ns); s1=$(switches); w1=$(date +%s.%N)
kill -0 "$QUILLON_PID" || { echo "quillon ended during the measurement" >&2; exit 1; }

read -r cpu wakeups < <(awk -v dn=$((n1 - n0)) -v ds=$((s1 - s0)) -v a="$w0" -v b="$w1" \
    'BEGIN { w = b - a; printf "%.4f %.1f\n", 100 * dn / 1e9 / w, ds / w }')

strace_rate=-
if command -v strace >/dev/null; then
    tids=()
    for t in /proc/"$QUILLON_PID"/task/*; do tids+=(-p "${t##*/}"); done
    timeout -s INT "$seconds" strace -c -f -e trace=ppoll,poll,epoll_wait,read -o "$WORLD/strace.txt" "${tids[@]}" \
        2>/dev/null || true
    # The calls column of the wait calls in strace's summary.
    strace_rate=$(awk -v s="$seconds" '$NF ~ /^(ppoll|poll|epoll_wait)$/ { n += $4 } END { printf "%.1f", n / s }' \
        "$WORLD/strace.txt")
    reads=$(awk '$NF == "read" { n += $4 } END { print n + 0 }' "$WORLD/strace.txt")
fi

cycles=$(grep -c "Executing SQL" "$WORLD/quillon.stderr" || true)
printf 'Idle quillon, period 3600, over %s s (cycles run meanwhile: %s)\n' "$seconds" "$cycles"
printf '  CPU:                         %s %% of one core (%s ns)\n' "$cpu" $((n1 - n0))
printf '  voluntary context switches:  %s per second\n' "$wakeups"
if [ "$strace_rate" != - ]; then
    printf '  wait calls (strace -c):      %s per second, %s reads in %s s\n' "$strace_rate" "$reads" "$seconds"
fi
ok=$(awk -v c="$cpu" 'BEGIN { print (c < 0.1) ? "ok" : "FAILED" }')
printf 'SUMMARY\tidle: CPU, %% of one core\t%s\t< 0.1\t%s\n' "$cpu" "$ok"
printf 'SUMMARY\tidle: wake-ups per second (voluntary switches)\t%s\t-\t-\n' "$wakeups"
[ "$strace_rate" != - ] && printf 'SUMMARY\tidle: wait calls per second (strace)\t%s\t-\t-\n' "$strace_rate"
exit 0
