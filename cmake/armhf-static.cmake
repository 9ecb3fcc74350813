# Included after project() by armhf-toolchain.cmake: a fully static link
# must never pick a shared object, and there is none to ship.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
