// quarvel-replay, run in-process on temporary files.
#include "QuarvelAHRS.h"
#include "QuarvelAHRSCalibration.h"
#include "QuarvelAHRSConvert.h"
#include "QuarvelAHRSRobust.h"
#include "QuarvelAHRSRobustSettings.h"
#include "data/mixed_samples.h"
#include "replay.h"
#include "replay_run.h"
#include "sim.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using replay_run::Result;

// Takes the options without the program name, which replay_run::run adds. Only pointers are passed
// on, so a c_str() given here must belong to a string that outlives the call.
Result replay(std::vector<const char*> args, const std::string& input) {
    return replay_run::run(std::move(args), input);
}

// Only text closed by a line end counts: "a\nb" gives just "a". The row counts in these tests
// therefore also check that the last row written ends its line.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        v.push_back(s.substr(start, nl - start));
    }
    return v;
}

// Nine significant digits are enough for a finite float to come back from text with the same bits,
// and the bit-for-bit tests rest on that. The separator is a comma and a space, so logs built here
// also have the parser skip a space before a number.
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
        // A log keeps one column count throughout, so six-axis samples need something in the last
        // three fields. The tests below then expect such a row to be filtered as if it had no
        // magnetometer.
        const float* m = s.axes == 9 ? s.m : zero;
        const float v[9] = {s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], m[0], m[1], m[2]};
        csv += row(v, 9);
    }
    return csv;
}

// Runs the same samples through the replay and through the C functions, whose state is in the
// globals q0 to q3 and beta. No option is given, so the replay's default rate and gain must be
// those of the C interface too. The state carries over from sample to sample, so row order matters
// as well.
TEST(Replay, DefaultsReproduceTheCInterfaceBitForBit) {
    // Other code may have moved the global state; the replay starts from the identity, so the C
    // side must as well, and with the gain the replay uses by default.
    q0 = 1.0f;
    q1 = q2 = q3 = 0.0f;
    beta = 0.1f;
    const Result r = replay({}, mixedCsv());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    // One line more than there are samples, for the header; hence the + 1 wherever a row is looked
    // up below.
    ASSERT_EQ(out.size(), quarvel_mixed_sample_count + 1u);
    EXPECT_EQ(out[0], "q0,q1,q2,q3");
    for (int i = 0; i < quarvel_mixed_sample_count; ++i) {
        const auto& s = quarvel_mixed_samples[i];
        // A sample marked six-axis goes to the IMU function, while the log holds it as a
        // nine-column row with a zero field. Both routes must lead to the same bits.
        if (s.axes == 9) {
            QuarvelAHRSupdate(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1],
                              s.m[2]);
        } else {
            QuarvelAHRSupdateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
        }
        float q[4];
        ASSERT_EQ(std::sscanf(out[static_cast<std::size_t>(i) + 1].c_str(), "%g,%g,%g,%g", &q[0],
                              &q[1], &q[2], &q[3]),
                  4);
        // Bits are compared because == on floats calls 0 and -0 equal and a NaN unequal to itself.
        // The text must therefore carry enough digits to restore the float.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[0]), std::bit_cast<std::uint32_t>(q0))
            << "row " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[1]), std::bit_cast<std::uint32_t>(q1))
            << "row " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[2]), std::bit_cast<std::uint32_t>(q2))
            << "row " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(q[3]), std::bit_cast<std::uint32_t>(q3))
            << "row " << i;
    }
    // The globals outlive this test, so the quaternion goes back to the identity for whatever uses
    // the C interface next.
    q0 = 1.0f;
    q1 = q2 = q3 = 0.0f;
}

TEST(Replay, OptionsChangeWhatTheyShould) {
    // Six columns and no header: two rows turning about x at 0.5 rad/s while the accelerometer
    // keeps reading level.
    const std::string six = "0.5,0,0,0,0,9.81\n0.5,0,0,0,0,9.81\n";
    const Result rad = replay({}, six);
    const Result deg =
        replay({"--gyro-unit", "deg"}, "28.6478898,0,0,0,0,9.81\n28.6478898,0,0,0,0,9.81\n");
    ASSERT_EQ(rad.status, 0);
    ASSERT_EQ(deg.status, 0) << deg.err;
    // The header and two rows. The output has a header line even when the log has none.
    EXPECT_EQ(lines(rad.out).size(), 3u);
    // 28.6478898 deg/s is 0.5 rad/s to within a float's rounding.
    float a = 0, b = 0;
    // Skips q0 and reads q1 of the second row, the component that a turn about x changes.
    std::sscanf(lines(rad.out)[2].c_str(), "%*g,%g", &a);
    std::sscanf(lines(deg.out)[2].c_str(), "%*g,%g", &b);
    EXPECT_NEAR(a, b, 1e-7f);

    // Half the rate, twice the step per sample.
    const Result slow = replay({"--rate", "256", "--beta", "0"}, six);
    // With beta 0 the accelerometer correction is off and only integration is left, so q1 after
    // one row is about rate times period over 2. At 256 Hz that is 0.5 / 256 / 2 = 0.00098, at the
    // default 512 Hz 0.00049, a ratio of 2.
    const Result base = replay({"--beta", "0"}, six);
    float s = 0, t = 0;
    std::sscanf(lines(slow.out)[1].c_str(), "%*g,%g", &s);
    std::sscanf(lines(base.out)[1].c_str(), "%*g,%g", &t);
    EXPECT_NEAR(s / t, 2.0f, 1e-3f);

    const Result euler = replay({"--euler", "--beta", "0"}, six);
    EXPECT_EQ(lines(euler.out)[0], "q0,q1,q2,q3,roll,pitch,yaw");
    double roll = 0;
    ASSERT_EQ(std::sscanf(lines(euler.out)[2].c_str(), "%*g,%*g,%*g,%*g,%lf", &roll), 1);
    // Two rows of 0.5 rad/s for 1/512 s each make 0.00195 rad, or 0.112 degrees. The sum shows
    // that the Euler columns are in degrees and that the default rate is 512 Hz.
    EXPECT_NEAR(roll, 2 * 0.5 / 512 * 57.2957795, 1e-3);

    // Aligned with a reading tilted 30 degrees about x: the first row is already there.
    const Result init = replay({"--init", "--euler"}, "0,0,0,0,4.905,8.49571,20,10,-30\n");
    double r0 = 0;
    ASSERT_EQ(std::sscanf(lines(init.out)[1].c_str(), "%*g,%*g,%*g,%*g,%lf", &r0), 1);
    // 4.905 and 8.49571 are 9.81 times the sine and cosine of 30 degrees. The row is written after
    // its own filter step, so the tolerance leaves room for that step to move the aligned start a
    // little.
    EXPECT_NEAR(r0, 30.0, 0.05);

    // Asked for, the usage text goes to standard output with status 0; after a usage error it goes
    // to standard error with status 2.
    const Result help = replay({"--help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: quarvel-replay"), std::string::npos);
}

