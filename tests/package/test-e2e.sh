#!/usr/bin/env bash
# The end-to-end tests of tests/e2e, run against the package's own binary:
# KoboRoot.tgz unpacked into a fresh folder, with qemu-arm-static at its top,
# is the chroot the sandbox runs the daemon in (TOMEWICK_E2E_ARMHF_ROOT), so
# the same assertions hold the reader's build to account.
#
# The first run logs every system call the binary makes (qemu's -strace),
# checked against Linux 3.0 by syscalls.py; the second repeats the syncs that
# need random numbers with getrandom refused (oldkernel.c).
#   tests/package/test-e2e.sh out/KoboRoot.tgz      (as root, for the sandbox)
set -uo pipefail
package=${1:?usage: $0 KoboRoot.tgz}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../e2e

if [ "$(id -u)" -ne 0 ]; then
    echo "test-e2e: SKIPPED, the sandbox needs root"
    exit 0
fi
qemu=$(command -v qemu-arm-static) || { echo "test-e2e: qemu-arm-static is not installed" >&2; exit 1; }

# Not under /tmp: the sandbox puts its own /tmp over the chroot's.
work=$(mktemp -d /var/tmp/tomewick-armhf-e2e.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
tar -xzf "$package" -C "$root" || { echo "test-e2e: cannot unpack $package" >&2; exit 1; }
cp "$qemu" "$root/qemu-arm-static"
mkdir "$root/strace" "$root/strace-oldkernel"
gcc -O2 -Wall -Wextra -Werror -o "$work/oldkernel" "$here/oldkernel.c" || exit 1

export TOMEWICK_E2E_ARMHF_ROOT=$root
export TOMEWICK_BINARY=$root/usr/local/tomewick/tomewick
export PYTHONPATH=$e2e:$e2e/.. PYTHONDONTWRITEBYTECODE=1
# qemu writes its log where the daemon runs, inside the chroot; one file a process.
export QEMU_STRACE=1

status=0
run() {
    local name=$1 limit=$2
    shift 2
    local started=$SECONDS
    (cd "$e2e" && timeout -k 10 "$limit" ./own-network /usr/bin/python3 -m unittest "$@")
    local rc=$?
    echo "test-e2e: $name: $([ $rc = 0 ] && echo passed || echo "FAILED ($rc)") in $((SECONDS - started))s"
    [ $rc = 0 ] || status=1
}

QEMU_LOG_FILENAME=/strace/%d run "armhf end to end" 900 \
    test_sync test_failures test_https test_arguments test_calibre.CalibreSync

python3 "$here/syscalls.py" "$root/strace" || status=1

# The release the guest sees, too: OpenSSL trusts /dev/urandom without
# getrandom only on a kernel too old to have it (before 4.8, by its reckoning).
QEMU_UNAME=3.0.35 QEMU_LOG_FILENAME=/strace-oldkernel/%d TOMEWICK_E2E_WRAPPER=$work/oldkernel \
    run "armhf end to end without getrandom" 300 test_https test_sync.FirstSync
# The filter must have been in the way, or the run proves nothing.
refused=$(cat "$root/strace-oldkernel/"* 2>/dev/null | grep -c '^[0-9]* getrandom(.* = -1 errno=38 ')
granted=$(cat "$root/strace-oldkernel/"* 2>/dev/null | grep -c '^[0-9]* getrandom(.* = [0-9]')
echo "test-e2e: without getrandom: $refused calls refused, $granted granted"
[ "$refused" -gt 0 ] && [ "$granted" = 0 ] || status=1
exit $status
