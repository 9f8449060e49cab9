/* The generated calibration header, from C: it compiles as C99 and applies as the C++ does. */
#include "calibration_data.h"

#include <stdio.h>

int main(void) {
    float g[3] = {0.01f, 0.02f, 0.03f}, a[3] = {0.5f, -0.25f, 9.75f}, m[3] = {30.0f, -10.0f, 40.0f};
    QuarvelApplyCalibration(&quarvelCalibration, g, a, m);
    printf("%a %a %a %a %a %a %a %a %a\n", (double)g[0], (double)g[1], (double)g[2], (double)a[0],
           (double)a[1], (double)a[2], (double)m[0], (double)m[1], (double)m[2]);
    return quarvelCalibration.magAxes[0] == 2 ? 0 : 1;
}
