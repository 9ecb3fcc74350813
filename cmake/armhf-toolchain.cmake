# Cross build for the reader: 32-bit ARMv7 hard-float, linked fully static,
# since the firmware's C and C++ libraries are far older than ours.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#         -DTOMEWICK_CROSS_PREFIX=<prefix of the static libcurl and libxml2> ...
#
# scripts/build-koboroot builds that prefix and passes it; it holds the armhf
# OpenSSL, zlib, libuuid and GoogleTest as well.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# binfmt may not be registered, so try_run checks and the test binaries go
# through qemu by name; the loader prefix serves the dynamic try_run probes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /usr/arm-linux-gnueabihf)

set(TOMEWICK_CROSS_PREFIX "" CACHE PATH "Prefix holding the cross-built static libcurl and libxml2")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOMEWICK_CROSS_PREFIX)
if(TOMEWICK_CROSS_PREFIX)
  list(PREPEND CMAKE_PREFIX_PATH "${TOMEWICK_CROSS_PREFIX}")
endif()

# Libraries and packages from the prefix and the cross C library alone: an
# armhf archive that happens to be installed on the machine (its libm, say,
# of another glibc than the cross one) must never slip into the link.
set(CMAKE_FIND_ROOT_PATH "${TOMEWICK_CROSS_PREFIX}" /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only the prefix's .pc files, and their private libraries too: a static link
# needs libcurl's OpenSSL and zlib on the command line.
set(ENV{PKG_CONFIG_LIBDIR} "${TOMEWICK_CROSS_PREFIX}/lib/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
set(PKG_CONFIG_ARGN --static)

# Sections per function let the static link drop what nothing calls: about
# half a megabyte of OpenSSL, libxml2 and libstdc++ on a reader's storage.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
# The platform files reset the library suffixes after this file has run;
# this include runs after them and keeps every find_library on archives.
set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/armhf-static.cmake")
