# Shared by the bare-metal toolchain files, which set before including it:
#   QUARVEL_PREFIX        the cross tools' prefix, e.g. arm-none-eabi-
#   QUARVEL_TARGET_FLAGS  code generation for the core (both languages; CMake links with them)
#   QUARVEL_LINK_FLAGS    C library, start-up and memory layout
#   QUARVEL_STARTUP       the board's start-up source, if the C library brings none
#   QUARVEL_EMULATOR      the command that runs a program and prints its output
# Such a build makes the filter alone (C++11, freestanding), the self-test and the C trace, and
# CTest runs the last two in the emulator and compares their bytes with the checked-in ones.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_C_COMPILER ${QUARVEL_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QUARVEL_PREFIX}g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_C_FLAGS_INIT "${QUARVEL_TARGET_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT
    "${QUARVEL_TARGET_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QUARVEL_LINK_FLAGS} -Wl,--gc-sections")

set(QUARVEL_FREESTANDING ON CACHE BOOL "")
set(QUARVEL_TRACES_ONLY ON CACHE BOOL "")
set(QUARVEL_BUILD_TOOLS OFF CACHE BOOL "")
set(QUARVEL_BUILD_BENCHMARKS OFF CACHE BOOL "")
set(QUARVEL_BOARD_STARTUP "${QUARVEL_STARTUP}" CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARVEL_EMULATOR})
# Kept in the cache, so that tools reading a build (bench/embedded_cost.sh) run the same board.
set(QUARVEL_BOARD_EMULATOR "${QUARVEL_EMULATOR}" CACHE STRING "Runs a program on the board")
