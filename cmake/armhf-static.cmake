# Included after project() by armhf-toolchain.cmake: a fully static link
# must never pick a shared object, and there is none to ship.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# On the build machine libcurl's headers sit in the compiler's default search
# path, so a module that includes them without linking libcurl still builds;
# give the cross build the same footing.
if(TOMEWICK_CROSS_PREFIX)
  include_directories(SYSTEM "${TOMEWICK_CROSS_PREFIX}/include")
endif()
