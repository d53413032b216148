# The eq.json fuzzer: built with clang's libFuzzer by run_eq_fuzz.sh (the
# main build may use another compiler) and run for a bounded time, seeded
# from tests/fuzz/corpus, tests/fuzz/regress and the public JSON corpus.
# SONODUCT_FUZZ_SECONDS (at test time) sets the run time, 60 s by default;
# its value at configure time also sets CTest's time limit. Without clang
# or its fuzzer runtime the test reports itself skipped.
set(SD_FUZZ_SECONDS 60)
if(DEFINED ENV{SONODUCT_FUZZ_SECONDS})
  set(SD_FUZZ_SECONDS $ENV{SONODUCT_FUZZ_SECONDS})
endif()
math(EXPR SD_FUZZ_TIMEOUT "${SD_FUZZ_SECONDS} + 600")
add_test(NAME eq_fuzz
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/run_eq_fuzz.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/fuzz
          ${SD_FUZZ_SECONDS} ${SD_TESTDATA}/JSONTestSuite/test_parsing)
set_tests_properties(eq_fuzz PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${SD_FUZZ_TIMEOUT} LABELS long)

# The replay of kept inputs is an ordinary test program; it finds them here.
if(TARGET fuzz_regress_test)
  target_compile_definitions(fuzz_regress_test PRIVATE FUZZ_INPUT_DIR="${CMAKE_CURRENT_LIST_DIR}")
endif()
