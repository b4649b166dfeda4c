# The whole application, headless, in a setting the harness makes itself: a temporary home, a
# private Xvfb display with trayer as the tray, and padding processes up to a fixed count. Every
# process it starts is recorded by pid and ended by that pid; nothing else is ever signalled.
#
# Source it from a driver (see idle.sh) running as root. Two places to run:
#   own      the driver runs as pid 1 of a fresh PID namespace (qb_reexec_in_pid_namespace): the
#            application runs as root and sees only what the harness started; the kernel serves
#            no exec reports there.
#   initial  the machine's own PID namespace, where the kernel serves exec reports. The
#            application then runs as an otherwise unused uid holding only CAP_SYS_ADMIN (the
#            kernel gate) and CAP_NET_ADMIN (the exec reports), without CAP_KILL: the kernel
#            itself keeps it from signalling any process but the ones the harness started under
#            that uid. The padding, Xvfb and trayer run under that uid too.
# Road: "kernel" (the capabilities above, or root) or "user" (no capability: the unprivileged road).

QB_HARNESS_UID=${QB_HARNESS_UID:-60123}
QB_STARTED_PIDS=()
QB_APP_PID=""
QB_DISPLAY=""
QB_HOME=""
QB_PLACE=own
QB_ROAD=kernel
QB_PROCESSES=675
QB_APP=$(dirname "${BASH_SOURCE[0]}")/../../build/release/src/app/quellbarrow

qb_die() { echo "harness: $*" >&2; exit 1; }

# The options every driver takes: --place, --road, --processes, --app (each with a value).
# Returns non-zero for any other.
qb_common_option() {
    case $1 in
        --place) QB_PLACE=$2 ;;
        --road) QB_ROAD=$2 ;;
        --processes) QB_PROCESSES=$2 ;;
        --app) QB_APP=$2 ;;
        *) return 1 ;;
    esac
    [ $# -ge 2 ] || qb_die "$1 needs a value"
}

# A driver's start, after its options: the application checked, a PID namespace of its own for
# place "own" (the script runs again there with ARGS), root, the harness uid, the cleanup at exit.
qb_begin() {  # qb_begin SCRIPT ARGS...
    QB_APP=$(realpath "$QB_APP")
    [ -x "$QB_APP" ] || qb_die "no application at $QB_APP (build it: scripts/run builds build/release)"
    [ "$QB_PLACE" = own ] && qb_reexec_in_pid_namespace "$@"
    [ "$(id -u)" = 0 ] || qb_die "needs root"
    qb_check_uid_unused
    trap qb_cleanup EXIT
    trap "exit 143" TERM INT  # so a signal still runs the cleanup
}

# Re-runs the calling script as pid 1 of a new PID namespace with its own /proc (root only).
qb_reexec_in_pid_namespace() {
    [ "$(id -u)" = 0 ] || qb_die "needs root"
    if [ "$$" != 1 ]; then
        exec unshare --pid --fork --mount-proc -- "$@"
    fi
}

# The command prefix that runs a command as the application's user for the road and place
# ($QB_PLACE, $QB_ROAD); empty when that is root itself, so that $! is the command's own pid.
qb_user_prefix() {
    QB_PREFIX=()
    if [ "$QB_PLACE" = own ] && [ "$QB_ROAD" = kernel ]; then
        return
    elif [ "$QB_ROAD" = kernel ]; then
        QB_PREFIX=(setpriv --reuid="$QB_HARNESS_UID" --regid="$QB_HARNESS_UID" --clear-groups
            --inh-caps=+sys_admin,+net_admin --ambient-caps=+sys_admin,+net_admin --)
    else
        QB_PREFIX=(setpriv --reuid="$QB_HARNESS_UID" --regid="$QB_HARNESS_UID" --clear-groups --inh-caps=-all --)
    fi
}

qb_app_uid() {
    if [ "$QB_PLACE" = own ] && [ "$QB_ROAD" = kernel ]; then echo 0; else echo "$QB_HARNESS_UID"; fi
}

