// quarvel-replay, run in-process on temporary files.
#include "QuarvelAHRS.h"
#include "data/mixed_samples.h"
#include "replay.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        s.append(buf, n);
    }
    std::fclose(f);
    return s;
}

Result replay(std::vector<const char*> args, const std::string& input) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    args.insert(args.begin(), "quarvel-replay");
    const int status =
        quarvel::replay::run(static_cast<int>(args.size()), args.data(), in, out, err);
    std::fclose(in);
    return {status, slurp(out), slurp(err)};
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        v.push_back(s.substr(start, nl - start));
    }
    return v;
}

std::string row(const float* v, int n) {
    std::string s;
    char buf[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s%.9g", i ? ", " : "", static_cast<double>(v[i]));
        s += buf;
    }
    return s + "\n";
}

// The mixed table as nine-column rows (six-axis samples with an all-zero field).
std::string mixedCsv() {
    std::string csv = "gx,gy,gz,ax,ay,az,mx,my,mz\n";
    for (const auto& s : quarvel_mixed_samples) {
        const float zero[3] = {0.0f, 0.0f, 0.0f};
        const float* m = s.axes == 9 ? s.m : zero;
        const float v[9] = {s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], m[0], m[1], m[2]};
        csv += row(v, 9);
    }
    return csv;
}

TEST(Replay, DefaultsReproduceTheCInterfaceBitForBit) {
    q0 = 1.0f;
    q1 = q2 = q3 = 0.0f;
    beta = 0.1f;
    const Result r = replay({}, mixedCsv());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), quarvel_mixed_sample_count + 1u);
    EXPECT_EQ(out[0], "q0,q1,q2,q3");
    for (int i = 0; i < quarvel_mixed_sample_count; ++i) {
        const auto& s = quarvel_mixed_samples[i];
        if (s.axes == 9) {
            QuarvelAHRSupdate(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1],
                              s.m[2]);
        } else {
            QuarvelAHRSupdateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
        }
        float q[4];
        ASSERT_EQ(std::sscanf(out[i + 1].c_str(), "%g,%g,%g,%g", &q[0], &q[1], &q[2], &q[3]), 4);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[0]), std::bit_cast<std::uint32_t>(q0))
            << "row " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[1]), std::bit_cast<std::uint32_t>(q1))
            << "row " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[2]), std::bit_cast<std::uint32_t>(q2))
            << "row " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[3]), std::bit_cast<std::uint32_t>(q3))
            << "row " << i;
    }
    q0 = 1.0f;
    q1 = q2 = q3 = 0.0f;
}

TEST(Replay, OptionsChangeWhatTheyShould) {
    const std::string six = "0.5,0,0,0,0,9.81\n0.5,0,0,0,0,9.81\n";
    const Result rad = replay({}, six);
    const Result deg =
        replay({"--gyro-unit", "deg"}, "28.6478898,0,0,0,0,9.81\n28.6478898,0,0,0,0,9.81\n");
    ASSERT_EQ(rad.status, 0);
    ASSERT_EQ(deg.status, 0) << deg.err;
    EXPECT_EQ(lines(rad.out).size(), 3u);
    // 28.6478898 deg/s is 0.5 rad/s to within a float's rounding.
    float a = 0, b = 0;
    std::sscanf(lines(rad.out)[2].c_str(), "%*g,%g", &a);
    std::sscanf(lines(deg.out)[2].c_str(), "%*g,%g", &b);
    EXPECT_NEAR(a, b, 1e-7f);

    // Half the rate, twice the step per sample.
    const Result slow = replay({"--rate", "256", "--beta", "0"}, six);
    const Result base = replay({"--beta", "0"}, six);
    float s = 0, t = 0;
    std::sscanf(lines(slow.out)[1].c_str(), "%*g,%g", &s);
    std::sscanf(lines(base.out)[1].c_str(), "%*g,%g", &t);
    EXPECT_NEAR(s / t, 2.0f, 1e-3f);

    const Result euler = replay({"--euler", "--beta", "0"}, six);
    EXPECT_EQ(lines(euler.out)[0], "q0,q1,q2,q3,roll,pitch,yaw");
    double roll = 0;
    ASSERT_EQ(std::sscanf(lines(euler.out)[2].c_str(), "%*g,%*g,%*g,%*g,%lf", &roll), 1);
    EXPECT_NEAR(roll, 2 * 0.5 / 512 * 57.2957795, 1e-3);

    // Aligned with a reading tilted 30 degrees about x: the first row is already there.
    const Result init = replay({"--init", "--euler"}, "0,0,0,0,4.905,8.49571,20,10,-30\n");
    double r0 = 0;
    ASSERT_EQ(std::sscanf(lines(init.out)[1].c_str(), "%*g,%*g,%*g,%*g,%lf", &r0), 1);
    EXPECT_NEAR(r0, 30.0, 0.05);

    const Result help = replay({"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: quarvel-replay"), std::string::npos);
}

