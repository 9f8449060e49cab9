# Bare-metal RV32IMAFC (single-precision FPU) on QEMU's virt board.
set(QUARVEL_RISCV_ARCH rv32imafc)
set(QUARVEL_RISCV_ABI ilp32f)
include(${CMAKE_CURRENT_LIST_DIR}/riscv32-picolibc.cmake)
