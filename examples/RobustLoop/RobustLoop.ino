// A sensor loop at a fixed rate with quarvel::RobustFilter, the layer that learns the
// gyroscope's bias at rest and in motion, and sets aside accelerometer readings under linear
// acceleration and magnetometer readings under magnetic disturbances. Replace readSensors()
// with your IMU driver: gyroscope in rad/s, accelerometer and magnetometer in any unit.
#include <QuarvelAHRSRobust.h>

const float sampleRateHz = 100.0f;
const unsigned long periodUs = (unsigned long)(1e6f / sampleRateHz);

struct Reading {
  float gx, gy, gz; // rad/s
  float ax, ay, az; // any unit
  float mx, my, mz; // any unit; all zero when there is no magnetometer
};

// Placeholder: a sensor lying still and level, its gyroscope off by a small bias, the field
// pointing north and down.
static bool readSensors(Reading& r) {
  r = Reading{0.01f, -0.02f, 0.005f, 0.0f, 0.0f, 9.81f, 20.0f, 0.0f, -40.0f};
  return true;
}

quarvel::RobustFilter imu; // every feature on; imu.settings changes them
unsigned long next;

void setup() {
  Serial.begin(115200);
  imu.filter.period = 1.0f / sampleRateHz;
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
  const quarvel::RobustStatus s =
      imu.update(r.gx, r.gy, r.gz, r.ax, r.ay, r.az, r.mx, r.my, r.mz);
  static unsigned count = 0;
  if (++count % 100 != 0) { // once a second
    return;
  }
  const quarvel::Quaternion& q = imu.filter.q;
  Serial.print(q.q0, 4);
  Serial.print(' ');
  Serial.print(q.q1, 4);
  Serial.print(' ');
  Serial.print(q.q2, 4);
  Serial.print(' ');
  Serial.print(q.q3, 4);
  // What the layer did with this sample, and the bias it has learned (rad/s).
  Serial.print(s.has(quarvel::RobustStatus::rest) ? " rest" : " moving");
  if (s.has(quarvel::RobustStatus::accelerometerRejected)) {
    Serial.print(" acc-rejected");
  }
  if (s.has(quarvel::RobustStatus::magnetometerRejected)) {
    Serial.print(" mag-rejected");
  }
  const quarvel::Vector3 b = imu.bias();
  Serial.print(" bias ");
  Serial.print(b.x, 4);
  Serial.print(' ');
  Serial.print(b.y, 4);
  Serial.print(' ');
  Serial.println(b.z, 4);
}
