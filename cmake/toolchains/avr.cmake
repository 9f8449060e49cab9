# AVR at 16 MHz, with Debian's gcc-avr and avr-libc, under simavr; the chip (QUARVEL_AVR_MCU) is
# set by the file that includes this one. float and double are both single precision there;
# printf's %f comes from libprintf_flt.
set(CMAKE_SYSTEM_PROCESSOR avr)
set(QUARVEL_PREFIX avr-)
set(QUARVEL_TARGET_FLAGS "-mmcu=${QUARVEL_AVR_MCU} -DF_CPU=16000000UL")
set(board_dir ${CMAKE_CURRENT_LIST_DIR}/../bare-metal)
set(QUARVEL_LINK_FLAGS "-Wl,--undefined=_mmcu,--section-start=.mmcu=0x910000 \
-Wl,-u,vfprintf -lprintf_flt -lm")
set(QUARVEL_STARTUP ${board_dir}/avr-simavr.c)
set(QUARVEL_EMULATOR ${board_dir}/simavr-run.sh)
include(${CMAKE_CURRENT_LIST_DIR}/bare-metal.cmake)
set(QUARVEL_BOARD_INCLUDE /usr/include/simavr/avr CACHE PATH "")
# Programs that need more flash than the chip has are left out (the robust layer's trace).
set(QUARVEL_BOARD_FLASH_BYTES ${QUARVEL_AVR_FLASH_BYTES} CACHE STRING "The chip's flash, bytes")
