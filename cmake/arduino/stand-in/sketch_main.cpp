// The stand-in core's side: the clock, Serial, and a main that runs the sketch for a while
// (STAND_IN_LOOPS calls of loop(), the clock STAND_IN_TICK_US on per call of micros()).
#include "Arduino.h"

#ifndef STAND_IN_LOOPS
#define STAND_IN_LOOPS 20000
#endif
#ifndef STAND_IN_TICK_US
#define STAND_IN_TICK_US 500
#endif

StandInSerial Serial;

namespace {
unsigned long now = 0;
}

unsigned long micros() {
    now += STAND_IN_TICK_US;
    return now;
}

unsigned long millis() {
    return micros() / 1000;
}

int main() {
    setup();
    for (long i = 0; i < STAND_IN_LOOPS; ++i) {
        loop();
    }
    return 0;
}