# Refuses a harness uid that some process of the machine already uses.
qb_check_uid_unused() {
    [ "$(qb_app_uid)" = 0 ] && return 0
    if ps -eo uid= | awk -v u="$QB_HARNESS_UID" '$1 == u { found = 1 } END { exit !found }'; then
        qb_die "uid $QB_HARNESS_UID is in use on this machine; set QB_HARNESS_UID"
    fi
}

# A temporary home with a few vault files, owned by the application's user.
qb_make_home() {
    QB_HOME=$(mktemp -d /tmp/qb-harness-home-XXXXXX)
    mkdir -p "$QB_HOME/.ssh" "$QB_HOME/.gnupg/private-keys-v1.d" "$QB_HOME/.aws" "$QB_HOME/.local/share" "$QB_HOME/.config"
    echo "key" > "$QB_HOME/.ssh/id_ed25519"
    echo "[default]" > "$QB_HOME/.aws/credentials"
    echo "echo" > "$QB_HOME/.bash_history"
    chmod 700 "$QB_HOME" "$QB_HOME/.ssh"
    chown -R "$(qb_app_uid)":"$(qb_app_uid)" "$QB_HOME"
}

qb_start() {  # qb_start NAME COMMAND...: starts it in the background as the application's user
    qb_user_prefix
    qb_start_root "$1" "${QB_PREFIX[@]}" "${@:2}"
}

qb_start_root() {  # qb_start_root NAME COMMAND...: the same as root (measuring tools such as perf)
    local name=$1
    shift
    "$@" > "$QB_HOME/.harness-$name.log" 2>&1 &
    QB_STARTED_PIDS+=("$!")
    QB_LAST_PID=$!
}

# Ends a measuring tool the harness started (perf writes its results on SIGINT).
qb_end_tool() { qb_is_our_child "$1" && kill -INT "$1"; wait "$1" 2>/dev/null || true; }

qb_start_display() {
    local fifo
    fifo=$(mktemp -u /tmp/qb-harness-displayfd-XXXXXX)
    mkfifo "$fifo"
    qb_user_prefix
    "${QB_PREFIX[@]}" Xvfb -displayfd 3 -nolisten tcp -ac -screen 0 1280x800x24 3>"$fifo" > "$QB_HOME/.harness-xvfb.log" 2>&1 &
    QB_STARTED_PIDS+=("$!")
    read -r -t 10 number < "$fifo" || qb_die "Xvfb gave no display"
    rm -f "$fifo"
    QB_DISPLAY=":$number"
    export DISPLAY=$QB_DISPLAY
    qb_start trayer env DISPLAY="$QB_DISPLAY" trayer --edge top --align right --widthtype pixel --width 120 \
        --height 28 --transparent false --SetDockType true --expand false
}

# Starts sleepers until the application's user owns `target` processes (the application
# included, which counts as one more when `reserve` is 1).
qb_pad_processes() {
    local target=$1 reserve=${2:-0} uid have need
    uid=$(qb_app_uid)
    have=$(ps -eo uid= | awk -v u="$uid" '$1 == u' | wc -l)
    [ "$QB_PLACE" = own ] && have=$(ls -d /proc/[0-9]* | wc -l)
    need=$(( target - have - reserve ))
    local i
    qb_user_prefix
    for (( i = 0; i < need; i++ )); do
        "${QB_PREFIX[@]}" sleep 1000000 &
        QB_STARTED_PIDS+=("$!")
    done
}

