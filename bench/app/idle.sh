#!/usr/bin/env bash
# The whole application's CPU at rest: started headless over a temporary home among a fixed number
# of idle processes, left to settle, then measured over a window (all its threads, as a share of
# one core), with the busiest threads and the resident memory. Needs root.
#
#   bench/app/idle.sh [--place own|initial] [--road kernel|user] [--processes 675]
#                     [--settle 15] [--seconds 30] [--app build/release/src/app/quellbarrow]
#
# --place own (default): a PID namespace of its own, no exec reports from the kernel.
# --place initial: the machine's namespace, with exec reports (see harness.sh for how the
#   application is kept from signalling anything the harness did not start).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
QB_PLACE=own
QB_ROAD=kernel
processes=675
settle=15
seconds=30
app=$here/../../build/release/src/app/quellbarrow
args=("$@")
while [ $# -gt 0 ]; do
    case $1 in
        --place) QB_PLACE=$2; shift 2 ;;
        --road) QB_ROAD=$2; shift 2 ;;
        --processes) processes=$2; shift 2 ;;
        --settle) settle=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --app) app=$2; shift 2 ;;
        *) echo "usage: see the head of $0" >&2; exit 2 ;;
    esac
done
app=$(realpath "$app")
[ -x "$app" ] || { echo "idle: no application at $app (build it: scripts/run builds build/release)" >&2; exit 2; }

source "$here/harness.sh"
[ "$QB_PLACE" = own ] && qb_reexec_in_pid_namespace "$0" "${args[@]}"
[ "$(id -u)" = 0 ] || qb_die "needs root"
qb_check_uid_unused
trap qb_cleanup EXIT

qb_make_home
qb_start_display
qb_pad_processes "$processes" 1
qb_start_app "$app"
gate=$(qb_app_gate)
sleep "$settle"

qb_reading before
sleep "$seconds"
qb_reading after

uid=$(qb_app_uid)
if [ "$QB_PLACE" = own ]; then seen=$(ls -d /proc/[0-9]* | wc -l); else seen=$(ps -eo uid= | awk -v u="$uid" '$1 == u' | wc -l); fi
echo "place=$QB_PLACE road=$QB_ROAD gate=${gate:-none} user_processes=$seen window_s=$(awk -v a="$before_time" -v b="$after_time" 'BEGIN { printf "%.1f", b - a }')"
awk -v c0="$before_cpu" -v c1="$after_cpu" -v t0="$before_time" -v t1="$after_time" -v f0="$before_forks" -v f1="$after_forks" -v rss="$(qb_rss_kb "$QB_APP_PID")" \
    'BEGIN { printf "app_cpu_pct=%.3f rss_mb=%.1f machine_forks_per_s=%.0f\n", (c1 - c0) / (t1 - t0) * 100, rss / 1024, (f1 - f0) / (t1 - t0) }'
hz=$(getconf CLK_TCK)
for name in "${!after_threads[@]}"; do
    delta=$(( ${after_threads[$name]} - ${before_threads[$name]:-0} ))
    [ "$delta" -gt 0 ] && awk -v d="$delta" -v hz="$hz" -v w="$(awk -v a="$before_time" -v b="$after_time" 'BEGIN { print b - a }')" -v n="$name" \
        'BEGIN { printf "  thread %-18s %.3f %%\n", n, d / hz / w * 100 }'
done | sort -k3 -rn
