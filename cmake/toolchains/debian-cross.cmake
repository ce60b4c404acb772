# SPDX-License-Identifier: MIT
# What every cross build here shares, for Debian's cross compiler of LANPEEK_CROSS_TRIPLET and the
# target's multiarch -dev packages; the per-target files set the triplet and the emulator.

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
