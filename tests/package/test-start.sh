#!/bin/sh
# Tests of the reader's start script, run by BusyBox's shell as on the reader:
#   busybox sh tests/package/test-start.sh
# Each case gets a sandbox: a fake /proc/mounts, a fake process list with or
# without Nickel, a fake daemon that records each start, a logger that writes
# to a file, and the package's files under a fake root. Every wait is bounded.
# As root the cases run in a private mount namespace, where the storage cases
# mount a real tmpfs as the storage; without root those cases are skipped.
set -u
here=$(cd "$(dirname "$0")" && pwd)
script=${START_SCRIPT:-$here/../../packaging/tomewick-start}
busybox=$(command -v busybox) || { echo "test-start: busybox is not installed" >&2; exit 1; }
if [ -z "${TOMEWICK_TEST_NAMESPACE:-}" ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    exec unshare --mount --propagation private -- \
        env TOMEWICK_TEST_NAMESPACE=1 "$busybox" sh "$0" "$@"
fi

passed=0
failed=0
skipped=0
T=
supervisor=
standin=
launcher=

fail() {
    echo "    $*"
    case_ok=0
}

# Polls a condition (a shell command) every 0.1 s for at most $1 seconds.
within() {
    limit=$(($1 * 10))
    shift
    i=0
    while [ "$i" -lt "$limit" ]; do
        eval "$1" && return 0
        sleep 0.1
        i=$((i + 1))
    done
    return 1
}

starts() { awk '/^start/ { n++ } END { print n + 0 }' "$T/events"; }

# The script's pauses on a clock of the test's own: a `sleep` first in its
# PATH records each pause of whole seconds in the events and lasts a tenth
# of a second. Shorter ones (its bounded waits for a process) are real.
fake_clock() {
    real_sleep=$(command -v sleep)
    cat >"$T/bin/sleep" <<EOF
#!/bin/sh
case \$1 in *.*) exec $real_sleep "\$1" ;; esac
echo "pause \$1" >>"$T/events"
exec $real_sleep 0.1
EOF
    chmod +x "$T/bin/sleep"
}

pauses() { awk '/^pause/ { n++ } END { print n + 0 }' "$T/events"; }

# Returns once the script has paused twice more, so that it has looked at
# least once at whatever the test changed before.
looked_again() {
    seen=$(($(pauses) + 2))
    within 10 '[ "$(pauses)" -ge "$seen" ]' || fail "the script stopped polling"
}

setup() {
    T=$(mktemp -d /tmp/tomewick-start.XXXXXX)
    mkdir -p "$T/bin" "$T/root/usr/local/tomewick" "$T/root/etc/udev/rules.d" "$T/root/etc/tomewick" \
        "$T/onboard/.adds" "$T/proc/1"
    : >"$T/mounts"
    : >"$T/events"
    : >"$T/syslog"
    echo init >"$T/proc/1/comm"
    ln -s "$busybox" "$T/bin/sh"
    cp "$script" "$T/root/usr/local/tomewick/tomewick-start"
    echo 'KERNEL=="loop0"' >"$T/root/etc/udev/rules.d/97-tomewick.rules"
    echo "bundle" >"$T/root/usr/local/tomewick/ca-bundle.crt"
    echo "state" >"$T/root/etc/tomewick/lastupdated"
    echo "[server]" >"$T/onboard/tomewick.ini"
    echo "keep" >"$T/root/etc/other-file"
    cat >"$T/bin/logger" <<EOF
#!/bin/sh
tag=
while [ \$# -gt 0 ]; do
    case \$1 in
        -t) tag=\$2; shift 2 ;;
        -p) shift 2 ;;
        *) break ;;
    esac
