// quarvel-replay --output-dir, run in-process on logs in a temporary directory: each output the
// single-file run's bytes, broken logs and refused names, no partial output left behind.
#include "replay.h"
#include "replay_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using replay_run::Result;

// The argument vector holds pointers into the strings of args, so those strings must stay alive
// until the run returns; the reference parameter sees to that, even for a braced list at the call.
// The program name is put in front by replay_run::run, so args starts at the first option.
// Standard input is empty.
Result replay(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return replay_run::run(argv);
}

// Read in binary so that the comparison is of bytes, line ends included. A file that can't be
// opened reads as an empty string, so a missing output shows up as a mismatch with the expected
// text.
std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// An ofstream creates the file but not its directories, hence the first step. The stream is a
// temporary and is closed at the end of the statement, so the text is complete on disk before a
// replay opens it.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A log of turning motion, `rows` rows, nine-axis with a header.
std::string log(int rows, double phase) {
    std::string s = "gx,gy,gz,ax,ay,az,mx,my,mz\n";
    char line[256];
    for (int i = 0; i < rows; ++i) {
        // Rows are 1/200 s apart, which is the --rate 200 of the first test. The phase is in
        // seconds: with 1.0, row 100 is at t = 1.5, so logs with different phases hold different
        // motion.
        const double t = i / 200.0 + phase;
        std::snprintf(line, sizeof line, "%.6f,%.6f,0.3,%.5f,%.5f,9.81,%.4f,0.5,-40\n", std::sin(t),
                      0.5 * std::cos(2.0 * t), std::sin(3.0 * t), std::cos(t), 20.0 + std::sin(t));
        s += line;
    }
    return s;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir)) {
        v.push_back(e.path().filename().string());
    }
    // A directory iterator gives entries in no set order; sorted, the names can be compared with a
    // literal list.
    std::sort(v.begin(), v.end());
    return v;
}

