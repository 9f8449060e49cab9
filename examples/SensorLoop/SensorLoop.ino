// A sensor loop at a fixed rate with quarvel::Filter: read the sensors, update, use the
// orientation. Replace readSensors() with your IMU driver; it must give the gyroscope in rad/s
// and the accelerometer and magnetometer in any unit (only their directions count).
#include <QuarvelAHRS.h>

const float sampleRateHz = 100.0f;
const unsigned long periodUs = (unsigned long)(1e6f / sampleRateHz);

struct Reading {
  float gx, gy, gz; // rad/s
  float ax, ay, az; // any unit
  float mx, my, mz; // any unit; all zero when there is no magnetometer
};

// Placeholder: a sensor lying still and level, with the field pointing north and down.
static bool readSensors(Reading& r) {
  r = Reading{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 9.81f, 20.0f, 0.0f, -40.0f};
  return true;
}

quarvel::Filter imu;
unsigned long next;

void setup() {
  Serial.begin(115200);
  imu.period = 1.0f / sampleRateHz;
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
  // A bad reading (NaN, infinite, overflowing) is skipped by the filter; the result says so.
  const quarvel::UpdateResult ran =
      imu.update(r.gx, r.gy, r.gz, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
  if (ran == quarvel::UpdateResult::rejected) {
    Serial.println("sample rejected");
  }
  static unsigned count = 0;
  if (++count % 100 == 0) { // once a second
    Serial.print(imu.q.q0, 4);
    Serial.print(' ');
    Serial.print(imu.q.q1, 4);
    Serial.print(' ');
    Serial.print(imu.q.q2, 4);
    Serial.print(' ');
    Serial.println(imu.q.q3, 4);
  }
}
