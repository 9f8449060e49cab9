// A stand-in for the Arduino core, enough to build the examples for a board whose core Debian
// does not package (ARM): Serial prints through the C library, micros() and millis() count a
// clock that moves on by one tick per call. sketch_main.cpp runs setup() and loop().
#pragma once

#include <stdint.h>
#include <stdio.h>

#define HEX 16
#define DEC 10

void setup();
void loop();

unsigned long micros();
unsigned long millis();

class StandInSerial {
public:
    void begin(unsigned long) {}
    void print(const char* s) { fputs(s, stdout); }
    void print(char c) { putchar(c); }
    void print(float x, int digits = 2) { printf("%.*f", digits, static_cast<double>(x)); }
    void print(unsigned x, int base = DEC) { printf(base == HEX ? "%X" : "%u", x); }
    void print(unsigned long x, int base = DEC) { printf(base == HEX ? "%lX" : "%lu", x); }
    void print(int x) { printf("%d", x); }
    void print(long x) { printf("%ld", x); }
    template <class T> void println(T x) {
        print(x);
        putchar('\n');
    }
    template <class T> void println(T x, int digits) {
        print(x, digits);
        putchar('\n');
    }
};

extern StandInSerial Serial;
