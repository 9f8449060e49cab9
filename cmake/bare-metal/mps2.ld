/* MPS2 AN385 (Cortex-M3) and AN386 (Cortex-M4): code in SSRAM1 at 0, data in SSRAM2/3 at
 * 0x20000000. QEMU loads every section where it is linked, so nothing is copied at start-up. */
MEMORY
{
    CODE (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

INCLUDE cortex-m-sections.ld
