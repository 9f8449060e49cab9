// Streams raw readings for the studio's live mode (web/, docs/studio.md): one CSV line per
// sample, gx,gy,gz,ax,ay,az,mx,my,mz, at a fixed rate. The studio runs the filter on them in
// the browser over Web Serial; set its rate and baud to match these. Replace readSensors()
// with your IMU driver: gyroscope in rad/s, accelerometer and magnetometer in any unit (all
// three magnetometer values zero when there is none).
#include <QuarvelAHRS.h>

const unsigned long baud = 115200;
const float sampleRateHz = 100.0f; // 9 values of up to 11 characters: about 1 kB/s per 10 Hz
const unsigned long periodUs = (unsigned long)(1e6f / sampleRateHz);

struct Reading {
  float gx, gy, gz; // rad/s
  float ax, ay, az; // any unit
  float mx, my, mz; // any unit
};

// Placeholder: a sensor turning slowly about the vertical, level, the field north and down.
static bool readSensors(Reading& r) {
  r = Reading{0.0f, 0.0f, 0.2f, 0.0f, 0.0f, 9.81f, 20.0f, 0.0f, -40.0f};
  return true;
}

static void printValue(float x, bool last) {
  Serial.print(x, 6);
  Serial.print(last ? '\n' : ',');
}

unsigned long next;

void setup() {
  Serial.begin(baud);
  next = micros();
}

void loop() {
  if ((long)(micros() - next) < 0) {
    return;
  }
  next += periodUs;
  Reading r;
  if (!readSensors(r)) {
    return;
  }
  const float values[9] = {r.gx, r.gy, r.gz, r.ax, r.ay, r.az, r.mx, r.my, r.mz};
  for (int i = 0; i < 9; ++i) {
    printValue(values[i], i == 8);
  }
}