// Each test works under its own root, with its name in the path so that tests of this fixture
// don't meet. Whatever an interrupted run left there is removed first, because the tests compare
// whole directory listings. TearDown also runs after a failed ASSERT, so the directory goes either
// way.
class Batch : public ::testing::Test {
protected:
    void SetUp() override {
        root =
            fs::temp_directory_path()
            / ("quarvel-batch-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())
               + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(Batch, EachOutputIsTheSingleFileRunsBytes) {
    // Logs of different lengths (one past the pipeline's block of 4096 rows), one with a time
    // column, one broken half way, and one that does not exist.
    write(root / "in" / "long.csv", log(9000, 0.0));
    write(root / "in" / "short.txt", log(20, 1.0));
    std::string timed = "t,gx,gy,gz,ax,ay,az\n";
    for (int i = 0; i < 300; ++i) {
        timed += std::to_string(0.005 * i) + ",0.1,0.2,0.3,0,0,9.81\n";
    }
    write(root / "in" / "timed", timed);
    std::string broken = log(3000, 2.0);
    // The first line end past the middle, plus one, is the first character of a row. Overwriting
    // that digit or minus sign with 'x' spoils column 1 but leaves the line and column counts
    // alone.
    const std::size_t bad = broken.find('\n', broken.size() / 2) + 1;
    broken[bad] = 'x';
    const auto badLine =
        1 + std::count(broken.begin(), broken.begin() + static_cast<long>(bad), '\n');
    write(root / "in" / "sub" / "broken.csv", broken);
    const std::vector<std::string> inputs = {
        (root / "in" / "long.csv").string(), (root / "in" / "short.txt").string(),
        (root / "in" / "timed").string(), (root / "in" / "sub" / "broken.csv").string(),
        (root / "in" / "missing.csv").string()};
    const fs::path dir = root / "made" / "here"; // created, parents too
    // One job, fewer jobs than the five logs, and more jobs than logs: files and messages must be
    // the same for each.
    for (const char* jobs : {"1", "3", "16"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        // Without this, files from the previous job count could satisfy the checks of this one. It
        // also makes each round create the directory and its parent again.
        fs::remove_all(root / "made");
        std::vector<std::string> args = {"--euler",    "--rate", "200", "--output-dir",
                                         dir.string(), "--jobs", jobs};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const Result r = replay(args);
        // Two bad logs make the whole run status 2, although the other three are still written.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Nothing else in the directory: no temporary file, nothing of the broken logs.
        EXPECT_EQ(names(dir), (std::vector<std::string>{"long.csv", "short.csv", "timed.csv"}));
        for (const char* name : {"long", "short", "timed"}) {
            // An output takes its input's name with the extension replaced by .csv, or added where
            // there is none: short.txt gives short.csv, timed gives timed.csv. The std::string is
            // needed because == on two char pointers would compare addresses.
            const std::string input = name == std::string("short")  ? "short.txt"
                                      : name == std::string("long") ? "long.csv"
                                                                    : "timed";
            const Result single =
                replay({"--euler", "--rate", "200", (root / "in" / input).string()});
            ASSERT_EQ(single.status, 0) << single.err;
            EXPECT_EQ(read(dir / (std::string(name) + ".csv")), single.out) << name;
        }
        // The broken log named with its line and column, as the single-file run names it.
        const Result single = replay({"--euler", "--rate", "200", inputs[3]});
        ASSERT_EQ(single.status, 2);
        // The batch must carry the single-file run's message word for word, since all of that
        // run's standard error is searched for.
        EXPECT_NE(r.err.find(single.err), std::string::npos) << r.err;
        const std::string where = inputs[3] + ":" + std::to_string(badLine) + ": column 1: 'x";
        EXPECT_NE(r.err.find(where), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cannot open '" + inputs[4] + "'"), std::string::npos) << r.err;
        // The counts add up to the number of logs: 3 + 2 + 0 = 5. A log that can't be opened
        // counts as bad data; "not written" is for output errors.
        EXPECT_NE(
            r.err.find("5 logs: 3 written to " + dir.string() + ", 2 with bad data, 0 not written"),
            std::string::npos)
            << r.err;
    }
    // All good: status 0.
    const Result good = replay({"--output-dir", dir.string(), inputs[1]});
    // The directory still holds the last round's files, so this run also replaces an existing
    // short.csv.
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.err.find("1 logs: 1 written"), std::string::npos) << good.err;
}

TEST_F(Batch, AnOutputThatCannotBeWrittenIsStatusOneAndLeavesNothing) {
    write(root / "a.csv", log(50, 0.0));
    write(root / "b.csv", log(50, 1.0));
    fs::create_directories(root / "out" / "a.csv"); // a directory where a's output would go
    const Result r = replay({"--output-dir", (root / "out").string(), (root / "a.csv").string(),
                             (root / "b.csv").string()});
    // Status 1 means the output failed, as opposed to 2 for bad logs or options. The failure of
    // a's output doesn't stop b's.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot rename"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 logs: 1 written"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 not written (output error)"), std::string::npos) << r.err;
    // The a.csv listed here is the directory made above, still empty as checked below. A temporary
    // file left by the failed rename would appear as a third name.
    EXPECT_EQ(names(root / "out"), (std::vector<std::string>{"a.csv", "b.csv"}));
    EXPECT_TRUE(fs::is_directory(root / "out" / "a.csv"));
    EXPECT_TRUE(fs::is_empty(root / "out" / "a.csv"));
}

TEST_F(Batch, NamesThatClashAreRefusedBeforeAnythingRuns) {
    write(root / "x" / "a.csv", log(10, 0.0));
    // Different folders and extensions but the same stem, so both logs map to a.csv in one output
    // directory.
    write(root / "y" / "a.txt", log(10, 0.0));
    const std::string xa = (root / "x" / "a.csv").string(), ya = (root / "y" / "a.txt").string();
    const std::string out = (root / "out").string();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The case with ".." spells the input's own folder another way, so comparing the paths as
    // plain text would miss the overwrite. Its message is cut short because the path in it depends
    // on that spelling.
    const std::vector<Case> cases = {
        {{"--output-dir", out, xa, ya},
         "'" + xa + "' and '" + ya + "' would both be written to '" + out + "/a.csv'; nothing run"},
        {{"--output-dir", (root / "x").string(), xa},
         "the output '" + (root / "x" / "a.csv").string() + "' would overwrite the input"},
        {{"--output-dir", (root / "x" / ".." / "x").string(), xa}, "would overwrite the input"},
        {{"--output-dir", out, xa, "-"}, "standard input ('-') cannot be one of the logs"},
        {{"--output-dir", out}, "--output-dir needs one or more input files"},
        {{"--jobs", "2", xa}, "--jobs goes with --output-dir"},
        {{"--output-dir", out, "--jobs", "0", xa}, "--jobs takes a whole number from 1 to 4096"},
        {{"--output-dir", out, "--jobs", "2.5", xa}, "--jobs takes a whole number"},
        {{xa, ya}, "one input file at most"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = replay(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal must come before the output directory is created, not just before the first
        // log is read.
        EXPECT_FALSE(fs::exists(root / "out"));
    }
}

} // namespace