// --init starts at the first row whose accelerometer reading is usable; before it the output
// is the identity, and a log without one says so.
TEST(Replay, InitStartsAtTheFirstUsableRow) {
    // The first row has a field but a zero accelerometer, so it can't give a start. The second has
    // a tilt and no field, the third has both. The start must be taken at the second row, without
    // waiting for one that also gives a heading.
    const std::string csv = "gx,gy,gz,ax,ay,az,mx,my,mz\n"
                            "0.3,0,0,0,0,0,20,0,-40\n"
                            "0.1,0.2,0,0,4.905,8.49571,0,0,0\n"
                            "0.1,0.2,0,0,4.905,8.49571,20,10,-30\n";
    const Result r = replay({"--init"}, csv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u);
    // The row's 0.3 rad/s is not integrated: before the start the filter doesn't run at all.
    EXPECT_EQ(out[1], "1,0,0,0");
    // From row 2: tilt alone (its field is absent), then the filter as usual.
    quarvel::Filter f{quarvel::alignedStart(0.0f, 4.905f, 8.49571f, 0.0f, 0.0f, 0.0f).q};
    // The row that gives the start is also filtered, once. Leaving that step out, or aligning
    // again at the next row, would change the digits compared below.
    f.update(0.1f, 0.2f, 0.0f, 0.0f, 4.905f, 8.49571f, 0.0f, 0.0f, 0.0f);
    char expect[160];
    std::snprintf(expect, sizeof expect, "%.9g,%.9g,%.9g,%.9g", static_cast<double>(f.q.q0),
                  static_cast<double>(f.q.q1), static_cast<double>(f.q.q2),
                  static_cast<double>(f.q.q3));
    EXPECT_EQ(out[2], expect);

    // A log without a usable accelerometer row is no error: the status is 0 and each row is still
    // written, as the identity. Only the message on standard error tells that the alignment never
    // happened.
    const Result none = replay({"--init"}, "0.3,0,0,0,0,0\n0.3,0,0,0,0,0\n");
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(lines(none.out), (std::vector<std::string>{"q0,q1,q2,q3", "1,0,0,0", "1,0,0,0"}));
    EXPECT_NE(none.err.find("no row has a usable accelerometer reading"), std::string::npos)
        << none.err;
}

TEST(Replay, AcceptsHeaderSpacesAndCrLf) {
    // One input for many spellings: blanks and a tab around fields, CR LF line ends, an empty line
    // between rows, a leading plus and an exponent. 1e-400 is too small even for a double and must
    // be accepted, while 1e400 in the table of bad inputs below is refused.
    const Result r =
        replay({}, " gx , gy,gz,ax,ay,az\r\n  0.1 ,\t-0.2, 0.3 ,0,0,1\r\n\n+1e-2,0,0,0,1e-400,1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The header and two rows: the empty line in the middle gives no row and no error.
    EXPECT_EQ(lines(r.out).size(), 3u);
}

// A byte-order mark (spreadsheet exports carry one) and comment lines before the header are
// skipped; a directory is said to be one.
TEST(Replay, SkipsAByteOrderMarkAndLeadingComments) {
    const std::string header = "gx,gy,gz,ax,ay,az\n", data = "0.1,-0.2,0.3,0,0,1\n0.1,0,0,0,1,1\n";
    const Result plain = replay({}, header + data);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string bom = "\xEF\xBB\xBF";
    // The last entry is a byte-order mark with no header after it, so it stands directly before
    // the first number. If it stayed in the text, that number couldn't be read.
    for (const std::string& head : {bom + header, "# logger v1.2\n#\n  # 100 Hz\n\n" + header,
                                    bom + "# logger v1.2\n" + header, bom}) {
        const Result r = replay({}, head + data);
        EXPECT_EQ(r.status, 0) << head << r.err;
        EXPECT_EQ(r.out, plain.out) << head;
    }
    // With --columns the header names are looked up as the user gave them. The mark stands before
    // gx, so that name would not be found if the mark were kept.
    const Result named = replay({"--columns", "gx,gy,gz,ax,ay,az"}, bom + header + data);
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(named.out, plain.out);

    const std::string dir = std::filesystem::temp_directory_path().string();
    // On Linux a directory can be opened for reading and only the read itself fails, so without a
    // check of its own it could pass for an empty log.
    const Result d = replay({dir.c_str()}, "");
    EXPECT_EQ(d.status, 2);
    EXPECT_NE(d.err.find("'" + dir + "' is a directory"), std::string::npos) << d.err;
}

// A log that must be refused. rowsWritten counts the data rows written before the bad line,
// without the header.
struct BadInput {
    const char* name;
    std::string input;
    int rowsWritten;
    const char* message; // must appear in standard error
};

// Lines and columns count from 1. For a wrong number of columns, the column named is the first one
// too many or the first one missing: seven or ten fields point at 7, five fields at 6. A final
// comma makes an empty seventh field, but spaces at the end of a space-separated line make none.
// 1e39 fits a double but is beyond a float's largest value, about 3.4e38, so the range check has
// to be the float's.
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
        {"a final comma", "0,0,0,0,0,1\n0,0,0,0,0,1,\n", 1,
         "<stdin>:2: column 7: expected 6 columns as on line 1, found 7"},
        {"two more, spaced", "0 0 0 0 0 1\n0 0 0 0 0 1  7 8  \n", 1,
         "<stdin>:2: column 7: expected 6 columns as on line 1, found 8"},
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
        // The header comes out even when the first data line is bad, and the good rows before the
        // error are kept. A reader of the output can't tell from it that the log was cut short;
        // the status has to say so.
        EXPECT_EQ(lines(r.out).size(), 1u + static_cast<std::size_t>(c.rowsWritten));
    }
}

