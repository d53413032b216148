# Cross build for 64-bit ARM Linux with Debian's cross toolchain
# (g++-aarch64-linux-gnu). Usually with a static link, so that the programs
# run on any aarch64 Linux or Android kernel and under qemu-user:
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         -DSONODUCT_STATIC=ON
#
# The compile options of the project stay as they are: -ffp-contract=off is
# what keeps the ARM build's arithmetic equal to the x86-64 build's, and
# nothing here may add -ffast-math or a -march that changes it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(SD_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${SD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SD_CROSS_TRIPLE}-g++)

# find_* looks for libraries and headers in the cross toolchain's tree only
# (a path given explicitly, such as SONODUCT_TINYALSA_PREFIX, is taken as it
# is); programs (pkg-config, sh) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${SD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only arm64 .pc files (Debian's multiarch directory, which
# the cross compiler also searches). Without an arm64 alsa-lib
# (libasound2-dev:arm64) or tinyalsa there, the DAC library is built with the
# simulated backend alone instead of linking the build machine's x86-64
# libraries; -DSONODUCT_NO_ALSA=ON leaves alsa-lib out in any case. A tinyalsa
# built for the target is given with SONODUCT_TINYALSA_PREFIX.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${SD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user (Debian's qemu-user-static) runs the target's programs: CTest
# starts the test programs through it and try_run works. A static build is
# needed for that, or QEMU_LD_PREFIX=/usr/aarch64-linux-gnu for a dynamic one.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  foreach(sd_qemu /usr/bin/qemu-aarch64-static /usr/bin/qemu-aarch64)
    if(EXISTS ${sd_qemu})
      set(CMAKE_CROSSCOMPILING_EMULATOR ${sd_qemu})
      break()
    endif()
  endforeach()
endif()
