/* nRF51822 (BBC micro:bit, Cortex-M0): 256 KB of flash at 0, 16 KB of RAM at 0x20000000.
 * QEMU loads every section where it is linked, so nothing is copied at start-up. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}

INCLUDE cortex-m-sections.ld
