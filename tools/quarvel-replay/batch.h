// quarvel-replay --output-dir: many logs, each to its own file (batch.cpp). Python's
// quarvel.process_files runs its logs through replayFile too.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace quarvel::replay {

struct Options;

// The output's file name for an input: its name without the extension, then ".csv"
// ("logs/day1.txt" -> "day1.csv").
std::string outputName(const std::string& input);

// Each input's output path in o.outputDir; false, with what is wrong, if two inputs would
// write the same file, an output would overwrite an input, or an input is standard input.
bool planOutputs(const Options& o, std::vector<std::string>& outputs, std::string& problem);

// One log run exactly as the single-file run (its options o, o.path ignored) into `output`,
// through a temporary file beside it that is renamed to `output` only when the whole log has
// run and been written, and removed otherwise.
struct FileResult {
    int status = 0;     // the exit status of the single-file run: 0, 1 output error, 2 bad data
    long long rows = 0; // rows run
    int line = 0, column = 0; // where it stopped, when it failed at a line (else 0)
    std::string message;      // what it wrote to standard error
    double seconds = 0.0;
};
FileResult replayFile(const Options& o, const std::string& input, const std::string& output);

// Every input of o (o.outputDir set) to its own file there, o.jobs at once (0: the machine's
// cores); messages and a summary to err. The exit status is 2 if any log had bad data, else 1
// if any output could not be written, else 0.
int runBatch(const Options& o, std::FILE* err);

} // namespace quarvel::replay
