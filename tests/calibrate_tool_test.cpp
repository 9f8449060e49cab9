// quarvel-calibrate and quarvel-replay --calibration, in-process on simulated logs.
#include "calibrate.h"
#include "calibration_file.h"
#include "calibration_sim.h"
#include "replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::calibration {
namespace {

namespace fs = std::filesystem;

// Holds the exit status and the full text of both streams, copied out so that checks can run after
// the streams are closed.
struct Result {
    int status;
    std::string out, err;
};

// Takes ownership of f. It rewinds first because the tool left the position after its last write,
// reads until fread returns 0, then closes the stream, so the caller must not use f again.
std::string readAll(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        s.append(buffer, n);
    std::fclose(f);
    return s;
}

// Runs a tool's entry point inside the test process with temporary files as its output streams.
// The args are taken by value and the name is inserted as argv[0] before any c_str() is taken,
// since a later insert could move the strings and leave the pointers dangling. The argv built here
// has no null terminator, so run has to go by the count.
template <class Run> Result call(Run run, std::vector<std::string> args, const char* name) {
    args.insert(args.begin(), name);
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = run(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, readAll(out), readAll(err)};
}

// The function shares its name with the namespace. Before :: only namespaces and types are looked
// up, so calibrate::run still reaches the tool and does not recurse.
Result calibrate(std::vector<std::string> args) {
    return call([](int c, const char* const* v, std::FILE* o,
                   std::FILE* e) { return calibrate::run(c, v, o, e); },
                std::move(args), "quarvel-calibrate");
}

// The replay entry point takes an input stream as well. The tests name a log file in each call, so
// stdin is only passed along.
Result replayRun(std::vector<std::string> args) {
    return call([](int c, const char* const* v, std::FILE* o,
                   std::FILE* e) { return replay::run(c, v, stdin, o, e); },
                std::move(args), "quarvel-replay");
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so tests that care about existence ask fs::exists.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a fresh directory of its own, so files() lists exactly what that test and the
// tools it ran have left there.
class CalibrateTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, which is why the pattern is a writable
        // string and is copied to dir only afterwards.
        std::string pattern = (fs::temp_directory_path() / "quarvel-calibrate-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A nine-axis log at 100 Hz with a time column, the magnetometer distorted as given.
    std::string log(const std::string& name, const std::vector<Vec3>& mag, double gyroBias = 0.0) {
        const std::string path = dir + "/" + name;
        std::ofstream f(path);
        f << "t,gx,gy,gz,ax,ay,az,mx,my,mz\n";
        // The fixed seed gives every log the same sensor noise, so results do not vary between
        // runs.
        std::mt19937_64 rng(1);
        std::normal_distribution<double> gauss;
        // Row i has time i * 0.01, so 3000 readings span 30 s. The bias goes on x as given and on
        // z negated, with none on y, so a mixed-up axis or sign shows in the result.
        for (std::size_t i = 0; i < mag.size(); ++i)
            f << static_cast<double>(i) * 0.01 << ',' << gyroBias + 0.002 * gauss(rng) << ','
              << 0.002 * gauss(rng) << ',' << -gyroBias + 0.002 * gauss(rng) << ",0.01,-0.02,"
              << 9.81 + 0.01 * gauss(rng) << ',' << mag[i][0] << ',' << mag[i][1] << ','
              << mag[i][2] << '\n';
        return path;
    }
    // With 3000 readings and an outlier fraction of 0.01, 30 readings are wild. The first test
    // looks for that number in the tool's output.
    std::vector<Vec3> sphere() {
        return sim::readings(sim::typicalDistortion(), 48, sim::Coverage::sphere, 3000, 0.4, 0.01);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are compared
        // with a literal list. A leftover temporary file would appear here and fail the
        // comparison.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir;
};

TEST_F(CalibrateTool, EachSubcommandUpdatesItsSectionAndKeepsTheOthers) {
    const std::string cal = dir + "/cal.json";
    const Result mag =
        calibrate({"mag", log("mag.csv", sphere()), "--output", cal, "--mount", "x,-y,-z"});
    ASSERT_EQ(mag.status, 0) << mag.err;
    EXPECT_NE(mag.out.find("kind:              full"), std::string::npos) << mag.out;
    EXPECT_NE(mag.out.find("left out 30"), std::string::npos) << mag.out;
    const auto first = readDocument(cal);
    const auto dist = sim::typicalDistortion();
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(first["magnetometer"]["offset"][k].get<double>(), dist.offset[k], 0.5);
    EXPECT_EQ(first["mounting"], "x,-y,-z");

    // 500 rows at rest with noise 0.002 put the error of the mean near 0.002 / sqrt(500) = 0.0001,
    // well inside the tolerance of 0.001 used below.
    const Result gyro = calibrate(
        {"gyro", log("rest.csv", std::vector<Vec3>(500, Vec3{20, 0, -40}), 0.01), "--output", cal});
    ASSERT_EQ(gyro.status, 0) << gyro.err;
    const auto second = readDocument(cal);
    EXPECT_EQ(second["magnetometer"], first["magnetometer"]);
    EXPECT_EQ(second["mounting"], first["mounting"]);
    EXPECT_NEAR(second["gyroscope"]["bias"][0].get<double>(), 0.01, 0.001);
    EXPECT_NEAR(second["gyroscope"]["bias"][2].get<double>(), -0.01, 0.001);
    // The rate came from the time column.
    EXPECT_NE(gyro.out.find("rate:              100 Hz"), std::string::npos) << gyro.out;

    const Result check = calibrate({"check", cal, "--emit-c", dir + "/cal.h"});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("valid"), std::string::npos);
    EXPECT_EQ(contents(dir + "/cal.h"), emitC(second, cal));
    EXPECT_EQ(files(), (std::vector<std::string>{"cal.h", "cal.json", "mag.csv", "rest.csv"}));

    // check --mount sets the mounting alone, keeping the rest; a file is made when missing.
    ASSERT_EQ(calibrate({"check", cal, "--mount", "-y,x,z"}).status, 0);
    const auto third = readDocument(cal);
    EXPECT_EQ(third["mounting"], "-y,x,z");
    EXPECT_EQ(third["gyroscope"], second["gyroscope"]);
    // Swapping two axes is a mirror and negating the third makes it a rotation again, so y,x,-z is
    // accepted while y,x,z is refused below with status 2.
    EXPECT_EQ(calibrate({"check", dir + "/m.json", "--mount", "y,x,-z"}).status, 0);
    EXPECT_EQ(readDocument(dir + "/m.json")["mounting"], "y,x,-z");
    EXPECT_EQ(calibrate({"check", dir + "/n.json", "--mount", "y,x,z"}).status, 2); // a mirror
    EXPECT_FALSE(fs::exists(dir + "/n.json"));
    EXPECT_EQ(readDocument(cal)["mounting"], "-y,x,z");
}

// The fit is in the sensor's axes: a magnetometer with other axes (named in the file) is
// remapped first, so its offset comes out in the sensor's axes.
TEST_F(CalibrateTool, MagnetometerAxesFromTheFile) {
    const std::string cal = dir + "/cal.json";
    std::ofstream(cal) << R"({"format": "quarvel-calibration", "version": 1,
                            "magnetometer": {"axes": "y,x,-z"}})";
    // The chip reads the sensor's (x, y, z) field as (y, x, -z).
    std::vector<Vec3> chip;
    // This swap and negation is its own inverse: (1, 2, 3) becomes (2, 1, -3), and the same step
    // gives (1, 2, 3) back. The string y,x,-z therefore describes both directions.
    for (const Vec3& v : sphere())
        chip.push_back({v[1], v[0], -v[2]});
    const Result r = calibrate({"mag", log("chip.csv", chip), "--output", cal});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto doc = readDocument(cal);
    const auto dist = sim::typicalDistortion();
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(doc["magnetometer"]["offset"][k].get<double>(), dist.offset[k], 0.5);
    EXPECT_EQ(doc["magnetometer"]["axes"], "y,x,-z");
}

