# shellcheck shell=bash
# Sourced by the scripts that build tomewick for the reader.

# cross_configure BUILD PREFIX CMAKE_ARGUMENT...: configures tomewick for
# armhf in the folder BUILD, against the static libraries in PREFIX (what
# scripts/build-koboroot --deps-only prints), with CFLAGS, CXXFLAGS and
# LDFLAGS from the environment; no benchmarks, the rest as the arguments say.
# CMake keeps pkg-config's answers, the flags and what the toolchain file
# found in its cache, so a new prefix, new flags or a new toolchain file
# start BUILD afresh: they are its key, kept in BUILD/.cross-key.
cross_configure() {
    local build=$1 prefix=$2 repo key
    shift 2
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    key="$prefix|${CFLAGS:-}|${CXXFLAGS:-}|${LDFLAGS:-}|$(sha256sum <"$repo/cmake/armhf-toolchain.cmake" | cut -c1-16)"
    [ "$(cat "$build/.cross-key" 2>/dev/null)" = "$key" ] || rm -rf "$build"
    cmake -S "$repo" -B "$build" \
        -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/armhf-toolchain.cmake" \
        -DTOMEWICK_CROSS_PREFIX="$prefix" \
        -DTOMEWICK_BENCH=OFF "$@" >/dev/null &&
        echo "$key" >"$build/.cross-key"
}
