# Bare-metal Cortex-M4F (single-precision FPU) on QEMU's MPS2 AN386 board.
set(QUARVEL_CPU_FLAGS "-mcpu=cortex-m4 -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
set(QUARVEL_BOARD_LD mps2.ld)
set(QUARVEL_QEMU_BOARD -M mps2-an386 -cpu cortex-m4)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
