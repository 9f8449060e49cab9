// Calls each update path once through each interface, for bench/compiled_chain.sh to trace
// under gdb.
#include "QuarvelAHRS.h"

#include <cstdio>

int main() {
    quarvel::Filter f;
    volatile float ax = 0.3f, ay = -0.2f, az = 9.7f, mx = 20.0f, my = -3.0f, mz = -40.0f;
    f.updateIMU(0.1f, 0.2f, -0.3f, ax, ay, az);
    f.update(0.1f, 0.2f, -0.3f, ax, ay, az, mx, my, mz);
    QuarvelAHRSupdateIMU(0.1f, 0.2f, -0.3f, ax, ay, az);
    QuarvelAHRSupdate(0.1f, 0.2f, -0.3f, ax, ay, az, mx, my, mz);
    std::printf("%f\n", static_cast<double>(f.q.q0));
    return 0;
}
