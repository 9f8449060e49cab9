// The real recording, replayed at its own rate from an aligned start. Without ground truth,
// check what must hold anyway: the norm stays where the renormalisation puts it, and whenever
// the body is calm (slow rotation, gravity alone on the accelerometer) the gravity the
// estimate predicts points where the accelerometer does.
#include "replay.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#ifndef QUARVEL_TEST_DATA
#error "QUARVEL_TEST_DATA must name the test data folder"
#endif

namespace {

TEST(Recording, CalmSamplesAgreeWithGravity) {
    const std::string path = std::string(QUARVEL_TEST_DATA) + "/imu-recording-285hz.csv";
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const char* args[] = {"quarvel-replay", "--rate", "285.714", "--init", path.c_str()};
    ASSERT_EQ(quarvel::replay::run(5, args, stdin, out, err), 0);
    std::rewind(out);

    std::FILE* in = std::fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char line[512];
    ASSERT_NE(std::fgets(line, sizeof line, in), nullptr); // header
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);

    std::vector<double> angles;
    double minNorm = 2.0, maxNorm = 0.0;
    int rows = 0;
    double g[3], a[3], m[3], q[4];
    while (std::fscanf(in, "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &g[0], &g[1], &g[2], &a[0], &a[1],
                       &a[2], &m[0], &m[1], &m[2])
           == 9) {
        ASSERT_EQ(std::fscanf(out, "%lf,%lf,%lf,%lf", &q[0], &q[1], &q[2], &q[3]), 4);
        ++rows;
        const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        minNorm = std::min(minNorm, norm);
        maxNorm = std::max(maxNorm, norm);
        const double rate = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
        const double accel = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        if (rate < 0.1 && std::fabs(accel - 9.81) < 0.3) {
            const sim::Vec up = sim::toSensor({q[0], q[1], q[2], q[3]}, {0, 0, 1});
            angles.push_back(sim::angleBetween(up, {a[0], a[1], a[2]}) / sim::deg);
        }
    }
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);

    EXPECT_EQ(rows, 13500);
    // invSqrt's one Newton step leaves the norm 0.17 % short; it must stay there.
    EXPECT_GT(minNorm, 0.998);
    EXPECT_LT(maxNorm, 1.0);
    ASSERT_GT(angles.size(), 1000u) << "too few calm samples to judge";
    std::sort(angles.begin(), angles.end());
    const double median = angles[angles.size() / 2];
    const double p95 = angles[angles.size() * 95 / 100];
    RecordProperty("calm_samples", static_cast<int>(angles.size()));
    std::printf("calm samples %zu, median %.3f deg, 95th percentile %.3f deg\n", angles.size(),
                median, p95);
    EXPECT_LT(median, 0.5);
    EXPECT_LT(p95, 1.5);
}

} // namespace
