# AVR ATmega328P (Arduino Uno): 32 KB of flash, 2 KB of RAM.
set(QUARVEL_AVR_MCU atmega328p)
set(QUARVEL_AVR_FLASH_BYTES 32768)
include(${CMAKE_CURRENT_LIST_DIR}/avr.cmake)
