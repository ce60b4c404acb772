# SPDX-License-Identifier: MIT
# Cross build for arm-linux-gnueabihf with Debian's cross compiler and the target's multiarch -dev
# packages (dpkg --add-architecture; scripts/cross installs them). Test programs run under
# qemu-user, so that CTest (and GoogleTest's test discovery) work unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LANPEEK_CROSS_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${LANPEEK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LANPEEK_CROSS_TRIPLET}-g++)
# The triplet's pkg-config wrapper looks only at the target's .pc files.
set(PKG_CONFIG_EXECUTABLE ${LANPEEK_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "")

# Multiarch: the target's libraries live beside the host's, under /usr/lib/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${LANPEEK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${LANPEEK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The target's loader, libc and libstdc++ come from the multiarch packages (libc6:ARCH,
# libstdc++6:ARCH), which match each other; the cross toolchain's copies under /usr/<triplet>
# can be an older release, and a loader of one release with the libc of another hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