// The mixed table's rows as fields, in the canonical order.
std::vector<std::vector<std::string>> mixedFields() {
    // Fields stay separate so that relabelled() can put them in another order. They are printed
    // with the same nine digits as in row(), so both ways of writing the table give the same
    // floats.
    std::vector<std::vector<std::string>> rows;
    for (const auto& s : quarvel_mixed_samples) {
        const float zero[3] = {0.0f, 0.0f, 0.0f};
        const float* m = s.axes == 9 ? s.m : zero;
        const float v[9] = {s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], m[0], m[1], m[2]};
        std::vector<std::string> f;
        char buf[32];
        for (float x : v) {
            std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
            f.push_back(buf);
        }
        rows.push_back(f);
    }
    return rows;
}

// The table written with another header, column order, delimiter and extra columns: order[i]
// is the canonical column (0..8) in field i, or -1 for an extra column.
std::string relabelled(const std::vector<std::string>& header, const std::vector<int>& order,
                       const std::string& delim) {
    // header and order must be equally long, as header[i] is the name over the column order[i]
    // fills. With order starting -1, 3, 4 the first field is an extra column and the next two are
    // ax and ay.
    std::string csv;
    for (std::size_t i = 0; i < header.size(); ++i) {
        csv += (i ? delim : "") + header[i];
    }
    csv += "\n";
    int row = 0;
    for (const auto& f : mixedFields()) {
        for (std::size_t i = 0; i < order.size(); ++i) {
            // An extra column holds 20, 21, 22 and so on. If it were taken for a sensor it would
            // change the output, so equal bytes prove that it was passed over.
            csv +=
                (i ? delim : "")
                + (order[i] < 0 ? std::to_string(20 + row) : f[static_cast<std::size_t>(order[i])]);
        }
        csv += "\n";
        ++row;
    }
    return csv;
}

// One way of writing the mixed table: args are the options the replay needs to understand it, the
// other members are what relabelled() takes.
struct Relabelling {
    const char* name;
    std::vector<const char*> args;
    std::vector<std::string> header;
    std::vector<int> order;
    std::string delim;
};

// Names that say nothing about a sensor, so these columns can only be found through --columns. The
// order fits shuffled in the next test.
std::vector<std::string> c_headerless() {
    return {"n", "f1", "f2", "f3", "w1", "w2", "w3", "x", "b1", "b2", "b3"};
}

TEST(Replay, ColumnsAreFoundByNameInAnyOrderWithAnyDelimiter) {
    const Result canonical = replay({}, mixedCsv());
    ASSERT_EQ(canonical.status, 0) << canonical.err;
    // In positions counted from 1 this puts the extra columns at 1 and 8, the accelerometer at 2
    // to 4, the gyroscope at 5 to 7 and the magnetometer at 9 to 11. --columns lists gyroscope,
    // accelerometer, magnetometer, which gives the "5,6,7,2,3,4,9,10,11" used below.
    const std::vector<int> shuffled = {-1, 3, 4, 5, 0, 1, 2, -1, 6, 7, 8};
    // Names are matched whatever their case, with units in brackets and in long or short forms.
    // Three spaces in a row separate two fields and don't make empty ones between them. The
    // delimiter is given by option in the last case only; in the others it has to be found from
    // the log.
    const Relabelling cases[] = {
        {"tab",
         {},
         {"gx", "gy", "gz", "ax", "ay", "az", "mx", "my", "mz"},
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         "\t"},
        {"semicolon",
         {},
         {"gx", "gy", "gz", "ax", "ay", "az", "mx", "my", "mz"},
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         ";"},
        {"runs of spaces",
         {},
         {"gx", "gy", "gz", "ax", "ay", "az", "mx", "my", "mz"},
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         "   "},
        {"logger names, shuffled, extra columns",
         {"--time", "none"},
         {"counter", "acc_x", "acc_y", "acc_z", "gyro_x", "gyro_y", "gyro_z", "temp", "mag_x",
          "mag_y", "mag_z"},
         shuffled,
         ","},
        {"units and capitals",
         {},
         {"Seq", "Accelerometer X (m/s^2)", "Accelerometer Y (m/s^2)", "Accelerometer Z (m/s^2)",
          "Gyroscope X (rad/s)", "Gyroscope Y (rad/s)", "Gyroscope Z (rad/s)", "Pressure [hPa]",
          "Magnetometer X [uT]", "Magnetometer Y [uT]", "Magnetometer Z [uT]"},
         shuffled,
         ","},
        {"short names",
         {},
         {"n", "AccX", "AccY", "AccZ", "GyrX", "GyrY", "GyrZ", "T_C", "MagX", "MagY", "MagZ"},
         shuffled,
         ";"},
        {"--columns by name",
         {"--columns", "w1,w2,w3,f1,f2,f3,b1,b2,b3"},
         {"n", "f1", "f2", "f3", "w1", "w2", "w3", "x", "b1", "b2", "b3"},
         shuffled,
         ","},
        {"--columns by position",
         {"--columns", "5,6,7,2,3,4,9,10,11"},
         {"n", "f1", "f2", "f3", "w1", "w2", "w3", "x", "b1", "b2", "b3"},
         shuffled,
         ","},
        {"--delimiter",
         {"--delimiter", "tab"},
         {"gx", "gy", "gz", "ax", "ay", "az", "mx", "my", "mz"},
         {0, 1, 2, 3, 4, 5, 6, 7, 8},
         "\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = replay(c.args, relabelled(c.header, c.order, c.delim));
        ASSERT_EQ(r.status, 0) << r.err;
        // However the table was written, the output must have the bytes of the plain layout: a
        // swapped pair of axes or a lost digit would show.
        EXPECT_EQ(r.out, canonical.out);
    }
    // No header at all: --columns by position.
    std::string bare = relabelled(c_headerless(), shuffled, ",");
    // Cutting after the first line end removes the header, so the log begins with data and the
    // positions are all there is to go by.
    const Result r = replay({"--columns", "5,6,7,2,3,4,9,10,11"}, bare.substr(bare.find('\n') + 1));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, canonical.out);
}

