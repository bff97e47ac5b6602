# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM (armhf) with Debian's cross compiler and the armhf
# multiarch packages (scripts/setup.sh installs both). Tests run under qemu-arm
# when it is installed; building (and installing) needs only the cross tools.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TARSIO_ARMHF_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TARSIO_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARSIO_ARMHF_TRIPLE}-g++)
set(CMAKE_AR ${TARSIO_ARMHF_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARSIO_ARMHF_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${TARSIO_ARMHF_TRIPLE}-strip CACHE FILEPATH "")
# The public library is one relocatable link of the objects, filtered with objcopy.
set(CMAKE_LINKER ${TARSIO_ARMHF_TRIPLE}-ld CACHE FILEPATH "")
set(CMAKE_NM ${TARSIO_ARMHF_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${TARSIO_ARMHF_TRIPLE}-objcopy CACHE FILEPATH "")

# Debian multiarch: the armhf libraries live in /usr/lib/arm-linux-gnueabihf next
# to the amd64 ones, headers are shared under /usr/include. No sysroot; instead
# the library architecture selects the armhf directories, and the amd64 ones are
# hidden so a missing armhf package fails the configure instead of linking amd64.
set(CMAKE_LIBRARY_ARCHITECTURE ${TARSIO_ARMHF_TRIPLE})
list(APPEND CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake /usr/lib/x86_64-linux-gnu/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The native pkg-config would hand out amd64 link lines.
set(PKG_CONFIG_EXECUTABLE ${TARSIO_ARMHF_TRIPLE}-pkg-config CACHE FILEPATH "armhf pkg-config")

# ctest (and gtest discovery) run the test programs through user-mode emulation.
# No -L: with the multiarch libstdc++ installed the dynamic loader finds it by
# itself, while -L /usr/arm-linux-gnueabihf mixes two C libraries and crashes.
find_program(TARSIO_QEMU_ARM qemu-arm)
if(TARSIO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARSIO_QEMU_ARM})
endif()
