# Fault drills: the real daemon on the simulated DAC's real clock with a
# real-time tapsim writer. Their waits are bounded in real time, so the
# sanitizer trees leave the label `drill` out; the unplug and replug drills
# take a minute or two of wall time each (mostly waiting) and are `long` too.
set(SD_DRILL_TESTS writer_drill_test unplug_drill_test replug_drill_test files_drill_test
  stop_drill_test)
foreach(t IN LISTS SD_DRILL_TESTS)
  if(TEST ${t})
    set_property(TEST ${t} APPEND PROPERTY LABELS drill)
    add_dependencies(${t} sonoduct tapsim)
  endif()
endforeach()
foreach(t unplug_drill_test replug_drill_test)
  if(TEST ${t})
    set_property(TEST ${t} APPEND PROPERTY LABELS long)
  endif()
endforeach()