TEST(Replay, DataThatLooksLikeAHeaderIsNotLost) {
    // Tab- and semicolon-separated data lines were once read as a header, silently.
    for (const char* input : {"0\t0\t0\t0\t0\t1\n", "0;0;0;0;0;1\n", "0 0 0 0 0 1\n"}) {
        SCOPED_TRACE(input);
        const Result r = replay({}, input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, replay({}, "0,0,0,0,0,1\n").out);
        // The header and one row. Had the only line been read as a header, no row would have come
        // out.
        EXPECT_EQ(lines(r.out).size(), 2u);
    }
}

// Like BadInput, but with options, since the layout and time rules depend on them.
struct LogError {
    const char* name;
    std::vector<const char*> args;
    std::string input;
    int rowsWritten;
    const char* message;
};

TEST(Replay, LayoutAndTimeErrorsNameTheLineAndColumn) {
    // Time comes first here, so the sensors are columns 2 to 7: gy is column 3, the one --time gy
    // is refused for.
    const std::string t = "t,gx,gy,gz,ax,ay,az\n";
    // In the gap case the steps are 0.01, 0.01 and 0.48 s: the median is 0.01, the limit ten times
    // that, 0.1 s, and 0.48 is over it. With --rate 100 the period is 0.01 s and a step of 0.2 s
    // is refused; measured against the median it would pass, being the only step. The last row's
    // bad value in the "held back" case must not cost the two good rows before it.
    const LogError cases[] = {
        {"header only", {}, "gx,gy,gz,ax,ay,az\n", 0, "<stdin>: no data rows"},
        {"header and blank lines", {}, "gx,gy,gz,ax,ay,az\n\n  \n", 0, "<stdin>: no data rows"},
        {"empty", {}, "", 0, "<stdin>: no data rows"},
        {"two headers",
         {},
         "gx,gy,gz,ax,ay,az\ngx,gy,gz,ax,ay,az\n",
         0,
         "<stdin>:2: column 1: 'gx' is not a number"},
        {"ambiguous",
         {},
         "gx,gyro_x,gy,gz,ax,ay,az\n",
         0,
         "<stdin>:1: column 2: 'gyro_x' and column 1 'gx' both name gx; choose with --columns"},
        {"missing",
         {},
         "gx,gy,gz,ax,ay,temp\n1,2,3,4,5,6\n",
         0,
         "<stdin>:1: no column for az in the header"},
        {"part of a field",
         {},
         "gx,gy,gz,ax,ay,az,mx,my\n",
         0,
         "<stdin>:1: no column for mz in the header"},
        {"names nothing",
         {},
         "a,b,c,d,e,f,g\n1,2,3,4,5,6,7\n",
         0,
         "<stdin>:1: column 7: expected 6 or 9 columns, found 7 (the header names none of gx..mz"},
        {"--columns unknown name",
         {"--columns", "a,b,c,d,e,X"},
         "a,b,c,d,e,f\n1,2,3,4,5,6\n",
         0,
         "<stdin>:1: --columns: no column 'X' in the header"},
        {"--columns beyond the line",
         {"--columns", "1,2,3,4,5,12"},
         "1,2,3,4,5,6\n",
         0,
         "<stdin>:1: --columns: column 12 is not among the 6 columns"},
        {"--columns twice",
         {"--columns", "1,2,3,4,5,5"},
         "1,2,3,4,5,6\n",
         0,
         "<stdin>:1: --columns: column 5 given for both ay and az"},
        {"--columns name without header",
         {"--columns", "a,b,c,d,e,f"},
         "1,2,3,4,5,6\n",
         0,
         "(the log has no header; give a position)"},
        {"--time on a sensor",
         {"--time", "gy"},
         t + "0,0,0,0,0,0,1\n",
         0,
         "<stdin>:1: --time: column 3 is gy"},
        {"two times",
         {},
         "t,time,gx,gy,gz,ax,ay,az\n",
         0,
         "both look like time; choose with --time"},
        {"time stands still",
         {},
         t + "0,0,0,0,0,0,1\n0.01,0,0,0,0,0,1\n0.01,0,0,0,0,0,1\n",
         2,
         "<stdin>:4: column 1: time '0.01' does not increase (line 3: '0.01')"},
        {"time goes back",
         {},
         t + "5,0,0,0,0,0,1\n6,0,0,0,0,0,1\n4,0,0,0,0,0,1\n",
         2,
         "<stdin>:4: column 1: time '4' does not increase"},
        {"a gap",
         {},
         t + "0,0,0,0,0,0,1\n0.01,0,0,0,0,0,1\n0.02,0,0,0,0,0,1\n0.5,0,0,0,0,0,1\n",
         3,
         "<stdin>:5: column 1: gap of 0.48 s after line 4 is more than 10 times the median period "
         "0.01 s"},
        {"a gap against --rate",
         {"--rate", "100"},
         t + "0,0,0,0,0,0,1\n0.2,0,0,0,0,0,1\n",
         1,
         "<stdin>:3: column 1: gap of 0.2 s after line 2 is more than 10 times the --rate period"},
        {"time not a number",
         {},
         t + "0,0,0,0,0,0,1\nnow,0,0,0,0,0,1\n",
         1,
         "<stdin>:3: column 1: 'now' is not a time"},
        {"bad value after rows held back",
         {},
         t + "0,0,0,0,0,0,1\n0.01,0,0,0,0,0,1\n0.02,0,x,0,0,0,1\n",
         2,
         "<stdin>:4: column 3: 'x' is not a number"},
        {"--output-columns time without one",
         {"--output-columns", "q,time"},
         "1,2,3,4,5,6\n",
         0,
         "needs a time column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = replay(c.args, c.input);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Errors in the layout also come after the output's header, so one line is expected even
        // where no row was written. Errors in the options alone leave the output empty.
        EXPECT_EQ(lines(r.out).size(), 1u + static_cast<std::size_t>(c.rowsWritten)) << r.out;
    }
    // Raising the limit lets the gap through.
    const Result wide =
        replay({"--max-gap", "100"},
               t + "0,0,0,0,0,0,1\n0.01,0,0,0,0,0,1\n0.02,0,0,0,0,0,1\n0.5,0,0,0,0,0,1\n");
    // The same log as the gap case: 100 periods of 0.01 s allow steps up to 1 s, so 0.48 s passes.
    EXPECT_EQ(wide.status, 0) << wide.err;
    // --columns must name a full set, with or without the magnetometer; three are refused before
    // the log matters.
    const Result usage = replay({"--columns", "1,2,3"}, "");
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("--columns takes 6 or 9 columns"), std::string::npos) << usage.err;
}