// Refused data: exit 1, the reason, and no file written or changed (no temporary left either).
TEST_F(CalibrateTool, RefusalWritesNothing) {
    // The refusal is tried twice, first with no calibration file, which must not appear, then over
    // a good one, which must keep its bytes.
    const std::string cal = dir + "/cal.json";
    const std::string turning =
        log("flat.csv",
            sim::readings(sim::typicalDistortion(), 48, sim::Coverage::oneAxis, 2000, 0.4, 0));
    const Result fresh = calibrate({"mag", turning, "--output", cal});
    EXPECT_EQ(fresh.status, 1);
    EXPECT_NE(fresh.err.find("cannot determine even an offset"), std::string::npos) << fresh.err;
    EXPECT_NE(fresh.err.find("nothing written"), std::string::npos);
    EXPECT_FALSE(fs::exists(cal));

    ASSERT_EQ(calibrate({"mag", log("mag.csv", sphere()), "--output", cal}).status, 0);
    const std::string before = contents(cal);
    EXPECT_EQ(calibrate({"mag", turning, "--output", cal}).status, 1);
    // This log carries a steady 0.5 on x and -0.5 on z, fifty times the bias accepted in the first
    // test.
    EXPECT_EQ(calibrate({"gyro", log("moving.csv", sphere(), 0.5), "--output", cal}).status, 1);
    EXPECT_EQ(contents(cal), before);
    EXPECT_EQ(files(), (std::vector<std::string>{"cal.json", "flat.csv", "mag.csv", "moving.csv"}));
}