# Starts the application with the temporary home; waits until its kernel gate (kernel road) or
# its /proc watcher (user road) is up, or `wait` seconds.
qb_start_app() {
    local app=$1 wait=${2:-15}
    qb_start app env HOME="$QB_HOME" DISPLAY="$QB_DISPLAY" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 TZ=UTC \
        XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_RUNTIME_DIR= DBUS_SESSION_BUS_ADDRESS=disabled: "$app"
    QB_APP_PID=$QB_LAST_PID
    local deadline=$(( SECONDS + wait ))
    while (( SECONDS < deadline )); do
        [ -d "/proc/$QB_APP_PID" ] || qb_die "the application ended at start: $(tail -5 "$QB_HOME/.harness-app.log")"
        # A configuration the application could not use is kept aside under this name.
        compgen -G "$(qb_config_file).unreadable-*" > /dev/null && qb_die "the application refused its configuration"
        if [ "$QB_ROAD" = kernel ]; then
            [ -n "$(qb_app_gate)" ] && return 0
        else
            grep -qx proc-watcher /proc/"$QB_APP_PID"/task/*/comm 2>/dev/null && return 0
        fi
        sleep 0.2
    done
}

qb_config_file() { echo "$QB_HOME/.local/share/Quellbarrow/config.json"; }

# Lets the application write its first configuration, then sets the protection mode in it (the
# configuration's raw value: "Armed (Hold & Ask)", "Strict (Auto-Stop)", "Watch Only", "Disabled")
# and turns the question before quitting off. The file keeps its inode, owner and mode.
qb_configure_app() {
    local app=$1 mode=$2 config edited i
    config=$(qb_config_file)
    qb_start_app "$app"
    for (( i = 0; i < 100; i++ )); do [ -s "$config" ] && break; sleep 0.1; done
    qb_stop_app
    [ -s "$config" ] || qb_die "the application wrote no configuration"
    edited=$(jq -c --arg mode "$mode" '.globalMode = $mode | .confirmBeforeQuit = false' "$config") ||
        qb_die "cannot edit $config"
    printf '%s' "$edited" > "$config"
}

# SIGTERM, then SIGKILL after 10 s; the application is reaped, so its pid is never signalled again.
qb_stop_app() {
    local i
    [ -n "$QB_APP_PID" ] || return 0
    if qb_is_running "$QB_APP_PID"; then
        kill -TERM "$QB_APP_PID"
        for (( i = 0; i < 100; i++ )); do qb_is_running "$QB_APP_PID" || break; sleep 0.1; done
        qb_is_running "$QB_APP_PID" && kill -KILL "$QB_APP_PID"
    fi
    wait "$QB_APP_PID" 2>/dev/null || true
    QB_APP_PID=""
}

# "fanotify" when the kernel gate holds its permission group, "fanotify+connector" with a process connector socket too,
# empty otherwise.
qb_app_gate() {
    local fan=0 netlink=0 link target flags inodes=""
    for link in /proc/"$QB_APP_PID"/fd/*; do
        target=$(readlink "$link" 2>/dev/null)
        case $target in
            # The kernel gate's group is of the content class (FAN_CLASS_CONTENT, 0x4); the
            # access-time sentinel's is a notification group.
            "anon_inode:[fanotify]")
                flags=$(sed -n 's/^fanotify flags:\([0-9a-f]*\).*/\1/p' "/proc/$QB_APP_PID/fdinfo/${link##*/}" 2>/dev/null)
                [ -n "$flags" ] && (( (0x$flags & 12) == 4 )) && fan=1 ;;
            socket:\[*) inodes="$inodes ${target//[^0-9]/}" ;;
        esac
    done
    # NETLINK_CONNECTOR is protocol 11; the last column is the socket's inode.
    if [ -n "$inodes" ] && awk -v want="$inodes" 'BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) s[w[i]] = 1 }
        $2 == 11 && ($NF in s) { found = 1 } END { exit !found }' /proc/net/netlink; then netlink=1; fi
    if [ $fan = 1 ] && [ $netlink = 1 ]; then echo "fanotify+connector"; elif [ $fan = 1 ]; then echo fanotify; fi
}

# CPU seconds (user + system) of a process, all its threads, dead ones included.
qb_cpu_seconds() {
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"
}