// A body turning about z at 1 rad/s, logged with jittered timestamps: 70 % of the steps 4 ms,
// 30 % 10 ms (median 4 ms, mean 5.8 ms), level, accelerometer reading gravity.
std::string jitteredLog(int rows, std::vector<double>& times, const char* unit, double scale) {
    // The seed is fixed and the C++ standard prescribes this generator's numbers. Taking % 10
    // directly, rather than using a library distribution whose results may differ between
    // implementations, gives the same log everywhere.
    std::mt19937 rng(3);
    std::string csv = std::string("time_") + unit + ",gx,gy,gz,ax,ay,az\n";
    double t = 0.0;
    char buf[128];
    for (int i = 0; i < rows; ++i) {
        t += (rng() % 10 < 7) ? 0.004 : 0.010;
        times.push_back(t);
        // Stamps are whole counts of the unit: 0.004 s is written as 4000 in microseconds and
        // 4000000 in nanoseconds. The caller gets the unrounded seconds in times and has to round
        // them the same way to arrive at the log's steps.
        std::snprintf(buf, sizeof buf, "%.0f,0,0,1,0,0,9.81\n", t * scale);
        csv += buf;
    }
    return csv;
}

TEST(Replay, TimestampsGiveEachRowItsPeriod) {
    // No --time-unit is given, so the replay has to take the unit from the column's name, time_us
    // or time_ns. A wrong unit would make each step a thousand times too long or too short.
    for (auto [unit, scale] : {std::pair<const char*, double>{"us", 1e6}, {"ns", 1e9}}) {
        SCOPED_TRACE(unit);
        std::vector<double> times;
        const std::string csv = jitteredLog(3000, times, unit, scale);
        const Result timed = replay({"--output-columns", "time,q"}, csv);
        ASSERT_EQ(timed.status, 0) << timed.err;
        const auto out = lines(timed.out);
        ASSERT_EQ(out.size(), 3001u);
        EXPECT_EQ(out[0], "time,q0,q1,q2,q3");

        // The bits of a C++ loop given the same periods: the first row the median step (4 ms).
        quarvel::Filter f;
        for (std::size_t i = 0; i < times.size(); ++i) {
            // The log holds rounded counts, so the steps are differences of rounded counts,
            // divided by the scale in double and only then made float. The order matters: the log
            // runs to about 17 s, where neighbouring floats are some 2 microseconds apart, too
            // coarse to subtract times as floats.
            const double step =
                i == 0 ? 0.004
                       : (std::round(times[i] * scale) - std::round(times[i - 1] * scale)) / scale;
            // The period must be set before the update, as it is the time this row is integrated
            // over, from the stamp before it to its own.
            f.period = static_cast<float>(step);
            f.updateIMU(0, 0, 1, 0, 0, 9.81f);
            char expect[160];
            // The stamp is expected exactly as the log spells it, so the line can be compared
            // whole.
            std::snprintf(expect, sizeof expect, "%.0f,%.9g,%.9g,%.9g,%.9g", times[i] * scale,
                          static_cast<double>(f.q.q0), static_cast<double>(f.q.q1),
                          static_cast<double>(f.q.q2), static_cast<double>(f.q.q3));
            ASSERT_EQ(out[i + 1], expect) << "row " << i;
        }
        // It follows the true rotation: about z by 1 rad/s times the elapsed time.
        const double elapsed = times.back() - times.front() + 0.004;
        // The filter starts at the identity and also integrates the first row, over the median
        // step. So the elapsed time is the span between the first and last stamps plus 0.004 s.
        const sim::Quat truth = sim::axisAngle({0, 0, 1}, elapsed);
        EXPECT_LT(sim::angleBetween(sim::fromFilter(f.q), truth) / sim::deg, 0.5);

        // A fixed period (the median, or the nominal --rate) falls behind by the missing time.
        const Result fixed = replay({"--time", "none", "--rate", "250"}, csv);
        float q[4];
        ASSERT_EQ(
            std::sscanf(lines(fixed.out).back().c_str(), "%g,%g,%g,%g", &q[0], &q[1], &q[2], &q[3]),
            4);
        const double behind =
            sim::angleBetween(sim::fromFilter({q[0], q[1], q[2], q[3]}), truth) / sim::deg;
        EXPECT_GT(behind, 30.0);
    }
}

TEST(Replay, OutputColumnsPickWhatIsWritten) {
    // The unit is in brackets after the name here, and the stamps 0.5 and 1.50 ms make a step of 1
    // ms. The semicolons are found without an option.
    const std::string csv =
        "Time (ms);gx;gy;gz;ax;ay;az\n0.5;0.1;0.2;0.3;1;2;9\n1.50;0.1;0.2;0.3;1;2;9\n";
    const Result all = replay({"--output-columns", "time,q,euler,gravity", "--init"}, csv);
    ASSERT_EQ(all.status, 0) << all.err;
    const auto out = lines(all.out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "time,q0,q1,q2,q3,roll,pitch,yaw,gravity_x,gravity_y,gravity_z");
    EXPECT_EQ(out[2].substr(0, 5), "1.50,"); // the text as it was
    float v[10];
    // Starts after the five characters of "1.50,", so v holds q in 0 to 3, the Euler angles in 4
    // to 6 and gravity in 7 to 9.
    ASSERT_EQ(std::sscanf(out[2].c_str() + 5, "%g,%g,%g,%g,%g,%g,%g,%g,%g,%g", &v[0], &v[1], &v[2],
                          &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]),
              10);
    // The q read back has the bits of the filter's, as nine digits are written. Deriving the
    // angles and gravity from it again must therefore give the very bits in the other columns;
    // columns computed from rounded values would differ.
    const quarvel::Quaternion q{v[0], v[1], v[2], v[3]};
    const quarvel::Euler e = quarvel::degrees(quarvel::toEuler(q));
    const quarvel::Vector3 up = quarvel::gravityDirection(q);
    const float want[6] = {e.roll, e.pitch, e.yaw, up.x, up.y, up.z};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v[4 + i]), std::bit_cast<std::uint32_t>(want[i]))
            << i;
    }
    // --euler is q then euler, as it always was.
    EXPECT_EQ(replay({"--euler"}, csv).out, replay({"--output-columns", "q,euler"}, csv).out);
    // A single angle can be asked for by its own name, without the other two.
    EXPECT_EQ(lines(replay({"--output-columns", "yaw"}, csv).out)[0], "yaw");
}