// Status 2 marks a bad command line or an unusable file, as opposed to status 1 for readable data
// that is refused.
TEST_F(CalibrateTool, BadInputNeverClobbers) {
    const std::string cal = dir + "/cal.json";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // contents() reads it.
    std::ofstream(cal) << "{\"format\": \"something else\"}";
    const std::string before = contents(cal);
    const Result r = calibrate({"mag", log("mag.csv", sphere()), "--output", cal});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a valid calibration file"), std::string::npos) << r.err;
    EXPECT_EQ(contents(cal), before);
    // The failing runs below share one output name, so a single existence check at the end covers
    // them: a missing log, a mirrored mounting and an unknown kind.
    EXPECT_EQ(calibrate({"mag", dir + "/none.csv", "--output", dir + "/new.json"}).status, 2);
    EXPECT_EQ(calibrate({"mag", log("m.csv", sphere()), "--output", dir + "/new.json", "--mount",
                         "x,y,-z"})
                  .status,
              2);
    EXPECT_EQ(
        calibrate({"mag", log("m.csv", sphere()), "--output", dir + "/new.json", "--kind", "round"})
            .status,
        2);
    EXPECT_EQ(calibrate({"mag", log("m.csv", sphere())}).status, 2);
    EXPECT_EQ(calibrate({"check", cal}).status, 2);
    EXPECT_EQ(calibrate({"fit", cal}).status, 2);
    EXPECT_FALSE(fs::exists(dir + "/new.json"));
}

TEST_F(CalibrateTool, PlotsArePngFiles) {
    if (std::system("gnuplot --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no gnuplot";
    const std::string cal = dir + "/cal.json";
    const std::string png = dir + "/it's a plot.png"; // a quote in the name stays a name
    const Result r = calibrate({"mag", log("mag.csv", sphere()), "--output", cal, "--plot", png});
    ASSERT_EQ(r.status, 0) << r.err;
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
    // If the file is missing or empty, substr throws and the test fails too.
    EXPECT_EQ(contents(png).substr(1, 3), "PNG");
}

// The file's mounting through quarvel-replay: a half turn about x is the log with y and z negated.
TEST_F(CalibrateTool, ReplayAppliesTheFile) {
    std::ofstream(dir + "/cal.json")
        << R"({"format": "quarvel-calibration", "version": 1, "mounting": "x,-y,-z"})";
    std::ofstream a(dir + "/a.csv"), b(dir + "/b.csv");
    for (int i = 0; i < 200; ++i) {
        const double t = i * 0.01;
        // The order is gyroscope, accelerometer, magnetometer, three values each, with no header
        // and no time column. Indices 0, 3 and 6 are the x components, which b.csv keeps while the
        // others are negated.
        const double v[9] = {
            0.3 * std::sin(t), 0.2, -0.1 * t, 0.5, 2 * std::cos(t), 9.5, 20, -5 + t, -40};
        for (int k = 0; k < 9; ++k) {
            a << (k ? "," : "") << v[k];
            b << (k ? "," : "") << (k % 3 == 0 ? v[k] : -v[k]);
        }
        a << '\n';
        b << '\n';
    }
    // Closing flushes both logs. Without it the replay could read a file that lacks its last rows.
    a.close();
    b.close();
    const Result flipped = replayRun({"--calibration", dir + "/cal.json", dir + "/a.csv"});
    const Result direct = replayRun({dir + "/b.csv"});
    ASSERT_EQ(flipped.status, 0) << flipped.err;
    EXPECT_EQ(flipped.out, direct.out);
    const std::string plain = replayRun({dir + "/a.csv"}).out;
    // Guards the comparison above: if the mounting had no effect on the output at all, the
    // override checks below would prove nothing.
    EXPECT_NE(flipped.out, plain);
    // --mount overrides the file's mounting, wherever it stands.
    EXPECT_EQ(
        replayRun({"--mount", "x,y,z", "--calibration", dir + "/cal.json", dir + "/a.csv"}).out,
        plain);
    EXPECT_EQ(
        replayRun({"--calibration", dir + "/cal.json", "--mount", "x,y,z", dir + "/a.csv"}).out,
        plain);
    const Result bad = replayRun({"--calibration", dir + "/none.json", dir + "/a.csv"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--calibration"), std::string::npos);
}

} // namespace
} // namespace quarvel::calibration
