# Cross builds for 64-bit ARM (cmake/aarch64-linux-gnu.cmake); scripts/test-arm64.sh
# runs them under qemu-user and compares with the build machine's results.

# The maths library probe: built in every test build, so that a native and
# a cross build can be compared (tests/arm64/compare.sh).
add_executable(libm_probe ${CMAKE_CURRENT_LIST_DIR}/libm_probe.cpp)
target_link_libraries(libm_probe PRIVATE m)

# Interposing malloc and pthread_mutex_lock (dlsym RTLD_NEXT) needs a dynamic
# link; in a static one the allocator test reports itself skipped.
if(SONODUCT_STATIC AND TARGET asrc_rt_test)
  target_compile_definitions(asrc_rt_test PRIVATE RT_HOOKS=0)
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