TEST(Replay, LongLogsGiveTheSameBitsAndErrors) {
    // Longer than one block of rows, so parsing and the filter run on two threads.
    std::string csv = "gx,gy,gz,ax,ay,az,mx,my,mz\n";
    const auto table = mixedFields();
    // The batch tests give the block as 4096 rows, so this log fills nearly five. A row lost,
    // doubled or out of order where two blocks meet would change the output from there on.
    constexpr int rows = 20000;
    for (int i = 0; i < rows; ++i) {
        // The table is repeated but the filter isn't reset between rounds, so its state runs
        // through the whole log.
        const auto& f = table[static_cast<std::size_t>(i) % table.size()];
        for (std::size_t k = 0; k < f.size(); ++k) {
            csv += (k ? "," : "") + f[k];
        }
        csv += "\n";
    }
    const Result r = replay({}, csv);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), rows + 1u);
    // One filter in a plain loop on one thread, with its default period and gain, is the reference
    // for the threaded run.
    quarvel::Filter f;
    for (int i = 0; i < rows; ++i) {
        const auto& s = quarvel_mixed_samples[static_cast<std::size_t>(i) % table.size()];
        if (s.axes == 9) {
            f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], s.m[0], s.m[1], s.m[2]);
        } else {
            f.updateIMU(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2]);
        }
        char expect[160];
        std::snprintf(expect, sizeof expect, "%.9g,%.9g,%.9g,%.9g", static_cast<double>(f.q.q0),
                      static_cast<double>(f.q.q1), static_cast<double>(f.q.q2),
                      static_cast<double>(f.q.q3));
        // The text stands for the bits here, as different finite floats print differently with
        // nine digits.
        ASSERT_EQ(out[static_cast<std::size_t>(i) + 1], expect) << "row " << i;
    }
    // A bad value deep in the log: every row before it written, its line named.
    std::string bad = csv;
    std::size_t at = 0;
    for (int i = 0; i < 15001; ++i) {
        at = bad.find('\n', at) + 1;
    }
    bad.insert(at, "1,2,3,4,5,6,7,8,oops\n");
    const Result broken = replay({}, bad);
    EXPECT_EQ(broken.status, 2);
    EXPECT_NE(broken.err.find("<stdin>:15002: column 9: 'oops' is not a number"), std::string::npos)
        << broken.err;
    // The header and the 15000 good rows. Rows already parsed or still waiting for the filter when
    // the error is found must be written too, and none from after it.
    EXPECT_EQ(lines(broken.out).size(), 15001u);
    // What was written before the error must be the start of the good run's output, byte for byte.
    EXPECT_EQ(broken.out, r.out.substr(0, broken.out.size()));
}

// --robust runs the robust layer: the bits of a quarvel::RobustFilter fed the same rows, its
// settings changed by name; without it the plain filter's, as before.
TEST(Replay, RobustRunsTheRobustLayer) {
    const std::string csv = mixedCsv();
    const Result r = replay({"--robust", "--rate", "200", "--robust-setting", "mag_rejection=false",
                             "--robust-setting", "rest_seconds=0.5", "--beta", "0.05"},
                            csv);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    // The option names are the members' in lower case with underscores: mag_rejection is
    // magRejection, rest_seconds is restSeconds. --beta has to reach the robust layer's settings
    // as well.
    quarvel::RobustFilter::Settings settings;
    settings.magRejection = false;
    settings.restSeconds = 0.5f;
    settings.beta = 0.05f;
    // The period is divided in double and then made float, as the expected bits depend on how it
    // is rounded.
    quarvel::RobustFilter f(settings, static_cast<float>(1.0 / 200.0));
    std::size_t i = 1;
    for (const auto& s : quarvel_mixed_samples) {
        const float zero[3] = {0.0f, 0.0f, 0.0f};
        // The robust layer gets the zero field itself through its nine-axis update; there is no
        // separate six-axis call here as in the plain comparison.
        const float* m = s.axes == 9 ? s.m : zero;
        f.update(s.g[0], s.g[1], s.g[2], s.a[0], s.a[1], s.a[2], m[0], m[1], m[2]);
        char expect[160];
        std::snprintf(expect, sizeof expect, "%.9g,%.9g,%.9g,%.9g",
                      static_cast<double>(f.filter.q.q0), static_cast<double>(f.filter.q.q1),
                      static_cast<double>(f.filter.q.q2), static_cast<double>(f.filter.q.q3));
        // at() throws if the output has too few rows; their number isn't checked before the loop.
        // The index starts at 1 to pass over the header and has already moved on when the message
        // is built, hence the i - 1.
        ASSERT_EQ(out.at(i++), expect) << "row " << i - 1;
    }
    // Guards against samples on which the robust layer changes nothing, where the comparison above
    // would pass without --robust having any effect.
    EXPECT_NE(r.out, replay({"--rate", "200", "--beta", "0.05"}, csv).out);
}

// Settings of the robust layer need it, name one of its settings, and list them on request.
TEST(Replay, RobustSettingsAreChecked) {
    const Result alone = replay({"--robust-setting", "rest_seconds=0.5"}, "0,0,0,0,0,1\n");
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--robust-setting needs --robust"), std::string::npos) << alone.err;
    // Refused as an option error, before any log is read: there isn't even a header.
    EXPECT_EQ(alone.out, "");
    const Result bogus = replay({"--robust", "--robust-setting", "bogus=1"}, "0,0,0,0,0,1\n");
    EXPECT_EQ(bogus.status, 2);
    EXPECT_NE(bogus.err.find("unknown robust setting 'bogus'"), std::string::npos) << bogus.err;
    // Asking for the list works without --robust, unlike changing a setting. It goes to standard
    // output with status 0.
    const Result help = replay({"--robust-setting", "help"}, "");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.find("usage"), std::string::npos) << help.out;
    // Goes through the library's own table, so a setting added there has to appear both in the
    // list and in the message about an unknown name.
    for (const quarvel::RobustSettingName& n : quarvel::robustSettingNames) {
        EXPECT_NE(bogus.err.find(n.name), std::string::npos) << n.name;
        EXPECT_NE(help.out.find(n.name), std::string::npos) << n.name;
    }
}

