// The header quarvel-calibrate generates for boards holds the loaded file's numbers, bit for bit.
#include "calibration_data.h"
#include "calibration_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CalibrationHeader, SameBitsAsTheLoadedFile) {
    using namespace quarvel::calibration;
    const quarvel::Calibration c = coreCalibration(readDocument(QUARVEL_CALIBRATION_EXAMPLE));
    const QuarvelCalibration& h = quarvelCalibration;
    EXPECT_EQ(std::memcmp(h.magAxes, c.magAxes, sizeof h.magAxes), 0);
    EXPECT_EQ(std::memcmp(h.gyroBias, &c.gyroBias, sizeof h.gyroBias), 0);
    EXPECT_EQ(std::memcmp(h.accOffset, &c.accOffset, sizeof h.accOffset), 0);
    EXPECT_EQ(std::memcmp(h.accMatrix, c.accMatrix, sizeof h.accMatrix), 0);
    EXPECT_EQ(std::memcmp(h.magOffset, &c.magOffset, sizeof h.magOffset), 0);
    EXPECT_EQ(std::memcmp(h.magMatrix, c.magMatrix, sizeof h.magMatrix), 0);
    EXPECT_EQ(std::memcmp(h.mounting, c.mounting, sizeof h.mounting), 0);
    // The example's numbers arrive: a rotated mounting, a mirrored magnetometer.
    EXPECT_EQ(c.magAxes[2], -3);
    EXPECT_NE(c.mounting[0][1], 0.0f);
    EXPECT_EQ(c.gyroBias.z, 1e-7f);
    // The applied sample agrees between the C struct and the C++ one.
    float g1[3] = {0.01f, 0.02f, 0.03f}, a1[3] = {0.5f, -0.25f, 9.75f}, m1[3] = {30, -10, 40};
    float g2[3], a2[3], m2[3];
    std::memcpy(g2, g1, sizeof g1);
    std::memcpy(a2, a1, sizeof a1);
    std::memcpy(m2, m1, sizeof m1);
    QuarvelApplyCalibration(&h, g1, a1, m1);
    quarvel::applyCalibration(c, g2, a2, m2);
    EXPECT_EQ(std::memcmp(g1, g2, sizeof g1), 0);
    EXPECT_EQ(std::memcmp(a1, a2, sizeof a1), 0);
    EXPECT_EQ(std::memcmp(m1, m2, sizeof m1), 0);
}

} // namespace