TEST(Replay, AcceptsHeaderSpacesAndCrLf) {
    const Result r =
        replay({}, " gx , gy,gz,ax,ay,az\r\n  0.1 ,\t-0.2, 0.3 ,0,0,1\r\n\n+1e-2,0,0,0,1e-400,1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 3u);
}

struct BadInput {
    const char* name;
    std::string input;
    int rowsWritten;
    const char* message; // must appear in standard error
};

TEST(Replay, BadInputNamesTheLineAndColumn) {
    const BadInput cases[] = {
        {"letters", "0,0,0,0,0,1\n0,0,abc,0,0,1\n", 1,
         "<stdin>:2: column 3: 'abc' is not a number"},
        {"empty field", "0,0,0,0,0,1\n0,0,0,,0,1\n", 1, "<stdin>:2: column 4: empty field"},
        {"trailing junk", "0,0,0,0,0,1x\n", 0, "<stdin>:1: column 6: '1x' is not a number"},
        {"infinite", "0,0,0,0,0,1\n0,0,0,0,0,1\ninf,0,0,0,0,1\n", 2,
         "<stdin>:3: column 1: 'inf' is not a finite"},
        {"nan", "0,0,0,0,0,nan\n", 0, "<stdin>:1: column 6: 'nan' is not a finite"},
        {"too large for float", "0,0,0,0,0,1e39\n", 0,
         "<stdin>:1: column 6: '1e39' is not a finite"},
        {"beyond double too", "0,0,0,0,0,1e400\n", 0,
         "<stdin>:1: column 6: '1e400' is not a finite"},
        {"seven columns", "0,0,0,0,0,1,7\n", 0,
         "<stdin>:1: column 7: expected 6 or 9 columns, found 7"},
        {"five columns", "0,0,0,0,1\n", 0, "<stdin>:1: column 6: expected 6 or 9 columns, found 5"},
        {"count changes", "0,0,0,0,0,1\n0,0,0,0,0,1,1,2,3\n", 1,
         "<stdin>:2: column 7: expected 6 columns as on line 1, found 9"},
        {"ten columns", "1,2,3,4,5,6,7,8,9,10\n", 0,
         "<stdin>:1: column 7: expected 6 or 9 columns, found 10"},
        {"header not first", "0,0,0,0,0,1\ngx,gy,gz,ax,ay,az\n", 1,
         "<stdin>:2: column 1: 'gx' is not a number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = replay({}, c.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.out).size(), 1u + static_cast<std::size_t>(c.rowsWritten));
    }
}

TEST(Replay, UsageErrorsAndMissingFiles) {
    const std::vector<std::vector<const char*>> usage = {
        {"--rate"},        {"--rate", "0"},        {"--rate", "fast"},
        {"--beta", "-1"},  {"--gyro-unit", "rpm"}, {"--bogus"},
        {"a.csv", "b.csv"}};
    for (const auto& args : usage) {
        const Result r = replay(args, "");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: quarvel-replay"), std::string::npos) << args[0];
        EXPECT_EQ(r.out, "");
    }
    const Result missing = replay({"/nonexistent/log.csv"}, "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open '/nonexistent/log.csv'"), std::string::npos)
        << missing.err;
}

} // namespace