// --frame, --declination and --gravity change only what they should: each column is the
// library's conversion of the filter's q (from a default run) and the row's reading, bit for bit.
TEST(Replay, FramesHeadingAndLinearAcceleration) {
    const std::string csv = mixedCsv();
    const Result plain = replay({}, csv);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The filter's own frame, magnetic north: the bytes of a run without the options.
    EXPECT_EQ(replay({"--frame", "nwu", "--declination", "0"}, csv).out, plain.out);

    // The columns come to 17: four for q, three angles, the heading, and three each for gravity,
    // linear and linear_earth. All three options are given at once, so a value passed to the wrong
    // column would show.
    const Result r = replay({"--output-columns", "q,euler,heading,gravity,linear,linear_earth",
                             "--frame", "ned", "--declination", "-7.5", "--gravity", "9.81"},
                            csv);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out), base = lines(plain.out);
    ASSERT_EQ(out.size(), base.size());
    EXPECT_EQ(out[0], "q0,q1,q2,q3,roll,pitch,yaw,heading,gravity_x,gravity_y,gravity_z,"
                      "linear_x,linear_y,linear_z,linear_earth_x,linear_earth_y,linear_earth_z");
    for (std::size_t i = 1; i < out.size(); ++i) {
        float f[4], v[17];
        ASSERT_EQ(std::sscanf(base[i].c_str(), "%g,%g,%g,%g", &f[0], &f[1], &f[2], &f[3]), 4);
        std::size_t n = 0;
        // strtof leaves end at the comma and the loop's ++p steps over it; any other character
        // there ends the line. The bound keeps v from being overrun. It also means that an
        // eighteenth column would go unseen here, but the header compared above rules that out.
        for (const char* p = out[i].c_str(); n < 17; ++p) {
            char* end = nullptr;
            v[n++] = std::strtof(p, &end);
            p = end;
            if (*p != ',') {
                break;
            }
        }
        ASSERT_EQ(n, 17u) << out[i];
        // The filter's own q comes from the run without options. This run's q columns are already
        // turned to NED, and converting them again would be wrong.
        const quarvel::Quaternion q{f[0], f[1], f[2], f[3]};
        const float* a = quarvel_mixed_samples[i - 1].a;
        const quarvel::Quaternion ned = quarvel::toFrame(q, quarvel::Frame::ned, -7.5f);
        const quarvel::Euler e = quarvel::degrees(quarvel::toEuler(ned));
        // Gravity and the linear acceleration are along the sensor's axes, so they are worked out
        // from the unconverted q, and neither the frame nor the declination enters. The angles
        // come from the NED quaternion.
        const quarvel::Vector3 up = quarvel::gravityDirection(q);
        const quarvel::Vector3 lin = quarvel::linearAcceleration(q, a[0], a[1], a[2], 9.81f);
        const quarvel::Vector3 earth = quarvel::earthLinearAcceleration(
            q, a[0], a[1], a[2], quarvel::Frame::ned, -7.5f, 9.81f);
        // Must follow the order of the header checked above, as the columns are compared by index.
        const float want[17] = {
            ned.q0, ned.q1, ned.q2, ned.q3, e.roll, e.pitch, e.yaw,   quarvel::heading(q, -7.5f),
            up.x,   up.y,   up.z,   lin.x,  lin.y,  lin.z,   earth.x, earth.y,
            earth.z};
        for (std::size_t k = 0; k < 17; ++k) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(v[k]), std::bit_cast<std::uint32_t>(want[k]))
                << "row " << i << " column " << k;
        }
    }
}

// A level sensor facing magnetic east, at rest, started aligned: in NED with a declination of
// +10 degrees its nose points 100 degrees true; nothing is left of the acceleration.
TEST(Replay, KnownOrientationInNed) {
    // The level part of the field lies along the sensor's y, so y points to magnetic north and x,
    // with z up, to magnetic east. That is a heading of 90 degrees, and the declination of 10
    // makes it 100 true.
    const Result r = replay({"--init", "--frame", "ned", "--declination", "10", "--output-columns",
                             "euler,heading,linear_earth"},
                            "0,0,0,0,0,9.80665,0,25,-43.3\n0,0,0,0,0,9.80665,0,25,-43.3\n");
    ASSERT_EQ(r.status, 0) << r.err;
    double v[7];
    // The second data row, so a filter step that pulled the aligned start away would have had two
    // rows to show. v holds roll, pitch and yaw, then the heading, then the three earth
    // components.
    ASSERT_EQ(std::sscanf(lines(r.out)[2].c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf", &v[0], &v[1],
                          &v[2], &v[3], &v[4], &v[5], &v[6]),
              7);
    // The sensor's z is up, NED's down: rolled 180 degrees in NED's terms.
    EXPECT_NEAR(std::fabs(v[0]), 180.0, 1e-3);
    EXPECT_NEAR(v[1], 0.0, 1e-3);
    // Yaw and heading are worked out in different ways but must agree for a level sensor, where
    // both are the direction of x seen from above.
    EXPECT_NEAR(v[2], 100.0, 1e-3);
    EXPECT_NEAR(v[3], 100.0, 1e-3);
    // The accelerometer reads exactly 9.80665 and no --gravity is given, so the default must
    // cancel it.
    for (int k = 4; k < 7; ++k) {
        EXPECT_NEAR(v[k], 0.0, 1e-4);
    }
}

