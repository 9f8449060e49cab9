// The filter's self-test over Serial (115200 baud): 100 samples of a body at rest whose
// accelerometer reads (1, 1, 1), and the quaternion after each. Arduino's Serial.print rounds
// floats its own way, so every line also gives the four components' bits in hex, the same on
// this board as on any other (a desktop build prints them with "%f, %f, %f, %f").
#include <QuarvelAHRS.h>
#include <string.h>
#if defined(__AVR__)
#include <avr/interrupt.h>
#include <avr/sleep.h>
#endif

static void printBits(float x) {
  uint32_t u;
  memcpy(&u, &x, sizeof u);
  for (int shift = 28; shift >= 0; shift -= 4) {
    Serial.print((unsigned)((u >> shift) & 0xFu), HEX);
  }
}

static void printQuaternion() {
  const float q[4] = {q0, q1, q2, q3};
  for (int i = 0; i < 4; ++i) {
    Serial.print(q[i], 6);
    Serial.print(i < 3 ? ", " : "  [");
  }
  for (int i = 0; i < 4; ++i) {
    printBits(q[i]);
    Serial.print(i < 3 ? " " : "]\n");
  }
}

void setup() {
  Serial.begin(115200);
  Serial.print("Size of float is ");
  Serial.print((int)sizeof(float));
  Serial.print("\n");
  printQuaternion();
  for (int i = 0; i < 100; ++i) {
    QuarvelAHRSupdate(0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f);
    printQuaternion();
  }
  Serial.flush();
#if defined(__AVR__)
  // Done: the core sleeps for good (a simulator such as simavr takes this as the end).
  cli();
  sleep_mode();
#endif
}

void loop() {}
