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
source "$here/harness.sh"
settle=15
seconds=30
args=("$@")
while [ $# -gt 0 ]; do
    case $1 in
        --settle) settle=$2 ;;
        --seconds) seconds=$2 ;;
        *) qb_common_option "$@" || { echo "usage: see the head of $0" >&2; exit 2; } ;;
    esac
    shift 2
done
qb_begin "$0" "${args[@]}"

qb_make_home
qb_start_display
qb_pad_processes "$QB_PROCESSES" 1
qb_start_app "$QB_APP"
gate=$(qb_app_gate)
sleep "$settle"

qb_reading before
sleep "$seconds"
qb_reading after

uid=$(qb_app_uid)
if [ "$QB_PLACE" = own ]; then seen=$(ls -d /proc/[0-9]* | wc -l); else seen=$(ps -eo uid= | awk -v u="$uid" '$1 == u' | wc -l); fi
window=$(qb_seconds_between before after)
echo "place=$QB_PLACE road=$QB_ROAD gate=${gate:-none} user_processes=$seen window_s=$(printf %.1f "$window")"
awk -v c0="$before_cpu" -v c1="$after_cpu" -v w="$window" -v f0="$before_forks" -v f1="$after_forks" \
    'BEGIN { printf "app_cpu_pct=%.3f machine_forks_per_s=%.0f ", (c1 - c0) / w * 100, (f1 - f0) / w }'
qb_memory "$QB_APP_PID"
echo
qb_thread_deltas before after | awk -v w="$window" '{ printf "  thread %-22s %.3f %%\n", $2, $1 / 1e9 / w * 100 }' | sort -k3 -rn
