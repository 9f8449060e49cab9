/* Start-up for AVR programs under simavr: standard output goes to UART0, which simavr prints,
 * and the program ends by sleeping with interrupts off, which simavr takes as the end. The
 * .mmcu section tells simavr which chip and clock to simulate. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <stdio.h>

#include "avr_mcu_section.h"

#if defined(__AVR_ATmega328P__)
AVR_MCU(F_CPU, "atmega328p");
#elif defined(__AVR_ATmega1284P__)
AVR_MCU(F_CPU, "atmega1284p");
#else
#error "add this chip's name for simavr"
#endif

static int uart_put(char c, FILE* stream) {
    (void)stream;
    loop_until_bit_is_set(UCSR0A, UDRE0);
    UDR0 = (uint8_t)c;
    return 0;
}

static FILE uart_out = FDEV_SETUP_STREAM(uart_put, NULL, _FDEV_SETUP_WRITE);

__attribute__((constructor)) static void open_uart(void) {
    UCSR0B = _BV(TXEN0);
    stdout = &uart_out;
}

/* exit() runs the .fini sections before it stops the core in a loop simavr cannot tell from
 * work; here it sleeps instead. */
__attribute__((section(".fini1"), naked, used)) static void stop_simulation(void) {
    cli();
    sleep_mode();
}