done
if [ \$# -gt 0 ]; then
    echo "\$tag: \$*" >>"$T/syslog"
else
    while IFS= read -r line; do echo "\$tag: \$line" >>"$T/syslog"; done
fi
EOF
    # Exits with the status in $T/exit-status, or runs until it is ended and
    # says what the test puts in $T/say. With $T/slow-end, SIGTERM ends it
    # after 2 s, as a daemon that finishes a write first.
    cat >"$T/root/usr/local/tomewick/tomewick" <<EOF
#!/bin/sh
if [ "\$1" = --version ]; then echo "tomewick 9.9+test"; exit 0; fi
echo "start \$(date +%s%3N) \$\$ \$(pwd)" >>"$T/events"
trap '[ -e "$T/slow-end" ] && $(command -v sleep) 2; echo "end \$(date +%s%3N) \$\$" >>"$T/events"; exit 0' TERM
tr '\0' '\n' </proc/\$\$/environ >"$T/env.\$\$"
echo "daemon says hello"
echo "daemon complains" >&2
if [ -s "$T/exit-status" ]; then exit "\$(cat "$T/exit-status")"; fi
i=0
while [ \$i -lt 600 ]; do
    if [ -e "$T/say" ]; then
        mv "$T/say" "$T/said"
        cat "$T/said"
    fi
    $(command -v sleep) 0.1
    i=\$((i + 1))
done
EOF
    chmod +x "$T/bin/logger" "$T/root/usr/local/tomewick/tomewick"
}

# The script as udev runs it: udev's variables set, output captured. A
# case may put a command before it in $launcher.
start_script() {
    $launcher env ACTION=add DEVPATH=/devices/virtual/block/loop0 SUBSYSTEM=block \
        TOMEWICK_ROOT="$T/root" TOMEWICK_MOUNTS="$T/mounts" TOMEWICK_ONBOARD="$T/onboard" \
        TOMEWICK_PROC="$T/proc" TOMEWICK_LOCK="$T/lock" TOMEWICK_PATH="$T/bin:/usr/bin:/bin" \
        TOMEWICK_HARDWARE="$T/nickel-hardware-status" TOMEWICK_BACKOFF_MIN="${backoff_min:-1}" TOMEWICK_BACKOFF_MAX="${backoff_max:-4}" \
        "$busybox" sh "$T/root/usr/local/tomewick/tomewick-start" "$@"
}

mount_onboard() { echo "/dev/mmcblk0p3 $T/onboard vfat rw,noatime 0 0" >>"$T/mounts"; }
start_nickel() { mkdir -p "$T/proc/1234" && echo nickel >"$T/proc/1234/comm"; }
reader_ready() { mount_onboard; start_nickel; }

# The fake daemon writes these lines on its stdout.
say() { printf '%s\n' "$@" >"$T/say.tmp" && mv "$T/say.tmp" "$T/say"; }

# The storage as a real file system, which the start script finds in the
# namespace's own /proc/mounts.
storage_cases() {
    [ -n "${TOMEWICK_TEST_NAMESPACE:-}" ] && return 0
    skip_reason="a real storage needs root and a mount namespace"
    return 1
}
mount_storage() { mount -t tmpfs -o size=2m tmpfs "$T/onboard"; }
start_on_storage() {
    start_nickel
    env TOMEWICK_ROOT="$T/root" TOMEWICK_MOUNTS=/proc/mounts TOMEWICK_ONBOARD="$T/onboard" \
        TOMEWICK_PROC="$T/proc" TOMEWICK_LOCK="$T/lock" TOMEWICK_PATH="$T/bin:/usr/bin:/bin" \
        TOMEWICK_BACKOFF_MIN=1 TOMEWICK_BACKOFF_MAX=1 "$busybox" sh "$T/root/usr/local/tomewick/tomewick-start"
}
storage_log=

# Ends the latest daemon: the supervisor logs its exit, a line of its own.
end_daemon() {
    pid=$(grep '^start' "$T/events" | tail -n 1 | cut -d' ' -f3)
    ended=$(grep -c "exited with status" "$T/syslog")
    kill "$pid"
    within 5 '[ "$(grep -c "exited with status" "$T/syslog")" -gt "$ended" ]' || fail "no exit line for $pid"
}

# Field 6 of stat, counted after the command name, which may hold blanks.
session_of() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f4; }

