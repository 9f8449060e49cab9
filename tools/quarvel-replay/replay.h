// quarvel-replay: runs a recorded sensor log through the filter and writes the orientation.
#pragma once

#include <cstdio>

namespace quarvel::replay {

// The whole program on the given streams; returns the exit status: 0 done, 1 output failed,
// 2 usage error or bad input (every row before the bad one already written).
int run(int argc, const char* const* argv, std::FILE* in, std::FILE* out, std::FILE* err);

struct Options;

// --calibration: the file read into o.calibration (a --mount or --mag-axes given as well wins
// over the file's); false, with the reason on err, when it cannot be read.
bool loadCalibrationOption(Options& o, std::FILE* err);

// What one log's run did, besides its output: the rows run, and where it stopped if it failed
// (line 0: no line to name, such as a file that cannot be opened).
struct Report {
    long long rows = 0;
    int line = 0, column = 0;
};

// One log (o.path, or `in` when that is null or "-") to `out`, messages to err, as run() does
// for a single file; returns its exit status. report, when not null, is filled in.
int replayOne(const Options& o, std::FILE* in, std::FILE* out, std::FILE* err, Report* report);

} // namespace quarvel::replay
