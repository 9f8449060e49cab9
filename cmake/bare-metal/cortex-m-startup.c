/* Minimal Cortex-M start-up for QEMU's boards: vector table, FPU on where the core has one,
 * .bss cleared, semihosting opened, static constructors run, main called, its status passed to
 * exit. The linker script places .data where it runs, and QEMU loads it there. */
#include <stdint.h>
#include <stdlib.h>

extern uint32_t __bss_start__[], __bss_end__[], __StackTop[];
extern void __libc_init_array(void);
extern void initialise_monitor_handles(void);
extern int main(void);

void Reset_Handler(void);
static void Fault_Handler(void);

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))(uintptr_t)__StackTop,
    Reset_Handler,
    Fault_Handler,
    Fault_Handler,
    Fault_Handler,
    Fault_Handler,
    Fault_Handler,
};

void Reset_Handler(void) {
#if defined(__ARM_FP)
    /* Full access to coprocessors 10 and 11, the FPU, before any float instruction. Cores
     * without one (soft float) have no such register. */
    volatile uint32_t* const cpacr = (volatile uint32_t*)0xE000ED88u;
    *cpacr |= 0xFu << 20;
    __asm volatile("dsb\n\tisb" ::: "memory");
#endif

    for (uint32_t* p = __bss_start__; p < __bss_end__; ++p) {
        *p = 0;
    }
    initialise_monitor_handles();
    __libc_init_array();
    exit(main());
}

static void Fault_Handler(void) {
    exit(99);
}

/* -nostartfiles leaves out crti/crtn; newlib's init and fini still call these hooks. */
void _init(void);
void _fini(void);
void _init(void) {}
void _fini(void) {}
