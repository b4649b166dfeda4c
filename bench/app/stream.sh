#!/usr/bin/env bash
# The application under a stream of vault reads, each by a separate short process (`cat` of the
# SSH key), back to back or at a rate: its CPU per logged event and its resident memory. Needs root
# and perf.
#
#   bench/app/stream.sh [--mode watch|strict] [--reads 2000 | --minutes M] [--rate PER_SECOND]
#                       [--settle 15] [--idle-seconds 10] [--place own|initial] [--road kernel|user]
#                       [--processes 675] [--app build/release/src/app/quellbarrow]
#
# Logged events are the application's own count: a uprobe on the one function that puts an event
# into its access log (after the duplicate check), counted by perf over the stream. A read the
# application did not log is therefore not counted, and the probe's own cost (a few microseconds
# per logged event) is in the figure.
#
# Prints the setting; memory (VmRSS: every resident page; RssAnon: heap and other anonymous
# memory) before the first read, after the first minute (every minute with --minutes) and at the
# end; reads and logged events; CPU per logged event over the stream (all threads, from the read
# before the first to the application falling quiet after the last), also net of the idle rate
# measured just before; and each thread's part of it.
#
# --mode strict refuses each read (the reader is then stopped by the application); a mode that
# holds readers (Armed) would leave this loop waiting, so it is not offered.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
# Called once per event entering the log: qb::IngestBatch::log(std::shared_ptr<qb::AccessEvent const>),
# or in builds from before the intake took events in batches, qb::AccessEventList::append(...).
logged_symbols=(_ZN2qb11IngestBatch3logESt10shared_ptrIKNS_11AccessEventEE _ZN2qb15AccessEventList6appendERKS0_)
mode=watch
reads=2000
minutes=0
rate=0
settle=15
idle_seconds=10
args=("$@")
while [ $# -gt 0 ]; do
    case $1 in
        --mode) mode=$2 ;;
        --reads) reads=$2 ;;
        --minutes) minutes=$2 ;;
        --rate) rate=$2 ;;
        --settle) settle=$2 ;;
        --idle-seconds) idle_seconds=$2 ;;
        *) qb_common_option "$@" || { echo "usage: see the head of $0" >&2; exit 2; } ;;
    esac
    shift 2
done
case $mode in
    watch) mode_value="Watch Only" ;;
    strict) mode_value="Strict (Auto-Stop)" ;;
    *) echo "stream: --mode watch or strict" >&2; exit 2 ;;
esac
(( minutes > 0 )) && [ "$rate" = 0 ] && rate=5
command -v perf > /dev/null || qb_die "needs perf (linux-perf)"
qb_begin "$0" "${args[@]}"

qb_make_home
qb_start_display
qb_pad_processes "$QB_PROCESSES" 1
qb_configure_app "$QB_APP" "$mode_value"
qb_start_app "$QB_APP"
gate=$(qb_app_gate)
for logged_symbol in "${logged_symbols[@]}"; do
    # grep reads all that nm writes: an early exit would fail the pipe.
    nm "$QB_APP" 2> /dev/null | grep " T $logged_symbol\$" > /dev/null && break
done
qb_add_probe "$QB_APP" "$logged_symbol"
sleep "$settle"

qb_reading idle_start
sleep "$idle_seconds"
qb_reading idle_end

qb_start_root perf-stat perf stat -x, -e "$QB_PROBE" -p "$QB_APP_PID" -o "$QB_HOME/.harness-logged.csv"
perf_pid=$QB_LAST_PID
sleep 1
echo "start $(qb_memory "$QB_APP_PID")"

# A FIFO nobody writes: `read -t` on it waits without starting a process the application would see.
mkfifo "$QB_HOME/.harness-pace"
exec {pace}<> "$QB_HOME/.harness-pace"
interval_us=0
[ "$rate" != 0 ] && interval_us=$(awk -v r="$rate" 'BEGIN { printf "%d", 1e6 / r }')
qb_user_prefix
qb_reading before
start_us=${EPOCHREALTIME/./}
done_reads=0
minute=1
while :; do
    now_us=${EPOCHREALTIME/./}
    if (( minutes > 0 )); then (( now_us - start_us >= minutes * 60000000 )) && break
    else (( done_reads >= reads )) && break; fi
    if (( now_us - start_us >= minute * 60000000 )); then
        (( minutes > 0 || minute == 1 )) && echo "minute=$minute reads=$done_reads $(qb_memory "$QB_APP_PID")"
        minute=$(( minute + 1 ))
    fi
    if (( interval_us > 0 )); then
        wait_us=$(( start_us + done_reads * interval_us - now_us ))
        (( wait_us > 0 )) && { read -r -t "$(printf '%d.%06d' $(( wait_us / 1000000 )) $(( wait_us % 1000000 )))" -u "$pace" || true; }
    fi
    "${QB_PREFIX[@]}" cat "$QB_HOME/.ssh/id_ed25519" > /dev/null 2>&1 || true
    done_reads=$(( done_reads + 1 ))
done
stream_s=$(awk -v a="$start_us" -v b="${EPOCHREALTIME/./}" 'BEGIN { print (b - a) / 1e6 }')
qb_wait_quiet 20
qb_reading after
qb_end_tool "$perf_pid"
logged=$(awk -F, -v e="$QB_PROBE" '$3 == e { print $1 }' "$QB_HOME/.harness-logged.csv")
[[ $logged =~ ^[0-9]+$ ]] || qb_die "perf counted nothing: $(cat "$QB_HOME/.harness-logged.csv")"
echo "end $(qb_memory "$QB_APP_PID")"

echo "mode=$mode place=$QB_PLACE road=$QB_ROAD gate=${gate:-none} processes=$QB_PROCESSES rate=$rate reads=$done_reads" \
    "logged=$logged stream_s=$(printf %.1f "$stream_s") window_s=$(printf %.1f "$(qb_seconds_between before after)")"
(( logged > 0 )) || qb_die "the application logged no event"
awk -v c0="$before_cpu" -v c1="$after_cpu" -v w="$(qb_seconds_between before after)" -v n="$logged" \
    -v i0="$idle_start_cpu" -v i1="$idle_end_cpu" -v iw="$(qb_seconds_between idle_start idle_end)" \
    'BEGIN { idle = (i1 - i0) / iw; cpu = c1 - c0
             printf "app_cpu_s=%.3f per_logged_event_us=%.1f net_of_idle_us=%.1f idle_pct=%.3f\n",
                    cpu, cpu / n * 1e6, (cpu - idle * w) / n * 1e6, idle * 100 }'
qb_thread_deltas before after | sort -rn | awk -v n="$logged" '{ d[NR] = $1; t[NR] = $2; s += $1 }
    END { for (i = 1; i <= NR; i++) printf "  thread %-22s %8.1f us/event %5.1f %%\n", t[i], d[i] / 1e3 / n, d[i] / s * 100 }'
# What each thread takes at rest, as it would count over the stream's window per logged event:
# the part of its figure above that is not the events' own.
qb_thread_deltas idle_start idle_end | sort -rn | awk -v n="$logged" -v iw="$(qb_seconds_between idle_start idle_end)" \
    -v w="$(qb_seconds_between before after)" \
    '{ printf "  idle   %-22s %8.1f us/event\n", $2, $1 / 1e3 / iw * w / n }'
