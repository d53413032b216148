# Which vector files of the audio path this build compiles, decided by what
# the compiler targets: the *_avx2.cpp files (compiled with -mavx2 -mfma) for
# x86-64, the *_neon.cpp files for aarch64, none elsewhere or with
# -DSONODUCT_SIMD=OFF. The scalar files are built in every case; they are the
# reference the vector files are tested against.
#
#   sd_vector_sources(<target> <source list variable>)
#
# removes the vector files the build does not use from the list, gives the
# used ones their flags and defines SD_VECTOR and SD_VECTOR_AVX2 or
# SD_VECTOR_NEON for the target.
# Included by each directory that has vector files (the decision is cached).

include(CheckCXXSourceCompiles)

option(SONODUCT_SIMD "Build the vector code of the audio path (AVX2+FMA on x86-64, NEON on aarch64)" ON)

set(SD_VECTOR "")
if(SONODUCT_SIMD)
  check_cxx_source_compiles("
#if !defined(__aarch64__) || !defined(__ARM_NEON)
#error not aarch64 with NEON
#endif
#include <arm_neon.h>
int main() { float32x4_t a = vdupq_n_f32(1.0f); return (int)vgetq_lane_f32(vfmaq_f32(a, a, a), 0); }"
    SD_TARGET_NEON)
  if(SD_TARGET_NEON)
    set(SD_VECTOR neon)
  else()
    set(CMAKE_REQUIRED_FLAGS "-mavx2 -mfma")
    check_cxx_source_compiles("
#if !defined(__x86_64__)
#error not x86-64
#endif
#include <immintrin.h>
int main() { __m128 a = _mm_set1_ps(1.0f); return (int)_mm_cvtss_f32(_mm_fmadd_ps(a, a, a)); }"
      SD_TARGET_AVX2)
    unset(CMAKE_REQUIRED_FLAGS)
    if(SD_TARGET_AVX2)
      set(SD_VECTOR avx2)
    endif()
  endif()
endif()
if(NOT SD_VECTOR_REPORTED)
  set(SD_VECTOR_REPORTED ON CACHE INTERNAL "")
  if(SD_VECTOR)
    message(STATUS "Audio path vector code: ${SD_VECTOR}")
  else()
    message(STATUS "Audio path vector code: none (scalar)")
  endif()
endif()

function(sd_vector_sources target list_var)
  set(sources ${${list_var}})
  foreach(src IN LISTS sources)
    if(src MATCHES "_avx2\\.cpp$" AND NOT SD_VECTOR STREQUAL "avx2")
      list(REMOVE_ITEM sources ${src})
    elseif(src MATCHES "_neon\\.cpp$" AND NOT SD_VECTOR STREQUAL "neon")
      list(REMOVE_ITEM sources ${src})
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
    endif()
  endforeach()
  set(${list_var} ${sources} PARENT_SCOPE)
endfunction()

function(sd_vector_definitions target)
  if(SD_VECTOR STREQUAL "avx2")
    target_compile_definitions(${target} PRIVATE SD_VECTOR=1 SD_VECTOR_AVX2=1)
  elseif(SD_VECTOR STREQUAL "neon")
    target_compile_definitions(${target} PRIVATE SD_VECTOR=1 SD_VECTOR_NEON=1)
  endif()
endfunction()
