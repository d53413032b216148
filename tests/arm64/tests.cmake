# Cross builds for 64-bit ARM (cmake/aarch64-linux-gnu.cmake); scripts/test-arm64.sh
# runs them under qemu-user and compares with the build machine's results.

# The maths library probe: built in every test build, so that a native and
# a cross build can be compared (tests/arm64/compare.sh).
add_executable(libm_probe ${CMAKE_CURRENT_LIST_DIR}/libm_probe.cpp)
target_link_libraries(libm_probe PRIVATE m)

# Interposing malloc and pthread_mutex_lock (__libc_malloc, dlsym RTLD_NEXT)
# needs a dynamic link: in a static one libc.a's malloc collides with the
# test's. RT_HOOKS=0 turns the hooks of the tests that have them off (those
# tests then report themselves skipped); the others do not look at it.
if(SONODUCT_STATIC)
  foreach(src IN LISTS SD_TEST_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    if(TARGET ${name})
      target_compile_definitions(${name} PRIVATE RT_HOOKS=0)
    endif()
  endforeach()
endif()

# Under an emulator, CTest starts each test program through it (CMake does
# that by itself), and the programs that the process tests start go through
# it too.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  foreach(src IN LISTS SD_TEST_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    if(TEST ${name})
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
        "SONODUCT_TEST_EXEC_WRAPPER=${CMAKE_CROSSCOMPILING_EMULATOR}")
    endif()
  endforeach()
endif()
