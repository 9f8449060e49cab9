# Cross build for 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu; tests under qemu-riscv64.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(QUARVEL_TRIPLE riscv64-linux-gnu)
set(QUARVEL_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
