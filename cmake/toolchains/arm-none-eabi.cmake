# Shared by the Cortex-M toolchain files (QUARVEL_CPU_FLAGS, QUARVEL_BOARD_LD, QUARVEL_QEMU_BOARD):
# Debian's gcc-arm-none-eabi with newlib, the project's start-up, QEMU with semihosting.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUARVEL_PREFIX arm-none-eabi-)
set(QUARVEL_TARGET_FLAGS "${QUARVEL_CPU_FLAGS} -mthumb")
set(board_dir ${CMAKE_CURRENT_LIST_DIR}/../bare-metal)
set(QUARVEL_LINK_FLAGS
    "--specs=rdimon.specs -nostartfiles -L${board_dir} -T${board_dir}/${QUARVEL_BOARD_LD}")
set(QUARVEL_STARTUP ${board_dir}/cortex-m-startup.c)
set(QUARVEL_EMULATOR qemu-system-arm ${QUARVEL_QEMU_BOARD} -nographic -monitor none -serial none
    -semihosting-config enable=on,target=native -kernel)
include(${CMAKE_CURRENT_LIST_DIR}/bare-metal.cmake)