supervisor_pid() { cat "$T/lock" 2>/dev/null; }

# The supervisors of this case's script: processes that lead their session
# (their helpers do not) with the script's command line.
supervisors() {
    n=0
    for cmdline in /proc/[0-9]*/cmdline; do
        { tr '\0' ' ' <"$cmdline"; } 2>/dev/null | grep -q "^sh $T/root/usr/local/tomewick/tomewick-start supervise" \
            || continue
        dir=${cmdline%/cmdline}
        [ "$(session_of "${dir#/proc/}")" = "${dir#/proc/}" ] && n=$((n + 1))
    done
    echo "$n"
}

daemons() {
    n=0
    while read -r _start _at pid _cwd; do
        kill -0 "$pid" 2>/dev/null && n=$((n + 1))
    done <<EOF
$(grep '^start' "$T/events")
EOF
    echo "$n"
}

teardown() {
    # The supervisor leads its own session and process group; ending the
    # group ends the fake daemon too.
    pid=$(supervisor_pid)
    [ -n "$pid" ] && kill -TERM -- "-$pid" 2>/dev/null
    [ -n "$supervisor" ] && kill -TERM -- "-$supervisor" 2>/dev/null
    supervisor=
    [ -n "$standin" ] && kill "$standin" 2>/dev/null
    standin=
    launcher=
    within 5 '! kill -0 "$pid" 2>/dev/null' || true
    while grep -q " $T/onboard " /proc/mounts; do umount "$T/onboard" || break; done
    rm -rf "$T"
}

run_case() {
    name=$1
    case_ok=1
    skip_reason=
    backoff_min=1
    backoff_max=4
    setup
    "$name"
    teardown
    if [ -n "$skip_reason" ]; then
        skipped=$((skipped + 1))
        echo "skip $name: $skip_reason"
    elif [ "$case_ok" = 1 ]; then
        passed=$((passed + 1))
        echo "ok   $name"
    else
        failed=$((failed + 1))
        echo "FAIL $name"
    fi
}

# --- Cases ----------------------------------------------------------------------

detaches_into_a_clean_session() {
    reader_ready
    # udev waits for the script: it must return while its supervisor runs on.
    start_script >"$T/udev-output" 2>&1 &
    run=$!
    within 10 '! kill -0 "$run" 2>/dev/null' || fail "the script held udev for more than 10 s"
    wait "$run"
    out=$(cat "$T/udev-output")
    [ -z "$out" ] || fail "the script wrote to udev's streams: $out"
    within 5 '[ "$(starts)" -ge 1 ]' || { fail "no daemon start"; return; }
    pid=$(supervisor_pid)
    supervisor=$pid
    [ -n "$pid" ] || { fail "no supervisor pid in the lock"; return; }
    session=$(session_of "$pid")
    [ "$session" = "$pid" ] || fail "supervisor $pid is in session $session"
    [ "$(readlink "/proc/$pid/cwd")" = / ] || fail "supervisor cwd $(readlink "/proc/$pid/cwd")"
    for fd in 0 1 2; do
        [ "$(readlink "/proc/$pid/fd/$fd")" = /dev/null ] || fail "supervisor fd $fd is $(readlink "/proc/$pid/fd/$fd")"
    done
    set -- $(grep '^start' "$T/events")
    daemon=$3
    [ "$4" = / ] || fail "daemon started in $4"
    env=$T/env.$daemon
    within 2 '[ -s "$env" ]' || fail "daemon environment not recorded"
    for var in ACTION DEVPATH SUBSYSTEM; do
        grep -q "^$var=" "$env" && fail "daemon inherited udev's $var"
        tr '\0' '\n' <"/proc/$pid/environ" | grep -q "^$var=" && fail "supervisor kept udev's $var"
    done
    grep -qx 'HOME=/' "$env" || fail "daemon has no HOME=/"
    # Nothing open on the storage, by the supervisor, the daemon, the logger.
    for dir in /proc/[0-9]*; do
        p=${dir#/proc/}
        [ "$p" = "$daemon" ] || [ "$(session_of "$p")" = "$pid" ] || continue
        for link in "/proc/$p/cwd" "/proc/$p"/fd/*; do
            case $(readlink "$link") in "$T/onboard"*) fail "$link is on the storage" ;; esac
        done
    done
    within 3 'grep -q "^tomewick: daemon says hello" "$T/syslog"' || fail "daemon stdout not in syslog"
    grep -q "^tomewick: daemon complains" "$T/syslog" || fail "daemon stderr not in syslog"
}

# udev may end the script's process group once the script returns: the
# supervisor is in a session of its own by then. A slow setsid widens the
# moment in which the child is still in the caller's group.
survives_the_end_of_the_callers_group() {
    reader_ready
    real_setsid=$(command -v setsid) || { skip_reason="no setsid"; return; }
    printf '#!/bin/sh\n%s 0.5\nexec %s "$@"\n' "$(command -v sleep)" "$real_setsid" >"$T/bin/setsid"
    chmod +x "$T/bin/setsid"
    # The script leads its own group, as udev's child does: the background
    # child becomes setsid, then the script, under one pid.
    launcher="exec $real_setsid"
    start_script &
    caller=$!
    wait "$caller"
    kill -KILL -- "-$caller" 2>/dev/null
    within 5 '[ "$(starts)" = 1 ]' || fail "no daemon start: the supervisor went with the caller's group"
    [ "$(supervisors)" = 1 ] || fail "$(supervisors) supervisors running"
}

runs_a_single_instance() {
    reader_ready
    # udev firing the rule many times at once, and once more later.
    for i in 1 2 3 4 5 6 7 8; do start_script & done
    wait
    within 5 '[ "$(starts)" -ge 1 ]' || { fail "no daemon start"; return; }
    start_script
    within 5 '[ "$(supervisors)" = 1 ]' || fail "$(supervisors) supervisors running"
    sleep 1
    [ "$(starts)" = 1 ] || fail "$(starts) daemon starts"
}

# A supervisor killed at any moment leaves nothing that keeps the next one
# out, and its daemon does not run beside the next one's.
a_killed_supervisor_locks_nobody_out() {
    reader_ready
    start_script
    within 5 '[ "$(starts)" = 1 ]' || { fail "no daemon start"; return; }
    pid=$(supervisor_pid)
    kill -9 "$pid"
    within 5 '! kill -0 "$pid" 2>/dev/null' || fail "supervisor $pid not killed"
    [ "$(daemons)" = 1 ] || fail "the killed supervisor's daemon is not running"
    # Several at once again, as after a reboot's udev burst.
    for i in 1 2 3 4; do start_script & done
    wait
    within 5 '[ "$(starts)" = 2 ]' || { fail "$(starts) daemon starts after the kill"; return; }
    within 5 '[ "$(daemons)" = 1 ]' || fail "$(daemons) daemons running: the orphan was not ended"
    within 5 '[ "$(supervisors)" = 1 ]' || fail "$(supervisors) supervisors running"
}

# The record of a killed supervisor's daemon stays until that daemon is gone:
# a supervisor killed while it ends one leaves the record to the next, which
# starts its daemon only after the orphan has ended.
a_supervisor_killed_while_ending_an_orphan_leaves_its_record() {
    reader_ready
    : >"$T/slow-end"
    start_script
    within 5 '[ "$(starts)" = 1 ]' || { fail "no daemon start"; return; }
    first=$(supervisor_pid)
    set -- $(grep '^start' "$T/events")
    orphan=$3
    kill -9 "$first"
    within 5 '! kill -0 "$first" 2>/dev/null' || fail "supervisor $first not killed"
    start_script
    within 5 'grep -q "ending the daemon $orphan of an earlier supervisor" "$T/syslog"' \
        || { fail "the orphan was not ended"; return; }
    second=$(supervisor_pid)
    kill -9 "$second"
    within 5 '! kill -0 "$second" 2>/dev/null' || fail "supervisor $second not killed"
    start_script
    within 10 '[ "$(starts)" = 2 ]' || { fail "$(starts) daemon starts"; return; }
    order=$(awk '/^(start|end)/ { print $1, ($3 == orphan ? "orphan" : "new") }' orphan="$orphan" "$T/events" \
        | tr '\n' ' ')
    [ "$order" = "start orphan end orphan start new " ] || fail "daemons started and ended: $order"
    within 5 '[ "$(daemons)" = 1 ]' || fail "$(daemons) daemons running"
    [ "$(supervisors)" = 1 ] || fail "$(supervisors) supervisors running"
}

sigterm_ends_the_daemon_and_the_supervisor() {
    reader_ready
    start_script
    within 5 '[ "$(starts)" = 1 ]' || { fail "no daemon start"; return; }
    pid=$(supervisor_pid)
    kill -TERM "$pid"
    within 5 '! kill -0 "$pid" 2>/dev/null' || fail "the supervisor outlived SIGTERM"
    within 5 '[ "$(daemons)" = 0 ]' || fail "the daemon outlived the supervisor's SIGTERM"
    [ ! -e "$T/lock" ] || fail "the pid file stayed"
    # The same during the back-off pause.
    echo 1 >"$T/exit-status"
    backoff_min=60
    backoff_max=60
    start_script
    within 5 'grep -q "starting again in 60 s" "$T/syslog"' || { fail "no back-off"; return; }
    pid=$(supervisor_pid)
    kill -TERM "$pid"
    within 10 '! kill -0 "$pid" 2>/dev/null' || fail "the supervisor slept through SIGTERM"
}

waits_for_the_storage_and_nickel() {
    fake_clock
    start_script
    within 5 'grep -q "waiting for $T/onboard and Nickel" "$T/syslog"' || fail "no waiting line in syslog"
    looked_again
    [ "$(starts)" = 0 ] || fail "started with neither the storage nor Nickel"
    mount_onboard
    looked_again
    [ "$(starts)" = 0 ] || fail "started before Nickel was running"
    # Nickel, and a mount point that only begins with the storage's path.
    echo "/dev/sda1 $T/onboard2 vfat rw 0 0" >"$T/mounts"
    start_nickel
    looked_again
    [ "$(starts)" = 0 ] || fail "took $T/onboard2 for the storage"
    mount_onboard
    within 5 '[ "$(starts)" = 1 ]' || fail "did not start once the storage and Nickel were there"
}

# A daemon ended after its tap on Connect and before its unplug notice left
# Nickel in its USB session, the storage away: the supervisor sends the
# owed notice itself, once, when Nickel reads its pipe.
sends_the_owed_unplug_while_the_storage_is_away() {
    start_nickel
    fake_clock
    hardware=$T/nickel-hardware-status
    mkfifo "$hardware"
    marker=$T/root/etc/tomewick/lastupdated.refresh
    echo "unplug 3" >"$marker"
    start_script
    within 5 'grep -q "waiting for $T/onboard and Nickel" "$T/syslog"' || fail "no waiting line in syslog"
    # Nobody reads the pipe yet: the script goes on looking, nothing owed is lost.
    looked_again
    looked_again
    [ "$(cat "$marker")" = "unplug 3" ] || fail "the marker without a reader: $(cat "$marker")"
    # Nickel reads: one notice, and what is owed is the refresh of the books alone.
    sh -c 'exec cat <>"$1" >>"$2"' _ "$hardware" "$T/heard" &
    standin=$!
    within 5 '[ -s "$T/heard" ]' || { fail "no notice sent"; return; }
    looked_again
    looked_again
    [ "$(cat "$T/heard")" = "usb plug remove" ] || fail "Nickel heard: $(cat "$T/heard")"
    [ "$(cat "$marker")" = "refresh 3" ] || fail "the marker after the notice: $(cat "$marker")"
    [ ! -e "$marker.tmp" ] || fail "a temporary stayed beside the marker"
    grep -q "^tomewick: sent the unplug notice a daemon owed to $hardware$" "$T/syslog" || fail "no line for the notice"
    [ "$(starts)" = 0 ] || fail "started with the storage away"
    mount_onboard
    within 5 '[ "$(starts)" = 1 ]' || fail "did not start once the storage was back"
}

# The same when the daemon is killed in its USB session: the notice goes at
# once, not after the pause before the next start.
sends_the_owed_unplug_when_the_daemon_ends() {
    reader_ready
    hardware=$T/nickel-hardware-status
    mkfifo "$hardware"
    sh -c 'exec cat <>"$1" >>"$2"' _ "$hardware" "$T/heard" &
    standin=$!
    backoff_min=60
    backoff_max=60
    start_script
    within 5 '[ "$(starts)" = 1 ]' || { fail "no daemon start"; return; }
    set -- $(grep '^start' "$T/events")
    # Its tap on Connect: the storage goes; then it is killed.
    echo "unplug 2" >"$T/root/etc/tomewick/lastupdated.refresh"
    : >"$T/mounts"
    kill -9 "$3"
    within 5 '[ -s "$T/heard" ]' || { fail "no notice within 5 s of the end"; return; }
    [ "$(cat "$T/heard")" = "usb plug remove" ] || fail "Nickel heard: $(cat "$T/heard")"
    within 2 '[ "$(cat "$T/root/etc/tomewick/lastupdated.refresh")" = "refresh 2" ]' \
        || fail "the marker after the notice: $(cat "$T/root/etc/tomewick/lastupdated.refresh")"
    grep -q "starting again in 60 s" "$T/syslog" || fail "no back-off line"
}

finds_nickel_in_the_real_process_list() {
    mount_onboard
    cp "$(command -v sleep)" "$T/nickel"
    fake_clock
    env ACTION=add TOMEWICK_ROOT="$T/root" TOMEWICK_MOUNTS="$T/mounts" TOMEWICK_ONBOARD="$T/onboard" \
        TOMEWICK_LOCK="$T/lock" TOMEWICK_PATH="$T/bin:/usr/bin:/bin" \
        "$busybox" sh "$T/root/usr/local/tomewick/tomewick-start"
    within 5 'grep -q "waiting for $T/onboard and Nickel" "$T/syslog"' || fail "no waiting line in syslog"
    looked_again
    [ "$(starts)" = 0 ] || fail "started with no nickel process"
    "$T/nickel" 30 &
    nickel=$!
    within 5 '[ "$(starts)" = 1 ]' || fail "did not see the nickel process"
    kill "$nickel" 2>/dev/null
    wait "$nickel" 2>/dev/null
}

restarts_with_growing_back_off() {
    reader_ready
    echo 1 >"$T/exit-status"
    fake_clock
    start_script
    # Back-off 1, 2, 4, then capped at 4, each before the next start.
    within 20 '[ "$(starts)" -ge 5 ]' || { fail "only $(starts) starts in 20 s"; return; }
    order=$(awk '/^start/ { print "start" } /^pause/ { print $2 }' "$T/events" | head -n 9 | tr '\n' ' ')
    [ "$order" = "start 1 start 2 start 4 start 4 start " ] || fail "starts and pauses: $order"
    # The run's length is whole seconds of the wall clock: a start late in
    # one second and its exit early in the next count as 1 s.
    grep -Eq "^tomewick: tomewick exited with status 1 after [01] s; starting again in 1 s" "$T/syslog" \
        || fail "no exit line in syslog: $(grep exited "$T/syslog" | head -n 1)"
    grep -q "starting again in 4 s" "$T/syslog" || fail "back-off never reached 4 s"
    grep -q "starting again in 8 s" "$T/syslog" && fail "back-off passed its cap"
}

uninstall_marker_removes_the_package() {
    reader_ready
    mkdir -p "$T/onboard/.adds/tomewick" "$T/onboard/.adds/othermod"
    : >"$T/onboard/.adds/tomewick/uninstall"
    echo "a line" >"$T/onboard/.adds/tomewick/tomewick.log"
    echo "a line" >"$T/onboard/.adds/tomewick/tomewick.log.1"
    start_script
    within 5 '[ ! -e "$T/root/usr/local/tomewick" ]' || fail "/usr/local/tomewick still there"
    within 5 '[ ! -e "$T/lock" ]' || fail "supervisor did not end"
    [ "$(starts)" = 0 ] || fail "the daemon was started"
    for gone in etc/udev/rules.d/97-tomewick.rules etc/tomewick; do
        [ ! -e "$T/root/$gone" ] || fail "/$gone still there"
    done
    [ ! -e "$T/onboard/.adds/tomewick" ] || fail "marker folder still there"
    for kept in root/etc/other-file root/etc/udev/rules.d onboard/tomewick.ini onboard/.adds/othermod; do
        [ -e "$T/$kept" ] || fail "removed $kept, which is not the package's"
    done
    grep -q "tomewick removed" "$T/syslog" || fail "no removal line in syslog"
}

# The environment of the daemon started last.
last_env() { echo "$T/env.$(awk '/^start/ { pid = $3 } END { print pid }' "$T/events")"; }

settings_from_the_adds_folder_when_it_is_there() {
    reader_ready
    echo 1 >"$T/exit-status"
    start_script
    within 5 '[ "$(starts)" -ge 1 ] && [ -s "$(last_env)" ]' || { fail "no daemon start"; return; }
    grep -qx "TOMEWICK_CONFIG=$T/onboard/tomewick.ini" "$(last_env)" \
        || fail "first start: $(grep TOMEWICK_CONFIG "$(last_env)")"
    mkdir -p "$T/onboard/.adds/tomewick"
    echo "[calibre]" >"$T/onboard/.adds/tomewick/tomewick.ini"
    within 8 'grep -qx "TOMEWICK_CONFIG=$T/onboard/.adds/tomewick/tomewick.ini" "$(last_env)"' \
        || fail "a later start: $(grep TOMEWICK_CONFIG "$(last_env)")"
    grep -q "^tomewick: settings from $T/onboard/tomewick.ini$" "$T/syslog" || fail "first settings not logged"
    grep -q "^tomewick: settings from $T/onboard/.adds/tomewick/tomewick.ini$" "$T/syslog" \
        || fail "the change of settings not logged"
    within 8 '[ "$(starts)" -ge 3 ]' || fail "only $(starts) starts"
    [ "$(grep -c "^tomewick: starting tomewick 9.9+test$" "$T/syslog")" = 1 ] \
        || fail "the version logged $(grep -c "starting tomewick" "$T/syslog") times over $(starts) starts"
    [ "$(grep -c "settings from" "$T/syslog")" = 2 ] || fail "the settings logged again unchanged"
}

logs_on_the_storage_only_while_it_is_mounted() {
    storage_cases || return
    rm -rf "$T/onboard/.adds"
    mount_storage
    start_on_storage
    log=$T/onboard/.adds/tomewick/tomewick.log
    within 5 'grep -q "settings from" "$log" 2>/dev/null' || { fail "no settings line in $log"; return; }
    stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}'
    grep -Eq "^$stamp starting tomewick 9\.9\+test$" "$log" || fail "no version line: $(cat "$log")"
    grep -Eq "^$stamp settings from $T/onboard/tomewick.ini$" "$log" || fail "no settings line"
    # The daemon appends its own lines there, by the same rules: it is told
    # where, and the script copies none of them (they would stand twice).
    within 3 'grep -q "^tomewick: daemon complains" "$T/syslog"' || fail "daemon stderr not in syslog"
    env=$T/env.$(grep '^start' "$T/events" | tail -n 1 | cut -d' ' -f3)
    grep -qx "TOMEWICK_LOG=$log" "$env" || fail "the daemon is not told the log: $(grep LOG "$env")"
    grep -qx "TOMEWICK_LOG_STORAGE=$T/onboard" "$env" || fail "the daemon is not told the storage"
    grep -q "daemon complains" "$log" && fail "the script copied a daemon line to the log"
    # The owner's USB session: the storage goes at once, and lines meanwhile
    # reach syslog alone, never the bare mount point.
    umount "$T/onboard" || { fail "the storage is held: it cannot be unmounted"; return; }
    say "while away"
    within 5 'grep -q "^tomewick: while away$" "$T/syslog"' || fail "a line while away is not in syslog"
    end_daemon
    [ ! -e "$T/onboard/.adds" ] || fail "wrote under the bare mount point"
    # Back, with the log deleted by the owner meanwhile.
    mount_storage
    within 5 '[ "$(starts)" -ge 2 ]' || { fail "no start after the storage came back"; return; }
    end_daemon
    within 5 'grep -q "exited with status" "$log" 2>/dev/null' || { fail "no line after the storage came back"; return; }
    [ "$(wc -l <"$log")" = 1 ] || fail "the log after the return: $(cat "$log")"
    umount "$T/onboard" || fail "the storage is held after the return"
}

# The log's size is the file's own: a log the owner replaced in a USB
# session that brought no line is measured before the next line goes in.
measures_a_log_the_owner_replaced() {
    storage_cases || return
    mount_storage
    start_on_storage
    log=$T/onboard/.adds/tomewick/tomewick.log
    within 5 'grep -q "settings from" "$log" 2>/dev/null' || { fail "no settings line in $log"; return; }
    umount "$T/onboard" || { fail "the storage is held"; return; }
    # Back with the owner's log in place, 10 bytes short of the limit.
    mount_storage
    mkdir -p "${log%/*}"
    head -c 262134 /dev/zero | tr '\0' o >"$log"
    end_daemon
    within 5 'grep -q "exited with status" "$log" 2>/dev/null' || { fail "no line after the session"; return; }
    for f in "$log" "$log.1"; do
        size=$(wc -c <"$f")
        [ "$size" -le 262144 ] || fail "$f holds $size bytes"
    done
    head -c 10 "$log.1" | grep -qx oooooooooo || fail "the owner's log is not the previous one"
}

# The supervisor's lines; the daemon's follow the same rules in its own
# appender (tests/test_storagelog.cpp).
keeps_one_previous_log_under_256_kb() {
    storage_cases || return
    mount_storage
    log=$T/onboard/.adds/tomewick/tomewick.log
    mkdir -p "${log%/*}"
    echo "oldest" >"$log.1"
    # 100 bytes short of the limit: the supervisor's first lines move it.
    head -c 262044 /dev/zero | tr '\0' o >"$log"
    start_on_storage
    within 5 'grep -q "settings from" "$log" 2>/dev/null' || { fail "no settings line in $log"; return; }
    grep -q oldest "$log.1" && fail "the oldest file was kept"
    head -c 10 "$log.1" | grep -qx oooooooooo || fail "the full log is not the previous one"
    for f in "$log" "$log.1"; do
        size=$(wc -c <"$f")
        [ "$size" -le 262144 ] || fail "$f holds $size bytes"
    done
    # Moved only when the next line would not fit.
    first=$(head -n 1 "$log" | wc -c)
    [ $(($(wc -c <"$log.1") + first)) -gt 262144 ] || fail "moved with room left"
}

all_cases="detaches_into_a_clean_session survives_the_end_of_the_callers_group runs_a_single_instance
    a_killed_supervisor_locks_nobody_out a_supervisor_killed_while_ending_an_orphan_leaves_its_record
    sigterm_ends_the_daemon_and_the_supervisor
    waits_for_the_storage_and_nickel sends_the_owed_unplug_while_the_storage_is_away
    sends_the_owed_unplug_when_the_daemon_ends
    finds_nickel_in_the_real_process_list
    restarts_with_growing_back_off uninstall_marker_removes_the_package
    settings_from_the_adds_folder_when_it_is_there logs_on_the_storage_only_while_it_is_mounted
    measures_a_log_the_owner_replaced keeps_one_previous_log_under_256_kb"
# CASES="name ..." runs only those.
for c in ${CASES:-$all_cases}; do
    run_case "$c"
done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
