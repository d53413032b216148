# Under ThreadSanitizer the control tests (and the daemons they start, which
# inherit the environment) run with the suppressions for g_stop.
if(SONODUCT_TSAN)
  foreach(t control_decisions_test control_eq_watch_test control_volcmd_test control_loop_test
            control_daemon_test)
    if(TEST ${t})
      set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
        "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
    endif()
  endforeach()
endif()
