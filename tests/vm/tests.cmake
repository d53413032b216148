# The VM test: the real daemon against the kernel's USB audio driver in a
# QEMU guest, with a real unplug and replug (tests/vm/run.sh, docs/vm-test.md).
# It installs the packages it needs (as root) and reports itself skipped
# (exit code 77) where no guest can run. It runs alone: the emulated machine
# needs most of a core. Not for sanitizer or cross builds, whose programs the
# emulated CPU could not run at speed or at all; an unoptimised build gets
# optimised programs built for the test instead of its own.
if(NOT CMAKE_CROSSCOMPILING AND NOT SONODUCT_SANITIZE AND NOT SONODUCT_TSAN
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(SD_VM_PROGRAMS --sonoduct $<TARGET_FILE:sonoduct> --levelprobe $<TARGET_FILE:levelprobe>
        --tapsim ${SD_TAPSIM_BIN})
  else()
    set(SD_VM_PROGRAMS --build-dir ${CMAKE_BINARY_DIR}/vm-test)
  endif()
  add_test(NAME vm_usb_audio
    COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run.sh ${SD_VM_PROGRAMS} --out ${CMAKE_BINARY_DIR}/vm-run)
  set_tests_properties(vm_usb_audio PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1800 RUN_SERIAL TRUE
    LABELS vm)
endif()
