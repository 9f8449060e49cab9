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
  // One line a second, in ten-thousandths (whole numbers print with far less code than
  // floats on small boards): the estimate q0 q1 q2 q3, the gyroscope bias learned (rad/s)
  // x y z, then what the layer did with this sample, the sum of 1 rest, 2 accelerometer
  // rejected, 4 magnetometer rejected, 8 recovering, 16 starting (quarvel::RobustStatus).
  const quarvel::Quaternion& q = imu.filter.q;
  const quarvel::Vector3 b = imu.bias();
  const float shown[7] = {q.q0, q.q1, q.q2, q.q3, b.x, b.y, b.z};
  for (int i = 0; i < 7; ++i) {
    const float x = shown[i] * 10000.0f;
    Serial.print((long)(x < 0.0f ? x - 0.5f : x + 0.5f)); // rounded
    Serial.print(' ');
  }
  Serial.print((long)s.flags);
  Serial.print('\n');
}