# One line per live thread: "nanoseconds-on-cpu name" (schedstat, finer than the ticks of stat).
qb_thread_ns() {
    local task name
    for task in /proc/"$1"/task/*; do
        name=$(cat "$task/comm" 2>/dev/null) || continue
        echo "$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null) ${name// /_}"
    done
}

# One reading of the application, kept under a name: ${NAME}_cpu (seconds), ${NAME}_time
# (monotonic seconds), ${NAME}_forks (the machine's) and the array ${NAME}_threads (CPU
# nanoseconds by thread name, live threads only). Two readings make a window.
qb_reading() {
    local name=$1 ns thread
    printf -v "${name}_cpu" '%s' "$(qb_cpu_seconds "$QB_APP_PID")"
    printf -v "${name}_time" '%s' "$(qb_monotonic)"
    printf -v "${name}_forks" '%s' "$(qb_machine_forks)"
    declare -gA "${name}_threads=()"
    local -n threads="${name}_threads"
    while read -r ns thread; do [ -n "$ns" ] && threads[$thread]=$(( ${threads[$thread]:-0} + ns )); done < <(qb_thread_ns "$QB_APP_PID")
}

# "nanoseconds name" for each thread name that ran between two readings.
qb_thread_deltas() {
    local -n from="${1}_threads" to="${2}_threads"
    local name
    for name in "${!to[@]}"; do
        (( ${to[$name]} > ${from[$name]:-0} )) && echo "$(( ${to[$name]} - ${from[$name]:-0} )) $name"
    done
    return 0
}

qb_seconds_between() { local -n t0="${1}_time" t1="${2}_time"; awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'; }

# "vmrss_mb=... rssanon_mb=...": all resident pages, and those of the heap and other anonymous memory.
qb_memory() {
    awk '/^VmRSS:/ { r = $2 } /^RssAnon:/ { a = $2 } END { printf "vmrss_mb=%.1f rssanon_mb=%.1f", r / 1024, a / 1024 }' "/proc/$1/status"
}

# Waits until the application has worked through what it was given: at most 2 ticks of CPU in
# a second, or `max` seconds.
qb_wait_quiet() {
    local max=${1:-20} a b i
    for (( i = 0; i < max; i++ )); do
        a=$(qb_cpu_seconds "$QB_APP_PID")
        sleep 1
        b=$(qb_cpu_seconds "$QB_APP_PID")
        awk -v a="$a" -v b="$b" 'BEGIN { exit !(b - a <= 0.02) }' && return 0
    done
    return 0
}

# A uprobe on a function of the application (its mangled name), named for this run alone (event
# names are machine-wide, and two runs may start together), removed at the cleanup; sets QB_PROBE
# to the event's name for perf.
QB_PROBES=()
qb_add_probe() {
    local event
    event="qbharness:c$(tr -d '-' < /proc/sys/kernel/random/uuid | cut -c1-12)"
    perf probe -q -x "$1" --no-demangle -a "$event=$2" > /dev/null 2>&1 ||
        qb_die "no uprobe on $2 in $1 (perf, or a build without that function)"
    QB_PROBES+=("$event")
    QB_PROBE=$event
}

qb_monotonic() { awk '{ print $1 }' /proc/uptime; }

# Forks on the whole machine since boot (a measure of how busy it is around the application).
qb_machine_forks() { awk '/^processes/ { print $2 }' /proc/stat; }

# Ends what the harness started, newest first, by pid and only while it is still a child of this
# shell (so a pid handed out again is never hit): SIGTERM, then SIGKILL for the application after
# 10 s. The application's keeper ends by itself once the application is gone.
qb_is_our_child() { [ "$(awk '{ sub(/^.*\) /, ""); print $2 }' "/proc/$1/stat" 2>/dev/null)" = "$$" ]; }
qb_is_running() { qb_is_our_child "$1" && [ "$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

qb_cleanup() {
    local i event
    trap '' TERM INT  # a second signal must not cut the cleanup short
    qb_stop_app
    for event in "${QB_PROBES[@]}"; do perf probe -q -d "$event" > /dev/null 2>&1; done
    for (( i = ${#QB_STARTED_PIDS[@]} - 1; i >= 0; i-- )); do
        qb_is_our_child "${QB_STARTED_PIDS[$i]}" && kill -TERM "${QB_STARTED_PIDS[$i]}"
    done
    wait 2>/dev/null
    [ -n "$QB_HOME" ] && rm -rf "$QB_HOME"
    return 0
}
