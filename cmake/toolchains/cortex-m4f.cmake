# Bare-metal Cortex-M4F (single-precision FPU) with Debian's gcc-arm-none-eabi and newlib.
# Programs run on QEMU's MPS2 AN386 board, printing through semihosting.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m4)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(cpu "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(CMAKE_C_FLAGS_INIT "${cpu} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${cpu} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${cpu} --specs=rdimon.specs -nostartfiles -Wl,--gc-sections -T${CMAKE_CURRENT_LIST_DIR}/../cortex-m4f/mps2-an386.ld")

# Only the library, the self-test and the bit trace: no GoogleTest, tools or benchmarks here.
set(QUARVEL_TRACES_ONLY ON CACHE BOOL "")
set(QUARVEL_BUILD_TOOLS OFF CACHE BOOL "")
set(QUARVEL_BUILD_BENCHMARKS OFF CACHE BOOL "")
set(QUARVEL_BOARD_STARTUP ${CMAKE_CURRENT_LIST_DIR}/../cortex-m4f/startup.c CACHE FILEPATH "")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-system-arm -M mps2-an386 -cpu cortex-m4 -nographic
    -monitor none -serial none -semihosting-config enable=on,target=native -kernel)
