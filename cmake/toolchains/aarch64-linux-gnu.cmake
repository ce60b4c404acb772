# SPDX-License-Identifier: MIT
# Cross build for aarch64-linux-gnu with Debian's cross compiler and the target's multiarch -dev
# packages (dpkg --add-architecture; scripts/cross installs them). Test programs run under
# qemu-user, so that CTest (and GoogleTest's test discovery) work unchanged.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LANPEEK_CROSS_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# qemu runs with the multiarch loader, libc and libstdc++ (libc6:ARCH, libstdc++6:ARCH), which
# match each other; the cross toolchain's copies under /usr/<triplet> can be an older release,
# and a loader of one release with the libc of another hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
