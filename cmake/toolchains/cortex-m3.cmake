# Bare-metal Cortex-M3, soft float, on QEMU's MPS2 AN385 board.
set(QUARVEL_CPU_FLAGS "-mcpu=cortex-m3 -mfloat-abi=soft")
set(QUARVEL_BOARD_LD mps2.ld)
set(QUARVEL_QEMU_BOARD -M mps2-an385 -cpu cortex-m3)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
