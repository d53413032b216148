# The soak in its reduced form (SONODUCT_SOAK_SECONDS unset: 1800 s of audio
# per tap offset) runs for minutes: the sanitizer builds leave it out (ctest
# -LE long). `make soak` runs the full form (run_soak.sh). The audio thread's
# block-loop run is quick enough for every build; under a sanitizer its
# allocator hooks are off and that half reports itself skipped.
if(TEST soak_test)
  set_property(TEST soak_test APPEND PROPERTY LABELS soak long)
  add_dependencies(soak_test sonoduct)
endif()
if(TEST soak_rt_test)
  set_property(TEST soak_rt_test APPEND PROPERTY LABELS soak)
endif()
# Interposing malloc and pthread_mutex_lock needs a dynamic link.
if(SONODUCT_STATIC AND TARGET soak_rt_test)
  target_compile_definitions(soak_rt_test PRIVATE RT_HOOKS=0)
endif()
