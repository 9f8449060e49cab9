# Cross build for 32-bit ARM Linux, hard-float (ARMv7-A, VFPv3-D16), with Debian's
# g++-arm-linux-gnueabihf; tests under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUARVEL_TRIPLE arm-linux-gnueabihf)
set(QUARVEL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
