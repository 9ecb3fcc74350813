#!/usr/bin/env bash
# Checks a built KoboRoot.tgz: it holds only the package's own entries, and its
# binary runs on nothing but itself. The binary is started under qemu in a
# chroot that holds the package's files, /dev/null, /dev/random, /dev/urandom
# and the (static) emulator, nothing else: no C library, no CA store, no
# settings file, as on a reader before its owner writes the settings.
#   tests/package/test-package.sh out/KoboRoot.tgz      (as root, for chroot)
set -uo pipefail
package=${1:?usage: $0 KoboRoot.tgz}
here=$(cd "$(dirname "$0")" && pwd)
repo=$here/../..

if [ "$(id -u)" -ne 0 ]; then
    echo "test-package: SKIPPED, chroot and mknod need root"
    exit 0
fi
qemu=$(command -v qemu-arm-static) || { echo "test-package: qemu-arm-static is not installed" >&2; exit 1; }

passed=0
failed=0
check() {
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
        echo "ok   $name"
    else
        failed=$((failed + 1))
        echo "FAIL $name"
    fi
}

root=$(mktemp -d /tmp/tomewick-package.XXXXXX)
trap 'rm -rf "$root"' EXIT

# Folders such as ./etc must not be in it: unpacking over / would reset their
# owner and mode on the reader.
entries_are_the_packages_own() {
    local want got
    want=$(printf '%s\n' ./etc/tomewick/ ./etc/udev/rules.d/97-tomewick.rules ./usr/local/tomewick/ \
        ./usr/local/tomewick/LICENSE ./usr/local/tomewick/NOTICES ./usr/local/tomewick/VERSION \
        ./usr/local/tomewick/ca-bundle.crt ./usr/local/tomewick/tomewick ./usr/local/tomewick/tomewick-start)
    got=$(tar -tzf "$package" | LC_ALL=C sort)
    [ "$got" = "$want" ] || { echo "    entries:"; echo "$got" | sed 's/^/      /'; return 1; }
    if tar -tvzf "$package" | awk '$2 != "0/0" { bad = 1 } END { exit !bad }'; then
        echo "    an entry not owned by root"
        return 1
    fi
}

binary_is_static_arm() {
    local info
    info=$(file -b "$root/usr/local/tomewick/tomewick")
    [[ $info == *"32-bit"*ARM*"statically linked"*stripped* ]] || { echo "    $info"; return 1; }
}

rule_runs_the_packaged_start_script() {
    local run
    run=$(sed -n 's/.*RUN+="\([^"]*\)".*/\1/p' "$root/etc/udev/rules.d/97-tomewick.rules")
    [ -n "$run" ] && [ -x "$root$run" ] || { echo "    RUN is '$run'"; return 1; }
    cmp -s "$root$run" "$repo/packaging/tomewick-start" || { echo "    packaged start script differs"; return 1; }
}

# Debian's default authorities, and none that this machine trusts besides.
ca_bundle_holds_certificates() {
    local n want
    n=$(grep -c 'BEGIN CERTIFICATE' "$root/usr/local/tomewick/ca-bundle.crt")
    want=$(cat /usr/share/ca-certificates/mozilla/*.crt | grep -c 'BEGIN CERTIFICATE')
    [ "$n" -gt 50 ] && [ "$n" = "$want" ] || { echo "    $n certificates, ca-certificates has $want"; return 1; }
}

# Every library of the static link, by its Debian source with its version,
# with its copyright file, and nothing the package does not hold (jsmn is the
# tests' alone); the licence texts they name; how to relink.
notices_cover_every_library() {
    local notices=$root/usr/local/tomewick/NOTICES ok=0 source line
    local sources='glibc|cross-toolchain-base gcc-12|gcc-12-cross openssl curl libxml2 zlib util-linux'
    cmp -s "$root/usr/local/tomewick/LICENSE" "$repo/LICENSE" || { echo "    LICENSE differs"; ok=1; }
    for source in $sources; do
        grep -Eq "^[^ ]+ [^ ]+ \(Debian source: ($source) [^ ]+\)$" "$notices" \
            || { echo "    no notice for $source"; ok=1; }
    done
    while IFS= read -r line; do
        grep -Eq "\(Debian source: (${sources// /|}|ca-certificates) " <<<"$line" \
            || { echo "    a notice for what the package does not hold: $line"; ok=1; }
    done < <(grep -E "^[^ ]+ [^ ]+ \(Debian source: [^ ]+ [^ ]+\)$" "$notices")
    for text in "GNU C Library" "OpenSSL" "libcurl" "Daniel Veillard" "Jean-loup Gailly" "GCC RUNTIME LIBRARY EXCEPTION" \
            "GNU LESSER GENERAL PUBLIC LICENSE" "Apache License" 'TOMEWICK_LDFLAGS="-L DIR" scripts/build-koboroot'; do
        grep -qF "$text" "$notices" || { echo "    NOTICES lacks \"$text\""; ok=1; }
    done
    return $ok
}

runs_alone_in_an_empty_chroot() {
    mkdir -p "$root/dev"
    mknod -m 666 "$root/dev/null" c 1 3
    mknod -m 444 "$root/dev/random" c 1 8
    mknod -m 444 "$root/dev/urandom" c 1 9
    cp "$qemu" "$root/qemu-arm-static"
    local out status
    out=$(timeout 60 chroot "$root" /qemu-arm-static /usr/local/tomewick/tomewick </dev/null 2>&1)
    status=$?
    version=$(timeout 60 chroot "$root" /qemu-arm-static /usr/local/tomewick/tomewick --version </dev/null 2>&1)
    version_status=$?
    rm -f "$root/qemu-arm-static"
    [ "$version_status" = 0 ] && [ "$version" = "tomewick $(cat "$root/usr/local/tomewick/VERSION")" ] \
        || { echo "    --version: status $version_status, '$version'; VERSION: $(cat "$root/usr/local/tomewick/VERSION")"; return 1; }
    # "%F %T %z", then the message (no settings file at the default path).
    local want='^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4} Error reading configuration file /mnt/onboard/tomewick.ini: No such file or directory$'
    [ "$status" = 1 ] && [[ $out =~ $want ]] || { echo "    status $status, output: $out"; return 1; }
}

tar -xzf "$package" -C "$root" || { echo "test-package: cannot unpack $package" >&2; exit 1; }
check entries_are_the_packages_own entries_are_the_packages_own
check binary_is_static_arm binary_is_static_arm
check rule_runs_the_packaged_start_script rule_runs_the_packaged_start_script
check ca_bundle_holds_certificates ca_bundle_holds_certificates
check notices_cover_every_library notices_cover_every_library
check runs_alone_in_an_empty_chroot runs_alone_in_an_empty_chroot
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
