/* The bits of a float, for the C traces: printed in hex they are the same text on every target. */
#ifndef QUARVEL_TRACE_BITS_H
#define QUARVEL_TRACE_BITS_H

#include <stdint.h>
#include <string.h>

static inline uint32_t bits(float x) {
    uint32_t u;
    memcpy(&u, &x, sizeof u);
    return u;
}

#endif /* QUARVEL_TRACE_BITS_H */
