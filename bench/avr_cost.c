/* Exact cost per update on an AVR, by running a program under simavr's library one instruction
 * at a time: from the entry of QuarvelAHRSupdate or QuarvelAHRSupdateIMU until its return
 * (the stack pointer back above the return address), instructions and cycles, everything the
 * update calls included. Calls are grouped by path as bench/embedded_cost.py does.
 *
 *   cc -O2 bench/avr_cost.c -o avr_cost -lsimavr
 *   ./avr_cost ELF NINE_AXIS_ADDR SIX_AXIS_ADDR GYRO_ONLY_ADDR     (byte addresses, hex)
 * .ci/avr-cost.sh finds the addresses with avr-nm. */
#include <simavr/sim_avr.h>
#include <simavr/sim_elf.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { six, nine, gyro, paths };
static const char* names[paths] = {"six-axis", "nine-axis", "gyroscope-only"};

static unsigned sp(const avr_t* avr) {
    return avr->data[R_SPL] | (unsigned)avr->data[R_SPH] << 8;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s ELF NINE_AXIS_ADDR SIX_AXIS_ADDR GYRO_ONLY_ADDR\n", argv[0]);
        return 2;
    }
    static elf_firmware_t f;
    if (elf_read_firmware(argv[1], &f) != 0) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    avr_t* avr = avr_make_mcu_by_name(f.mmcu);
    if (!avr) {
        fprintf(stderr, "%s names no chip simavr knows ('%s')\n", argv[1], f.mmcu);
        return 2;
    }
    avr_init(avr);
    avr_load_firmware(avr, &f);
    const unsigned long nineAt = strtoul(argv[2], NULL, 16), sixAt = strtoul(argv[3], NULL, 16);
    const unsigned long gyroAt = strtoul(argv[4], NULL, 16);

    unsigned long calls[paths] = {0}, insns[paths] = {0}, lo[paths], hi[paths] = {0};
    unsigned long long cycles[paths] = {0};
    for (int p = 0; p < paths; ++p) {
        lo[p] = (unsigned long)-1;
    }
    int state = cpu_Running;
    while (state != cpu_Done && state != cpu_Crashed) {
        if (avr->pc != nineAt && avr->pc != sixAt) {
            state = avr_run(avr);
            continue;
        }
        /* Inside one update until the return address is popped. */
        const int entry = avr->pc == nineAt ? nine : six;
        int path = entry, throughSix = 0;
        const unsigned top = sp(avr);
        const avr_cycle_count_t c0 = avr->cycle;
        unsigned long n = 0;
        while (sp(avr) <= top && state != cpu_Done && state != cpu_Crashed) {
            if (avr->pc == gyroAt) {
                path = gyro;
            } else if (avr->pc == sixAt && entry == nine && n > 0) {
                throughSix = 1;
            }
            state = avr_run(avr);
            ++n;
        }
        if (path != gyro && throughSix) {
            path = six;
        }
        calls[path]++;
        insns[path] += n;
        cycles[path] += avr->cycle - c0;
        lo[path] = n < lo[path] ? n : lo[path];
        hi[path] = n > hi[path] ? n : hi[path];
    }
    printf("%-16s %6s %10s %8s %8s %12s %14s\n", "path", "calls", "insns", "min", "max", "cycles",
           "max rate 16MHz");
    for (int p = 0; p < paths; ++p) {
        if (calls[p]) {
            const double c = (double)cycles[p] / calls[p];
            printf("%-16s %6lu %10.0f %8lu %8lu %12.0f %11.0f Hz\n", names[p], calls[p],
                   (double)insns[p] / calls[p], lo[p], hi[p], c, 16e6 / c);
        }
    }
    return 0;
}
