# Bare-metal RV32IMAC, soft float, on QEMU's virt board.
set(QUARVEL_RISCV_ARCH rv32imac)
set(QUARVEL_RISCV_ABI ilp32)
include(${CMAKE_CURRENT_LIST_DIR}/riscv32-picolibc.cmake)
