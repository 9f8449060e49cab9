// Calibrate the magnetometer inside the application, then run the filter on calibrated,
// remounted readings. Turn the board slowly through every direction (figures of eight, every
// face up in turn) for the first collectSeconds; the sketch prints the fit and its coverage,
// then the orientation. Replace readSensors() with your IMU driver.
#include <QuarvelAHRS.h>
#include <QuarvelAHRSCalibration.h>
#include <QuarvelAHRSMagFit.h>
#include <math.h>

const float sampleRateHz = 50.0f;
const unsigned long periodUs = (unsigned long)(1e6f / sampleRateHz);
const float collectSeconds = 60.0f;

// Placeholder: the field of a board turning through every direction, distorted (offset 12, -30,
// 41 and semi-axes 43, 55, 49), so that the sketch shows a fit without a sensor; the
// accelerometer stays level.
static void readSensors(float g[3], float a[3], float m[3]) {
  static float t = 0.0f;
  t += 1.0f / sampleRateHz;
  const float u = 1.3f * t, v = 0.37f * t;
  g[0] = g[1] = g[2] = 0.0f;
  a[0] = 0.0f;
  a[1] = 0.0f;
  a[2] = 9.81f;
  m[0] = 12.0f + 43.0f * cosf(u) * cosf(v);
  m[1] = -30.0f + 55.0f * sinf(u) * cosf(v);
  m[2] = 41.0f + 49.0f * sinf(v);
}

quarvel::Calibration calibration;
quarvel::MagCollector collector;
quarvel::Filter imu;
unsigned long next;
unsigned long samples = 0;
bool collecting = true;

static void printFit(const quarvel::MagFit& fit) {
  Serial.print("fit status ");
  Serial.print((int)fit.status);
  Serial.print(fit.kind == quarvel::MagFitKind::diagonal ? " diagonal" : " offset");
  Serial.print(" readings ");
  Serial.print(fit.readings);
  Serial.print(" coverage ");
  Serial.print(fit.coverage, 2);
  Serial.print(" spread ");
  Serial.print(fit.spreadBefore, 1);
  Serial.print("% -> ");
  Serial.print(fit.spreadAfter, 1);
  Serial.println("%");
  Serial.print("offset ");
  Serial.print(fit.offset.x, 2);
  Serial.print(' ');
  Serial.print(fit.offset.y, 2);
  Serial.print(' ');
  Serial.print(fit.offset.z, 2);
  Serial.print(" scale ");
  Serial.print(fit.scale.x, 4);
  Serial.print(' ');
  Serial.print(fit.scale.y, 4);
  Serial.print(' ');
  Serial.println(fit.scale.z, 4);
}

void setup() {
  Serial.begin(115200);
  // The sensor is mounted upside down on the vehicle: the body's x, y, z are the sensor's
  // x, -y, -z. A magnetometer with axes of its own would be set with parseAxes too.
  quarvel::mountingFromAxes("x,-y,-z", calibration.mounting);
  quarvel::parseAxes("x,y,z", calibration.magAxes);
  imu.period = 1.0f / sampleRateHz;
  next = micros();
}

void loop() {
  if ((long)(micros() - next) < 0) {
    return;
  }
  next += periodUs;
  float g[3], a[3], m[3];
  readSensors(g, a, m);
  ++samples;
  if (collecting) {
    // The collector fits in the sensor's axes: the magnetometer's axes remapped, nothing else.
    quarvel::remapAxes(calibration.magAxes, m);
    collector.add(m[0], m[1], m[2]);
    if (samples % 250 == 0) {
      Serial.print("coverage ");
      Serial.println(collector.coverage(), 2);
    }
    if (samples >= (unsigned long)(collectSeconds * sampleRateHz)) {
      const quarvel::MagFit fit = collector.fit();
      printFit(fit);
      if (fit.status == quarvel::MagFitStatus::ok && fit.coverage >= 0.6f) {
        fit.writeTo(calibration);
        collecting = false;
      } else {
        Serial.println("not enough directions: keep turning the board");
        samples = 0;
      }
    }
    return;
  }
  // Raw readings, then magnetometer axes, calibration, mounting: the filter's readings.
  quarvel::applyCalibration(calibration, g, a, m);
  imu.update(g[0], g[1], g[2], a[0], a[1], a[2], m[0], m[1], m[2]);
  if (samples % 50 == 0) {
    Serial.print(imu.q.q0, 4);
    Serial.print(' ');
    Serial.print(imu.q.q1, 4);
    Serial.print(' ');
    Serial.print(imu.q.q2, 4);
    Serial.print(' ');
    Serial.println(imu.q.q3, 4);
  }
}
