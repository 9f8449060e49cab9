# Shared by the RV32 bare-metal toolchain files (QUARVEL_RISCV_ARCH, QUARVEL_RISCV_ABI): Debian's
# riscv64-unknown-elf gcc with picolibc, whose crt0 starts the program and ends it through
# semihosting, on QEMU's virt board (RAM at 0x80000000).
set(CMAKE_SYSTEM_PROCESSOR riscv32)
set(QUARVEL_PREFIX riscv64-unknown-elf-)
set(QUARVEL_TARGET_FLAGS
    "-march=${QUARVEL_RISCV_ARCH} -mabi=${QUARVEL_RISCV_ABI} --specs=picolibc.specs")
set(QUARVEL_LINK_FLAGS "--oslib=semihost --crt0=semihost -Wl,--defsym=__flash=0x80000000 \
-Wl,--defsym=__flash_size=0x400000 -Wl,--defsym=__ram=0x80400000 -Wl,--defsym=__ram_size=0x400000")
set(QUARVEL_STARTUP "")
set(QUARVEL_EMULATOR qemu-system-riscv32 -M virt -nographic -monitor none -serial none -bios none
    -chardev stdio,id=out -semihosting-config enable=on,target=native,chardev=out -kernel)
# This toolchain has no C++ library; the programs need none, so the C driver links them.
set(CMAKE_CXX_LINK_EXECUTABLE
    "<CMAKE_C_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
include(${CMAKE_CURRENT_LIST_DIR}/bare-metal.cmake)
