# Bare-metal Cortex-M0, soft float (the RP2040's class of core), on QEMU's BBC micro:bit.
set(QUARVEL_CPU_FLAGS "-mcpu=cortex-m0 -mfloat-abi=soft")
set(QUARVEL_BOARD_LD nrf51.ld)
set(QUARVEL_QEMU_BOARD -M microbit)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)
