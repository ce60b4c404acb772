# SPDX-License-Identifier: MIT
# Cross build for arm-linux-gnueabihf with Debian's cross compiler and the target's multiarch -dev
# packages (dpkg --add-architecture; scripts/cross installs them). Test programs run under
# qemu-user, so that CTest (and GoogleTest's test discovery) work unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LANPEEK_CROSS_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# qemu runs with the multiarch loader, libc and libstdc++ (libc6:ARCH, libstdc++6:ARCH), which
# match each other; the cross toolchain's copies under /usr/<triplet> can be an older release,
# and a loader of one release with the libc of another hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
