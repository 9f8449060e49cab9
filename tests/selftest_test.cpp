// The shape of the self-test's trace, read from the output the "selftest.bytes" test saved.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Loads a saved text trace afresh for each test, keeping the raw lines and the four numbers parsed
// from each line after the first, then checks the line count, the opening lines and how the values
// change between neighbours.
struct Line {
    double q0, q1, q2, q3;
    std::string text;
};

class SelfTestTrace : public ::testing::Test {
protected:
    std::vector<std::string> lines;
    std::vector<Line> quaternions;

    void SetUp() override {
        const char* path = std::getenv("QUARVEL_SELFTEST_OUTPUT");
        ASSERT_NE(path, nullptr) << "run through CTest, which saves the output first";
        std::ifstream in(path);
        ASSERT_TRUE(in) << "cannot read " << path;
        for (std::string s; std::getline(in, s);) {
            lines.push_back(s);
        }
        for (std::size_t i = 1; i < lines.size(); ++i) {
            Line l{};
            l.text = lines[i];
            ASSERT_EQ(
                std::sscanf(lines[i].c_str(), "%lf, %lf, %lf, %lf", &l.q0, &l.q1, &l.q2, &l.q3), 4)
                << lines[i];
            quaternions.push_back(l);
        }
    }
};

TEST_F(SelfTestTrace, HasASizeLineAndOneHundredAndOneQuaternions) {
    // Fatal, because the indexing below needs these lines: one header plus 101 quaternions.
    ASSERT_EQ(lines.size(), 102u);
    EXPECT_EQ(lines[0], "Size of float is 4");
    EXPECT_EQ(lines[1], "1.000000, 0.000000, 0.000000, 0.000000");
}

TEST_F(SelfTestTrace, TiltsAboutTheAxisBetweenXAndMinusYWithoutHeading) {
    ASSERT_EQ(quaternions.size(), 101u);
    // Starts at 1: each entry needs a predecessor, and the identity's q0 of 1 would fail the
    // strict bound.
    for (std::size_t i = 1; i < quaternions.size(); ++i) {
        const Line& l = quaternions[i];
        const Line& before = quaternions[i - 1];
        SCOPED_TRACE(l.text);
        EXPECT_LT(l.q0, 1.0);
        EXPECT_GT(l.q0, 0.99);
        // Compared as text, so "-0.000000" fails although it parses equal to zero.
        EXPECT_EQ(l.text.substr(l.text.rfind(", ") + 2), "0.000000");
        EXPECT_EQ(l.q2, -l.q1);
        EXPECT_GT(l.q1, before.q1) << "q1 must rise at every update";
    }
}

} // namespace