TEST(Replay, UsageErrorsAndMissingFiles) {
    // Among these, --rate and --time lack their value, 1e39 is beyond a float, NED is refused
    // because frame names are in lower case, and "linear,earth" fails as earth alone is no column.
    // Two file names are one too many without --output-dir.
    const std::vector<std::vector<const char*>> usage = {{"--rate"},
                                                         {"--rate", "0"},
                                                         {"--rate", "1e300"},
                                                         {"--rate", "fast"},
                                                         {"--beta", "-1"},
                                                         {"--gyro-unit", "rpm"},
                                                         {"--bogus"},
                                                         {"a.csv", "b.csv"},
                                                         {"--time-unit", "min"},
                                                         {"--max-gap", "0"},
                                                         {"--delimiter", "|"},
                                                         {"--output-columns", "q,speed"},
                                                         {"--euler", "--output-columns", "q"},
                                                         {"--time"},
                                                         {"--robust-setting", "betta=1"},
                                                         {"--robust-setting", "beta=-1"},
                                                         {"--robust-setting", "normalise=yes"},
                                                         {"--frame", "NED"},
                                                         {"--frame", "sensor"},
                                                         {"--declination", "east"},
                                                         {"--declination", "1e39"},
                                                         {"--gravity", "0"},
                                                         {"--gravity", "-9.8"},
                                                         {"--output-columns", "linear,earth"}};
    for (const auto& args : usage) {
        const Result r = replay(args, "");
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_NE(r.err.find("usage: quarvel-replay"), std::string::npos) << args[0];
        // Option errors are found before the output is begun, so unlike errors in the log they
        // leave not even a header.
        EXPECT_EQ(r.out, "");
    }
    // A log that can't be opened has the same status as a usage error, but its message names the
    // file.
    const Result missing = replay({"/nonexistent/log.csv"}, "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open '/nonexistent/log.csv'"), std::string::npos)
        << missing.err;
}

// --mount and --mag-axes give exactly the bytes of a replay of the log flipped beforehand: plain,
// aligned and robust, the magnetometer remapped before the mounting.
TEST(Replay, MountAndMagAxesGiveTheBytesOfAFlippedLog) {
    // Both members are texts in the form the options take: three signed axes, target x first.
    struct Case {
        const char* mount;
        const char* magAxes;
    };
    // Each mount is a true rotation, as --mount demands. The magnetometer axes of the last case
    // are a mirror image, which only --mag-axes accepts. No case leaves both options at "x,y,z",
    // or the check that the output changed would fail.
    const Case cases[] = {{"x,-y,-z", "x,y,z"},
                          {"-y,x,z", "x,y,z"},
                          {"z,x,y", "y,x,-z"},
                          {"x,y,z", "-z,x,-y"},
                          {"y,-z,-x", "x,y,-z"}};
    // Target axis k of v is the source's |axes[k]|, with its sign.
    auto flip = [](const char* text, const float* v, float* out) {
        // parseAxes gives axis numbers from 1 with the sign of the direction. "-y,x,z" becomes -2,
        // 1, 3, so out[0] = -v[1], out[1] = v[0] and out[2] = v[2]. The output must not be the
        // input array, since later axes still read from it.
        signed char axes[3];
        ASSERT_TRUE(quarvel::parseAxes(text, axes));
        for (int k = 0; k < 3; ++k) {
            const int from = (axes[k] < 0 ? -axes[k] : axes[k]) - 1;
            out[k] = axes[k] < 0 ? -v[from] : v[from];
        }
    };
    const std::string csv = mixedCsv();
    for (const Case& c : cases) {
        std::string flipped = "gx,gy,gz,ax,ay,az,mx,my,mz\n";
        for (const auto& s : quarvel_mixed_samples) {
            const float zero[3] = {0.0f, 0.0f, 0.0f};
            float v[9], sensorMag[3];
            flip(c.mount, s.g, v);
            flip(c.mount, s.a, v + 3);
            // The order is part of what is tested: first the magnetometer's axes are brought to
            // the sensor's, then the mounting turns all three readings alike. For "z,x,y" with
            // "y,x,-z" the other order gives a different field.
            flip(c.magAxes, s.axes == 9 ? s.m : zero, sensorMag);
            flip(c.mount, sensorMag, v + 6);
            flipped += row(v, 9);
        }
        // Plain, aligned with angles, and robust: the axes must be changed before the start is
        // taken and before the robust layer sees a reading, not only before the filter.
        for (const std::vector<const char*>& extra :
             {std::vector<const char*>{}, {"--init", "--euler"}, {"--robust"}}) {
            std::vector<const char*> args = {"--rate", "100",        "--mount",
                                             c.mount,  "--mag-axes", c.magAxes};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<const char*> plain = {"--rate", "100"};
            plain.insert(plain.end(), extra.begin(), extra.end());
            const Result mounted = replay(args, csv);
            ASSERT_EQ(mounted.status, 0) << mounted.err;
            EXPECT_EQ(mounted.out, replay(plain, flipped).out) << c.mount << " " << c.magAxes;
            // The options must have changed something, or a replay that ignored them could pass on
            // samples that hide the difference.
            EXPECT_NE(mounted.out, replay(plain, csv).out) << c.mount << " " << c.magAxes;
        }
    }
    // A quarter turn given as a quaternion is the same flips and swaps.
    EXPECT_EQ(replay({"--mount", "0.70710678,0,0,0.70710678"}, csv).out,
              replay({"--mount", "-y,x,z"}, csv).out);
}

TEST(Replay, MountAndMagAxesErrorsSayWhy) {
    // Each entry pairs an option with words its message must hold. "x,y,-z" is a mirror image,
    // which no mounting can be, and a quaternion of zeros has no direction. "1,0,0,0" would do as
    // a quaternion for --mount, but --mag-axes takes axes only.
    const struct {
        std::vector<const char*> args;
        const char* words;
    } cases[] = {{{"--mount", "x,y,-z"}, "rotation"},    {{"--mount", "x,x,z"}, "twice"},
                 {{"--mount", "x,y"}, "three axes"},     {{"--mount", "0,0,0,0"}, "zero"},
                 {{"--mag-axes", "x,y,q"}, "x, y or z"}, {{"--mag-axes", "1,0,0,0"}, "x, y or z"},
                 {{"--mount"}, "needs a value"}};
    for (const auto& c : cases) {
        // The log itself is good, so the status can only come from the option.
        const Result r = replay(c.args, mixedCsv());
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
        // The option is refused before the output's header is written.
        EXPECT_EQ(r.out, "");
    }
    // A mirrored magnetometer is allowed: some chips are.
    EXPECT_EQ(replay({"--mag-axes", "x,y,-z"}, mixedCsv()).status, 0);
}

} // namespace
