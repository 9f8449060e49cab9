# AVR ATmega1284P: the same 8-bit core with 128 KB of flash and 16 KB of RAM, room for the robust
# layer's bit trace, which the ATmega328P cannot hold.
set(QUARVEL_AVR_MCU atmega1284p)
set(QUARVEL_AVR_FLASH_BYTES 131072)
include(${CMAKE_CURRENT_LIST_DIR}/avr.cmake)
