/*
 * Runs 512 level nine-axis updates on the global quaternion, exiting 0 if q0 ends above 0.99.
 */
#include "QuarvelAHRS.h"

#include <stdio.h>

int main(void) {
    int i;
    for (i = 0; i < 512; ++i) {
        QuarvelAHRSupdate(0.0f, 0.0f, 0.1f, 0.0f, 0.0f, 9.81f, 20.0f, 0.0f, -40.0f);
    }
    printf("%.6f %.6f %.6f %.6f\n", (double)q0, (double)q1, (double)q2, (double)q3);
    return q0 > 0.99f ? 0 : 1;
}
