#!/usr/bin/env bash
# The longest stall of the application's main thread, in Strict: while protection stops with the
# application still running (the popover's mode menu set to "Disabled" with xdotool, as a user
# clicks it), and while a storm of processes, each opening a vault file at once, is refused.
# Needs root, perf and xdotool.
#
#   bench/app/stall.sh [--storm 1500] [--settle 10] [--place own|initial] [--road kernel|user]
#                      [--processes 675] [--app build/release/src/app/quellbarrow]
#
# How a stall is read: perf trace records the main thread's poll and ppoll calls. The event loop
# waits in a poll of several descriptors; from the end of one such wait to the start of the next
# the loop answers nothing on the screen, whatever the thread does meanwhile (work, a lock, a join,
# or a one-descriptor poll, which is xcb waiting for the X server's reply inside a busy stretch).
# The longest such gap is the stall. Stop: from the open mode menu through the click on
# "Disabled" to 3 s after the kernel gate is gone (the menu closing and the popover showing the
# new mode included). Storm: from just before the first
# process starts until the application falls quiet after the last has ended. Protection is set back
# to Strict with the same menu between the two. Each line also gives the gaps over 50 ms.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
storm=1500
settle=10
args=("$@")
while [ $# -gt 0 ]; do
    case $1 in
        --storm) storm=$2 ;;
        --settle) settle=$2 ;;
        *) qb_common_option "$@" || { echo "usage: see the head of $0" >&2; exit 2; } ;;
    esac
    shift 2
done
command -v perf > /dev/null || qb_die "needs perf (linux-perf)"
command -v xdotool > /dev/null || qb_die "needs xdotool"
qb_begin "$0" "${args[@]}"

# perf trace's lines: "   12.345 ( 0.012 ms): poll(ufds: 0x..., nfds: 2, timeout_msecs: ...) = 1".
print_stalls() {  # print_stalls LABEL TRACE
    awk -v label="$1" '
        /^ *[0-9.]+ \( *[0-9.]+ ms\): p?poll\(/ {
            rest = $0; sub(/^ */, "", rest); start = rest + 0
            sub(/^[0-9.]+ \( */, "", rest); duration = rest + 0
            nfds = $0; sub(/.*nfds: /, "", nfds)
            if (nfds + 0 < 2) next
            if (polls++) { gap = start - end; if (gap > longest) longest = gap; if (gap > 50) over++ }
            end = start + duration
        }
        END { printf "%s: longest_stall_ms=%.1f gaps_over_50ms=%d loop_polls=%d\n", label, longest, over, polls }' "$2"
}

# The visible windows of the application, one "id width height x y" a line.
app_windows() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$QB_APP_PID" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        echo "$id $WIDTH $HEIGHT $X $Y"
    done
}

# Opens the popover's mode menu (the button at the popover's top right) and clicks its item
# `index` of four (Armed, Strict, Watch Only, Disabled) once perf, if asked, traces the main thread.
choose_mode() {  # choose_mode INDEX [TRACE]
    local index=$1 trace=${2:-} before popover menu i
    before=$(app_windows)
    popover=$(sort -k2,2nr <<< "$before" | head -1)
    read -r _ pw _ px py <<< "$popover"
    xdotool mousemove $(( px + pw - 57 )) $(( py + 34 )) click 1
    for (( i = 0; i < 40; i++ )); do
        menu=$(app_windows | grep -vxF "$before" || true)
        [ -n "$menu" ] && break
        sleep 0.05
    done
    [ -n "$menu" ] || qb_die "the popover's mode menu did not open"
    read -r _ mw mh mx my <<< "$menu"
    if [ -n "$trace" ]; then
        qb_start_root perf-trace perf trace -t "$QB_APP_PID" -e poll,ppoll -o "$trace"
        trace_pid=$QB_LAST_PID
        sleep 2
    fi
    xdotool mousemove $(( mx + mw / 2 )) $(( my + mh * (2 * index + 1) / 8 )) click 1
}

wait_for_gate() {  # wait_for_gate up|down
    local i
    for (( i = 0; i < 100; i++ )); do
        if [ "$1" = up ]; then [ -n "$(qb_app_gate)" ] && return 0; else [ -z "$(qb_app_gate)" ] && return 0; fi
        sleep 0.1
    done
    qb_die "the kernel gate did not go $1"
}

qb_make_home
qb_start_display
qb_pad_processes "$QB_PROCESSES" 1
qb_configure_app "$QB_APP" "Strict (Auto-Stop)"
qb_start_app "$QB_APP"
gate=$(qb_app_gate)
[ -n "$gate" ] || qb_die "no kernel gate (this measures the kernel road)"
sleep "$settle"
echo "place=$QB_PLACE road=$QB_ROAD gate=$gate processes=$QB_PROCESSES storm=$storm"

choose_mode 3 "$QB_HOME/.harness-stop.trace"
wait_for_gate down
sleep 3
qb_end_tool "$trace_pid"
print_stalls stop "$QB_HOME/.harness-stop.trace"

choose_mode 1
wait_for_gate up
sleep "$settle"

qb_start_root perf-trace perf trace -t "$QB_APP_PID" -e poll,ppoll -o "$QB_HOME/.harness-storm.trace"
trace_pid=$QB_LAST_PID
sleep 2
qb_user_prefix
readers=()
t0=${EPOCHREALTIME/./}
for (( i = 0; i < storm; i++ )); do
    "${QB_PREFIX[@]}" cat "$QB_HOME/.ssh/id_ed25519" > /dev/null 2>&1 &
    readers+=("$!")
done
wait "${readers[@]}" 2> /dev/null || true
storm_s=$(awk -v a="$t0" -v b="${EPOCHREALTIME/./}" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
qb_wait_quiet 60
qb_end_tool "$trace_pid"
print_stalls storm "$QB_HOME/.harness-storm.trace"
echo "storm_s=$storm_s after_storm $(qb_memory "$QB_APP_PID")"
